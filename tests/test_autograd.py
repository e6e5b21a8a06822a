"""The operations and autograd: no graph through the raw operations, caller
outputs versioned, gradients of the differentiable wrappers, and a refused
state_dict that leaves the layer untouched."""

import pytest
import torch
from reference import HB, M, N, make_layer

import wzr
import wzr.functional as F
from wzr import _C_cpu as C

K = 128


def packed_words(m, k, R, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(
        -32768, 32768, ((m // 16) * (k // 16), 16 * R), dtype=torch.int16, generator=g
    )


def test_dense_path_accepts_inputs_that_require_grad():
    # B = 12 takes the dense path, whose slice products write into a buffer.
    p = packed_words(64, K, 2)
    bn, bm = F.block_table(K, K), F.block_table(64, 64)
    x, sv, su = torch.randn(12, K), torch.randn(K).sign(), torch.randn(64).sign()
    want = C.wzr_fused_linear_trellis_3inst_cpu(x, sv, su, p, bn, bm, 0.5, K, 64, K, 64)
    for args in (
        (x.requires_grad_(), sv, su),
        (x.detach(), sv.requires_grad_(), su.requires_grad_()),
    ):
        got = C.wzr_fused_linear_trellis_3inst_cpu(*args, p, bn, bm, 0.5, K, 64, K, 64)
        assert torch.equal(got, want) and not got.requires_grad


@pytest.mark.parametrize(
    "op,x",
    [
        (C.wzr_decode_matvec_trellis_3inst_cpu, torch.randn(K)),
        (C.wzr_decode_matmul_trellis_3inst_cpu, torch.randn(3, K)),
    ],
)
def test_caller_out_is_versioned_and_may_not_require_grad(op, x):
    p = packed_words(64, K, 2)
    rows = x.numel() // K
    out = torch.zeros(rows * 64)
    a = torch.randn(rows * 64, requires_grad=True)
    saved = (a * out).sum()  # autograd keeps `out` for the backward of this product
    op(x, p, 64, K, 1.0, out)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        saved.backward()
    leaf = torch.zeros(rows * 64, requires_grad=True)
    with pytest.raises(RuntimeError, match="^out must not require grad"):
        op(x, p, 64, K, 1.0, leaf)
    assert torch.equal(leaf.detach(), torch.zeros(rows * 64))


def test_negated_view_input_reads_its_values():
    p = packed_words(64, K, 3)
    x = torch.randn(K)
    assert torch.equal(
        C.wzr_decode_matvec_trellis_3inst_cpu(torch._neg_view(x), p, 64, K),
        C.wzr_decode_matvec_trellis_3inst_cpu(-x, p, 64, K),
    )


def test_functional_gradients_match_float64():
    m = 64
    p = packed_words(m, K, 2, seed=1)
    w = F.decompress(p, m, K).double()
    # fp32 sums of 64 or 128 products of O(1) terms: errors near 1e-5, while a
    # missing transpose or scale is off by O(1).
    x = torch.randn(K, requires_grad=True)
    g = torch.randn(m)
    F.matvec(x, p, m, K, wscale=0.5).backward(g)
    assert torch.allclose(x.grad.double(), 0.5 * w.T @ g.double(), atol=1e-4)
    X = torch.randn(3, K, requires_grad=True)
    G = torch.randn(3, m)
    F.matmul(X, p, m, K, wscale=0.25).backward(G)
    assert torch.allclose(X.grad.double(), 0.25 * G.double() @ w, atol=1e-4)
    # The transform is symmetric: the gradient of sum(H x) is H applied to ones.
    xh = torch.tensor([[1.0, 2.0, 3.0, 4.0]], requires_grad=True)
    F.hadamard(xh, F.block_table(4, 4)).sum().backward()
    assert torch.equal(xh.grad, torch.tensor([[2.0, 0.0, 0.0, 0.0]]))


@pytest.mark.parametrize("B", [1, 4, 12])
def test_layer_output_can_be_changed_in_place_under_grad(B):
    # The fused operator's result must not be a view of its own scratch:
    # autograd refuses in-place changes to such a view (y += r in a model).
    layer = make_layer()
    x = torch.randn(B, N, requires_grad=True)
    r, g = torch.randn(B, M), torch.randn(B, M)
    y = layer(x)
    y += r
    y.backward(g)
    want = x.grad.clone()
    x.grad = None
    (layer(x) + r).backward(g)
    assert torch.equal(x.grad, want)


@pytest.mark.parametrize(
    "key,value,message",
    [
        (
            "blocks_m",
            torch.tensor([[0, 64, 6, 0], [64, 64, 6, 0]], dtype=torch.int32),
            "blocks_m block 1: must lie inside a row of 96 values",
        ),
        (
            "blocks_m",
            torch.tensor([[0, 64, 6, 0], [32, 64, 6, 0]], dtype=torch.int32),
            "blocks_m: blocks must not overlap",
        ),
        ("packed", None, "packed must be an int16 tensor, got torch.float32"),
        ("wscale", torch.tensor(float("nan"), dtype=torch.float64), "wscale must be a finite"),
        (
            "inv_resid_scale2",
            torch.tensor(0.0, dtype=torch.float64),
            "inv_resid_scale2 must be non-zero with a residual stage",
        ),
    ],
)
def test_refused_state_dict_leaves_layer_unchanged(key, value, message):
    layer = make_layer(R=2, R2=1, seed=1)
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    bad = make_layer(R=2, R2=1, seed=2).state_dict()
    bad[key] = bad["packed"].float() + 0.7 if value is None else value
    with pytest.raises(RuntimeError, match=message):
        layer.load_state_dict(bad)
    for k, v in layer.state_dict().items():
        assert torch.equal(v, before[k]), k


def test_empty_batch_is_still_checked_and_scales_fit_float32():
    layer = make_layer(R=2, R2=None)
    assert layer(torch.empty(0, N)).shape == (0, M)
    bad_packed = torch.zeros(3, 32, dtype=torch.int16)
    with pytest.raises(RuntimeError, match="trellis_packed rows 3"):
        F.linear(
            torch.empty(0, N), layer.sv, layer.su, bad_packed, layer.blocks_n, layer.blocks_m, 0.5
        )
    with pytest.raises(ValueError, match="wscale must be within float32 range"):
        wzr.TrellisLinear.from_quantized(layer.packed, layer.sv, layer.su, 1e300, hadamard_block=HB)
