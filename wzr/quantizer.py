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

from typing import NamedTuple, Optional

import torch

from . import _ops  # noqa: F401  (registers torch.ops.wzr)
from .transform import (block_table, from_transform_domain, sign_vectors,
                        to_transform_domain)
from .validation import R2_RANGE, R_RANGE, check_hadamard_block, check_rate, check_weight_shape

__all__ = [
    "quantize_weight", "QuantizedWeight", "sign_vectors", "to_transform_domain",
    "from_transform_domain", "tiles_of", "untile", "search", "search_tiles", "pack_tiles",
    "choose_scale", "quantize_stage", "check_weight",
]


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
    check_weight_shape(*weight.shape, name=name)
    w = weight.detach().to(torch.float32).contiguous()
    if not bool(torch.isfinite(w).all()):
        raise ValueError(f"{name} must hold only finite values")
    return w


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


class QuantizedWeight(NamedTuple):
    """The tensors of a quantised layer, as :meth:`wzr.TrellisLinear.from_quantized` takes them."""
    packed: torch.Tensor
    sv: torch.Tensor
    su: torch.Tensor
    wscale: float
    packed2: Optional[torch.Tensor]
    inv_resid_scale2: float
    hadamard_block: int
    bias: Optional[torch.Tensor]


def _check_bias(bias, m):
    if bias is None:
        return None
    if not isinstance(bias, torch.Tensor) or not bias.dtype.is_floating_point:
        raise TypeError(f"bias must be a floating torch.Tensor, got "
                        f"{getattr(bias, 'dtype', type(bias).__name__)}")
    if bias.shape != (m,):
        raise ValueError(f"bias must have shape ({m},) (out_features), got {tuple(bias.shape)}")
    if not bool(torch.isfinite(bias).all()):
        raise ValueError("bias must hold only finite values")
    return bias


def quantize_weight(weight, R=2, *, bias=None, R2=None, hadamard_block=128, seed=0):
    """Quantises a float weight: returns a :class:`QuantizedWeight`.

    ``wzr.quantize`` builds a :class:`wzr.TrellisLinear` from it; the layer's
    forward approximates ``F.linear(x, weight, bias)``.

    Args:
        weight: floating (out_features, in_features) CPU tensor, finite;
            out_features a multiple of 32, in_features a multiple of 64.
        R: bits per weight of the first stage, 2 to 4.
        bias: optional (out_features,) floating tensor, passed through.
        R2: bits per weight of a residual stage (1 to 4), or None.
        hadamard_block: power of two dividing both dimensions.
        seed: seed of the sign vectors.
    """
    w = check_weight(weight)
    m, k = w.shape
    R = check_rate(R, "R", R_RANGE)
    if R2 is not None:
        R2 = check_rate(R2, "R2", R2_RANGE)
    hb = check_hadamard_block(hadamard_block, (("in_features", k), ("out_features", m)))
    bias = _check_bias(bias, m)

    sv, su = sign_vectors(k, m, seed)
    blocks_n, blocks_m = block_table(k, hb), block_table(m, hb)
    wt = to_transform_domain(w, sv, su, blocks_n, blocks_m)
    packed, scale, approx = quantize_stage(wt, R)
    packed2, irs2 = None, 0.0
    if R2 is not None:
        packed2, scale2, _ = quantize_stage((wt - approx).contiguous(), R2)
        irs2 = scale2 / scale
    return QuantizedWeight(packed, sv, su, scale, packed2, irs2, hb, bias)


def __getattr__(name):
    # ``quantize`` (weight -> layer) lives in wzr.modules, which builds the
    # layer from quantize_weight(); the old spelling ``wzr.quantizer.quantize``
    # is resolved on first use only, so this module never imports the layer's.
    if name == "quantize":
        import importlib
        return importlib.import_module("wzr.modules").quantize
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
