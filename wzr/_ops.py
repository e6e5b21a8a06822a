"""Gradients and docstrings of the ``torch.ops.wzr`` operators.

The operators themselves (schemas, CPU kernels and Meta kernels) are
registered in C++ when ``wzr._C_cpu`` is loaded, from one table of name,
schema, kind, gradient mark and docstring (``csrc/cpu/ops/wzr_op_table.cpp``)
that ``torch.ops.wzr.operators()`` returns; :data:`OPERATORS` holds it, and
each operator's docstring (``help(torch.ops.wzr.fused_linear)``) is its
schema and its line of the table.  So an exported program runs them without
Python.  The Meta kernels give the output shapes that ``torch.compile`` and
``torch.export`` trace with, and refuse a call that mixes meta and CPU
tensors.  The dispatcher names (``wzr::fused_linear``...) are what
``torch.profiler`` shows.

``fused_linear`` takes its two scales as 0-dim tensors so that a module can
keep them as buffers (saved in its state_dict) and hand them to the operator
without reading them on the Python side, which would break a compiled graph.

The writing variants (``matvec_``, ``matmul_``) return nothing: an operator
that returned an alias of its ``out`` argument could not be functionalised by
the compiler.

Gradients are given with respect to ``x`` only (the packed weights, sign
vectors, tables and scales are fixed data), in reverse mode, for the
operators the table marks "x" (this module's ``_GRADIENTS`` must name exactly
those).  Forward mode (``torch.autograd.forward_ad``,
``torch.func.jvp``/``jacfwd``) is refused with an error rather than answered
with a missing or zero tangent.
"""

import torch

from . import _C_cpu  # noqa: F401  (loading it registers the operators)

_LIB = torch.library.Library("wzr", "FRAGMENT")  # noqa: TOR901 - owned by this package


class OpSpec:
    """One row of the operator table: name, schema, kind ("tensor" or
    "control"), gradient mark ("x" or "none") and docstring."""

    __slots__ = ("name", "schema", "kind", "gradient", "doc")

    def __init__(self, name, schema, kind, gradient, doc):
        self.name, self.schema, self.kind, self.gradient, self.doc = (
            name,
            schema,
            kind,
            gradient,
            doc,
        )

    def __repr__(self):
        return f"OpSpec({self.schema!r}, kind={self.kind!r}, gradient={self.gradient!r})"


#: Every ``torch.ops.wzr`` operator by name, in the order of the C++ table.
OPERATORS = {row[0]: OpSpec(*row) for row in zip(*torch.ops.wzr.operators())}


def _flat(t):
    return t.float().reshape(-1)


def _adjoint_table(meta):
    """The block table of the transposed transform.

    The transform applies its blocks one after another, each an orthonormal
    symmetric Sylvester transform of its span.  Its transpose applies the
    same blocks in reverse order; for disjoint blocks that is the same
    transform, for overlapping ones it is not.
    """
    return meta.flip(0)


# ---- fused_linear -----------------------------------------------------------
#
# y = su * H_m(W @ H_n(sv * x)) with W = wscale * (W1 + inv_resid_scale2 * W2),
# sv and su used as flat vectors.  dL/dx = sv * H_n^T(W^T @ H_m^T(su * dL/dy)).


def _fused_linear_setup(ctx, inputs, output):
    x, sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2 = inputs[:9]
    ctx.save_for_backward(sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2)
    ctx.x_dtype, ctx.x_shape = x.dtype, x.shape
    ctx.n_inputs = len(inputs)


def _padded_weights(packed, packed2, inv_resid_scale2, m, n):
    """The (m, n) weights of the stages, read from the matrix padded to
    multiples of 32 rows and 64 columns that the packed words hold."""
    mp, np_ = -(-m // 32) * 32, -(-n // 64) * 64
    w = torch.ops.wzr.decompress(packed, mp, np_).float()
    if packed2 is not None and packed2.numel() > 0:
        w = w + inv_resid_scale2.float() * torch.ops.wzr.decompress(packed2, mp, np_, True).float()
    return w[:m, :n]


def _fused_linear_backward(ctx, grad):
    sv, su, packed, packed2, blocks_n, blocks_m, wscale, inv_resid_scale2 = ctx.saved_tensors
    n, m = sv.numel(), su.numel()
    rows = grad.float().reshape(-1, m)
    gz = torch.ops.wzr.hadamard((rows * _flat(su)).contiguous(), _adjoint_table(blocks_m))
    w = _padded_weights(packed, packed2, inv_resid_scale2, m, n)
    gx = torch.ops.wzr.hadamard(
        ((gz @ w) * wscale.float()).contiguous(), _adjoint_table(blocks_n)
    ) * _flat(sv)
    return (gx.reshape(ctx.x_shape).to(ctx.x_dtype),) + (None,) * (ctx.n_inputs - 1)


# ---- matvec, matmul: y = wscale * W @ x gives dL/dx = wscale * W^T @ dL/dy --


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


# ---- hadamard -----------------------------------------------------------------


def _hadamard_setup(ctx, inputs, output):
    ctx.save_for_backward(inputs[1])


def _hadamard_backward(ctx, grad):
    (meta,) = ctx.saved_tensors
    return torch.ops.wzr.hadamard(grad.float().contiguous(), _adjoint_table(meta)), None


_GRADIENTS = {
    "fused_linear": (_fused_linear_setup, _fused_linear_backward),
    "matvec": (_product_setup, _product_backward),
    "matmul": (_product_setup, _product_backward),
    "hadamard": (_hadamard_setup, _hadamard_backward),
}


def _gradient_function(name, op, setup, backward):
    """The autograd.Function of one operator, differentiable in x.

    Each operator is linear in x, so its forward-mode derivative is the
    operator applied to the tangent of x.  A tangent on any other argument
    (fixed data) is refused.
    """

    def run(*args):
        with torch._C._AutoDispatchBelowAutograd():
            return op(*args)

    def setup_context(ctx, inputs, output):
        ctx.inputs = inputs
        ctx.set_materialize_grads(False)  # absent tangents stay None, not zeros
        setup(ctx, inputs, output)

    def jvp(ctx, *tangents):
        if any(t is not None for t in tangents[1:]):
            raise RuntimeError(
                f"wzr::{name}: only x has a derivative; the other arguments "
                "are fixed data and cannot carry a tangent"
            )
        return run(tangents[0].float(), *ctx.inputs[1:])

    return type(
        f"_{name}_gradient",
        (torch.autograd.Function,),
        {
            "generate_vmap_rule": True,
            "forward": staticmethod(run),
            "setup_context": staticmethod(setup_context),
            "backward": staticmethod(backward),
            "jvp": staticmethod(jvp),
        },
    )


def _has_tangent(t):
    return (
        isinstance(t, torch.Tensor) and torch.autograd.forward_ad.unpack_dual(t).tangent is not None
    )


def _set_docstrings():
    for spec in OPERATORS.values():
        getattr(torch.ops.wzr, spec.name).__doc__ = f"wzr::{spec.schema}\n\n{spec.doc}"


def _register_gradients():
    marked = {name for name, spec in OPERATORS.items() if spec.gradient == "x"}
    if marked != set(_GRADIENTS):
        raise RuntimeError(
            f"wzr: the operator table marks {sorted(marked)} differentiable but "
            f"_ops.py has gradients for {sorted(_GRADIENTS)}"
        )
    for name, (setup, backward) in _GRADIENTS.items():
        op = getattr(torch.ops.wzr, name).default
        fn = _gradient_function(name, op, setup, backward)

        def kernel(keyset, *args, fn=fn, op=op):
            # The dispatcher drops trailing arguments equal to their defaults.
            args, _ = torch._library.utils.fill_defaults(op._schema, args, {})
            tensors = [a for a in args if isinstance(a, torch.Tensor)]
            if torch._C._are_functorch_transforms_active():
                raise RuntimeError(
                    f"wzr::{op._opname}: torch.func transforms (grad, vjp, jvp, jacrev, jacfwd) "
                    "are not supported; differentiate with torch.autograd instead "
                    "(backward, torch.autograd.grad, torch.autograd.functional.jacobian, "
                    "torch.autograd.forward_ad)"
                )
            if any(_has_tangent(t) for t in tensors) or (
                torch.is_grad_enabled() and any(t.requires_grad for t in tensors)
            ):
                return fn.apply(*args)
            with torch._C._AutoDispatchBelowAutograd():
                return op.redispatch(keyset & torch._C._after_autograd_keyset, *args)

        _LIB.impl(name, kernel, "Autograd", with_keyset=True)


_set_docstrings()
_register_gradients()
