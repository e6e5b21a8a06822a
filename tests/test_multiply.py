"""Decode-matvec and decode-matmul: results, accumulate mode, threads, refusals."""

import numpy as np
import pytest
import reference as ref
import torch

from wzr import _C_cpu as C

matvec = C.wzr_decode_matvec_trellis_3inst_cpu
matmul = C.wzr_decode_matmul_trellis_3inst_cpu

WSCALE = 0.37  # not a float: the kernels must see it rounded to float32
ACCUM_NEEDS_OUT = "accumulate mode needs the caller's `out` (stage 1 is the initializer)"


def bits(t):
    return ref.f32_bits(t)


def assert_bits_equal(actual, expected, msg=""):
    np.testing.assert_array_equal(bits(actual), bits(expected), err_msg=msg)


def problem(m, k, R, B, seed):
    packed = ref.random_packed(m, k, R, seed)
    x = ref.random_x((B, k), seed + 1)
    return packed, x, ref.decode_f32(packed.numpy(), m, k)


def refuses(msg, fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as err:
        fn(*args, **kwargs)
    assert str(err.value).startswith(msg), str(err.value)


# ---------------------------------------------------------------------------
# Scalar tier: bit for bit the scalar summation order (groups in walk order,
# then tile column, tile row, lane; one four-product partial sum per lane).


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("k", [64, 2112, 4096])
def test_scalar_tier_matches_summation_order(scalar_tier, R, k):
    m = 64
    packed, x, W = problem(m, k, R, 3, seed=10 * R + k)
    # R = 1 runs only in accumulate mode, onto an output a first stage filled.
    y0 = ref.random_x((3, m), 99) if R == 1 else None
    kw = dict(out=y0.clone(), accum=True) if R == 1 else {}
    want = ref.scalar_order_matmul(W, x.numpy(), WSCALE, None if y0 is None else y0.numpy())
    y = matmul(x, packed, m, k, WSCALE, **kw)
    assert_bits_equal(y, want)
    kw = dict(out=y0[0].clone(), accum=True) if R == 1 else {}
    assert_bits_equal(matvec(x[0], packed, m, k, WSCALE, **kw), want[0])


def test_scalar_tier_constant_sum(scalar_tier):
    # All words 0: every weight is 0.76806640625 and 64 of them sum to 49.15625.
    packed = torch.zeros((8, 32), dtype=torch.int16)
    y = matvec(torch.ones(64), packed, 32, 64)
    assert (y == 49.15625).all()


# ---------------------------------------------------------------------------
# Every tier: accuracy, matmul rows against matvec, accumulate mode.


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("k", [64, 2112, 4096])
def test_close_to_float64_on_every_tier(tier, R, k):
    m, B = 64, 4
    packed, x, W = problem(m, k, R, B, seed=R + k)
    y0 = ref.random_x((B, m), 5)
    want = ref.matmul64(W, x.numpy(), WSCALE, y0.numpy())
    tol = ref.matmul_tolerance(W, x.numpy(), WSCALE, y0.numpy())
    want1 = ref.matmul64(W, x[1:2].numpy(), WSCALE)[0]
    tol1 = ref.matmul_tolerance(W, x[1:2].numpy(), WSCALE)[0]
    for variant in ref.VARIANTS:
        C.wzr_cpu_set_decode_variant(variant)
        y = matmul(x, packed, m, k, WSCALE, out=y0.clone(), accum=True)
        assert (np.abs(y.numpy() - want) <= tol).all(), f"{tier}/{variant}"
        if R > 1:
            y = matvec(x[1], packed, m, k, WSCALE)
            assert (np.abs(y.numpy() - want1) <= tol1).all(), f"{tier}/{variant}"


def test_vector_tiers_agree_bit_for_bit(restore_tier):
    vector = [t for t in ref.TIER_NAMES[1:] if C.wzr_cpu_isa_available(t)]
    if len(vector) < 2:
        pytest.skip("fewer than two vector tiers available")
    m, k = 64, 2112
    packed, x, _ = problem(m, k, 3, 5, seed=21)
    results = {}
    for name in vector:
        C.wzr_cpu_set_isa(name)
        for variant in ref.VARIANTS:
            C.wzr_cpu_set_decode_variant(variant)
            results[name, variant] = (
                matmul(x, packed, m, k, WSCALE),
                matvec(x[2], packed, m, k, WSCALE),
            )
    first = results[vector[0], "auto"]
    for key, (ymm, ymv) in results.items():
        assert_bits_equal(ymm, first[0], str(key))
        assert_bits_equal(ymv, first[1], str(key))


@pytest.mark.parametrize("R", [2, 4])
def test_matmul_rows_equal_matvec_rows(tier, R):
    m, k = 64, 2112
    packed, x, _ = problem(m, k, R, 8, seed=30 + R)
    rows = [matvec(x[b], packed, m, k, WSCALE) for b in range(8)]
    for B in range(1, 9):
        y = matmul(x[:B], packed, m, k, WSCALE)
        assert y.shape == (B, m)
        for b in range(B):
            assert_bits_equal(y[b], rows[b], f"B={B} row {b}")


def test_accumulate_adds_into_callers_out(tier):
    m, k, B = 64, 128, 3
    packed, x, W = problem(m, k, 2, B, seed=40)
    y0 = ref.random_x((B, m), 41)
    out = y0.clone()
    ret = matmul(x, packed, m, k, WSCALE, out=out, accum=True)
    assert ret is out
    fresh = matmul(x, packed, m, k, WSCALE)
    # The product is rounded once, then added with a second rounding.
    assert_bits_equal(out, (y0 + fresh).numpy())
    out1 = y0[0].clone()
    assert matvec(x[0], packed, m, k, WSCALE, out1, True) is out1
    assert_bits_equal(out1, (y0[0] + fresh[0]).numpy())
    # Store, then add the same product: exactly twice the product.
    twice = torch.empty(B, m)
    matmul(x, packed, m, k, WSCALE, out=twice)
    matmul(x, packed, m, k, WSCALE, out=twice, accum=True)
    assert_bits_equal(twice, (2 * fresh).numpy())


def test_store_mode_overwrites_nans(tier):
    m, k = 64, 128
    packed, x, _ = problem(m, k, 3, 2, seed=50)
    out = torch.full((2, m), float("nan"))
    assert matmul(x, packed, m, k, out=out) is out
    assert_bits_equal(out, matmul(x, packed, m, k))
    out1 = torch.full((m,), float("nan"))
    assert matvec(x[0], packed, m, k, out=out1) is out1
    assert_bits_equal(out1, matvec(x[0], packed, m, k))


@pytest.mark.parametrize("m,k", [(32, 2112), (256, 2112), (4096, 64)])
def test_thread_count_does_not_change_bits(tier, threads, m, k):
    packed, x, W = problem(m, k, 2, 8, seed=60 + m)
    results = []
    for n in (1, 2, 8):
        threads(n)
        results.append((matvec(x[0], packed, m, k, WSCALE), matmul(x, packed, m, k, WSCALE)))
    for later in results[1:]:
        assert_bits_equal(later[0], results[0][0])
        assert_bits_equal(later[1], results[0][1])
    if tier == "scalar":
        assert_bits_equal(results[0][1], ref.scalar_order_matmul(W, x.numpy(), WSCALE))


def test_matvec_accepts_any_x_shape_with_k_elements(scalar_tier):
    m, k = 32, 128
    packed, x, _ = problem(m, k, 2, 1, seed=70)
    want = matvec(x[0], packed, m, k)
    wide = torch.zeros(2 * k)
    wide[::2] = x[0]
    for xs in (x, x.reshape(k, 1), wide[::2], x.reshape(2, 64)):
        assert_bits_equal(matvec(xs, packed, m, k), want)
    # Any output shape with m elements, and default wscale = 1.0.
    out = torch.empty(1, m)
    assert matvec(x=x, trellis_packed=packed, m=m, k=k, out=out) is out
    assert_bits_equal(out[0], want)
    # A non-contiguous x gives matmul the same rows too.
    xt = torch.zeros(k, 3)
    xt[:, 1] = x[0]
    assert_bits_equal(matmul(xt.t()[1:2], packed, m, k)[0], want)


def test_non_contiguous_packed_is_read_as_its_copy(scalar_tier):
    m, k = 32, 128
    big = ref.random_packed(64, k, 3, seed=80)
    packed = big[::2]
    x = ref.random_x((2, k), 81)
    before = packed.clone()
    assert_bits_equal(matmul(x, packed, m, k), matmul(x, packed.contiguous(), m, k))
    assert torch.equal(packed, before)


# ---------------------------------------------------------------------------
# Refusals, in check order. Each case breaks its own check and, where it
# can, later ones too; a given out is left as it was.

M, K = 32, 64
GOOD = ref.random_packed(M, K, 2, seed=90)
R1 = ref.random_packed(M, K, 1, seed=91)
META_PACKED = torch.zeros((8, 32), dtype=torch.int16, device="meta")
BAD_1D = torch.zeros(256, dtype=torch.int16)
GEOM = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got "


def _x(*shape, dtype=torch.float32, device="cpu"):
    return torch.ones(shape, dtype=dtype, device=device)


# (x, packed, m, k, keyword args, message); None for out means "give an out of the right
# size" so that only the listed fault is present.
MATVEC_REFUSALS = [
    (_x(K, dtype=torch.float64), BAD_1D, 48, K, {}, "x must be a CPU fp32 tensor"),
    (_x(K, device="meta"), BAD_1D, 48, K, {}, "x must be a CPU fp32 tensor"),
    (_x(K, dtype=torch.float16), GOOD, M, K, {}, "x must be a CPU fp32 tensor"),
    (_x(K + 1), BAD_1D, 48, K, {}, "x must have k elements, got 65"),
    (_x(K), META_PACKED, 48, K, {"accum": True}, ACCUM_NEEDS_OUT),
    (_x(K), META_PACKED, 48, K, {}, "trellis_packed must be a CPU tensor"),
    (_x(K), BAD_1D, 48, K, {}, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"),
    (_x(K), R1, M, K, {}, "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (
        _x(K),
        torch.zeros((8, 90), dtype=torch.int16),
        48,
        K,
        {"out": None, "accum": True},
        "trellis CPU kernel supports R (bits/weight) 1-4, got 5",
    ),
    (
        _x(K),
        torch.zeros((8, 40), dtype=torch.int16),
        48,
        K,
        {},
        "trellis_packed columns must be a multiple of 16",
    ),
    (_x(K), torch.zeros((7, 32), dtype=torch.int16), 48, K, {}, GEOM + "(48, 64)"),
    (_x(K), torch.zeros((7, 32), dtype=torch.int16), -32, K, {}, GEOM + "(-32, 64)"),
    (
        _x(K),
        GOOD,
        2**62,
        K,
        {},
        "trellis geometry (4611686018427387904, 64) is too large: m*k overflows 64-bit sizes",
    ),
    (
        _x(K),
        torch.zeros((7, 32), dtype=torch.int16),
        M,
        K,
        {},
        "trellis_packed rows 7 != (m/16)*(k/16)",
    ),
    (
        _x(K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(M, dtype=torch.float16)},
        "out must be a contiguous CPU (m,) fp32 tensor",
    ),
    (
        _x(K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(2 * M)[::2]},
        "out must be a contiguous CPU (m,) fp32 tensor",
    ),
    (
        _x(K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(M + 1), "accum": True},
        "out must be a contiguous CPU (m,) fp32 tensor",
    ),
    (
        _x(K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(M, device="meta")},
        "out must be a contiguous CPU (m,) fp32 tensor",
    ),
]

MATMUL_REFUSALS = [
    (_x(2, K, dtype=torch.float64), BAD_1D, 48, K, {}, "x must be a CPU fp32 tensor"),
    (_x(2, K, device="meta"), BAD_1D, 48, K, {}, "x must be a CPU fp32 tensor"),
    (_x(K), GOOD, M, K, {}, "x must be (B, k)"),
    (_x(1, 2, K), GOOD, M, K, {}, "x must be (B, k)"),
    (_x(2, K + 64), GOOD, M, K, {}, "x must be (B, k)"),
    (
        _x(0, K),
        BAD_1D,
        48,
        K,
        {},
        "fused CPU GEMM handles B <= 8 (got 0); larger batches take the dense-transient path",
    ),
    (
        _x(9, K),
        BAD_1D,
        48,
        K,
        {"accum": True},
        "fused CPU GEMM handles B <= 8 (got 9); larger batches take the dense-transient path",
    ),
    (_x(2, K), META_PACKED, 48, K, {"accum": True}, ACCUM_NEEDS_OUT),
    (_x(2, K), META_PACKED, 48, K, {}, "trellis_packed must be a CPU tensor"),
    (_x(2, K), BAD_1D, 48, K, {}, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"),
    (_x(2, K), R1, M, K, {}, "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (
        _x(2, K),
        torch.zeros((8, 40), dtype=torch.int16),
        48,
        K,
        {},
        "trellis_packed columns must be a multiple of 16",
    ),
    (_x(2, K), torch.zeros((7, 32), dtype=torch.int16), M, 96, {}, "x must be (B, k)"),
    (_x(2, 96), torch.zeros((7, 32), dtype=torch.int16), M, 96, {}, GEOM + "(32, 96)"),
    (
        _x(2, K),
        torch.zeros((7, 32), dtype=torch.int16),
        M,
        K,
        {},
        "trellis_packed rows 7 != (m/16)*(k/16)",
    ),
    (
        _x(2, K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(2, M, dtype=torch.float16)},
        "out must be a contiguous CPU (B, m) fp32 tensor",
    ),
    (
        _x(2, K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(M, 2).t()},
        "out must be a contiguous CPU (B, m) fp32 tensor",
    ),
    (
        _x(2, K),
        GOOD,
        M,
        K,
        {"out": torch.zeros(M), "accum": True},
        "out must be a contiguous CPU (B, m) fp32 tensor",
    ),
]


def _fill_out(kwargs, size):
    kwargs = dict(kwargs)
    if "out" in kwargs and kwargs["out"] is None:
        kwargs["out"] = torch.zeros(size)
    return kwargs


@pytest.mark.parametrize("x,packed,m,k,kwargs,msg", MATVEC_REFUSALS)
def test_matvec_refusals(x, packed, m, k, kwargs, msg):
    kwargs = _fill_out(kwargs, M)
    out = kwargs.get("out")
    before = out.clone() if out is not None and out.device.type == "cpu" else None
    refuses(msg, matvec, x, packed, m, k, **kwargs)
    if before is not None:
        assert torch.equal(out, before)


@pytest.mark.parametrize("x,packed,m,k,kwargs,msg", MATMUL_REFUSALS)
def test_matmul_refusals(x, packed, m, k, kwargs, msg):
    kwargs = _fill_out(kwargs, (2, M))
    out = kwargs.get("out")
    before = out.clone() if out is not None else None
    refuses(msg, matmul, x, packed, m, k, **kwargs)
    if before is not None:
        assert torch.equal(out, before)


def test_r1_accepted_only_when_accumulating(scalar_tier):
    x = ref.random_x((2, K), 92)
    W = ref.decode_f32(R1.numpy(), M, K)
    out = torch.zeros(2, M)
    matmul(x, R1, M, K, out=out, accum=True)
    assert_bits_equal(out, ref.scalar_order_matmul(W, x.numpy(), 1.0, np.zeros((2, M))))
    out1 = torch.zeros(M)
    matvec(x[0], R1, M, K, out=out1, accum=True)
    assert_bits_equal(out1, out[0])


def test_unconvertible_arguments_raise_type_error():
    x = torch.ones(2, K)
    for call in (
        lambda: matvec(x[0], GOOD, M, K, wscale="1"),
        lambda: matmul(x, GOOD, M, K, out=np.zeros((2, M), np.float32)),
        lambda: matmul(x.numpy(), GOOD, M, K),
    ):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("op", [matvec, matmul])
def test_int32_packed_refused_by_typed_access(op):
    packed = GOOD.to(torch.int32)
    x = ref.random_x((1, K), 93)
    out = ref.random_x((1, M), 94)
    before = out.clone()
    with pytest.raises(RuntimeError):
        op(x, packed, M, K, out=out, accum=True)
    assert torch.equal(out, before)


@pytest.mark.parametrize("op", [matvec, matmul])
def test_out_sharing_memory_with_an_input_is_refused(op):
    msg = "out must not share memory with x or trellis_packed"
    packed = ref.random_packed(64, 64, 2, seed=95)
    x = ref.random_x((1, 64), 96)
    before = x.clone()
    refuses(msg, op, x, packed, 64, 64, out=x, accum=True)
    assert torch.equal(x, before)
    # A float view over the packed words' own storage.
    words = packed.clone()
    alias = words.view(torch.float32).reshape(-1)[:64]
    saved = words.clone()
    refuses(msg, op, x, words, 64, 64, out=alias.reshape(1, 64) if op is matmul else alias)
    assert torch.equal(words, saved)
