"""The product a linear-layer call runs on, by the library's own path query
(torch.ops.wzr.layer_path): the fused kernels up to the batch limit, then the
decode-GEMM paths by precision, tier and matrix units; "medium" takes the
bfloat16 products only where the processor multiplies bfloat16 natively."""

import numpy as np
import pytest
import reference as ref
import torch

import wzr

ZMM_TIERS = ("avx512", "avx512fp16")  # the tiers that feed the matrix units


def native_bf16():
    """AVX-512 BF16, or matrix units in use (they multiply bfloat16)."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next(
                (line.split(":", 1)[1].split() for line in f if line.startswith("flags")), []
            )
    except OSError:
        flags = []
    return "avx512_bf16" in flags or wzr.matrix_units()


@pytest.fixture
def precision():
    saved = torch.get_float32_matmul_precision()
    try:
        yield torch.set_float32_matmul_precision
    finally:
        torch.set_float32_matmul_precision(saved)


def path(B, two_stage=False):
    return torch.ops.wzr.layer_path(B, two_stage)


# (B, two-stage, path under "highest" without matrix units): the fused
# kernels to 8 rows, the float32 panel product above.
PLAIN = [
    (1, False, "matvec"),
    (1, True, "matvec"),
    (2, False, "matmul"),
    (8, True, "matmul"),
    (9, False, "f32-panels"),
    (16, False, "f32-panels"),
    (17, False, "f32-panels"),
    (64, True, "f32-panels"),
    (4096, False, "f32-panels"),
]


@pytest.mark.parametrize("B, two_stage, want", PLAIN)
def test_highest_precision_on_the_vector_units(tier, precision, B, two_stage, want):
    precision("highest")
    wzr.set_matrix_units(False)
    assert path(B, two_stage) == want


@pytest.mark.parametrize(
    "B, two_stage, want",
    [
        (16, False, "f32-panels"),  # up to one block of 16 rows: the vector units
        (17, False, "f32-matrix-units"),  # from 17 rows, one stage: the matrix units
        (512, False, "f32-matrix-units"),
        (64, True, "f32-panels"),  # two stages: always the vector units
        (8, False, "matmul"),
    ],
)
def test_highest_precision_on_the_matrix_units(tier, precision, B, two_stage, want):
    if tier not in ZMM_TIERS or not wzr.matrix_units():
        pytest.skip("the matrix units are used only by the 512-bit tiers, where present")
    precision("highest")
    assert path(B, two_stage) == want


@pytest.mark.parametrize("B", [1, 8, 9, 17, 64])
@pytest.mark.parametrize("two_stage", [False, True], ids=["one-stage", "two-stage"])
def test_medium_precision_never_chooses_a_slower_path(tier, precision, B, two_stage):
    precision("highest")
    highest = path(B, two_stage)
    precision("medium")
    medium = path(B, two_stage)
    if highest in ("matvec", "matmul") or not native_bf16():
        assert medium == highest
    elif tier in ZMM_TIERS and wzr.matrix_units():
        assert medium == "bf16-matrix-units"
    else:
        assert medium == "bf16"


@pytest.mark.parametrize("B", [9, 64])
@pytest.mark.parametrize("two_stage", [False, True], ids=["one-stage", "two-stage"])
def test_medium_precision_without_native_bfloat16_gives_the_float32_bits(
    tier, precision, B, two_stage
):
    if native_bf16():
        pytest.skip("this processor multiplies bfloat16 natively: 'medium' rounds to bfloat16")
    packed, packed2, x, sv, su = ref.layer_inputs(B, seed=70 + B)
    p2 = packed2 if two_stage else None
    precision("highest")
    want = ref.run_layer(x, sv, su, packed, p2)
    precision("medium")
    np.testing.assert_array_equal(
        ref.f32_bits(ref.run_layer(x, sv, su, packed, p2)), ref.f32_bits(want)
    )


def test_the_path_query_refuses_an_empty_batch():
    with pytest.raises(RuntimeError, match="batch must be at least 1, got 0"):
        path(0)


def test_the_benchmark_takes_its_calls_from_the_path_query(tier, precision):
    import importlib.util
    import os

    spec = importlib.util.spec_from_file_location(
        "wzr_bench", os.path.join(os.path.dirname(__file__), "..", "bench", "bench.py")
    )
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    m, k = 64, 128
    packed = [ref.random_packed(m, k, 2, 1)]
    args = (
        torch.ones(k).sign(),
        torch.ones(m).sign(),
        ref.block_table([(0, 1)]),
        ref.block_table([(0, 1)]),
    )
    for B in (1, 8, 9, 40):
        fn, op = bench.wzr_call(m, k, B, packed, torch.randn(B, k), args)
        assert op == path(B)
        fn(0)
