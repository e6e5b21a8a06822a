"""The Python layer: TrellisLinear, wzr.functional, the torch.ops.wzr operators."""

import io
import platform
import re

import pytest
import torch

# (test_hostile still imports these names from this module.)
from reference import HB, M, N, hadamard64, make_layer  # noqa: F401
from reference import layer_reference as reference

import wzr
import wzr.functional as F

# fp32 results: fp16 weights are exact in fp32, so the error is fp32 rounding
# in sums of 192 products and two transforms: far below 1e-5 of the largest
# output.  Lower-precision outputs add one rounding to nearest, at most half
# an ulp: 2^-8 relative for bf16 (8 significant bits), 2^-11 for fp16 (11).  A wrong sign, scale, block or
# stage changes outputs by O(1) of the largest.
REL_ROUNDING = {
    torch.float32: 0.0,
    torch.float64: 0.0,
    torch.bfloat16: 2.0**-8,
    torch.float16: 2.0**-11,
}


@pytest.mark.parametrize("R,R2", [(3, None), (2, 1)])
@pytest.mark.parametrize("shape", [(N,), (5, N), (2, 6, N)])  # matvec, matmul, dense path
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bfloat16, torch.float16])
def test_forward_matches_float64_reference(R, R2, shape, dtype):
    layer = make_layer(R, R2, seed=R)
    x = torch.randn(shape, generator=torch.Generator().manual_seed(1)).to(dtype)
    x_before = x.clone()
    y = layer(x)
    assert y.dtype == dtype and y.shape == shape[:-1] + (M,)
    assert torch.equal(x, x_before)
    ref = reference(layer, x)
    err = (y.double() - ref).abs()
    bound = REL_ROUNDING[dtype] * ref.abs() + 1e-5 * ref.abs().max()
    assert (err <= bound).all(), float((err - bound).max())


@pytest.mark.parametrize("R,R2", [(3, None), (2, 1)])
def test_input_gradient_matches_float64_reference(R, R2):
    layer = make_layer(R, R2)
    x = torch.randn(2, 3, N, requires_grad=True)
    g = torch.randn(2, 3, M)
    layer(x).backward(g)
    x64 = x.detach().double().requires_grad_()
    reference(layer, x64).backward(g.double())
    assert (x.grad.double() - x64.grad).abs().max() <= 1e-5 * x64.grad.abs().max()


def test_forward_empty_batch_and_functional_linear_agree():
    layer = make_layer()
    assert layer(torch.empty(0, N)).shape == (0, M)
    x = torch.randn(4, N)
    y = F.linear(
        x,
        layer.sv,
        layer.su,
        layer.packed,
        layer.blocks_n,
        layer.blocks_m,
        float(layer.wscale),
        packed2=layer.packed2,
        inv_resid_scale2=float(layer.inv_resid_scale2),
    )
    assert torch.equal(y, layer(x))


def test_matvec_matmul_out_and_accum():
    layer = make_layer(R=2, R2=None)
    x = torch.randn(3, N)
    y = F.matmul(x, layer.packed, M, N, 0.5)
    for b in range(3):
        assert torch.equal(F.matvec(x[b], layer.packed, M, N, 0.5), y[b])
    out = y.clone()
    assert F.matmul(x, layer.packed, M, N, 0.5, out=out, accum=True) is out
    assert torch.equal(out, 2 * y)  # v + v is exact
    ref = 0.5 * x.double() @ F.decompress(layer.packed, M, N).double().T
    assert torch.allclose(y.double(), ref, rtol=0, atol=1e-5 * ref.abs().max())
    with pytest.raises(RuntimeError, match="accumulate mode needs the caller's `out`"):
        F.matvec(x[0], layer.packed, M, N, accum=True)


def test_hadamard_and_block_table():
    assert F.block_table(M, HB).tolist() == [[0, 64, 6, 0], [64, 32, 5, 0]]
    assert F.block_table(256, 128).tolist() == [[0, 128, 7, 0], [128, 128, 7, 0]]
    x = torch.randn(3, M)
    y = F.hadamard(x, F.block_table(M, HB))
    assert torch.allclose(y.double(), hadamard64(x.double(), F.block_table(M, HB)), atol=1e-6)
    for bad in (0, 3, 96):
        with pytest.raises(ValueError, match=f"block_size must be a power of two, got {bad}"):
            F.block_table(M, bad)


def test_isa_names_come_from_the_tier_registry():
    assert wzr.ISA_NAMES == tuple(torch.ops.wzr.isa_names())
    assert wzr.ISA_NAMES[0] == "scalar"
    if platform.machine() in ("x86_64", "AMD64"):
        # Every x86-64 compiler the project supports builds all four tiers;
        # the unknown-tier message lists them in this order.
        assert wzr.ISA_NAMES == ("scalar", "avx2", "avx512", "avx512fp16")
        with pytest.raises(
            RuntimeError,
            match=re.escape(
                "unknown wzr CPU isa tier: sse (want scalar|avx2|avx512|avx512fp16|auto)"
            ),
        ):
            wzr.set_isa("sse")


def test_isa_controls():
    names = wzr.available_isas()
    assert "scalar" in names and set(names) <= set(wzr.ISA_NAMES)
    before = wzr.active_isa()
    try:
        for name in names:
            wzr.set_isa(name)
            assert wzr.active_isa() == name
        with pytest.raises(RuntimeError, match="unknown wzr CPU isa tier: AVX2"):
            wzr.set_isa("AVX2")
        assert wzr.active_isa() == names[-1]
        wzr.set_decode_variant("lut")
        with pytest.raises(
            RuntimeError, match=r"unknown decode variant: LUT \(want auto\|arith\|lut\)"
        ):
            wzr.set_decode_variant("LUT")
    finally:
        wzr.set_isa(before)
        wzr.set_decode_variant("auto")


def test_state_dict_round_trip_and_repr():
    layer = make_layer(R=4, R2=2, seed=3)
    buf = io.BytesIO()
    torch.save(layer.state_dict(), buf)
    fresh = wzr.TrellisLinear(N, M, 4, R2=2, hadamard_block=HB)
    fresh.load_state_dict(torch.load(io.BytesIO(buf.getvalue())))
    x = torch.randn(2, N)
    assert torch.equal(fresh(x), layer(x))
    assert set(layer.state_dict()) == {
        "packed",
        "packed2",
        "sv",
        "su",
        "blocks_n",
        "blocks_m",
        "wscale",
        "inv_resid_scale2",
    }
    assert repr(layer) == (
        "TrellisLinear(in_features=192, out_features=96, bits_per_weight=6 (R=4 + residual R2=2), "
        "hadamard_block=64, bias=False, "
        "nbytes=15072 (14.7 KiB; 4.9x less than fp32, 2.4x less than bf16))"
    )
    single = wzr.TrellisLinear(N, M, 4, hadamard_block=HB)
    with pytest.raises(RuntimeError, match='Unexpected key.*"packed2"'):
        single.load_state_dict(layer.state_dict())
    bad = layer.state_dict()
    bad["blocks_m"] = torch.tensor([[0, 64, 6, 0], [64, 64, 6, 0]], dtype=torch.int32)
    with pytest.raises(RuntimeError, match="blocks_m block 1: must lie inside a row of 96 values"):
        fresh.load_state_dict(bad)


def test_dtype_cast_keeps_buffers():
    layer = make_layer()
    x = torch.randn(2, N)
    y = layer(x)
    layer.to(torch.float16)
    assert layer.sv.dtype == torch.float32 and layer.wscale.dtype == torch.float64
    assert torch.equal(layer(x), y)


def test_compile_matches_eager_and_profiler_names():
    # aot_eager traces through the fake kernels and runs the same CPU kernels;
    # inductor works too but needs ~25 s to compile here.
    torch._dynamo.reset()
    model = torch.nn.Sequential(make_layer(), torch.nn.ReLU())
    x = torch.randn(3, N)
    compiled = torch.compile(model, backend="aot_eager", fullgraph=True)
    assert torch.equal(compiled(x), model(x))
    with torch.profiler.profile() as prof:
        model(x)
    assert "wzr::fused_linear" in {e.key for e in prof.key_averages()}


OPCHECK_CASES = {
    "decompress": lambda l, x: (l.packed, M, N, False),
    "matvec": lambda l, x: (x[0].clone(), l.packed, M, N, 0.5),
    "matmul": lambda l, x: (x, l.packed, M, N, 0.5),
    "matvec_": lambda l, x: (x[0].clone(), l.packed2, M, N, 0.5, torch.ones(M), True),
    "matmul_": lambda l, x: (x, l.packed2, M, N, 0.5, torch.ones(3, M), True),
    "hadamard": lambda l, x: (torch.randn(3, M), l.blocks_m),
    "fused_linear": lambda l, x: (
        x.requires_grad_(),
        l.sv,
        l.su,
        l.packed,
        l.packed2,
        l.blocks_n,
        l.blocks_m,
        l.wscale,
        l.inv_resid_scale2,
    ),
}


@pytest.mark.skipif(
    not hasattr(torch.library, "opcheck"), reason="torch.library.opcheck needs torch >= 2.4"
)
@pytest.mark.parametrize("name", sorted(OPCHECK_CASES))
def test_operator_registration(name):
    # Schema (including the declared mutation of `out`), fake kernel shapes
    # and dtypes against the real kernel, and tracing through aot_autograd.
    args = OPCHECK_CASES[name](make_layer(), torch.randn(3, N))
    torch.library.opcheck(getattr(torch.ops.wzr, name).default, args)


def _quantized(**changes):
    base = dict(
        packed=torch.zeros(72, 32, dtype=torch.int16),
        sv=torch.ones(N),
        su=torch.ones(M),
        wscale=1.0,
        packed2=None,
        inv_resid_scale2=0.0,
    )
    base.update(changes)
    return base


@pytest.mark.parametrize(
    "changes,exc,message",
    [
        (
            dict(packed=torch.zeros(72, 32, dtype=torch.int32)),
            TypeError,
            "packed must be int16, got torch.int32",
        ),
        (
            dict(packed=torch.zeros(72, 40, dtype=torch.int16)),
            ValueError,
            r"packed must be 2-D \[\(out/16\)\*\(in/16\), 16\*R\], got shape \(72, 40\)",
        ),
        (
            dict(packed=torch.zeros(72, 16, dtype=torch.int16)),
            ValueError,
            "packed has 16 columns = 16\\*R with R = 1; R must be 2 to 4",
        ),
        (
            dict(packed=torch.zeros(70, 32, dtype=torch.int16)),
            ValueError,
            r"packed must have \(out_p/16\)\*\(in_p/16\) = 72 rows for in_features=192, out_features=96, got 70",
        ),
        (
            dict(packed=torch.zeros(72, 32, dtype=torch.int16, device="meta")),
            ValueError,
            "packed must be on the CPU, got device meta",
        ),
        (
            dict(packed2=torch.zeros(72, 80, dtype=torch.int16), inv_resid_scale2=0.5),
            ValueError,
            "packed2 has 80 columns = 16\\*R2 with R2 = 5; R2 must be 1 to 4",
        ),
        (
            dict(packed2=torch.zeros(72, 16, dtype=torch.int16)),
            ValueError,
            "inv_resid_scale2 must be non-zero when packed2 is given, got 0.0",
        ),
        (
            dict(inv_resid_scale2=0.5),
            ValueError,
            "inv_resid_scale2 must be 0.0 without packed2, got 0.5",
        ),
        (dict(sv=torch.ones(0)), ValueError, "sv length \\(in_features\\) must be positive, got 0"),
        (
            dict(su=torch.ones(0)),
            ValueError,
            "su length \\(out_features\\) must be positive, got 0",
        ),
        # 48 outputs are padded to 64: 4 x 12 tiles.
        (
            dict(su=torch.ones(48)),
            ValueError,
            r"packed must have \(out_p/16\)\*\(in_p/16\) = 48 rows for in_features=192, out_features=48, got 72",
        ),
        (dict(sv=torch.ones(2, 96)), ValueError, r"sv must be 1-D, got shape \(2, 96\)"),
        (dict(wscale=float("nan")), ValueError, "wscale must be a finite real number, got nan"),
    ],
)
def test_from_quantized_refusals(changes, exc, message):
    with pytest.raises(exc, match=message):
        wzr.TrellisLinear.from_quantized(**_quantized(**changes))


@pytest.mark.parametrize(
    "x,exc,message",
    [
        (
            torch.randn(2, N + 64),
            ValueError,
            r"x.shape\[-1\] must be in_features = 192, got shape \(2, 256\)",
        ),
        (torch.randn(()), ValueError, r"x.shape\[-1\] must be in_features = 192, got shape \(\)"),
        (
            torch.ones(2, N, dtype=torch.int32),
            TypeError,
            "x must have a floating dtype, got torch.int32",
        ),
        (
            torch.randn(2, N, device="meta"),
            ValueError,
            "TrellisLinear runs on the CPU; x is on meta",
        ),
    ],
)
def test_forward_refusals(x, exc, message):
    with pytest.raises(exc, match=message):
        make_layer()(x)


@pytest.mark.parametrize(
    "args,message",
    [
        ((0, M, 2), "in_features must be a positive int, got 0"),
        ((N, -32, 2), "out_features must be a positive int, got -32"),
        ((N, 32.0, 2), "out_features must be a positive int, got 32.0"),
        ((N, M, 1), "R must be an int from 2 to 4, got 1"),
        ((N, M, 2, 5), "R2 must be an int from 1 to 4, got 5"),
        ((N, M, 2, None, 96), "hadamard_block must be a power of two, got 96"),
    ],
)
def test_constructor_refusals(args, message):
    with pytest.raises(ValueError, match=message):
        wzr.TrellisLinear(*args)
