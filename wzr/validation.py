"""The rules every entry point checks its arguments against, one function each.

Each check raises ``TypeError`` (wrong kind of value) or ``ValueError``
(wrong value) with a message that names the argument, and returns the value
in the form the caller stores (an ``int`` or a ``float``).  Nothing here
imports another wzr module, so every module can use it.
"""

import math
import numbers

import torch

__all__ = [
    "R_RANGE",
    "R2_RANGE",
    "CODE_R_RANGE",
    "OUT_MULTIPLE",
    "IN_MULTIPLE",
    "check_rate",
    "check_power_of_two",
    "check_hadamard_block",
    "check_block_sizes",
    "check_positive_int",
    "round_up",
    "padded_shape",
    "check_weight_shape",
    "check_real_scalar",
    "check_scale",
    "check_damp",
    "is_power_of_two",
]

#: Bits per weight of the first stage: it initialises the output, R = 1 is not supported.
R_RANGE = (2, 4)
#: Bits per weight of the residual stage, which accumulates and accepts R = 1.
R2_RANGE = (1, 4)
#: Bits per weight the packed format itself describes (either stage).
CODE_R_RANGE = (1, 4)

#: The kernels take matrices of a multiple of 32 rows (out_features) and a
#: multiple of 64 columns (in_features); layers of other shapes are padded.
OUT_MULTIPLE = 32
IN_MULTIPLE = 64


def _is_int(v):
    return not isinstance(v, bool) and isinstance(v, numbers.Integral)


def check_rate(R, name="R", lo_hi=R_RANGE):
    """R as an int within ``lo_hi`` (R_RANGE for stage 1, R2_RANGE for stage 2)."""
    lo, hi = lo_hi
    if not _is_int(R) or not lo <= R <= hi:
        raise ValueError(f"{name} must be an int from {lo} to {hi}, got {R!r}")
    return int(R)


def is_power_of_two(v):
    """True for a positive int with a single bit set."""
    return _is_int(v) and v > 0 and (v & (v - 1)) == 0


def check_power_of_two(v, name):
    """v as an int, refused unless a positive power of two."""
    if not is_power_of_two(v):
        raise ValueError(f"{name} must be a power of two, got {v!r}")
    return int(v)


def check_hadamard_block(hb, dims=(), name="hadamard_block"):
    """A Hadamard block size: a power of two dividing each ``(dim name, size)`` of dims.

    Layers of any shape take any power of two (their block tables cover a
    remainder with smaller blocks); the quantiser's transforms need it to
    divide both dimensions.
    """
    hb = check_power_of_two(hb, name)
    for dim, n in dims:
        if n % hb:
            raise ValueError(f"{name} {hb} must divide {dim} = {n}")
    return hb


def check_block_sizes(hb, name="hadamard_block"):
    """(input block, output block) from one power of two (both dimensions)
    or a pair of them, one per dimension (input first)."""
    if isinstance(hb, (tuple, list)):
        if len(hb) != 2:
            raise ValueError(
                f"{name} must be a power of two or a pair (input block, output block), got {hb!r}"
            )
        return (
            check_power_of_two(hb[0], f"{name} of the input"),
            check_power_of_two(hb[1], f"{name} of the output"),
        )
    hb = check_hadamard_block(hb, name=name)
    return hb, hb


def check_positive_int(v, name):
    """A feature count: an int above zero."""
    if not _is_int(v) or v <= 0:
        raise ValueError(f"{name} must be a positive int, got {v!r}")
    return int(v)


def round_up(v, multiple):
    """v rounded up to a multiple of ``multiple`` (exact for any int size)."""
    return -(-v // multiple) * multiple


def padded_shape(out_features, in_features):
    """(rows, columns) of the zero-padded matrix the packed stages of a layer hold."""
    return round_up(out_features, OUT_MULTIPLE), round_up(in_features, IN_MULTIPLE)


def check_weight_shape(m, k, name="weight"):
    """Refuses a weight shape the kernels cannot take unpadded (the quantiser's rule)."""
    if m == 0 or m % OUT_MULTIPLE:
        raise ValueError(
            f"{name} has out_features = {m} rows; the kernels need a positive "
            f"multiple of {OUT_MULTIPLE}"
        )
    if k == 0 or k % IN_MULTIPLE:
        raise ValueError(
            f"{name} has in_features = {k} columns; the kernels need a positive "
            f"multiple of {IN_MULTIPLE}"
        )


def check_real_scalar(value, name):
    """A real number or a one-element real tensor, returned as given.

    Anything else (a string, a complex number, a bool) is refused rather
    than converted, which would accept text or drop an imaginary part.
    The value itself is not checked here: the operators refuse non-finite
    scales themselves.
    """
    if isinstance(value, torch.Tensor):
        if value.numel() != 1 or value.dtype.is_complex or value.dtype == torch.bool:
            raise ValueError(
                f"{name} must be a real number or a one-element real tensor, "
                f"got a {value.dtype} tensor of shape {tuple(value.shape)}"
            )
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    return value


def check_scale(value, name):
    """A scale a layer stores: a real scalar (see :func:`check_real_scalar`),
    finite and within float32 range (the kernels take it as float32: a
    finite double beyond that range would turn every output into an
    infinity).  Returns it as a Python float."""
    value = check_real_scalar(value, name)
    if isinstance(value, torch.Tensor):
        if value.is_meta:
            raise ValueError(f"{name} is on the meta device: it holds no value")
        value = value.item()
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a finite real number, got {value!r}")
    if abs(value) > torch.finfo(torch.float32).max:
        raise ValueError(f"{name} must be within float32 range, got {value!r}")
    return value


def check_damp(damp, name="damp"):
    """Relative damping of an input second moment: a finite real number above zero."""
    if isinstance(damp, bool) or not isinstance(damp, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(damp).__name__} {damp!r}")
    damp = float(damp)
    if not math.isfinite(damp) or damp <= 0:
        raise ValueError(
            f"{name} must be a finite number above 0 (e.g. 0.01, a hundredth "
            f"of the mean diagonal), got {damp!r}"
        )
    return damp
