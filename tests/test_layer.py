"""Block-diagonal Hadamard transform and the fused linear layers."""

import math

import numpy as np
import pytest
import reference as ref
import torch

from wzr import _C_cpu as C

fht = C.wzr_blockdiag_fht_cpu
layer1 = C.wzr_fused_linear_trellis_3inst_cpu
layer2 = C.wzr_fused_linear_trellis_3inst_rvq2_cpu
table = ref.block_table


def bits(t):
    return ref.f32_bits(t)


def assert_bits_equal(actual, expected, msg=""):
    np.testing.assert_array_equal(bits(actual), bits(expected), err_msg=msg)


def refuses(msg, fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as err:
        fn(*args, **kwargs)
    assert str(err.value).startswith(msg), str(err.value)


# ---------------------------------------------------------------------------
# Transform.

F = np.float32
FHT_EXAMPLES = [
    ([[1, 2, 3, 4]], [(0, 4)], [[5, -1, -2, 0]]),
    ([[1, 0]], [(0, 2)], [[F(0.70710676908493042)] * 2]),
    ([[1] * 8], [(0, 8)], [[F(2.8284270763397217)] + [0] * 7]),
    ([[0, 1, 0, 0, 0, 0, 0, 0]], [(0, 8)], [[F(0.35355338454246521), -F(0.35355338454246521)] * 4]),
    ([[1, 2, 3, 4, 1, 2, 3, 4]], [(0, 4), (4, 4)], [[5, -1, -2, 0] * 2]),
    ([[1, 2, 3, 4, 9, 8, 7, 6]], [(0, 4)], [[5, -1, -2, 0, 9, 8, 7, 6]]),
    ([[7, 3]], [(0, 1), (1, 1)], [[7, 3]]),
]


@pytest.mark.parametrize("x,blocks,want", FHT_EXAMPLES)
def test_transform_examples(x, blocks, want):
    x = torch.tensor(x, dtype=torch.float32)
    before = x.clone()
    y = fht(x, table(blocks))
    assert y.dtype == torch.float32 and y.shape == x.shape and y.is_contiguous()
    assert_bits_equal(y, np.array(want, dtype=np.float32))
    assert torch.equal(x, before)


@pytest.mark.parametrize(
    "n,blocks",
    [
        (8, [(0, 4), (4, 4)]),
        (8, [(0, 4)]),
        (2112, [(0, 2048), (2048, 64)]),
        (96, [(64, 32), (0, 64)]),
        (40, [(8, 16), (32, 8)]),
    ],
)
def test_transform_bit_exact_on_random_rows(n, blocks):
    x = ref.random_x((3, n), n)
    y = fht(x, table(blocks))
    want = ref.blockdiag_f32(x.numpy(), table(blocks).numpy())
    assert_bits_equal(y, want)
    # The float32 model itself agrees with the exact orthonormal transform.
    exact = x.numpy().astype(np.float64) @ ref.blockdiag64(n, table(blocks).numpy()).T
    assert np.abs(want - exact).max() <= 64 * ref.U32 * np.abs(x.numpy()).sum()


def test_transform_ignores_log_bs_and_pad():
    x = ref.random_x((2, 16), 1)
    good = fht(x, table([(0, 8), (8, 8)]))
    odd = torch.tensor([[0, 8, -7, 123456], [8, 8, 99, -1]], dtype=torch.int32)
    assert_bits_equal(fht(x, odd), good)


def test_transform_empty_cases_and_strided_input():
    x = ref.random_x((3, 8), 2)
    y = fht(x, torch.zeros((0, 4), dtype=torch.int32))
    assert y.data_ptr() != x.data_ptr()
    assert_bits_equal(y, x)
    empty = fht(torch.zeros(0, 8), table([(0, 8)]))
    assert empty.shape == (0, 8) and empty.dtype == torch.float32
    # A non-contiguous x, and a non-contiguous table, are read in element order.
    meta = table([(0, 4), (4, 4)])
    strided = meta.t().contiguous().t()
    assert not strided.is_contiguous()
    assert_bits_equal(fht(x.t().contiguous().t(), strided), fht(x, meta))


TABLE_MSG = "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"
FHT_REFUSALS = [
    (torch.zeros(2, 8, dtype=torch.float64), torch.zeros(1, 3), "x must be a CPU fp32 tensor"),
    (torch.zeros(2, 8, device="meta"), torch.zeros(1, 3), "x must be a CPU fp32 tensor"),
    (torch.zeros(2, 8, dtype=torch.float16), table([(0, 8)]), "x must be a CPU fp32 tensor"),
    (torch.zeros(8), torch.zeros(1, 3), "x must be (rows, n)"),
    (torch.zeros(1, 2, 8), table([(0, 8)]), "x must be (rows, n)"),
    (torch.zeros(2, 8), table([(0, 8)]).to(torch.int64), TABLE_MSG),
    (torch.zeros(2, 8), torch.zeros((1, 3), dtype=torch.int32), TABLE_MSG),
    (torch.zeros(2, 8), torch.zeros(4, dtype=torch.int32), TABLE_MSG),
    (torch.zeros(2, 8), torch.zeros((1, 4), dtype=torch.int32, device="meta"), TABLE_MSG),
]


@pytest.mark.parametrize("x,meta,msg", FHT_REFUSALS)
def test_transform_refusals(x, meta, msg):
    refuses(msg, fht, x, meta)


# ---------------------------------------------------------------------------
# Fused layer.

N, M = 128, 64
META_N = table([(0, 64), (64, 64)])
META_M = table([(0, 32), (32, 16), (48, 16)])
WSCALE, INV2 = 0.8, 0.5
P1 = ref.random_packed(M, N, 3, seed=200)
P2 = ref.random_packed(M, N, 1, seed=201)
W1 = ref.decode_f32(P1.numpy(), M, N)
W2 = ref.decode_f32(P2.numpy(), M, N)
SV = ref.random_x((N,), 202)
SU = ref.random_x((M,), 203)
EMPTY = torch.zeros((0, 16), dtype=torch.int16)


def run_layer(
    x,
    two_stage,
    packed=P1,
    packed2=P2,
    inv=INV2,
    sv=SV,
    su=SU,
    meta_n=META_N,
    meta_m=META_M,
    dims=(N, M, N, M),
):
    if two_stage:
        return layer2(x, sv, su, packed, packed2, meta_n, meta_m, WSCALE, inv, *dims)
    return layer1(x, sv, su, packed, meta_n, meta_m, WSCALE, *dims)


def layer64(x, two_stage):
    """float64 reference of the layer and a bound on the float32 error.

    Every float32 stage is a sum of products; each value it produces is off
    by at most (terms + 1) * u times the same expression over absolute
    values. Running the pipeline on absolute values and summing the stage
    counts (the input product, log2 of the block sizes, the k products of
    the weight stage, the scales, the su product) bounds the total error;
    wrong signs, blocks, scales or a missing stage move results by whole
    products instead.
    """
    x = np.asarray(x, dtype=np.float64)
    Hn = ref.blockdiag64(N, META_N.numpy())
    Hm = ref.blockdiag64(M, META_M.numpy())
    sv, su = SV.numpy().astype(np.float64), SU.numpy().astype(np.float64)
    ws = float(np.float32(WSCALE))
    xr = (x * sv) @ Hn.T
    z = ws * (xr @ W1.astype(np.float64).T)
    absz = ws * ((np.abs(x * sv) @ np.abs(Hn).T) @ np.abs(W1.astype(np.float64)).T)
    if two_stage:
        z = z + WSCALE * INV2 * (xr @ W2.astype(np.float64).T)
        absz = absz + WSCALE * INV2 * (
            (np.abs(x * sv) @ np.abs(Hn).T) @ np.abs(W2.astype(np.float64)).T
        )
    y = (z @ Hm.T) * su
    bound = (absz @ np.abs(Hm).T) * np.abs(su)
    stages = 1 + math.log2(64) + 1 + (N + 2) * (2 if two_stage else 1) + math.log2(32) + 2
    return y, stages * ref.U32 * bound + 1e-30


@pytest.mark.parametrize("two_stage", [False, True])
@pytest.mark.parametrize("B", [1, 2, 5, 8, 9, 12])
def test_layer_close_to_float64(tier, B, two_stage):
    x = ref.random_x((B, N), 210 + B)
    before = x.clone()
    y = run_layer(x, two_stage)
    assert y.dtype == torch.float32 and y.shape == (B, M) and y.is_contiguous()
    want, tol = layer64(x.numpy(), two_stage)
    assert (np.abs(y.numpy() - want) <= tol).all()
    assert torch.equal(x, before)


def _emulate_layer(x, two_stage):
    """Bit-exact float32 model of the fused path on the scalar tier."""
    xr = ref.blockdiag_f32(x * SV.numpy(), META_N.numpy())
    y = ref.scalar_order_matmul(W1, xr, WSCALE)
    if two_stage:
        y = ref.scalar_order_matmul(W2, xr, WSCALE * INV2, y)
    return ref.blockdiag_f32(y, META_M.numpy()) * SU.numpy()


@pytest.mark.parametrize("two_stage", [False, True])
@pytest.mark.parametrize("B", [1, 3, 8])
def test_fused_path_bit_exact_on_scalar_tier(scalar_tier, B, two_stage):
    x = ref.random_x((B, N), 220 + B)
    assert_bits_equal(run_layer(x, two_stage), _emulate_layer(x.numpy(), two_stage))


@pytest.mark.parametrize("two_stage", [False, True])
def test_dense_and_fused_paths_agree(tier, two_stage):
    x = ref.random_x((10, N), 230)
    dense = run_layer(x, two_stage)  # 10 rows: above the default limit of 8
    fused = torch.cat([run_layer(x[i : i + 1], two_stage) for i in range(10)])
    _, tol = layer64(x.numpy(), two_stage)
    assert (np.abs(dense.numpy() - fused.numpy()) <= 2 * tol).all()


@pytest.mark.parametrize(
    "B,path", [(1, "fused"), (2, "fused"), (8, "fused"), (9, "dense"), (30, "dense")]
)
def test_default_batch_limit_chooses_path(B, path):
    # An int32 packed tensor of the right shape reaches the typed access of
    # the fused path but is refused by name on the dense path.
    with pytest.raises(RuntimeError) as err:
        run_layer(ref.random_x((B, N), 1), False, packed=P1.to(torch.int32))
    dense = str(err.value).startswith("trellis_packed must be int16")
    assert dense == (path == "dense"), str(err.value)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_other_x_types_are_converted(scalar_tier, dtype):
    x = ref.random_x((3, N), 240).to(dtype)
    for two_stage in (False, True):
        y = run_layer(x, two_stage)
        assert y.dtype == torch.float32
        assert_bits_equal(y, run_layer(x.to(torch.float32), two_stage))


def test_keyword_arguments_and_read_only_inputs(scalar_tier):
    x = ref.random_x((3, N), 242)
    inputs = (x, SV, SU, P1, P2, META_N, META_M)
    saved = [t.clone() for t in inputs]
    y1 = layer1(
        x=x,
        sv=SV,
        su=SU,
        trellis_packed=P1,
        blocks_n_meta=META_N,
        blocks_m_meta=META_M,
        wscale=WSCALE,
        in_features=N,
        out_features=M,
        n_pad=N,
        m_pad=M,
    )
    y2 = layer2(
        x=x,
        sv=SV,
        su=SU,
        trellis_packed=P1,
        trellis_packed2=P2,
        blocks_n_meta=META_N,
        blocks_m_meta=META_M,
        wscale=WSCALE,
        inv_resid_scale2=INV2,
        in_features=N,
        out_features=M,
        n_pad=N,
        m_pad=M,
    )
    assert_bits_equal(y1, run_layer(x, False))
    assert_bits_equal(y2, run_layer(x, True))
    for t, before in zip(inputs, saved):
        assert torch.equal(t, before)
    fy = fht(x=x, meta=META_N)
    assert_bits_equal(fy, ref.blockdiag_f32(x.numpy(), META_N.numpy()))


def test_sign_vectors_may_have_any_shape_and_type(scalar_tier):
    x = ref.random_x((2, N), 241)
    y = run_layer(x, True)
    assert_bits_equal(run_layer(x, True, sv=SV.reshape(1, N).double(), su=SU.reshape(M, 1)), y)


@pytest.mark.parametrize("B", [1, 3, 9])
def test_empty_second_stage_is_single_stage(tier, B):
    x = ref.random_x((B, N), 250 + B)
    single = run_layer(x, False)
    for empty in (
        EMPTY,
        torch.zeros(0, dtype=torch.int16),
        torch.zeros((0, 32), dtype=torch.int32),
    ):
        assert_bits_equal(run_layer(x, True, packed2=empty, inv=0.0), single)


def test_second_stage_r1_on_both_paths(scalar_tier):
    # P2 has R = 1; the dense path decompresses it with allow_r1.
    for B in (1, 4, 9):
        x = ref.random_x((B, N), 260 + B)
        want, tol = layer64(x.numpy(), True)
        assert (np.abs(run_layer(x, True).numpy() - want) <= tol).all()


# Refusals in order. Each case breaks its own check and, where it can, later
# ones too. Cases are (two_stage, x, keyword changes, message).
X2 = torch.ones(2, N)
UNPADDED = "trellis layers are unpadded; got n_pad "
HALF = "trellis RVQ stage 2 is half-configured: packed2 is "
TAIL = ". Refusing rather than silently decoding stage 1 only."
TABLE_N = "blocks_n_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"
TABLE_M = "blocks_m_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"
GEOM = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got "

LAYER_REFUSALS = [
    (False, torch.ones(N), dict(dims=(100, M, N, M)), "x must be a CPU (B, in) tensor"),
    (True, torch.ones(1, 2, N), dict(inv=0.0), "x must be a CPU (B, in) tensor"),
    (False, torch.ones(2, N, device="meta"), {}, "x must be a CPU (B, in) tensor"),
    (
        False,
        X2,
        dict(dims=(100, M, N, M), sv=SV[:3]),
        UNPADDED + "128 != in 100 or m_pad 64 != out 64",
    ),
    (True, X2, dict(dims=(N, 32, N, M), inv=0.0), UNPADDED + "128 != in 128 or m_pad 64 != out 32"),
    (
        False,
        X2,
        dict(dims=(4000, 4096, 4096, 4096)),
        UNPADDED + "4096 != in 4000 or m_pad 4096 != out 4096",
    ),
    (True, X2, dict(sv=SV[: N - 1], inv=0.0), "sv/su size mismatch"),
    (False, X2, dict(su=torch.ones(M + 1)), "sv/su size mismatch"),
    (True, torch.ones(2, 64), dict(inv=0.0), HALF + "present but inv_resid_scale2 = 0" + TAIL),
    (
        True,
        torch.ones(2, 64),
        dict(packed2=EMPTY),
        HALF + "absent but inv_resid_scale2 = 0.5" + TAIL,
    ),
    (
        True,
        torch.ones(2, 64),
        dict(packed2=EMPTY, inv=float("nan")),
        HALF + "absent but inv_resid_scale2 = nan" + TAIL,
    ),
    (
        True,
        torch.ones(2, 64),
        dict(packed2=EMPTY, inv=-0.25),
        HALF + "absent but inv_resid_scale2 = -0.25" + TAIL,
    ),
    (
        False,
        torch.ones(2, 64),
        dict(sv=torch.ones(N, device="meta")),
        "x must have in_features = 128 columns, got 64",
    ),
    (False, X2, dict(sv=torch.ones(N, device="meta")), "sv and su must be CPU tensors"),
    (True, X2, dict(su=torch.ones(M, device="meta")), "sv and su must be CPU tensors"),
    (False, X2, dict(meta_n=META_N.long(), meta_m=META_M[:, :3]), TABLE_N),
    (False, X2, dict(meta_n=META_N[:, :3]), TABLE_N),
    (False, X2, dict(meta_n=torch.zeros(4, dtype=torch.int32)), TABLE_N),
    (False, X2, dict(meta_m=META_M[:, :3]), TABLE_M),
    (True, X2, dict(meta_m=META_M.to("meta")), TABLE_M),
    (
        False,
        X2,
        dict(meta_n=table([(64, 128)])),
        "blocks_n_meta block 0 {offset 64, bs 128} does not fit a row of 128 values "
        "(need offset >= 0, bs a power of two, offset + bs <= 128)",
    ),
    (
        False,
        X2,
        dict(meta_m=table([(0, 32), (32, 24)])),
        "blocks_m_meta block 1 {offset 32, bs 24} does not fit a row of 64 values "
        "(need offset >= 0, bs a power of two, offset + bs <= 64)",
    ),
    (
        False,
        torch.ones(1, N),
        dict(packed=P2),
        "trellis CPU kernel supports R (bits/weight) 2-4, got 1",
    ),
    (False, X2, dict(packed=P2), "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (
        False,
        torch.ones(9, N),
        dict(packed=P2),
        "trellis CPU kernel supports R (bits/weight) 2-4, got 1",
    ),
    (False, torch.ones(1, N), dict(packed=P1.to("meta")), "trellis_packed must be a CPU tensor"),
    (True, torch.ones(9, N), dict(packed=P1.to("meta")), "trellis_packed must be a CPU tensor"),
    (True, X2, dict(packed2=P2.to("meta")), "trellis_packed must be a CPU tensor"),
    (True, torch.ones(9, N), dict(packed2=P2.to("meta")), "trellis_packed must be a CPU tensor"),
    (
        True,
        X2,
        dict(packed2=torch.zeros((32, 90), dtype=torch.int16)),
        "trellis CPU kernel supports R (bits/weight) 1-4, got 5",
    ),
    (
        True,
        torch.ones(9, N),
        dict(packed2=torch.zeros((32, 90), dtype=torch.int16)),
        "trellis CPU kernel supports R (bits/weight) 1-4, got 5",
    ),
    (False, X2, dict(packed=P1[:7]), "trellis_packed rows 7 != (m/16)*(k/16)"),
    (True, torch.ones(9, N), dict(packed2=P2[:5]), "trellis_packed rows 5 != (m/16)*(k/16)"),
    (
        False,
        torch.ones(2, 96),
        dict(sv=torch.ones(96), meta_n=table([(0, 64), (64, 32)]), dims=(96, M, 96, M)),
        GEOM + "(64, 96)",
    ),
    (
        False,
        torch.ones(0, N),
        {},
        "fused CPU GEMM handles B <= 8 (got 0); larger batches take the dense-transient path",
    ),
]


@pytest.mark.parametrize("two_stage,x,changes,msg", LAYER_REFUSALS)
def test_layer_refusals(two_stage, x, changes, msg):
    before = x.clone() if x.device.type == "cpu" else None
    refuses(msg, run_layer, x, two_stage, **changes)
    if before is not None:
        assert torch.equal(x, before)


# ---------------------------------------------------------------------------
# Bad block tables and the batch limit, each in a fresh interpreter: a table
# that slipped through would make the transform write outside a row, and the
# limit is read once per process.

BAD_TABLES = """
import torch
from wzr import _C_cpu as C
import reference as ref

P = ref.random_packed(64, 128, 2, seed=1)
good_n, good_m = ref.block_table([(0, 128)]), ref.block_table([(0, 64)])
cases = {
    "negative": [[-4, 4, 2, 0]],
    "past_end": [[0, 64, 6, 0], [96, 64, 6, 0]],
    "one_past": [[1, 128, 7, 0]],
    "bs0": [[0, 0, 0, 0]],
    "bs3": [[0, 3, 1, 0]],
    "bs_negative": [[8, -8, 3, 0]],
    "huge_offset": [[2147483647, 1, 0, 0]],
    "huge_bs": [[1, 1073741824, 30, 0]],
}
for name, rows in cases.items():
    meta = torch.tensor(rows, dtype=torch.int32)
    x = torch.ones(3, 128)
    results = []
    for call in (lambda: C.wzr_blockdiag_fht_cpu(x, meta),
                 lambda: C.wzr_fused_linear_trellis_3inst_cpu(
                     x, torch.ones(128), torch.ones(64), P, meta, good_m, 1.0, 128, 64, 128, 64),
                 lambda: C.wzr_fused_linear_trellis_3inst_cpu(
                     x, torch.ones(128), torch.ones(128), ref.random_packed(128, 128, 2, 2),
                     good_n, meta, 1.0, 128, 128, 128, 128)):
        try:
            call()
            results.append("accepted")
        except RuntimeError as e:
            results.append(str(e).splitlines()[0])
    assert torch.equal(x, torch.ones(3, 128))
    print(name, "|".join(results))
"""

BATCH_PROBE = """
import os, torch
from wzr import _C_cpu as C
import reference as ref

P = ref.random_packed(64, 128, 2, seed=1)
P32 = P.to(torch.int32)
meta_n, meta_m = ref.block_table([(0, 128)]), ref.block_table([(0, 64)])

def path(B, packed):
    x = torch.ones(B, 128)
    try:
        y = C.wzr_fused_linear_trellis_3inst_cpu(
            x, torch.ones(128), torch.ones(64), packed, meta_n, meta_m, 1.0, 128, 64, 128, 64)
        return "ok%d" % y.shape[0]
    except RuntimeError as e:
        msg = str(e).splitlines()[0]
        if msg.startswith("trellis_packed must be int16"):
            return "dense"
        if msg == ("fused CPU GEMM handles B <= 8 (got %d); larger batches take the "
                   "dense-transient path" % B):
            return "batch"
        return "fused"

for B in (1, 2, 8, 9, 16, 17):
    print("B%d" % B, path(B, P32), path(B, P))
os.environ["WZR_TRELLIS_CPU_BATCH_MAX"] = "16"
print("later", path(2, P32), path(9, P32))
"""

BATCH_VALUES = {"1": "1", "0": "0", "minus5": "-5", "abc": "abc", "16": " +16x", "unset": None}
PROBES = {
    "batch_" + key: (BATCH_PROBE, {"WZR_TRELLIS_CPU_BATCH_MAX": value})
    for key, value in BATCH_VALUES.items()
}
# The bad tables share the default-limit interpreter.
PROBES["batch_unset"] = (BATCH_PROBE + BAD_TABLES, {"WZR_TRELLIS_CPU_BATCH_MAX": None})


def _fit_msg(name, b, off, bs, n):
    return (
        f"{name} block {b} {{offset {off}, bs {bs}}} does not fit a row of {n} values "
        f"(need offset >= 0, bs a power of two, offset + bs <= {n})"
    )


@pytest.mark.parametrize(
    "case,b,off,bs",
    [
        ("negative", 0, -4, 4),
        ("past_end", 1, 96, 64),
        ("one_past", 0, 1, 128),
        ("bs0", 0, 0, 0),
        ("bs3", 0, 0, 3),
        ("bs_negative", 0, 8, -8),
        ("huge_offset", 0, 2147483647, 1),
        ("huge_bs", 0, 1, 1073741824),
    ],
)
def test_bad_block_tables_are_refused(probes, case, b, off, bs):
    fht_msg, n_msg, m_msg = probes["batch_unset"][case].split("|")
    assert fht_msg == _fit_msg("meta", b, off, bs, 128)
    assert n_msg == _fit_msg("blocks_n_meta", b, off, bs, 128)
    assert m_msg == _fit_msg("blocks_m_meta", b, off, bs, 128)


LIMIT_1 = {
    "B1": "fused ok1",
    "B2": "dense ok2",
    "B8": "dense ok8",
    "B9": "dense ok9",
    "B16": "dense ok16",
    "B17": "dense ok17",
    "later": "dense dense",
}
LIMIT_16 = {
    "B1": "fused ok1",
    "B2": "fused ok2",
    "B8": "fused ok8",
    "B9": "batch batch",
    "B16": "batch batch",
    "B17": "dense ok17",
    "later": "fused batch",
}
LIMIT_8 = {
    "B1": "fused ok1",
    "B2": "fused ok2",
    "B8": "fused ok8",
    "B9": "dense ok9",
    "B16": "dense ok16",
    "B17": "dense ok17",
    "later": "fused dense",
}


@pytest.mark.parametrize(
    "case,want",
    [
        ("batch_1", LIMIT_1),
        ("batch_0", LIMIT_1),
        ("batch_minus5", LIMIT_1),
        ("batch_abc", LIMIT_1),
        ("batch_16", LIMIT_16),
        ("batch_unset", LIMIT_8),
    ],
)
def test_batch_limit_from_environment(probes, case, want):
    assert {key: probes[case][key] for key in want} == want
