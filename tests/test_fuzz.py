"""Bounded, seeded fuzzing of the twelve operations (worker: tests/fuzz_ops.py).

Each batch of calls runs in its own interpreter, under its own values of
WZR_CPU_ISA and WZR_TRELLIS_CPU_BATCH_MAX, so a crash or a hang fails one
test instead of the run. Replay a failure with the seed it prints:
    WZR_FUZZ_SEED=<seed> python3 -m pytest -q tests/test_fuzz.py
or run the single batch by hand with the command in the failure message.
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
WORKER = ROOT / "tests" / "fuzz_ops.py"
SEED = int(os.environ.get("WZR_FUZZ_SEED", "20240917"))
CALLS = 60
TIMEOUT = 120

# (WZR_CPU_ISA, WZR_TRELLIS_CPU_BATCH_MAX); None leaves the variable unset.
ENVIRONMENTS = [
    (None, None),
    ("scalar", "1"),
    ("avx2", "16"),
    ("avx512fp16", "0"),
    ("avx512", "abc"),
    ("auto", " -5"),
    ("", "3"),
    ("no-such-tier", None),
]


def batch_env(isa, batch_max):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")]))
    env["OMP_NUM_THREADS"] = "2"
    for name, value in (("WZR_CPU_ISA", isa), ("WZR_TRELLIS_CPU_BATCH_MAX", batch_max)):
        env.pop(name, None)
        if value is not None:
            env[name] = value
    return env


@pytest.mark.parametrize("batch", range(len(ENVIRONMENTS)),
                         ids=[f"isa={i!r}-batchmax={b!r}" for i, b in ENVIRONMENTS])
def test_fuzz_batch(batch):
    isa, batch_max = ENVIRONMENTS[batch]
    cmd = [sys.executable, str(WORKER), str(SEED), str(batch), str(CALLS)]
    replay = (f"seed {SEED}; replay: WZR_CPU_ISA={isa!r} WZR_TRELLIS_CPU_BATCH_MAX={batch_max!r} "
              f"PYTHONPATH={ROOT} {' '.join(cmd)}")
    proc = subprocess.Popen(cmd, env=batch_env(isa, batch_max), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        last = [line for line in out.splitlines() if line.startswith("CALL ")][-1:]
        pytest.fail(f"hang (no end within {TIMEOUT} s) in {last}; {replay}")
    lines = out.splitlines()
    calls = [line for line in lines if line.startswith("CALL ")]
    if proc.returncode < 0:
        name = signal.Signals(-proc.returncode).name
        pytest.fail(f"worker killed by {name} during {calls[-1:]}; {replay}\n"
                    + "\n".join(lines[-20:]))
    failures = [line for line in lines if line.startswith("FAIL ")]
    details = []
    for f in failures:
        _, b, i = f.split(":")[0].split()
        details += [c for c in calls if c.startswith(f"CALL {b} {i}:")] + [f]
    assert not failures, f"{replay}\n" + "\n".join(details)
    assert proc.returncode == 0 and lines[-1:] == ["DONE"], f"{replay}\n" + "\n".join(lines[-20:])
    assert len(calls) == CALLS
