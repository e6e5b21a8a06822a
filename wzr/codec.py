"""Reference reading and writing of the packed trellis format, in numpy.

This module does not use the compiled kernels; it is the second, independent
statement of the format that the kernels are checked against.

Format
------
An m x k weight matrix (m % 32 == 0, k % 64 == 0) at R bits per weight
(R = 1..4) is cut into 16 x 16 tiles.  Each tile owns a circular bit stream
of 256*R bits; its 256 weights are the decoded values of 16-bit *states*,
state t (t = 0..255) being the 16 stream bits starting at bit R*t, most
significant bit first, wrapping round the end of the stream.  State t sits
in the tile at::

    l, j = t // 8, t % 8          (lane, index in lane)
    g, q = l // 4, l % 4
    row  = g + 8 * ((j >> 1) & 1)
    col  = 2*q + (j & 1) + 8 * (j >> 2)

A weight is the value code of its state (:func:`decode_value`).

Stream layout used by this module: an ``np.uint8`` array of shape
``(n_tiles, 256*R)`` holding one bit (0 or 1) per element, bit i of a tile's
stream at column i; tiles in row-major tile order (tile (tr, tc) covering
rows 16*tr.. and columns 16*tc.. is row ``tr * (k // 16) + tc``).

Packed layout: an int16 tensor ``[(m/16)*(k/16), 16*R]`` whose storage is a
sequence of groups, one per 2 x 2 tiles (rows 32p.., columns 32Q..), row-major
over (p, Q), each 64*R words long.  Inside a group, lane l (0..31) owns the
2R words starting at word 2R*l; reading them little-endian (word i carries
bits 16i..16i+15) gives a 32R-bit lane value whose bits 8R*c..8R*c+8R-1 are
chunk c.  Chunk c of lane l is the l-th 8R-bit piece (most significant bit
first) of the stream of the group's slot c, where slot = submi + 2*subki for
the tile at tile row 2p + submi and tile column 2Q + subki.
"""

import numpy as np
import torch

from .validation import CODE_R_RANGE, IN_MULTIPLE, OUT_MULTIPLE

__all__ = [
    "decode_value",
    "value_table",
    "state_positions",
    "unpack_streams",
    "pack_streams",
    "stream_states",
    "decode_reference",
]

_LCG_MUL = 89226354
_LCG_ADD = 64248484
_MASK = 0x8FFF8FFF
_XOR = 0x3B603B60


def decode_value(states):
    """Value code: 16-bit states (array-like of ints) to fp16 weights.

    x = s * 89226354 + 64248484 (mod 2^32); w = (x & 0x8FFF8FFF) ^ 0x3B603B60;
    the two 16-bit halves of w are fp16 numbers whose fp32 sum, rounded to
    the nearest fp16 (ties to even), is the weight.
    """
    s = np.asarray(states, dtype=np.uint64) & np.uint64(0xFFFF)
    x = (s * np.uint64(_LCG_MUL) + np.uint64(_LCG_ADD)) & np.uint64(0xFFFFFFFF)
    w = ((x & np.uint64(_MASK)) ^ np.uint64(_XOR)).astype(np.uint32)
    lo = (w & np.uint32(0xFFFF)).astype(np.uint16).view(np.float16).astype(np.float32)
    hi = (w >> np.uint32(16)).astype(np.uint16).view(np.float16).astype(np.float32)
    # Both halves are multiples of 2^-13 below 2, so the fp32 sum is exact and
    # the only rounding is the one to fp16 (never into the subnormal range).
    return (lo + hi).astype(np.float16)


def value_table():
    """The fp16 weight of every state 0..65535, as an np.float16 array."""
    return decode_value(np.arange(65536))


def state_positions():
    """(rows, cols): tile position of state t = 0..255, two int64 arrays."""
    t = np.arange(256)
    lane, j = t // 8, t % 8
    g, q = lane // 4, lane % 4
    rows = g + 8 * ((j >> 1) & 1)
    cols = 2 * q + (j & 1) + 8 * (j >> 2)
    return rows, cols


def _check_geometry(m, k, R):
    for name, v in (("m", m), ("k", k), ("R", R)):
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
            raise TypeError(f"{name} must be an int, got {type(v).__name__}")
    if m <= 0 or m % OUT_MULTIPLE:
        raise ValueError(f"m must be a positive multiple of {OUT_MULTIPLE}, got {m}")
    if k <= 0 or k % IN_MULTIPLE:
        raise ValueError(f"k must be a positive multiple of {IN_MULTIPLE}, got {k}")
    lo, hi = CODE_R_RANGE
    if not lo <= R <= hi:
        raise ValueError(f"R must be {lo} to {hi}, got {R}")


def _packed_words(packed, m, k, R):
    """The packed words as a uint16 array of shape (m/32, k/32, 32, 2R)."""
    if isinstance(packed, torch.Tensor):
        if packed.dtype != torch.int16:
            raise TypeError(f"packed must be int16, got {packed.dtype}")
        arr = packed.detach().cpu().contiguous().numpy()
    else:
        arr = np.ascontiguousarray(packed)
        if arr.dtype not in (np.int16, np.uint16):
            raise TypeError(f"packed must be int16, got {arr.dtype}")
    expected = ((m // 16) * (k // 16), 16 * R)
    if arr.shape != expected:
        raise ValueError(
            f"packed must have shape {expected} for m={m}, k={k}, R={R}, got {tuple(arr.shape)}"
        )
    return arr.view(np.uint16).reshape(m // 32, k // 32, 32, 2 * R)


def unpack_streams(packed, m, k, R):
    """Packed matrix -> per-tile bit streams (n_tiles, 256*R) of 0/1 uint8."""
    _check_geometry(m, k, R)
    words = _packed_words(packed, m, k, R)
    P, Qn = m // 32, k // 32
    # Lane value bits, least significant first: bit 16i + b is bit b of word i.
    shifts = np.arange(16, dtype=np.uint16)
    vbits = ((words[..., None] >> shifts) & 1).astype(np.uint8).reshape(P, Qn, 32, 4, 8 * R)
    # Chunk c = lane bits 8Rc.. ; the stream takes it most significant bit first.
    chunks = vbits[..., ::-1]  # (P, Qn, lane, slot, bit)
    streams = chunks.transpose(0, 1, 3, 2, 4).reshape(
        P, Qn, 2, 2, 256 * R
    )  # slot -> (subki, submi)
    streams = streams.transpose(0, 3, 1, 2, 4)  # (P, submi, Qn, subki, bits)
    return np.ascontiguousarray(streams.reshape((m // 16) * (k // 16), 256 * R))


def pack_streams(streams, m, k, R):
    """Per-tile bit streams (n_tiles, 256*R) of 0/1 -> packed int16 tensor."""
    _check_geometry(m, k, R)
    s = np.asarray(streams)
    n_tiles = (m // 16) * (k // 16)
    if s.shape != (n_tiles, 256 * R):
        raise ValueError(
            f"streams must have shape {(n_tiles, 256 * R)} for m={m}, k={k}, "
            f"R={R}, got {tuple(s.shape)}"
        )
    if s.size and (s.min() < 0 or s.max() > 1):
        raise ValueError("streams must hold bits (0 or 1)")
    P, Qn = m // 32, k // 32
    s = s.astype(np.uint8).reshape(P, 2, Qn, 2, 256 * R)  # (P, submi, Qn, subki, bits)
    s = s.transpose(0, 2, 3, 1, 4).reshape(P, Qn, 4, 32, 8 * R)  # (P, Qn, slot, lane, bit)
    vbits = s.transpose(0, 1, 3, 2, 4)[..., ::-1]  # (P, Qn, lane, slot, lsb-first)
    vbits = vbits.reshape(P, Qn, 32, 2 * R, 16).astype(np.uint16)
    words = (vbits << np.arange(16, dtype=np.uint16)).sum(axis=-1, dtype=np.uint16)
    return torch.from_numpy(np.ascontiguousarray(words.reshape(n_tiles, 16 * R)).view(np.int16))


def stream_states(streams, R):
    """States (n_tiles, 256) as int64: state t is the 16-bit window at bit R*t."""
    s = np.asarray(streams).astype(np.int64)
    nbits = s.shape[1]
    idx = (R * np.arange(256)[:, None] + np.arange(16)[None, :]) % nbits
    weights = 1 << np.arange(15, -1, -1, dtype=np.int64)
    return (s[:, idx] * weights).sum(axis=-1)


def decode_reference(packed, m, k, R):
    """Decode a packed matrix to its fp16 weights (m, k) as a torch tensor."""
    states = stream_states(unpack_streams(packed, m, k, R), R)
    values = value_table()[states]  # (n_tiles, 256)
    rows, cols = state_positions()
    tiles = np.empty((m // 16, k // 16, 16, 16), dtype=np.float16)
    tiles.reshape(-1, 16, 16)[:, rows, cols] = values
    return torch.from_numpy(np.ascontiguousarray(tiles.transpose(0, 2, 1, 3).reshape(m, k)))
