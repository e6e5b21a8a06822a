"""Linear layer above the fused batch limit (the decode-GEMM path): results
within float rounding of the float64 product for every tier and panel shape,
on the vector and the matrix units, the same bits for every thread count,
and bfloat16 products under the "medium" float32 matmul precision."""

import numpy as np
import pytest
import reference as ref
import torch

import wzr

N, M = ref.LAYER_N, ref.LAYER_M
WSCALE, INV2 = ref.LAYER_WSCALE, ref.LAYER_INV2
layer_inputs = ref.layer_inputs
run = ref.run_layer


# B covers every panel split of the padded batch: 16, 32, 48, 32+32, 48+32,
# 48+32+32 columns; from 17 rows one-stage layers on the 512-bit tiers use the
# matrix units where allowed (blocks of 16 rows taken in pairs: 17 ends in a
# partly padding block, 48 and 80 in an unpaired one, 100 in one that is both).
@pytest.mark.parametrize("B", [9, 17, 48, 64, 80, 100])
@pytest.mark.parametrize("two_stage", [False, True], ids=["one-stage", "two-stage"])
def test_within_rounding_of_float64(tier, units, B, two_stage):
    packed, packed2, x, sv, su = layer_inputs(B, seed=B)
    W = ref.decode_f32(packed.numpy(), M, N).astype(np.float64)
    mag_w = np.abs(W)
    if two_stage:
        W2 = float(np.float32(INV2)) * ref.decode_f32(packed2.numpy(), M, N).astype(np.float64)
        W, mag_w = W + W2, mag_w + np.abs(W2)
    xs = x.numpy() * sv.numpy()
    want = ref.matmul64(W, xs, WSCALE) * su.numpy()
    # The tolerance covers any summation order plus the rounding of each
    # combined two-stage weight (two roundings, within its 3u slack).
    tol = ref.matmul_tolerance(mag_w, np.abs(xs), WSCALE)
    y = run(x, sv, su, packed, packed2 if two_stage else None)
    assert y.shape == (B, M)
    assert (np.abs(y.numpy() - want) <= tol).all(), np.abs(y.numpy() - want).max()


@pytest.mark.parametrize("two_stage", [False, True], ids=["one-stage", "two-stage"])
def test_same_bits_for_every_thread_count(threads, two_stage):
    # Ten row blocks split unevenly over the threads, with real transforms.
    n, m, B = 1024, 320, 40
    packed, packed2, x, sv, su = layer_inputs(B, seed=5, n=n, m=m)
    meta_n = ref.block_table([(0, 512), (512, 512)])
    meta_m = ref.block_table([(0, 64), (64, 256)])
    results = []
    for t in (1, 2, 3, 5, 8):
        threads(t)
        results.append(run(x, sv, su, packed, packed2 if two_stage else None, meta_n, meta_m))
    for t, y in zip((2, 3, 5, 8), results[1:]):
        np.testing.assert_array_equal(
            ref.f32_bits(y), ref.f32_bits(results[0]), err_msg=f"{t} threads"
        )


@pytest.mark.parametrize("precision", ["highest", "medium"])
def test_inference_mode_on_several_threads_gives_the_same_bits(threads, precision):
    # The work shared among threads must not depend on state the calling
    # thread alone holds, such as inference mode.
    packed, _, x, sv, su = layer_inputs(300, seed=31, n=1024, m=320)
    saved = torch.get_float32_matmul_precision()
    torch.set_float32_matmul_precision(precision)
    try:
        threads(2)
        y = run(x, sv, su, packed)
        with torch.inference_mode():
            yi = run(x, sv, su, packed)
    finally:
        torch.set_float32_matmul_precision(saved)
    np.testing.assert_array_equal(ref.f32_bits(yi), ref.f32_bits(y))


def test_batch_too_large_for_kept_scratch_matches_smaller_batches(units):
    # The batch's panels (34 MiB; on the matrix units 52 MiB of tiles) are
    # above what a thread keeps between calls, so they live in a tensor of
    # this call only; every output row still depends on its own input row
    # alone (among batches that take the same units: from 17 rows).
    n, m, B = 1024, 32, 8400
    packed, _, x, sv, su = layer_inputs(B, seed=21, n=n, m=m)
    y = run(x, sv, su, packed)
    for rows in (slice(0, 17), slice(B - 40, B)):
        np.testing.assert_array_equal(
            ref.f32_bits(run(x[rows], sv, su, packed)), ref.f32_bits(y[rows])
        )


def with_units(on, f):
    wzr.set_matrix_units(on)
    try:
        return f()
    finally:
        wzr.set_matrix_units(True)


@pytest.mark.skipif(not wzr.matrix_units(), reason="no matrix units on this machine")
@pytest.mark.parametrize(
    "value", [float("inf"), float("-inf"), float("nan"), 2.0**-61, 1e-40, 2.0**61, 3e38]
)
def test_matrix_units_leave_values_they_cannot_split_exactly_to_the_vector_units(value):
    # Infinities, NaNs and magnitudes beyond 2^-60 .. 2^60 (where the
    # bfloat16 parts or their products would leave the float range): the
    # whole batch gets the vector units' bits.
    packed, _, x, sv, su = layer_inputs(40, seed=3)
    x[17, 5] = value
    y = run(x, sv, su, packed)
    want = with_units(False, lambda: run(x, sv, su, packed))
    np.testing.assert_array_equal(ref.f32_bits(y), ref.f32_bits(want))


@pytest.mark.skipif(not wzr.matrix_units(), reason="no matrix units on this machine")
def test_matrix_units_within_rounding_at_the_ends_of_their_range():
    # Rows of magnitudes in [2^-60, 2^-59) and [2^59, 2^60) (and zeros) are
    # still split exactly: no part or product is flushed to zero or
    # overflows.
    B = 40
    packed, _, x, sv, su = layer_inputs(B, seed=8)
    mant = torch.sign(x) * (1 + torch.frac(torch.abs(x)))  # magnitudes in [1, 2)
    x[:10] = mant[:10] * 2.0**-60
    x[10:20] = mant[10:20] * 2.0**59
    x[20:25] = 0.0
    W = ref.decode_f32(packed.numpy(), M, N).astype(np.float64)
    xs = x.numpy().astype(np.float64) * sv.numpy()
    want = ref.matmul64(W, xs, WSCALE) * su.numpy()
    tol = ref.matmul_tolerance(np.abs(W), np.abs(xs), WSCALE)
    y = run(x, sv, su, packed).numpy()
    assert (np.abs(y - want) <= tol).all(), np.abs(y - want).max()
    assert np.abs(y[:10]).min() > 0 and (y[20:25] == 0).all()
    assert not np.array_equal(
        ref.f32_bits(y), ref.f32_bits(with_units(False, lambda: run(x, sv, su, packed)))
    ), "the matrix units were not used"


# ---------------------------------------------------------------------------
# "medium" float32 matmul precision: bfloat16 products.


@pytest.fixture
def medium_precision():
    saved = torch.get_float32_matmul_precision()
    torch.set_float32_matmul_precision("medium")
    try:
        yield
    finally:
        torch.set_float32_matmul_precision(saved)


def bf16_round(a):
    """Nearest bfloat16 (ties to even) of float32 values, as float64."""
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    r = ((u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFF0000).astype(np.uint32)
    return r.view(np.float32).astype(np.float64)


@pytest.mark.parametrize("B", [9, 64, 130])
@pytest.mark.parametrize("two_stage", [False, True], ids=["one-stage", "two-stage"])
def test_medium_precision_uses_bfloat16_products(tier, units, medium_precision, B, two_stage):
    if torch.ops.wzr.layer_path(B, two_stage) not in ("bf16", "bf16-matrix-units"):
        pytest.skip(
            "this processor does not multiply bfloat16 natively: 'medium' keeps the "
            "float32 products (tests/test_path_choice.py)"
        )
    packed, packed2, x, sv, su = layer_inputs(B, seed=40 + B)
    W = ref.decode_f32(packed.numpy(), M, N)
    if two_stage:
        W2 = ref.decode_f32(packed2.numpy(), M, N)
        W = (W + np.float32(INV2) * W2).astype(np.float32)
    xs = (x.numpy() * sv.numpy()).astype(np.float32)
    Wb, xb = bf16_round(W), bf16_round(xs)
    want = ref.matmul64(Wb, xb, WSCALE) * su.numpy()
    # Weights and inputs are rounded to bfloat16 (modelled exactly above);
    # the product sums in float32 and is rounded once to bfloat16 (half a
    # bfloat16 step, at most 2^-8 relative) before the scale.
    mag = ref.matmul_tolerance(np.abs(Wb), np.abs(xb), WSCALE) / ((N + 3) * 2.0**-24)
    tol = (N + 4) * 2.0**-24 * mag + 2.0**-8 * 1.01 * np.abs(want)
    if units == "matrix" and tier in ("avx512", "avx512fp16"):
        # The tile products keep their float32 sums: no bfloat16 rounding
        # of the product.
        tol = (N + 4) * 2.0**-24 * mag
    y = run(x, sv, su, packed, packed2 if two_stage else None)
    err = np.abs(y.numpy() - want)
    assert (err <= tol).all(), err.max()
    # Not the float32 path: the bfloat16 rounding of the weights shows.
    y32 = ref.matmul64(W.astype(np.float64), xs, WSCALE) * su.numpy()
    assert np.abs(y.numpy() - y32).max() > 1e-4


def test_medium_precision_leaves_batches_up_to_the_limit_alone(medium_precision):
    packed, _, x, sv, su = layer_inputs(8, seed=12)
    y = run(x, sv, su, packed)
    torch.set_float32_matmul_precision("highest")
    np.testing.assert_array_equal(ref.f32_bits(y), ref.f32_bits(run(x, sv, su, packed)))


def test_medium_precision_same_bits_for_every_thread_count(threads, medium_precision):
    n, m, B = 256, 2080, 70  # two slice products, the second one short
    packed, _, x, sv, su = layer_inputs(B, seed=9, n=n, m=m)
    results = []
    for t in (1, 2, 3, 5, 8):
        threads(t)
        results.append(run(x, sv, su, packed))
    for t, y in zip((2, 3, 5, 8), results[1:]):
        np.testing.assert_array_equal(
            ref.f32_bits(y), ref.f32_bits(results[0]), err_msg=f"{t} threads"
        )


# Deep products: torch's bfloat16 product plans its summation for the threads
# it may use, so these catch a slice product that is not pinned to one
# thread (one slice run outside the parallel region, and slices inside it).
@pytest.mark.parametrize(
    "n, m, B, two_stage",
    [
        (4096, 256, 64, False),  # a single slice
        (2048, 2144, 70, False),  # two slices, the second one short
        (2048, 2080, 66, True),  # two slices, two stages
    ],
)
def test_medium_precision_same_bits_for_every_thread_count_deep(
    threads, medium_precision, n, m, B, two_stage
):
    packed, packed2, x, sv, su = layer_inputs(B, seed=11, n=n, m=m)
    results = []
    for t in (1, 2, 3, 5, 8):
        threads(t)
        results.append(run(x, sv, su, packed, packed2 if two_stage else None))
    for t, y in zip((2, 3, 5, 8), results[1:]):
        np.testing.assert_array_equal(
            ref.f32_bits(y), ref.f32_bits(results[0]), err_msg=f"{t} threads"
        )
