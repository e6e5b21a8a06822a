"""Trellis quantiser: float weights -> packed trellis layers.

The layer computes ``y = su * H_m(wscale * (W1 + inv_resid_scale2 * W2) @ H_n(sv * x))``
(see :class:`wzr.TrellisLinear`).  To approximate ``F.linear(x, weight)`` the
quantiser

1. draws the sign vectors from a seeded generator (:func:`sign_vectors`),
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
import numbers

import torch

from . import _ops  # noqa: F401  (registers torch.ops.wzr)
from .functional import block_table

__all__ = [
    "quantize", "sign_vectors", "to_transform_domain", "from_transform_domain",
    "tiles_of", "untile", "search", "search_tiles", "pack_tiles", "choose_scale",
    "quantize_stage", "check_weight",
]

_M_MULT, _K_MULT = 32, 64


def _check_rate(R, name, lo, hi):
    if isinstance(R, bool) or not isinstance(R, numbers.Integral) or not lo <= R <= hi:
        raise ValueError(f"{name} must be an int from {lo} to {hi}, got {R!r}")
    return int(R)


def check_weight(weight, name="weight"):
    """Checks a weight for the quantiser; returns it as a contiguous fp32 tensor.

    Refuses (ValueError/TypeError naming ``name``) anything but a 2-D
    floating CPU tensor with finite values, out_features (rows) a positive
    multiple of 32 and in_features (columns) a positive multiple of 64.
    """
    if not isinstance(weight, torch.Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(weight).__name__}")
    if not weight.dtype.is_floating_point:
        raise TypeError(f"{name} must have a floating dtype, got {weight.dtype}")
    if weight.device.type != "cpu":
        raise ValueError(f"{name} must be on the CPU, got device {weight.device}")
    if weight.dim() != 2:
        raise ValueError(f"{name} must be 2-D (out_features, in_features), "
                         f"got shape {tuple(weight.shape)}")
    m, k = weight.shape
    if m == 0 or m % _M_MULT:
        raise ValueError(f"{name} has out_features = {m} rows; the kernels need a positive "
                         f"multiple of {_M_MULT}")
    if k == 0 or k % _K_MULT:
        raise ValueError(f"{name} has in_features = {k} columns; the kernels need a positive "
                         f"multiple of {_K_MULT}")
    w = weight.detach().to(torch.float32).contiguous()
    if not bool(torch.isfinite(w).all()):
        raise ValueError(f"{name} must hold only finite values")
    return w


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

    blocks_n / blocks_m are block tables (:func:`wzr.functional.block_table`)
    over in_features and out_features.  This is the matrix whose stages the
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
    decoded fp32 (m, k) matrix.
    """
    packed = torch.ops.wzr.quantize_trellis(target, R)
    m, k = target.shape
    decoded = torch.ops.wzr.decompress(packed, m, k, True).float()
    return packed, decoded


def _sample_tiles(w, max_tiles):
    tiles = tiles_of(w)
    if tiles.shape[0] <= max_tiles:
        return tiles
    idx = torch.linspace(0, tiles.shape[0] - 1, max_tiles).round().long()
    return tiles[idx].contiguous()


# Where the search of the scale starts: the ratio of scale to root mean
# square that was best for Gaussian weights at each rate.
_RATIO_START = {1: 0.70, 2: 0.80, 3: 0.85, 4: 0.90}
# Steps of the walk: coarse first, then finer around the best ratio (the
# error is flat near its minimum: 0.0125 of the ratio is worth ~0.02%).
_RATIO_STEPS = (0.05, 0.025, 0.0125)


def choose_scale(w, R, *, sample_tiles=None):
    """Scale (weight units per code unit) with the least squared error at rate R.

    Quantises up to ``sample_tiles`` tiles spread over w for ratios of the
    scale to w's root mean square, walking from a per-rate starting ratio in
    steps of 0.05 while the error falls, then in steps of 0.025 and 0.0125
    around the best.  ``sample_tiles=None`` takes a 64th of w's tiles, at
    least 64 and at most 256: large weights get a steadier estimate of the
    flat optimum for about a seventh of the time their search takes.
    Returns a positive float (1.0 for an all-zero w).
    """
    rms = float(w.pow(2).mean().sqrt())
    if rms == 0.0:
        return 1.0
    if sample_tiles is None:
        sample_tiles = min(256, max(64, (w.shape[0] // 16) * (w.shape[1] // 16) // 64))
    tiles = _sample_tiles(w, sample_tiles).contiguous()
    cache = {}

    def err(ratio):
        ratio = round(ratio, 6)
        if ratio not in cache:
            scale = rms * ratio
            _, dec = torch.ops.wzr.quantize_trellis_tiles(tiles / scale, R)
            cache[ratio] = float((dec.double() * scale - tiles.double()).pow(2).sum())
        return cache[ratio]

    best = _RATIO_START[R]
    for step in _RATIO_STEPS:
        while True:
            cand = min((best - step, best, best + step), key=lambda r: (err(r), r))
            if cand == best or cand <= step:
                break
            best = cand
    return rms * best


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


def quantize(weight, R=2, *, bias=None, R2=None, hadamard_block=128, seed=0):
    """Quantises a float weight into a :class:`wzr.TrellisLinear`.

    The layer's forward approximates ``F.linear(x, weight, bias)``.

    Args:
        weight: floating (out_features, in_features) CPU tensor, finite;
            out_features a multiple of 32, in_features a multiple of 64.
        R: bits per weight of the first stage, 2 to 4.
        bias: optional (out_features,) floating tensor, kept in fp32.
        R2: bits per weight of a residual stage (1 to 4), or None.
        hadamard_block: power of two dividing both dimensions.
        seed: seed of the sign vectors.
    """
    from .modules import TrellisLinear  # the layer module imports this one

    w = check_weight(weight)
    m, k = w.shape
    R = _check_rate(R, "R", 2, 4)
    if R2 is not None:
        R2 = _check_rate(R2, "R2", 1, 4)
    hb = hadamard_block
    if isinstance(hb, bool) or not isinstance(hb, numbers.Integral) or hb <= 0 or hb & (hb - 1):
        raise ValueError(f"hadamard_block must be a power of two, got {hb!r}")
    for dim, n in (("in_features", k), ("out_features", m)):
        if n % hb:
            raise ValueError(f"hadamard_block {hb} must divide {dim} = {n}")
    if bias is not None:
        if not isinstance(bias, torch.Tensor) or not bias.dtype.is_floating_point:
            raise TypeError(f"bias must be a floating torch.Tensor, got "
                            f"{getattr(bias, 'dtype', type(bias).__name__)}")
        if bias.shape != (m,):
            raise ValueError(f"bias must have shape ({m},) (out_features), got {tuple(bias.shape)}")
        if not bool(torch.isfinite(bias).all()):
            raise ValueError("bias must hold only finite values")

    sv, su = sign_vectors(k, m, seed)
    blocks_n, blocks_m = block_table(k, int(hb)), block_table(m, int(hb))
    wt = to_transform_domain(w, sv, su, blocks_n, blocks_m)
    packed, scale, approx = quantize_stage(wt, R)
    kwargs = {}
    if R2 is not None:
        packed2, scale2, _ = quantize_stage((wt - approx).contiguous(), R2)
        kwargs = {"packed2": packed2, "inv_resid_scale2": scale2 / scale}
    return TrellisLinear.from_quantized(packed, sv, su, scale, hadamard_block=int(hb),
                                        bias=bias, **kwargs)
