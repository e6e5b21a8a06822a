"""The module on emulated processors (qemu-x86_64 user mode).

Haswell has AVX2, FMA and F16C but no AVX-512; Nehalem has none of them.
On each model the module must pick the highest tier the model can run,
report the others unavailable and refuse to select them, and every
operation must return exactly the bits the same tier gives natively.
Both the emulated and the native run execute scripts/qemu_probe.py on the
same saved inputs; the native run forces the tier with WZR_CPU_ISA.
"""

import os
import shutil
import site
import subprocess
import sys
from pathlib import Path

import pytest
import torch

import wzr
from wzr import _C_cpu as C

ROOT = Path(__file__).resolve().parents[1]
PROBE = ROOT / "scripts" / "qemu_probe.py"
VSIB_CHECK = ROOT / "scripts" / "qemu_vsib_check.c"
QEMU = shutil.which("qemu-x86_64")
PYTHON = os.path.realpath(sys.executable)  # qemu needs the ELF, not a shim
TIERS = wzr.ISA_NAMES
MODELS = {"Haswell": "avx2", "Nehalem": "scalar"}
TIMEOUT = 420  # the emulated interpreter needs ~15 s to import torch

pytestmark = [
    pytest.mark.qemu,
    pytest.mark.skipif(QEMU is None, reason="qemu-x86_64 not installed"),
]


def make_inputs(path):
    g = torch.Generator().manual_seed(2024)
    m, k = 96, 2112  # three row blocks; k leaves one warp with extra steps
    d = {"m": m, "k": k}
    for R in (1, 2, 3, 4):
        d[f"packed_R{R}"] = torch.randint(
            -32768, 32768, ((m // 16) * (k // 16), 16 * R), generator=g, dtype=torch.int16
        )
    d["x"] = torch.randn(5, k, generator=g)
    d["y0"] = torch.randn(5, m, generator=g)
    d["sv"] = torch.randint(0, 2, (k,), generator=g).float() * 2 - 1
    d["su"] = torch.randint(0, 2, (m,), generator=g).float() * 2 - 1
    # 2112 = 2048 + 64 and 96 = 64 + 32: two power-of-two blocks per side.
    d["meta_n"] = torch.tensor([[0, 2048, 11, 0], [2048, 64, 6, 0]], dtype=torch.int32)
    d["meta_m"] = torch.tensor([[0, 64, 6, 0], [64, 32, 5, 0]], dtype=torch.int32)
    torch.save(d, path)


def probe_env(tier):
    env = dict(os.environ)
    # The real interpreter binary does not know the virtual environment the
    # tests may run in: hand it that environment's packages (torch).
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(ROOT), *site.getsitepackages(), env.get("PYTHONPATH")])
    )
    env.pop("WZR_CPU_ISA", None)
    env.pop("WZR_TRELLIS_CPU_BATCH_MAX", None)
    env["OMP_NUM_THREADS"] = "2"
    if tier is not None:
        env["WZR_CPU_ISA"] = tier
    return env


def start(cmd, tier, inputs, outputs):
    return subprocess.Popen(
        cmd + [PYTHON, str(PROBE), str(inputs), str(outputs)],
        env=probe_env(tier),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )


def finish(proc, what):
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"{what}: no result within {TIMEOUT} s")
    assert proc.returncode == 0, f"{what} exited with {proc.returncode}:\n{out}"


@pytest.fixture(scope="module")
def gather_fault(tmp_path_factory):
    """None when the emulator's AVX2 gathers are sound, else why not.

    Some qemu releases decode the VSIB index register ymm4 as "no index", so
    a table gather that the compiler gives that register reads element 0 in
    every lane. Results of the table-lookup decode under the AVX2 tier then
    say nothing about the kernels and are not compared.
    """
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return "no C compiler to check the emulator's AVX2 gathers"
    exe = tmp_path_factory.mktemp("vsib") / "vsib_check"
    subprocess.run([cc, "-O1", "-o", str(exe), str(VSIB_CHECK)], check=True)
    if subprocess.run([str(exe)], capture_output=True).returncode != 0:
        return "the native processor fails the gather check"  # not expected
    r = subprocess.run(
        [QEMU, "-cpu", "Haswell", str(exe)], capture_output=True, text=True, timeout=60
    )
    if r.returncode != 0:
        return f"{QEMU} mis-emulates AVX2 gathers ({r.stdout.strip()})"
    return None


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Runs the probe on both models and natively, all at once."""
    tmp = tmp_path_factory.mktemp("qemu")
    inputs = tmp / "inputs.pt"
    make_inputs(inputs)
    procs = {}
    for model, tier in MODELS.items():
        procs[("qemu", model)] = start([QEMU, "-cpu", model], None, inputs, tmp / f"{model}.pt")
        if C.wzr_cpu_isa_available(tier):
            procs[("native", model)] = start([], tier, inputs, tmp / f"native-{tier}.pt")
    results = {}
    for (kind, model), proc in procs.items():
        finish(proc, f"{kind} run for {model}")
        name = model if kind == "qemu" else f"native-{MODELS[model]}"
        results[(kind, model)] = torch.load(tmp / f"{name}.pt")
    return results


@pytest.mark.parametrize("model", list(MODELS))
def test_tier_choice(runs, model):
    tier = MODELS[model]
    if not C.wzr_cpu_isa_available(tier):
        pytest.skip(
            f"tier {tier} is not available natively (not built, or this processor "
            "lacks it), so the emulated choice cannot be predicted"
        )
    info = runs[("qemu", model)]["info"]
    assert info["active"] == tier
    assert info["active_after_refusals"] == tier
    usable = TIERS[: TIERS.index(tier) + 1]
    assert info["available"] == {t: t in usable for t in TIERS}
    assert info["refusals"] == {
        t: f"wzr CPU isa tier unavailable: {t}" for t in TIERS if t not in usable
    }


def bits(t):
    return t.contiguous().view(torch.int16 if t.element_size() == 2 else torch.int32)


@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("variant", ["arith", "lut"])
def test_results_match_native_tier(runs, gather_fault, model, variant):
    tier = MODELS[model]
    if ("native", model) not in runs:
        pytest.skip(f"tier {tier} is not available natively, nothing to compare with")
    if variant == "lut" and tier == "avx2" and gather_fault is not None:
        pytest.skip(gather_fault)
    emulated, native = runs[("qemu", model)], runs[("native", model)]
    assert emulated[variant].keys() == native[variant].keys()
    for name, want in native[variant].items():
        got = emulated[variant][name]
        assert got.dtype == want.dtype and got.shape == want.shape, name
        assert torch.equal(bits(got), bits(want)), f"{model} {variant} {name} differs"
