"""Functional interface to the trellis kernels.

A packed matrix holds an m x k weight matrix W at R bits per weight as an
int16 tensor of shape ``[(m/16)*(k/16), 16*R]`` (see :mod:`wzr.codec` for the
bit layout).  The kernels support m > 0 divisible by 32 and k > 0 divisible
by 64.  All functions work on CPU tensors, compute in fp32 and refuse bad
input with a RuntimeError naming the argument; the caller's tensors are never
modified (apart from a given ``out``).

The compute functions call the ``torch.ops.wzr`` operators, so they can be
used inside ``torch.compile`` and show up by name in ``torch.profiler``.
"""

import torch

from . import (
    _C_cpu,
    _ops,  # noqa: F401  (registers torch.ops.wzr)
)
from .transform import block_table, check_block_table
from .validation import check_real_scalar

__all__ = [
    "decompress",
    "matvec",
    "matmul",
    "linear",
    "hadamard",
    "decode_table",
    "block_table",
    "check_block_table",
    "kernel_supported",
]

_OPS = torch.ops.wzr


def decompress(packed, m, k, allow_r1=False):
    """Expand a packed matrix into its fp16 weights.

    Args:
        packed: int16 tensor [(m/16)*(k/16), 16*R].
        m, k: rows and columns of the weight matrix.
        allow_r1: accept R = 1 (a residual stage); otherwise R must be 2 to 4.

    Returns:
        A new contiguous fp16 tensor (m, k); identical on every tier.
    """
    return _OPS.decompress(packed, m, k, allow_r1)


def matvec(x, packed, m, k, wscale=1.0, out=None, accum=False):
    """y = wscale * (W @ x) for one fp32 vector x of k elements.

    Without ``out`` a new fp32 (m,) tensor is returned.  With ``out`` (a
    contiguous fp32 tensor of m elements) the result is written into it, or
    added to it when ``accum`` is True, and ``out`` is returned.  R = 1 is
    accepted only with ``accum``: a residual stage adds onto a result that an
    earlier call initialised.
    """
    return _product(
        "matvec", _C_cpu.wzr_decode_matvec_trellis_3inst_cpu, x, packed, m, k, wscale, out, accum
    )


def matmul(x, packed, m, k, wscale=1.0, out=None, accum=False):
    """Y = wscale * (X @ W^T) for a batch X of 1 to 8 fp32 rows (B, k).

    Row b of the result equals :func:`matvec` of row b bit for bit.  ``out``
    (contiguous fp32 with B*m elements) and ``accum`` behave as in
    :func:`matvec`; without ``out`` a new (B, m) tensor is returned.
    """
    return _product(
        "matmul", _C_cpu.wzr_decode_matmul_trellis_3inst_cpu, x, packed, m, k, wscale, out, accum
    )


def _product(name, raw, x, packed, m, k, wscale, out, accum):
    """matvec or matmul through the operator wzr::<name> (new output) or
    wzr::<name>_ (caller's out)."""
    wscale = float(check_real_scalar(wscale, "wscale"))
    if out is None and not accum:
        return getattr(_OPS, name)(x, packed, m, k, wscale)
    if out is None:
        # Refused by the operation with its accumulate-mode message.
        return raw(x, packed, m, k, wscale, None, True)
    getattr(_OPS, name + "_")(x, packed, m, k, wscale, out, bool(accum))
    return out


def _scale_tensor(value, name):
    value = check_real_scalar(value, name)
    if isinstance(value, torch.Tensor):
        return value.detach().reshape(()).to(torch.float64)
    return torch.tensor(float(value), dtype=torch.float64)


def linear(x, sv, su, packed, blocks_n, blocks_m, wscale, packed2=None, inv_resid_scale2=0.0):
    """A whole compressed linear layer on a batch of rows.

    With n = ``sv.numel()`` input and m = ``su.numel()`` output features, each
    row x of the (B, n) input gives::

        xr = H_n(x * sv)
        z  = wscale * (W1 @ xr) + wscale * inv_resid_scale2 * (W2 @ xr)
        y  = H_m(z) * su

    where H_n, H_m are the block-diagonal orthonormal Hadamard transforms of
    the block tables ``blocks_n`` and ``blocks_m`` (see :func:`block_table`),
    W1 is ``packed`` (R 2 to 4) and W2 the optional residual stage
    ``packed2`` (R 1 to 4).  ``inv_resid_scale2`` must be non-zero exactly
    when ``packed2`` is given.  Batches of up to 8 rows decode on the fly;
    larger batches decode the weights a slice at a time into the cache and
    multiply each slice with every row.

    Args:
        x: (B, n) real tensor (converted to fp32).
        wscale, inv_resid_scale2: real numbers or one-element real tensors.

    Returns:
        A new fp32 (B, m) tensor.
    """
    if isinstance(x, torch.Tensor) and x.dim() == 2 and x.shape[1] != sv.numel():
        raise ValueError(
            f"x must be (B, {sv.numel()}) to match sv's {sv.numel()} input features, "
            f"got {tuple(x.shape)}"
        )
    return _OPS.fused_linear(
        x,
        sv,
        su,
        packed,
        packed2,
        blocks_n,
        blocks_m,
        _scale_tensor(wscale, "wscale"),
        _scale_tensor(inv_resid_scale2, "inv_resid_scale2"),
    )


def hadamard(x, meta):
    """Block-diagonal orthonormal Hadamard transform of every row of x.

    x is an fp32 (rows, n) tensor; ``meta`` an int32 (nblocks, 4) block table
    {offset, bs, log_bs, pad}.  Elements no block covers are kept.  Returns a
    transformed copy; x is left unchanged.
    """
    return _OPS.hadamard(x, meta)


def decode_table():
    """The fp16 weight of every 16-bit trellis state: a new (65536,) tensor."""
    return _C_cpu.wzr_trellis_3inst_lut_cpu()


def kernel_supported(m, k):
    """True when the kernels handle an m x k matrix (m % 32 == 0, k % 64 == 0, both > 0)."""
    return _C_cpu.wzr_trellis_cpu_kernel_supported(m, k)
