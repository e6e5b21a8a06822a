"""Bounded, seeded fuzzing of every public entry point (tests/fuzz_ops.py).

One driver process imports the package once and forks a child per batch,
each under its own WZR_CPU_ISA and WZR_TRELLIS_CPU_BATCH_MAX; a crash or a
hang fails that batch's test, names the call, and the batch goes on after
it in a new child.  Replay a whole run with the seed it prints:
    WZR_FUZZ_SEED=<seed> python3 -m pytest -q tests/test_fuzz.py
or one call in one process:
    WZR_CPU_ISA=<isa> WZR_TRELLIS_CPU_BATCH_MAX=<v> python3 tests/fuzz_ops.py replay SEED BATCH I
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.fuzz

ROOT = Path(__file__).resolve().parents[1]
WORKER = ROOT / "tests" / "fuzz_ops.py"
SEED = int(os.environ.get("WZR_FUZZ_SEED", "20240917"))
CALLS = 1300  # per batch: 10,400 calls in all

# (WZR_CPU_ISA, WZR_TRELLIS_CPU_BATCH_MAX, threads); None leaves the variable
# unset.  One batch splits the blocks over two threads; the others use one, as
# OpenMP's waiting costs much on a loaded machine.
ENVIRONMENTS = [
    (None, None, 1),
    ("scalar", "1", 1),
    ("avx2", "16", 2),
    ("avx512fp16", "0", 1),
    ("avx512", "abc", 1),
    ("auto", " -5", 1),
    ("", "3", 1),
    ("no-such-tier", None, 1),
]


@pytest.fixture(scope="module")
def report():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")]))
    env["PYTHONWARNINGS"] = "ignore"
    specs = [
        f"{b}={'-' if isa is None else isa},{'-' if bm is None else bm},{threads}"
        for b, (isa, bm, threads) in enumerate(ENVIRONMENTS)
    ]
    proc = subprocess.run(
        [sys.executable, str(WORKER), str(SEED), str(CALLS)] + specs,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=3000,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize(
    "batch",
    range(len(ENVIRONMENTS)),
    ids=[f"isa={i!r}-batchmax={b!r}-threads={t}" for i, b, t in ENVIRONMENTS],
)
def test_fuzz_batch(report, batch):
    isa, batch_max, threads = ENVIRONMENTS[batch]
    rep = report["batches"][str(batch)]
    replay = (
        f"seed {SEED}; replay a call: WZR_CPU_ISA={isa!r} "
        f"WZR_TRELLIS_CPU_BATCH_MAX={batch_max!r} OMP_NUM_THREADS={threads} PYTHONPATH={ROOT} "
        f"python3 {WORKER} replay {SEED} {batch} <i>"
    )
    assert not rep["crashes"], f"{replay}\n" + "\n".join(rep["crashes"])
    assert not rep["fails"], f"{replay}\n" + "\n".join(rep["fails"][:30])
    assert rep["calls"] == CALLS
    # Every family was drawn (the weights make each one common).
    assert len(rep["counts"]) >= 11, rep["counts"]
