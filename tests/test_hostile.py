"""Inputs a hostile or careless caller can build: tensor subclasses and
dispatch modes, nested, sparse and meta tensors, inference tensors,
overlapping views, state_dicts that do not fit, complex values, text where
numbers belong, and derivatives of every kind."""

import pytest
import torch
from reference import HB, M, N, hadamard64, make_layer
from reference import layer_reference as reference
from torch.utils._python_dispatch import TorchDispatchMode

import wzr
import wzr.functional as F
from wzr import _C_cpu as C

K = 128


def words(m, k, R, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(
        -32768, 32768, ((m // 16) * (k // 16), 16 * R), dtype=torch.int16, generator=g
    )


def layer_args(B=2):
    layer = make_layer(R=2, R2=None)
    return layer, (
        torch.randn(B, N),
        layer.sv,
        layer.su,
        layer.packed,
        layer.blocks_n,
        layer.blocks_m,
        0.5,
        N,
        M,
        N,
        M,
    )


# ---------------------------------------------------------------------------
# Layouts the kernels cannot read, and code that could run between a check
# and the use of what it checked.


def _jagged():
    return torch.nested.nested_tensor([torch.randn(K), torch.randn(K)], layout=torch.jagged)


def _strided_nested():
    return torch.nested.nested_tensor([torch.randn(K), torch.randn(K)])


class Mutating(torch.Tensor):
    """A wrapper subclass whose every operation first corrupts a block table."""

    table = None

    @staticmethod
    def __new__(cls, elem):
        t = torch.Tensor._make_wrapper_subclass(
            cls, elem.shape, dtype=elem.dtype, device=elem.device
        )
        t.elem = elem
        return t

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        if cls.table is not None:
            cls.table[0] = torch.tensor([0, 1 << 20, 20, 0], dtype=torch.int32)
        unwrap = lambda t: t.elem if isinstance(t, cls) else t  # noqa: E731
        return func(*[unwrap(a) for a in args], **{k: unwrap(v) for k, v in (kwargs or {}).items()})


class CorruptTables(TorchDispatchMode):
    def __init__(self, table):
        super().__init__()
        self.table = table

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.table[0] = torch.tensor([0, 1 << 20, 20, 0], dtype=torch.int32)
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize(
    "make,what",
    [
        (_jagged, "a nested tensor"),
        (_strided_nested, "a nested tensor"),
        (lambda: torch.randn(K).to_sparse(), "layout Sparse"),
        (lambda: torch._efficientzerotensor(K), "without memory of its own"),
        (lambda: Mutating(torch.randn(K)), "tensor subclass whose operations run Python code"),
    ],
)
def test_unreadable_x_is_refused_by_name(make, what):
    p = words(64, K, 2)
    x = make()
    with pytest.raises(RuntimeError, match=f"^x must be a dense strided tensor, got .*{what}"):
        C.wzr_decode_matvec_trellis_3inst_cpu(x, p, 64, K)
    with pytest.raises(RuntimeError, match="^trellis_packed must be a dense strided tensor"):
        C.wzr_decode_matvec_trellis_3inst_cpu(torch.randn(K), p.to_sparse(), 64, K)


@pytest.mark.parametrize("where", ["x", "sv", "mode"])
def test_table_cannot_change_between_check_and_use(where):
    layer, args = layer_args()
    args = list(args)
    table = layer.blocks_m.clone()
    args[5] = table
    want = C.wzr_fused_linear_trellis_3inst_cpu(*args)
    if where == "mode":
        want_fht = C.wzr_blockdiag_fht_cpu(args[0], table)
        with CorruptTables(table):
            got = C.wzr_fused_linear_trellis_3inst_cpu(*args)
            got_fht = C.wzr_blockdiag_fht_cpu(args[0], table)
        # No operation of the calls reached the mode: the table is as it was.
        assert torch.equal(table, layer.blocks_m)
        assert torch.equal(got, want) and torch.equal(got_fht, want_fht)
        return
    Mutating.table = table
    try:
        args[0 if where == "x" else 1] = Mutating(args[0 if where == "x" else 1])
        with pytest.raises(RuntimeError, match=f"^{where} must be a dense strided tensor"):
            C.wzr_fused_linear_trellis_3inst_cpu(*args)
        with pytest.raises(RuntimeError, match="^x must be a dense strided tensor"):
            C.wzr_blockdiag_fht_cpu(Mutating(torch.randn(2, 64)), table)
    finally:
        Mutating.table = None


def test_subclass_through_the_operator_runs_on_plain_tensors():
    # Through torch.ops the subclass sees the operator and unwraps itself.
    layer = make_layer(R=2, R2=1)
    x = torch.randn(3, N)
    assert torch.equal(layer(Mutating(x)), layer(x))


# ---------------------------------------------------------------------------
# Meta tensors mixed with CPU tensors.


@pytest.mark.parametrize("buffer", ["su", "sv", "packed2", "wscale", "blocks_m"])
def test_layer_with_an_unloaded_buffer_says_which(buffer):
    layer = make_layer(R=2, R2=1)
    setattr(layer, buffer, torch.empty_like(getattr(layer, buffer), device="meta"))
    with pytest.raises(
        RuntimeError,
        match=f"wzr::fused_linear: .*{buffer} is on the meta device"
        if buffer != "packed2"
        else "wzr::fused_linear: packed2 is on the meta",
    ):
        layer(torch.randn(2, N))


def test_mixed_devices_are_refused_and_all_meta_gives_shapes():
    p = words(64, K, 2)
    with pytest.raises(
        RuntimeError, match="wzr::matvec: packed is on the meta device but x is on cpu"
    ):
        F.matvec(torch.randn(K), p.to("meta"), 64, K)
    out = torch.zeros(64)
    with pytest.raises(RuntimeError, match="wzr::matvec_: x is on the meta device but packed"):
        F.matvec(torch.randn(K, device="meta"), p, 64, K, out=out)
    assert torch.equal(out, torch.zeros(64))
    y = F.matmul(torch.randn(3, K, device="meta"), p.to("meta"), 64, K)
    assert y.device.type == "meta" and y.shape == (3, 64) and y.dtype == torch.float32
    with torch.device("meta"):
        meta_layer = wzr.TrellisLinear(N, M, 2, hadamard_block=HB)
    assert meta_layer.packed.is_meta


# ---------------------------------------------------------------------------
# Refused calls that must leave everything unchanged.


def test_inference_out_outside_inference_mode_is_refused_unchanged():
    p = words(64, K, 2)
    with torch.inference_mode():
        out = torch.zeros(64)
    with pytest.raises(RuntimeError, match="^out is an inference tensor"):
        C.wzr_decode_matvec_trellis_3inst_cpu(torch.randn(K), p, 64, K, 1.0, out)
    assert torch.equal(out, torch.zeros(64))
    with torch.inference_mode():
        C.wzr_decode_matvec_trellis_3inst_cpu(torch.randn(K), p, 64, K, 1.0, out)
        assert out.abs().sum() > 0


@pytest.mark.parametrize("case", ["x strided", "x transposed", "packed strided"])
def test_non_contiguous_input_overlapping_out_is_refused(case):
    p = words(64, K, 2)
    if case == "x strided":  # x = every other value of a buffer whose start is out
        buf = torch.randn(2 * K)
        x, out, op = buf[::2], buf[:64], C.wzr_decode_matvec_trellis_3inst_cpu
    elif case == "x transposed":
        buf = torch.randn(K, 2)
        x, out, op = buf.t(), buf.view(-1)[:128], C.wzr_decode_matmul_trellis_3inst_cpu
    else:
        buf = torch.zeros(p.shape[0], 2 * p.shape[1], dtype=torch.int16)
        buf[:, ::2] = p
        x, out, op = (
            torch.randn(K),
            buf.view(torch.float32).view(-1)[:64],
            C.wzr_decode_matvec_trellis_3inst_cpu,
        )
        p = buf[:, ::2]
    before = buf.clone()
    with pytest.raises(RuntimeError, match="^out must not share memory with x or trellis_packed"):
        op(x, p, 64, K, 1.0, out)
    assert torch.equal(buf, before)
    # A strided x in memory of its own is fine.
    wide = torch.randn(2 * K)
    assert torch.equal(
        C.wzr_decode_matvec_trellis_3inst_cpu(
            wide[::2], words(64, K, 2), 64, K, 1.0, torch.zeros(64)
        ),
        C.wzr_decode_matvec_trellis_3inst_cpu(wide[::2].clone(), words(64, K, 2), 64, K),
    )


def _other_stages(R, R2):
    return make_layer(R=R, R2=R2, seed=5).state_dict()


@pytest.mark.parametrize(
    "case,strict,message",
    [
        ("size mismatch", True, "size mismatch for packed"),
        ("missing key", True, 'Missing key.*"su"'),
        ("unexpected key", True, 'Unexpected key.*"extra"'),
        (
            "two stages into one",
            True,
            '(?s)Unexpected key.*"packed2".*inv_resid_scale2 must be 0.0',
        ),
        ("two stages into one", False, "inv_resid_scale2 must be 0.0 without a residual stage"),
        ("one stage into two", False, "inv_resid_scale2 must be non-zero with a residual stage"),
        ("meta entry", True, "sv is on the meta device"),
        ("complex entry", True, "su must be a real tensor"),
    ],
)
def test_refused_state_dict_copies_nothing(case, strict, message):
    layer = make_layer(R=2, R2=None if case == "two stages into one" else 1, seed=1)
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    sd = make_layer(R=2, R2=None if case == "two stages into one" else 1, seed=2).state_dict()
    if case == "size mismatch":
        sd["packed"] = words(M, N, 3)
    elif case == "missing key":
        del sd["su"]
    elif case == "unexpected key":
        sd["extra"] = torch.zeros(1)
    elif case == "two stages into one":
        sd = _other_stages(2, 1)
    elif case == "one stage into two":
        sd = _other_stages(2, None)
    elif case == "meta entry":
        sd["sv"] = sd["sv"].to("meta")
    else:
        sd["su"] = sd["su"] * (1 + 1j)
    with pytest.raises(RuntimeError, match=message) as err:
        layer.load_state_dict(sd, strict=strict)
    assert "Error(s) in loading state_dict" in str(err.value)
    for k, v in layer.state_dict().items():
        assert torch.equal(v, before[k]), k
    x = torch.randn(2, N)
    assert torch.equal(layer(x), layer(x))  # still usable


def test_partial_state_dict_without_strict_loads():
    layer = make_layer(R=2, R2=1, seed=1)
    sd = make_layer(R=2, R2=1, seed=2).state_dict()
    layer.load_state_dict({"sv": sd["sv"], "packed": sd["packed"]}, strict=False)
    assert torch.equal(layer.sv, sd["sv"]) and torch.equal(layer.packed, sd["packed"])


# ---------------------------------------------------------------------------
# Derivatives.


def _overlapping_tables():
    bn = torch.tensor(
        [[0, 128, 7, 0], [64, 64, 6, 0], [32, 32, 5, 0], [128, 64, 6, 0]], dtype=torch.int32
    )
    bm = torch.tensor([[0, 64, 6, 0], [32, 64, 6, 0], [16, 16, 4, 0]], dtype=torch.int32)
    return bn, bm


def test_gradient_with_overlapping_blocks_and_column_sign_vectors():
    layer = make_layer(R=2, R2=1)
    bn, bm = _overlapping_tables()
    sv, su = layer.sv.reshape(N, 1), layer.su.reshape(M, 1)  # used flat
    x = torch.randn(3, N, requires_grad=True)
    g = torch.randn(3, M)
    y = F.linear(
        x,
        sv,
        su,
        layer.packed,
        bn,
        bm,
        layer.wscale,
        packed2=layer.packed2,
        inv_resid_scale2=layer.inv_resid_scale2,
    )
    y.backward(g)
    layer.blocks_n, layer.blocks_m = bn, bm
    x64 = x.detach().double().requires_grad_()
    want = reference(layer, x64)  # hadamard64 applies the blocks one after another
    assert (y.double() - want).abs().max() <= 1e-5 * want.abs().max()
    want.backward(g.double())
    assert (x.grad.double() - x64.grad).abs().max() <= 1e-5 * x64.grad.abs().max()
    # The standalone transform too.
    xh = torch.randn(2, N, requires_grad=True)
    F.hadamard(xh, bn).backward(g[:2, :1].expand(2, N))
    xh64 = xh.detach().double().requires_grad_()
    hadamard64(xh64, bn).backward(g[:2, :1].expand(2, N).double())
    assert torch.allclose(xh.grad.double(), xh64.grad, atol=1e-5)


def test_forward_mode_gives_the_true_tangent():
    fwd = torch.autograd.forward_ad
    layer = make_layer(R=3, R2=1)
    x, t = torch.randn(2, N), torch.randn(2, N)
    with fwd.dual_level():
        y = layer(fwd.make_dual(x, t))
        tangent = fwd.unpack_dual(y).tangent
    y0 = reference(layer, torch.zeros(2, N, dtype=torch.float64))
    want = reference(layer, t.double()) - y0  # the layer is linear in x
    assert tangent is not None
    assert (tangent.double() - want).abs().max() <= 1e-5 * want.abs().max()
    p = words(64, K, 2)
    xv, tv = torch.randn(K), torch.randn(K)
    with fwd.dual_level():
        tv_out = fwd.unpack_dual(F.matvec(fwd.make_dual(xv, tv), p, 64, K, 0.5)).tangent
    assert torch.equal(tv_out, F.matvec(tv, p, 64, K, 0.5))


def test_torch_func_transforms_are_refused_not_zero():
    layer = make_layer()
    for transform in (torch.func.jacfwd, torch.func.jacrev):
        with pytest.raises(RuntimeError, match="torch.func transforms .* are not supported"):
            transform(layer)(torch.randn(N))
    J = torch.autograd.functional.jacobian(
        lambda v: F.matvec(v, layer.packed, M, N), torch.randn(N)
    )
    assert torch.allclose(J, F.decompress(layer.packed, M, N).float())


# ---------------------------------------------------------------------------
# Silent data loss and loose names.


@pytest.mark.parametrize("which", ["x", "sv", "su"])
def test_complex_values_are_refused(which):
    layer, args = layer_args()
    args = list(args)
    i = {"x": 0, "sv": 1, "su": 2}[which]
    args[i] = args[i] * (1 + 0j)
    with pytest.raises(RuntimeError, match=f"^{which} must be a real tensor, got ComplexFloat"):
        C.wzr_fused_linear_trellis_3inst_cpu(*args)
    with pytest.raises(RuntimeError, match=f"{which} must be a real tensor"):
        F.linear(*args[:6], 0.5)


@pytest.mark.parametrize(
    "value,exc",
    [
        ("0.5", TypeError),
        (1 + 2j, TypeError),
        (True, TypeError),
        (torch.tensor([1.0, 2.0]), ValueError),
        (torch.tensor(1 + 1j), ValueError),
    ],
)
def test_scales_must_be_real_numbers(value, exc):
    layer, args = layer_args()
    with pytest.raises(exc, match="wscale must be a real number"):
        F.linear(*args[:6], value)
    with pytest.raises(exc, match="inv_resid_scale2 must be a real number"):
        F.linear(*args[:6], 0.5, inv_resid_scale2=value)
    with pytest.raises(exc, match="wscale must be a real number"):
        F.matvec(torch.randn(N), layer.packed, M, N, value)


def test_names_with_a_nul_name_nothing(restore_tier):
    before = wzr.active_isa()
    with pytest.raises(
        RuntimeError, match=r"^unknown wzr CPU isa tier: scalar\\x00garbage \(want "
    ):
        wzr.set_isa("scalar\x00garbage")
    assert wzr.active_isa() == before and not C.wzr_cpu_isa_available("scalar\x00garbage")
    with pytest.raises(RuntimeError, match=r"^unknown decode variant: lut\\x00x \(want"):
        wzr.set_decode_variant("lut\x00x")


@pytest.mark.parametrize("op", ["matvec_", "matmul_"])
def test_negated_view_out_through_the_operator_is_refused(op):
    # torch's fallback for negated views would run the operator on a copy of
    # `out` and then fail inside torch; the operator refuses it instead.
    p = words(64, K, 2)
    x = torch.randn(K) if op == "matvec_" else torch.randn(3, K)
    base = -torch.randn(x.numel() // K * 64)
    out = torch._neg_view(base)
    with pytest.raises(RuntimeError, match="^out must be a contiguous CPU"):
        getattr(torch.ops.wzr, op)(x, p, 64, K, 1.0, out, False)
    assert torch.equal(out, -base)
