"""Trellis quantiser: float weights -> the packed stages and scales of a layer.

:func:`quantize_weight` returns them as a :class:`QuantizedWeight`;
``wzr.quantize`` (in :mod:`wzr.modules`) builds the layer from it.

The layer computes ``y = su * H_m(wscale * (W1 + inv_resid_scale2 * W2) @ H_n(sv * x))``
(see :class:`wzr.TrellisLinear`).  To approximate ``F.linear(x, weight)`` the
quantiser

1. draws the sign vectors from a seeded generator (:func:`sign_vectors`;
   it and the transforms below come from :mod:`wzr.transform`),
2. moves the weight into the transform domain,
   ``Wt = H_m diag(su) weight diag(sv) H_n`` (:func:`to_transform_domain`;
   the transforms are symmetric and orthonormal, so this is the exact
   inverse of what the layer applies, :func:`from_transform_domain`),
3. picks the scale that minimises the squared error on a sample of tiles
   (:func:`choose_scale`),
4. searches the packed words for ``Wt / scale`` in code units
   (:func:`search`), and
5. optionally quantises the residual ``Wt - scale * W1`` with its own scale
   into the second stage (:func:`quantize_stage` again).

The building blocks are public so that other quantisation procedures (for
example calibration-aware rounding, quantising a weight a strip of 16
columns at a time) can reuse them; :func:`search_tiles` and
:func:`pack_tiles` work on individual 16 x 16 tiles.
"""

import math
from typing import NamedTuple

import numpy as np
import torch

from . import _ops  # noqa: F401  (registers torch.ops.wzr)
from .transform import block_table, from_transform_domain, sign_vectors, to_transform_domain
from .validation import (
    R2_RANGE,
    R_RANGE,
    check_block_sizes,
    check_hadamard_block,
    check_rate,
    check_weight_shape,
    padded_shape,
)

__all__ = [
    "quantize_weight",
    "QuantizedWeight",
    "sign_vectors",
    "to_transform_domain",
    "from_transform_domain",
    "tiles_of",
    "untile",
    "spread_tiles",
    "search",
    "search_tiles",
    "pack_tiles",
    "choose_scale",
    "quantize_stage",
    "check_weight",
    "rms",
    "largest_block",
    "block_tables",
    "auto_blocks",
    "resolve_blocks",
    "AUTO_BLOCK_LIMIT",
    "MAX_MAGNITUDE",
    "MIN_MAGNITUDE",
]

#: Largest weight magnitude the quantiser takes: the transform domain (up to
#: a block's square root times larger) and the scales stay far inside
#: float32's range.
MAX_MAGNITUDE = 2.0**100
#: Smallest largest magnitude of a non-zero weight: its scale stays a
#: normal float32 number (the kernels take the scales as float32).
MIN_MAGNITUDE = 2.0**-100

# Tiles searched per call of the search operator: between calls Python
# handles signals, so Ctrl-C stops a long quantisation within one chunk.
_CHUNK_TILES = 256


def check_weight(weight, name="weight", *, any_shape=False):
    """Checks a weight for the quantiser; returns it as a contiguous fp32 tensor.

    Refuses (ValueError/TypeError naming ``name``) anything but a 2-D
    floating CPU tensor with finite values, out_features (rows) a positive
    multiple of 32 and in_features (columns) a positive multiple of 64
    (with ``any_shape``, any positive numbers: the caller pads), and
    its largest magnitude 0 or from 2^-100 (MIN_MAGNITUDE) to 2^100
    (MAX_MAGNITUDE).
    """
    if not isinstance(weight, torch.Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(weight).__name__}")
    if not weight.dtype.is_floating_point:
        raise TypeError(f"{name} must have a floating dtype, got {weight.dtype}")
    if weight.device.type != "cpu":
        raise ValueError(f"{name} must be on the CPU, got device {weight.device}")
    if weight.dim() != 2:
        raise ValueError(
            f"{name} must be 2-D (out_features, in_features), got shape {tuple(weight.shape)}"
        )
    if any_shape:
        if 0 in weight.shape:
            raise ValueError(f"{name} must have positive dimensions, got {tuple(weight.shape)}")
    else:
        check_weight_shape(*weight.shape, name=name)
    # The largest magnitude in the weight's own dtype (a maximum does not
    # depend on the order it is taken in), before a conversion to float32
    # could overflow.
    top = float(weight.detach().abs().max())
    if not math.isfinite(top):
        raise ValueError(f"{name} must hold only finite values")
    if top > MAX_MAGNITUDE:
        raise ValueError(
            f"{name} has values up to {top:.3g} in magnitude; the quantiser takes "
            f"weights up to 2^100 (about {MAX_MAGNITUDE:.3g})"
        )
    if 0 < top < MIN_MAGNITUDE:
        raise ValueError(
            f"{name} has values only up to {top:.3g} in magnitude; the quantiser "
            f"takes an all-zero weight or one whose largest magnitude is at least "
            f"2^-100 (about {MIN_MAGNITUDE:.3g})"
        )
    return weight.detach().to(torch.float32).contiguous()


def rms(w):
    """Root mean square of a tensor, summed in float64 in a fixed order.

    The squares of float32 values are exact in float64, and numpy's
    pairwise sum adds them in an order fixed by the size alone: the result
    does not depend on torch's thread count (a torch reduction's order does).
    """
    a = w.detach().to(torch.float64).contiguous().reshape(-1).numpy()
    return math.sqrt(float(np.add.reduce(a * a)) / a.size) if a.size else 0.0


def _sum_sq_error(decoded, scale, tiles):
    """Squared error of ``scale * decoded`` against ``tiles``, in a fixed order."""
    d = decoded.to(torch.float64).reshape(-1).numpy() * scale
    t = tiles.to(torch.float64).reshape(-1).numpy()
    diff = d - t
    return float(np.add.reduce(diff * diff))


def tiles_of(w):
    """(m, k) -> (m/16 * k/16, 16, 16) tiles in row-major tile order."""
    m, k = w.shape
    return w.reshape(m // 16, 16, k // 16, 16).permute(0, 2, 1, 3).reshape(-1, 16, 16)


def untile(tiles, m, k):
    """Inverse of :func:`tiles_of`."""
    return tiles.reshape(m // 16, k // 16, 16, 16).permute(0, 2, 1, 3).reshape(m, k)


def search_tiles(tiles, R):
    """Searches each 16 x 16 tile (fp32, code units) on its own.

    Returns ``(words, decoded)``: int16 (T, 16*R), each tile's circular
    stream as 16-bit words (word i = stream bits 16i..16i+15, most
    significant first), and the fp32 (T, 16, 16) decoded tiles.  The result
    does not depend on the tier or the number of threads.
    """
    return torch.ops.wzr.quantize_trellis_tiles(tiles, R)


def pack_tiles(words, m, k):
    """Tile streams (as :func:`search_tiles` returns, row-major tile order) -> packed layout."""
    return torch.ops.wzr.pack_trellis_streams(words, m, k)


def search(target, R):
    """Packed words whose decoded matrix is closest to ``target`` (code units).

    target: fp32 (m, k), m % 32 == 0, k % 64 == 0.  Returns ``(packed,
    decoded)``: the int16 ``[(m/16)*(k/16), 16*R]`` packed tensor and the
    decoded fp32 (m, k) matrix.  The tiles are searched a chunk at a time,
    so a KeyboardInterrupt stops a long search between chunks (nothing the
    caller holds is changed).
    """
    m, k = target.shape
    tiles = tiles_of(target)
    count = tiles.shape[0]
    words = torch.empty(count, 16 * R, dtype=torch.int16)
    decoded = torch.empty(count, 16, 16, dtype=torch.float32)
    for start in range(0, count, _CHUNK_TILES):
        part = slice(start, min(start + _CHUNK_TILES, count))
        words[part], decoded[part] = search_tiles(tiles[part].contiguous(), R)
    return pack_tiles(words, m, k), untile(decoded, m, k).contiguous()


def spread_tiles(w, max_tiles):
    """Up to ``max_tiles`` 16 x 16 tiles of w, evenly spread over its tiles."""
    tiles = tiles_of(w)
    if tiles.shape[0] <= max_tiles:
        return tiles
    idx = torch.linspace(0, tiles.shape[0] - 1, max_tiles).round().long()
    return tiles[idx].contiguous()


# The scale search: ratios of scale to root mean square on a coarse grid of
# factors of sqrt(2) first (structured weights, such as rank-one or constant
# ones, have their best ratio anywhere from about 0.3 to 3, and the error
# has local minima between there), then a walk around the best of them in
# steps of 10%, 5%, 2.5% and 1.25% of it.  (For Gaussian weights the best
# ratios are about 0.71, 0.82, 0.87 and 0.91 for R = 1..4.)
_COARSE_RATIOS = tuple(2.0 ** (e / 2) for e in range(-4, 5))  # 0.25 .. 4
_FINE_STEPS = (0.1, 0.05, 0.025, 0.0125)


def choose_scale(w, R, *, sample_tiles=None):
    """Scale (weight units per code unit) with the least squared error at rate R.

    Quantises up to ``sample_tiles`` tiles spread over w for ratios of the
    scale to w's root mean square: first on a grid from 0.25 to 4 in factors
    of sqrt(2) (stopping two points past a minimum), then walking from the
    best grid ratio r while the error falls, in steps of 0.1 r, 0.05 r,
    0.025 r and 0.0125 r.  ``sample_tiles=None`` takes a 64th of w's tiles,
    at least 64 and at most 256: large weights get a steadier estimate of
    the flat optimum for about a seventh of the time their search takes.
    Every sum is taken in float64 in a fixed order, so the scale does not
    depend on the thread count.  Returns a positive float (1.0 for an
    all-zero w).
    """
    root = rms(w)
    if root == 0.0:
        return 1.0
    if sample_tiles is None:
        sample_tiles = min(256, max(64, (w.shape[0] // 16) * (w.shape[1] // 16) // 64))
    tiles = spread_tiles(w, sample_tiles).contiguous()
    cache = {}

    def err(ratio):
        key = round(ratio, 9)
        if key not in cache:
            scale = root * ratio
            _, dec = search_tiles(tiles / scale, R)
            cache[key] = _sum_sq_error(dec, scale, tiles)
        return cache[key]

    best, rises = _COARSE_RATIOS[0], 0
    for ratio in _COARSE_RATIOS[1:]:
        if err(ratio) < err(best):
            best, rises = ratio, 0
        else:
            rises += 1
            if rises == 2:
                break
    unit = best
    for rel in _FINE_STEPS:
        step = rel * unit
        while True:
            cand = min((best - step, best, best + step), key=lambda r: (err(r), r))
            if cand == best or cand <= step:
                break
            best = cand
    return root * best


def quantize_stage(w, R, scale=None):
    """Quantises one stage: returns ``(packed, scale, approx)``.

    w: fp32 (m, k) in weight units.  scale: weight units per code unit, or
    None to pick it with :func:`choose_scale`.  approx = scale * decoded,
    the fp32 matrix the stage represents.
    """
    if scale is None:
        scale = choose_scale(w, R)
    packed, decoded = search((w / scale).contiguous(), R)
    return packed, float(scale), decoded * scale


class QuantizedWeight(NamedTuple):
    """The tensors of a quantised layer, as :meth:`wzr.TrellisLinear.from_quantized` takes them."""

    packed: torch.Tensor
    sv: torch.Tensor
    su: torch.Tensor
    wscale: float
    packed2: torch.Tensor | None
    inv_resid_scale2: float
    hadamard_block: int | tuple
    bias: torch.Tensor | None


def _check_bias(bias, m):
    if bias is None:
        return None
    if not isinstance(bias, torch.Tensor) or not bias.dtype.is_floating_point:
        raise TypeError(
            f"bias must be a floating torch.Tensor, got "
            f"{getattr(bias, 'dtype', type(bias).__name__)}"
        )
    if bias.shape != (m,):
        raise ValueError(f"bias must have shape ({m},) (out_features), got {tuple(bias.shape)}")
    if not bool(torch.isfinite(bias).all()):
        raise ValueError("bias must hold only finite values")
    return bias


def largest_block(m, k, limit=None):
    """The largest power of two dividing both m and k (at most ``limit``)."""
    g = math.gcd(m, k)
    hb = g & -g
    return hb if limit is None else min(hb, limit)


#: Largest block of the per-dimension choice (:func:`auto_blocks`); capping
#: at 256 instead measured the same within 1% on 576- to 1536-wide layers
#: (bench/block_bench.py), both clearly below one block size per layer.
AUTO_BLOCK_LIMIT = 1024


def auto_blocks(m, k, limit=AUTO_BLOCK_LIMIT):
    """(input block, output block) of ``hadamard_block="auto"``: each
    dimension's largest power of two, at most ``limit``, so a 576-wide
    dimension is covered by 512 + 64 and a 1536-wide one by 1024 + 512."""

    def top(n):
        return min(limit, 1 << (int(n).bit_length() - 1))

    return top(k), top(m)


def resolve_blocks(hadamard_block, m, k):
    """The block sizes of an (m, k) layer: "auto" as :func:`auto_blocks`
    chooses them, a pair (input block, output block) as a checked tuple (a
    dimension a block does not divide ends in smaller blocks, see
    block_table), one power of two as it is."""
    if isinstance(hadamard_block, str) and hadamard_block == "auto":
        return auto_blocks(m, k)
    if isinstance(hadamard_block, (tuple, list)):
        return check_block_sizes(hadamard_block)
    return check_hadamard_block(hadamard_block)


def block_tables(k, m, hadamard_block):
    """(blocks_n, blocks_m) of a k-input, m-output layer for a block size or
    an (input block, output block) pair."""
    bn, bm = check_block_sizes(hadamard_block)
    return block_table(k, bn), block_table(m, bm)


def _check_arguments(weight, R, R2, hadamard_block, bias):
    w = check_weight(weight, any_shape=True)
    m, k = w.shape
    R = check_rate(R, "R", R_RANGE)
    if R2 is not None:
        R2 = check_rate(R2, "R2", R2_RANGE)
    hb = resolve_blocks(hadamard_block, m, k)
    if isinstance(hb, int) and (m % hb or k % hb):
        fit = largest_block(m, k, hb)
        raise ValueError(
            f"hadamard_block {hb} must divide in_features = {k} and out_features = "
            f"{m}; use hadamard_block={fit} (the largest power of two dividing both)"
        )
    return w, R, R2, hb, _check_bias(bias, m)


def _pad(w, m_p, k_p):
    """w zero-padded at the bottom and the right to (m_p, k_p)."""
    m, k = w.shape
    if (m, k) == (m_p, k_p):
        return w
    return torch.nn.functional.pad(w, (0, k_p - k, 0, m_p - m)).contiguous()


def _core(w):
    """The part of a padded weight made of whole tiles of true weights (for
    choosing a scale that the zero padding does not pull down), or w itself
    when no tile is whole."""
    m, k = w.shape
    m16, k16 = m - m % 16, k - k % 16
    return w if m16 == 0 or k16 == 0 else w[:m16, :k16].contiguous()


def quantize_weight(weight, R=2, *, bias=None, R2=None, hadamard_block=128, seed=0, name=None):
    """Quantises a float weight: returns a :class:`QuantizedWeight`.

    ``wzr.quantize`` builds a :class:`wzr.TrellisLinear` from it; the layer's
    forward approximates ``F.linear(x, weight, bias)``.  An all-zero weight
    gives wscale = 0: the layer's product is exactly zero.

    Args:
        weight: floating (out_features, in_features) CPU tensor, finite, its
            largest magnitude 0 or from 2^-100 to 2^100; any shape: the
            packed stages hold it zero-padded to a multiple of 32 rows and
            64 columns, as :class:`wzr.TrellisLinear` does.
        R: bits per weight of the first stage, 2 to 4.
        bias: optional (out_features,) floating tensor, passed through.
        R2: bits per weight of a residual stage (1 to 4), or None.
        hadamard_block: power of two dividing both dimensions (a refusal
            names the largest that does), or a pair (input block, output
            block) of powers of two, which need not divide: each
            dimension's transform ends in smaller blocks where its block
            does not divide it (see :func:`wzr.transform.block_table`),
            or "auto" for :func:`auto_blocks`.
        seed: seed of the sign vectors.
        name: the layer's name, put in front of every refusal's message.
    """
    try:
        w, R, R2, hb, bias = _check_arguments(weight, R, R2, hadamard_block, bias)
    except (TypeError, ValueError) as exc:
        if name is None:
            raise
        raise type(exc)(f"{name}: {exc}") from None
    m, k = w.shape
    m_p, k_p = padded_shape(m, k)
    sv, su = sign_vectors(k, m, seed)
    top = float(w.abs().max())
    if top == 0.0:
        # Any words times a zero scale: the product is exactly zero.
        zeros = lambda r: torch.zeros((m_p // 16) * (k_p // 16), 16 * r, dtype=torch.int16)  # noqa: E731
        return QuantizedWeight(
            zeros(R),
            sv,
            su,
            0.0,
            None if R2 is None else zeros(R2),
            0.0 if R2 is None else 1.0,
            hb,
            bias,
        )
    # Work on the weight times a power of two that brings its largest
    # magnitude into [0.5, 1): exact in float32 (values too small to matter
    # next to the largest may round), it keeps tiny weights out of float32's
    # subnormal range and huge ones' transforms far from overflow.  The
    # power of two goes back into the scale, exactly.
    exponent = math.frexp(top)[1]
    blocks_n, blocks_m = block_tables(k, m, hb)
    # The transform covers the true features only; the layer never reads
    # the padding's words (its input there is zero, its output rows there
    # are dropped), so it is filled with zeros and left out of the scales.
    wt = _pad(to_transform_domain(w * 2.0**-exponent, sv, su, blocks_n, blocks_m), m_p, k_p)
    packed, scale, approx = quantize_stage(wt, R, choose_scale(_core(wt[:m, :k]), R))
    packed2, irs2 = None, 0.0
    if R2 is not None:
        residual = wt - approx
        residual[m:], residual[:, k:] = 0.0, 0.0
        residual = residual.contiguous()
        core = _core(residual[:m, :k])
        # A residual of zero (a weight the first stage holds exactly) gets a
        # scale far below the first stage's rounding.
        scale2 = choose_scale(core, R2) if rms(core) > 0 else scale * 2.0**-40
        packed2, scale2, _ = quantize_stage(residual, R2, scale2)
        irs2 = scale2 / scale
    return QuantizedWeight(packed, sv, su, math.ldexp(scale, exponent), packed2, irs2, hb, bias)
