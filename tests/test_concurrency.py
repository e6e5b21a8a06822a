"""Several Python threads calling the operations at once on shared inputs.

The tier and the decode variant are process-wide, and another thread may
change them between a thread's own switch and its call. The expectations
stay exact anyway: in the vector phase threads switch only among the vector
tiers and decode variants, which all give the same bits; in the mixed phase
a multiply result must be the scalar tier's or the vector tiers' serial
bits (one of the two tiers was in force), and decompress is the same on
every tier; in the scalar phase nobody switches.
"""

import random
import sys
import threading

import pytest
import torch

import wzr
from wzr import _C_cpu as C

VECTOR_TIERS = [t for t in wzr.ISA_NAMES[1:] if C.wzr_cpu_isa_available(t)]
VARIANTS = ("auto", "arith", "lut")
THREADS = 4
CALLS_PER_THREAD = 40


def bits(t):
    return t.contiguous().view(torch.int16 if t.element_size() == 2 else torch.int32)


@pytest.fixture(scope="module")
def shared():
    g = torch.Generator().manual_seed(77)
    m, k = 96, 2112
    d = {"m": m, "k": k}
    for R in (1, 2, 3, 4):
        d[R] = torch.randint(
            -32768, 32768, ((m // 16) * (k // 16), 16 * R), generator=g, dtype=torch.int16
        )
    d["x"] = torch.randn(6, k, generator=g)
    d["y0"] = torch.randn(6, m, generator=g)
    d["sv"] = torch.randn(k, generator=g).sign()
    d["su"] = torch.randn(m, generator=g).sign()
    d["meta_n"] = torch.tensor([[0, 2048, 11, 0], [2048, 64, 6, 0]], dtype=torch.int32)
    d["meta_m"] = torch.tensor([[0, 64, 6, 0], [64, 32, 5, 0]], dtype=torch.int32)
    for t in list(d.values()):
        if isinstance(t, torch.Tensor):
            t.requires_grad_(False)
    return d


def jobs(d):
    """Named calls on the shared inputs; each returns a fresh tensor."""
    m, k, x = d["m"], d["k"], d["x"]
    return {
        "matvec_R2": lambda: C.wzr_decode_matvec_trellis_3inst_cpu(x[1], d[2], m, k, 0.5),
        "matvec_accum_R1": lambda: C.wzr_decode_matvec_trellis_3inst_cpu(
            x[2], d[1], m, k, 1.5, d["y0"][0].clone(), True
        ),
        "matmul_R4": lambda: C.wzr_decode_matmul_trellis_3inst_cpu(x, d[4], m, k, 0.25),
        "matmul_accum_R3": lambda: C.wzr_decode_matmul_trellis_3inst_cpu(
            x[:3], d[3], m, k, -1.0, d["y0"][:3].clone(), True
        ),
        "fused_B1": lambda: C.wzr_fused_linear_trellis_3inst_cpu(
            x[:1], d["sv"], d["su"], d[2], d["meta_n"], d["meta_m"], 0.3, k, m, k, m
        ),
        "fused_rvq2_B4": lambda: C.wzr_fused_linear_trellis_3inst_rvq2_cpu(
            x[:4], d["sv"], d["su"], d[3], d[1], d["meta_n"], d["meta_m"], 0.3, 0.125, k, m, k, m
        ),
    }


DECOMPRESS = {f"decompress_R{R}": R for R in (1, 2, 3, 4)}


def all_jobs(d):
    js = jobs(d)
    for name, R in DECOMPRESS.items():
        js[name] = lambda R=R: C.wzr_decompress_trellis_3inst_cpu(d[R], d["m"], d["k"], True)
    return js


def serial(d, tier, variant="auto"):
    C.wzr_cpu_set_isa(tier)
    C.wzr_cpu_set_decode_variant(variant)
    return {name: bits(fn()) for name, fn in all_jobs(d).items()}


@pytest.fixture
def restore_tier():
    saved = C.wzr_cpu_active_isa()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as possible
    yield
    sys.setswitchinterval(interval)
    C.wzr_cpu_set_isa(saved)
    C.wzr_cpu_set_decode_variant("auto")


def hammer(d, tiers, variants, check):
    """THREADS threads; each picks a tier and a variant, sets them, runs a
    random job and hands (name, result bits) to check, which returns an
    error text or None."""
    js = all_jobs(d)
    names = sorted(js)
    start = threading.Barrier(THREADS)
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        try:
            start.wait()
            for _ in range(CALLS_PER_THREAD):
                if tiers:
                    C.wzr_cpu_set_isa(rng.choice(tiers))
                if variants:
                    C.wzr_cpu_set_decode_variant(rng.choice(variants))
                name = rng.choice(names)
                err = check(name, bits(js[name]()))
                if err:
                    errors.append(f"thread {seed}: {err}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(f"thread {seed}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, "\n".join(errors[:10])


@pytest.mark.skipif(not VECTOR_TIERS, reason="no vector tier available on this processor")
def test_vector_tiers_and_variants_switched_under_threads(shared, restore_tier):
    want = serial(shared, VECTOR_TIERS[0], "arith")
    for tier in VECTOR_TIERS:  # the premise: every vector tier and variant agrees
        for variant in VARIANTS:
            got = serial(shared, tier, variant)
            for name in want:
                assert torch.equal(got[name], want[name]), f"{tier}/{variant} {name}"

    def check(name, got):
        return None if torch.equal(got, want[name]) else f"{name} differs from serial bits"

    hammer(shared, VECTOR_TIERS, VARIANTS, check)


def test_scalar_and_vector_switched_under_threads(shared, restore_tier):
    scalar = serial(shared, "scalar")
    vector = serial(shared, VECTOR_TIERS[0]) if VECTOR_TIERS else scalar
    for name in DECOMPRESS:
        assert torch.equal(scalar[name], vector[name]), f"{name}: scalar and vector differ"

    def check(name, got):
        if torch.equal(got, scalar[name]) or torch.equal(got, vector[name]):
            return None
        return f"{name} matches neither the scalar nor the vector serial bits"

    hammer(shared, ["scalar"] + VECTOR_TIERS, VARIANTS, check)


@pytest.mark.parametrize("tier", ["scalar"] + VECTOR_TIERS)
def test_one_tier_under_threads(shared, restore_tier, tier):
    want = serial(shared, tier)

    def check(name, got):
        return None if torch.equal(got, want[name]) else f"{tier} {name} differs from serial bits"

    hammer(shared, None, None, check)


def test_inputs_untouched(shared):
    # Runs last in this module: no thread may have written a shared input.
    g = torch.Generator().manual_seed(77)
    m, k = shared["m"], shared["k"]
    for R in (1, 2, 3, 4):
        want = torch.randint(
            -32768, 32768, ((m // 16) * (k // 16), 16 * R), generator=g, dtype=torch.int16
        )
        assert torch.equal(shared[R], want)
    assert torch.equal(shared["x"], torch.randn(6, k, generator=g))
    assert torch.equal(shared["y0"], torch.randn(6, m, generator=g))
