"""Registration of the kernels as PyTorch operators in the ``wzr`` namespace.

Every compute function of ``_C_cpu`` is exposed as ``torch.ops.wzr.<name>``
with a CPU kernel and a fake (shape-only) kernel.  The fake kernels let
``torch.compile`` trace through a model without running the decoders and
without graph breaks; the dispatcher names (``wzr::fused_linear``...) are what
``torch.profiler`` shows.

Operators and their schemas:

* ``wzr::decompress(Tensor packed, int m, int k, bool allow_r1=False) -> Tensor``
* ``wzr::matvec(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor``
* ``wzr::matvec_(Tensor x, Tensor packed, int m, int k, float wscale, Tensor(a!) out, bool accum) -> ()``
* ``wzr::matmul(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor``
* ``wzr::matmul_(Tensor x, Tensor packed, int m, int k, float wscale, Tensor(a!) out, bool accum) -> ()``
* ``wzr::hadamard(Tensor x, Tensor meta) -> Tensor``
* ``wzr::fused_linear(Tensor x, Tensor sv, Tensor su, Tensor packed, Tensor? packed2,
  Tensor blocks_n, Tensor blocks_m, Tensor wscale, Tensor inv_resid_scale2) -> Tensor``

Note [Scales as tensors]: ``wzr::fused_linear`` takes its two scales as
0-dim tensors so that a module can keep them as buffers (saved in its
state_dict) and hand them to the operator without reading them on the Python
side, which would break a compiled graph.  The CPU kernel reads them as
doubles.

The writing variants (``matvec_``, ``matmul_``) return nothing: an operator
that returned an alias of its ``out`` argument could not be functionalised by
the compiler.
"""

import torch

from . import _C_cpu

_LIB = torch.library.Library("wzr", "DEF")  # noqa: TOR901 - owned by this package

_SCHEMAS = {
    "decompress": "decompress(Tensor packed, int m, int k, bool allow_r1=False) -> Tensor",
    "matvec": "matvec(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor",
    "matvec_": ("matvec_(Tensor x, Tensor packed, int m, int k, float wscale, "
                "Tensor(a!) out, bool accum) -> ()"),
    "matmul": "matmul(Tensor x, Tensor packed, int m, int k, float wscale=1.0) -> Tensor",
    "matmul_": ("matmul_(Tensor x, Tensor packed, int m, int k, float wscale, "
                "Tensor(a!) out, bool accum) -> ()"),
    "hadamard": "hadamard(Tensor x, Tensor meta) -> Tensor",
    "fused_linear": ("fused_linear(Tensor x, Tensor sv, Tensor su, Tensor packed, "
                     "Tensor? packed2, Tensor blocks_n, Tensor blocks_m, "
                     "Tensor wscale, Tensor inv_resid_scale2) -> Tensor"),
}
for _schema in _SCHEMAS.values():
    _LIB.define(_schema)


def _register_fake(name, fn):
    """Attach a shape-only kernel to wzr::<name> with the API this torch has."""
    qualname = "wzr::" + name
    if hasattr(torch.library, "register_fake"):          # torch >= 2.4
        torch.library.register_fake(qualname, fn, lib=_LIB)
    elif hasattr(torch.library, "impl_abstract"):        # torch 2.2, 2.3
        torch.library.impl_abstract(qualname, fn, lib=_LIB)
    else:                                                # torch 2.1
        _LIB.impl(name, fn, "Meta")


# ---- CPU kernels: straight calls into _C_cpu ---------------------------------

def _decompress_cpu(packed, m, k, allow_r1=False):
    return _C_cpu.wzr_decompress_trellis_3inst_cpu(packed, m, k, allow_r1)


def _matvec_cpu(x, packed, m, k, wscale=1.0):
    return _C_cpu.wzr_decode_matvec_trellis_3inst_cpu(x, packed, m, k, wscale, None, False)


def _matvec_out_cpu(x, packed, m, k, wscale, out, accum):
    _C_cpu.wzr_decode_matvec_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum)


def _matmul_cpu(x, packed, m, k, wscale=1.0):
    return _C_cpu.wzr_decode_matmul_trellis_3inst_cpu(x, packed, m, k, wscale, None, False)


def _matmul_out_cpu(x, packed, m, k, wscale, out, accum):
    _C_cpu.wzr_decode_matmul_trellis_3inst_cpu(x, packed, m, k, wscale, out, accum)


def _hadamard_cpu(x, meta):
    return _C_cpu.wzr_blockdiag_fht_cpu(x, meta)


def _fused_linear_cpu(x, sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2):
    n, m = sv.numel(), su.numel()
    if x.dim() == 2 and x.shape[0] == 0:
        # No rows: nothing to compute, but the layer is checked all the same
        # (the kernels refuse an empty batch, so one zero row stands in).
        _fused_linear_cpu(x.new_zeros((1, x.shape[1])), sv, su, packed, packed2, blocks_n,
                          blocks_m, wscale, inv_resid_scale2)
        return torch.empty((0, m), dtype=torch.float32)
    ws, irs2 = float(wscale), float(inv_resid_scale2)
    if packed2 is None and irs2 == 0.0:
        return _C_cpu.wzr_fused_linear_trellis_3inst_cpu(
            x, sv, su, packed, blocks_n, blocks_m, ws, n, m, n, m)
    if packed2 is None:
        # A scale without a stage: the two-stage entry refuses it by name.
        packed2 = torch.empty((0, 16), dtype=torch.int16)
    return _C_cpu.wzr_fused_linear_trellis_3inst_rvq2_cpu(
        x, sv, su, packed, packed2, blocks_n, blocks_m, ws, irs2, n, m, n, m)


for _name, _fn in [("decompress", _decompress_cpu), ("matvec", _matvec_cpu),
                   ("matvec_", _matvec_out_cpu), ("matmul", _matmul_cpu),
                   ("matmul_", _matmul_out_cpu), ("hadamard", _hadamard_cpu),
                   ("fused_linear", _fused_linear_cpu)]:
    _LIB.impl(_name, _fn, "CPU")


# ---- fake kernels: output shapes and dtypes only ----------------------------

def _decompress_fake(packed, m, k, allow_r1=False):
    return packed.new_empty((m, k), dtype=torch.float16)


def _matvec_fake(x, packed, m, k, wscale=1.0):
    return x.new_empty((m,), dtype=torch.float32)


def _matmul_fake(x, packed, m, k, wscale=1.0):
    return x.new_empty((x.shape[0], m), dtype=torch.float32)


def _out_fake(x, packed, m, k, wscale, out, accum):
    return None


def _hadamard_fake(x, meta):
    return x.new_empty(x.shape, dtype=torch.float32)


def _fused_linear_fake(x, sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2):
    return x.new_empty((x.shape[0], su.numel()), dtype=torch.float32)


for _name, _fn in [("decompress", _decompress_fake), ("matvec", _matvec_fake),
                   ("matvec_", _out_fake), ("matmul", _matmul_fake),
                   ("matmul_", _out_fake), ("hadamard", _hadamard_fake),
                   ("fused_linear", _fused_linear_fake)]:
    _register_fake(_name, _fn)


# ---- gradient of fused_linear with respect to x ------------------------------
#
# y = su * H_m(W @ H_n(sv * x)) with W = wscale * (W1 + inv_resid_scale2 * W2).
# The block-diagonal Sylvester transforms are symmetric and orthonormal, so
# dL/dx = sv * H_n(W^T @ H_m(su * dL/dy)).  The packed weights, sign vectors,
# tables and scales are fixed data and get no gradient.

def _fused_linear_setup(ctx, inputs, output):
    x, sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2 = inputs
    ctx.save_for_backward(sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2)
    ctx.x_dtype = x.dtype


def _fused_linear_backward(ctx, grad):
    sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2 = ctx.saved_tensors
    n, m = sv.numel(), su.numel()
    gz = torch.ops.wzr.hadamard((grad.float() * su.float()).contiguous(), blocks_m)
    w = torch.ops.wzr.decompress(packed, m, n).float()
    if packed2 is not None and packed2.numel() > 0:
        w = w + inv_resid_scale2.float() * torch.ops.wzr.decompress(packed2, m, n, True).float()
    gx = torch.ops.wzr.hadamard((gz @ w) * wscale.float(), blocks_n) * sv.float()
    return (gx.to(ctx.x_dtype),) + (None,) * 8


# ---- gradients of the products and of the transform with respect to x ------
#
# y = wscale * W @ x gives dL/dx = wscale * W^T @ dL/dy.  A block-diagonal
# transform of disjoint Sylvester blocks is symmetric, so it is its own
# adjoint.

def _product_setup(ctx, inputs, output):
    x, packed, m, k, wscale = inputs
    ctx.save_for_backward(packed)
    ctx.geometry = (m, k, float(wscale), x.shape, x.dtype)


def _product_backward(ctx, grad):
    (packed,) = ctx.saved_tensors
    m, k, wscale, shape, dtype = ctx.geometry
    w = torch.ops.wzr.decompress(packed, m, k, True).float()
    gx = (grad.float().reshape(-1, m) @ w) * wscale
    return (gx.reshape(shape).to(dtype),) + (None,) * 4


def _hadamard_setup(ctx, inputs, output):
    ctx.save_for_backward(inputs[1])


def _hadamard_backward(ctx, grad):
    (meta,) = ctx.saved_tensors
    return torch.ops.wzr.hadamard(grad.float().contiguous(), meta), None


if hasattr(torch.library, "register_autograd"):          # torch >= 2.4
    torch.library.register_autograd("wzr::fused_linear", _fused_linear_backward,
                                    setup_context=_fused_linear_setup, lib=_LIB)
    for _name in ("matvec", "matmul"):
        torch.library.register_autograd("wzr::" + _name, _product_backward,
                                        setup_context=_product_setup, lib=_LIB)
    torch.library.register_autograd("wzr::hadamard", _hadamard_backward,
                                    setup_context=_hadamard_setup, lib=_LIB)
