"""The transform domain: sign vectors and block-diagonal Hadamard transforms.

A layer multiplies its packed matrix with ``H_n(sv * x)`` and returns
``su * H_m(z)``, where H_n and H_m are block-diagonal orthonormal Hadamard
transforms described by block tables (:func:`block_table`).  A float weight
W is moved into that domain by :func:`to_transform_domain`
(``H_m diag(su) W diag(sv) H_n``) and back by :func:`from_transform_domain`:
the transforms are symmetric and orthonormal, so each is the other's exact
inverse up to float rounding.

:func:`sylvester` and :func:`hadamard64` are the float64 statement of the
same transforms (the kernels work in float32), for references and for
float64 work such as transforming an input second moment.
"""

import math

import torch

from . import _ops  # noqa: F401  (registers torch.ops.wzr)
from .validation import check_positive_int, check_power_of_two, is_power_of_two

__all__ = [
    "block_table",
    "check_block_table",
    "sign_vectors",
    "to_transform_domain",
    "from_transform_domain",
    "sylvester",
    "hadamard64",
    "blockdiag64",
]


def block_table(n, block_size):
    """Block table covering n elements with Hadamard blocks of ``block_size``.

    Rows are {offset, bs, log_bs, pad = 0}.  Full blocks of ``block_size``
    come first; a remainder (n not a multiple of ``block_size``) is covered
    by power-of-two blocks of decreasing size, so every element is
    transformed exactly once.

    Args:
        n: row length, > 0.
        block_size: a power of two.

    Returns:
        A contiguous int32 tensor (nblocks, 4).
    """
    n = check_positive_int(n, "n")
    block_size = check_power_of_two(block_size, "block_size")
    log_bs = block_size.bit_length() - 1
    rows = [[off, block_size, log_bs, 0] for off in range(0, n - n % block_size, block_size)]
    off, rem = n - n % block_size, n % block_size
    while rem:
        bs = 1 << (rem.bit_length() - 1)
        rows.append([off, bs, bs.bit_length() - 1, 0])
        off, rem = off + bs, rem - bs
    return torch.tensor(rows, dtype=torch.int32).reshape(-1, 4)


def check_block_table(meta, n, name="meta"):
    """Raise ValueError unless ``meta`` is a valid block table for rows of n.

    Valid: a CPU int32 (nblocks, 4) tensor whose blocks have a power-of-two
    size bs, 0 <= offset and offset + bs <= n, and do not overlap.
    """
    if not isinstance(meta, torch.Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(meta).__name__}")
    if (
        meta.dtype != torch.int32
        or meta.dim() != 2
        or meta.shape[1] != 4
        or meta.device.type != "cpu"
    ):
        raise ValueError(
            f"{name} must be a CPU int32 (nblocks, 4) tensor {{offset, bs, log_bs, pad}}, "
            f"got {meta.dtype} {tuple(meta.shape)} on {meta.device}"
        )
    covered = torch.zeros(n, dtype=torch.int32)
    for b, (off, bs, _, _) in enumerate(meta.tolist()):
        if not is_power_of_two(bs):
            raise ValueError(f"{name} block {b}: bs must be a power of two, got {bs}")
        if off < 0 or off + bs > n:
            raise ValueError(
                f"{name} block {b}: must lie inside a row of {n} values, got offset {off}, bs {bs}"
            )
        covered[off : off + bs] += 1
    if meta.shape[0] and int(covered.max()) > 1:
        raise ValueError(f"{name}: blocks must not overlap")


def sign_vectors(in_features, out_features, seed=0):
    """(sv, su): fp32 vectors of +-1 drawn from ``torch.Generator().manual_seed(seed)``.

    sv has in_features values, su out_features; the same seed gives the same
    vectors on every machine.
    """
    g = torch.Generator().manual_seed(int(seed))
    sv = torch.randint(0, 2, (in_features,), generator=g).float() * 2 - 1
    su = torch.randint(0, 2, (out_features,), generator=g).float() * 2 - 1
    return sv, su


def to_transform_domain(weight, sv, su, blocks_n, blocks_m):
    """``H_m diag(su) weight diag(sv) H_n`` as a new fp32 (out, in) tensor.

    blocks_n / blocks_m are block tables (:func:`block_table`) over
    in_features and out_features.  This is the matrix whose stages the
    layer multiplies by: a layer with ``wscale * (W1 + ...) == Wt`` computes
    ``weight @ x``.
    """
    w = weight.to(torch.float32) * su.to(torch.float32)[:, None] * sv.to(torch.float32)[None, :]
    w = torch.ops.wzr.hadamard(w.contiguous(), blocks_n)
    return torch.ops.wzr.hadamard(w.t().contiguous(), blocks_m).t().contiguous()


def from_transform_domain(wt, sv, su, blocks_n, blocks_m):
    """Inverse of :func:`to_transform_domain`: ``diag(su) H_m wt H_n diag(sv)``."""
    w = torch.ops.wzr.hadamard(wt.to(torch.float32).contiguous(), blocks_n)
    w = torch.ops.wzr.hadamard(w.t().contiguous(), blocks_m).t()
    return (w * su.to(torch.float32)[:, None] * sv.to(torch.float32)[None, :]).contiguous()


def sylvester(bs):
    """The orthonormal Sylvester-order Hadamard matrix of size bs (a power of
    two) in float64: entry (i, j) is (-1)^popcount(i & j) / sqrt(bs)."""
    bs = check_power_of_two(bs, "bs")
    h = torch.ones(1, 1, dtype=torch.float64)
    while h.shape[0] < bs:
        h = torch.cat([torch.cat([h, h], 1), torch.cat([h, -h], 1)], 0)
    return h / math.sqrt(bs)


def hadamard64(x, table):
    """Block-diagonal orthonormal Hadamard transform of the last dimension, float64.

    ``table`` is an int32 (nblocks, 4) block table; x any (..., n) tensor.
    Returns a new float64 tensor: the transform the kernels apply, in double
    precision, with the blocks applied one after another (so gradients flow
    through it as through any torch code).  Elements no block covers are kept.
    """
    y = x.to(torch.float64).clone()
    for off, bs, _, _ in table.tolist():
        y[..., off : off + bs] = y[..., off : off + bs] @ sylvester(bs)
    return y


def blockdiag64(n, table):
    """The block-diagonal transform of rows of n values as an (n, n) float64 matrix."""
    h = torch.eye(n, dtype=torch.float64)
    for off, bs, _, _ in table.tolist():
        h[off : off + bs, off : off + bs] = sylvester(bs)
    return h
