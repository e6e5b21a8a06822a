"""``TrellisLinear``: a linear layer whose weights stay trellis-compressed."""

import inspect
import itertools
from typing import NamedTuple

import torch

from . import _ops  # noqa: F401  (registers torch.ops.wzr)
from .quantizer import quantize_weight, resolve_blocks
from .transform import block_table, check_block_table, from_transform_domain
from .validation import (
    R2_RANGE,
    R_RANGE,
    check_block_sizes,
    check_positive_int,
    check_rate,
    check_scale,
    padded_shape,
)

__all__ = ["TrellisLinear", "MemoryFootprint", "quantize"]

# The overload itself: calling it skips the packet's overload resolution.
_FUSED_LINEAR = torch.ops.wzr.fused_linear.default
# The buffers that tuning may give requires_grad (see the class docstring).
_TUNABLE = ("sv", "su", "wscale", "bias")


def _check_device_dtype(device, dtype):
    """The device a new layer's buffers go to (CPU or meta); dtype is checked."""
    if dtype is not None and (not isinstance(dtype, torch.dtype) or not dtype.is_floating_point):
        raise TypeError(f"dtype must be a floating torch.dtype, got {dtype!r}")
    # Without an explicit device, torch's default device (or an enclosing
    # `with torch.device(...)`) decides, as for nn.Linear.
    resolved = torch.empty((), device=device).device if device is None else torch.device(device)
    if resolved.type not in ("cpu", "meta"):
        raise ValueError(
            f"TrellisLinear runs on the CPU: device must be cpu or meta, got {resolved}"
        )
    return resolved


class MemoryFootprint(NamedTuple):
    """Bytes of a compressed layer beside a dense layer of the same shape."""

    nbytes: int  # the layer: packed stages, sign vectors, tables, scales, bias
    fp32_nbytes: int  # nn.Linear with fp32 weights (and bias)
    bf16_nbytes: int  # the same in bf16

    @property
    def vs_fp32(self):
        """How many times smaller than the fp32 layer."""
        return self.fp32_nbytes / self.nbytes

    @property
    def vs_bf16(self):
        """How many times smaller than the bf16 layer."""
        return self.bf16_nbytes / self.nbytes


def _format_bytes(n):
    for unit, size in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} B"


def _loading_strictly():
    """The ``strict`` argument of the ``Module.load_state_dict`` call in progress.

    torch hands every module's ``_load_from_state_dict`` strict=True and
    applies the caller's choice only once all modules are loaded, when the
    entries are already copied; the caller's value is read from that call's
    frame.  Without one (a direct call), strict is assumed.
    """
    frame = inspect.currentframe()
    code = torch.nn.Module.load_state_dict.__code__
    while frame is not None:
        if frame.f_code is code:
            return bool(frame.f_locals.get("strict", True))
        frame = frame.f_back
    return True


class TrellisLinear(torch.nn.Module):
    """y = su * H_out(wscale * (W1 + inv_resid_scale2 * W2) @ H_in(sv * x)).

    W1 (out_features x in_features, R bits per weight, R = 2..4) and the
    optional residual stage W2 (R2 bits, R2 = 1..4) are kept packed and are
    decoded on the fly by the CPU kernels; H_in and H_out are block-diagonal
    orthonormal Hadamard transforms given by the block tables, sv and su the
    input and output sign vectors.

    Buffers (all saved in the state_dict):
        packed: int16 [(out/16)*(in/16), 16*R], stage 1.
        packed2: int16 [(out/16)*(in/16), 16*R2], stage 2 (only with R2).
        sv: fp32 (in_features,); su: fp32 (out_features,).
        blocks_n: int32 (nblocks, 4) table over in_features;
        blocks_m: int32 (nblocks, 4) table over out_features.
        wscale, inv_resid_scale2: 0-dim fp64 scales (the latter 0 without stage 2).

    Any in_features and out_features are accepted: the packed stages hold a
    matrix zero-padded to the kernels' multiples (``padded_out_features``
    rows, a multiple of 32, by ``padded_in_features`` columns, a multiple of
    64).  The padding never reaches the output: the input is extended with
    zeros (which the transform leaves at zero, as its blocks cover only
    in_features) and the extra output rows are dropped before the output
    transform, so whatever the padded part of the packed words holds has no
    effect.  sv, su and the block tables describe the true features.  Its
    cost is that of the padded layer: memory and multiply time grow by
    padded_out * padded_in / (out * in) (1000 x 1000 -> 1024 x 1024: +4.9%;
    50257 outputs -> 50272: +0.03%), plus a zero-extended copy of the input
    rows when in_features is not a multiple of 64.

    A new layer holds all-zero packed words, sv = su = 1, wscale = 1 and
    (with R2) inv_resid_scale2 = 1; load real values with
    :meth:`load_state_dict` or build the layer with :meth:`from_quantized`.

    forward accepts any floating dtype and any number of leading dimensions;
    it computes in fp32 and returns x's dtype.  Gradients flow to x; the
    packed words, block tables and inv_resid_scale2 are fixed data.  For
    tuning (:func:`wzr.tune`), sv, su, wscale and bias may be given
    ``requires_grad``: sv and su then act as real per-channel scales (they
    start as +-1 and are stored as they are) and receive gradients too; with
    none of them requiring gradients, or under ``torch.no_grad()``, forward
    runs the plain inference path.  dtype casts of the module
    (``.half()``, ``.to(torch.bfloat16)``) leave its buffers as they are, so
    the scales and sign vectors keep their precision.

    Args:
        in_features: positive int.
        out_features: positive int.
        R: bits per weight of stage 1, 2 to 4.
        R2: bits per weight of the residual stage, 1 to 4, or None.
        hadamard_block: power-of-two block size of both transforms, or a
            pair (input block, output block), one per dimension; each
            dimension's table is ``block_table(features, block)`` (full
            blocks, then a remainder in smaller powers of two; see
            :func:`wzr.functional.block_table`); "auto" gives each
            dimension its largest power of two up to 1024
            (:func:`wzr.quantizer.auto_blocks`).
        device: "cpu" or "meta" (a layer without data, to be materialised
            with ``to_empty(device="cpu")`` and loaded); None means torch's
            default device.
        dtype: accepted as for nn.Linear (a floating dtype); the output
            always takes the dtype of the input, and the buffers keep
            their own types.
    """

    def __init__(
        self,
        in_features,
        out_features,
        R,
        R2=None,
        hadamard_block=128,
        bias=False,
        *,
        device=None,
        dtype=None,
    ):
        super().__init__()
        self.in_features = check_positive_int(in_features, "in_features")
        self.out_features = check_positive_int(out_features, "out_features")
        device = _check_device_dtype(device, dtype)
        self.padded_out_features, self.padded_in_features = padded_shape(
            self.out_features, self.in_features
        )
        self.R = check_rate(R, "R", R_RANGE)
        self.R2 = None if R2 is None else check_rate(R2, "R2", R2_RANGE)
        block_n, block_m = check_block_sizes(
            resolve_blocks(hadamard_block, self.out_features, self.in_features)
        )
        self.hadamard_block = block_n if block_n == block_m else (block_n, block_m)
        tiles = (self.padded_out_features // 16) * (self.padded_in_features // 16)
        self.register_buffer(
            "packed", torch.zeros(tiles, 16 * self.R, dtype=torch.int16, device=device)
        )
        if self.R2 is None:
            self.register_buffer("packed2", None)
        else:
            self.register_buffer(
                "packed2", torch.zeros(tiles, 16 * self.R2, dtype=torch.int16, device=device)
            )
        self.register_buffer("sv", torch.ones(self.in_features, device=device))
        self.register_buffer("su", torch.ones(self.out_features, device=device))
        self.register_buffer("blocks_n", block_table(self.in_features, block_n).to(device))
        self.register_buffer("blocks_m", block_table(self.out_features, block_m).to(device))
        self.register_buffer("wscale", torch.tensor(1.0, dtype=torch.float64, device=device))
        self.register_buffer(
            "inv_resid_scale2",
            torch.tensor(0.0 if self.R2 is None else 1.0, dtype=torch.float64, device=device),
        )
        self.register_buffer(
            "bias", torch.zeros(self.out_features, device=device) if bias else None
        )

    @classmethod
    def from_quantized(
        cls,
        packed,
        sv,
        su,
        wscale,
        *,
        packed2=None,
        inv_resid_scale2=0.0,
        hadamard_block=128,
        bias=None,
    ):
        """Build a layer from quantised tensors, checking them all once.

        in_features and out_features are the lengths of ``sv`` and ``su``;
        R (and R2) follow from the packed column counts (16*R).  The packed
        stages cover the padded matrix (see the class docstring); the values
        of its padding are ignored.  The tensors
        are copied; the caller's tensors are not modified.

        Args:
            packed: CPU int16 [(out_p/16)*(in_p/16), 16*R], R = 2..4, where
                out_p and in_p are out_features rounded up to a multiple of 32
                and in_features rounded up to a multiple of 64.
            sv, su: 1-D real CPU tensors of in_features and out_features values.
            wscale: finite float (or one-element tensor).
            packed2: optional CPU int16 [(out_p/16)*(in_p/16), 16*R2], R2 = 1..4.
            inv_resid_scale2: non-zero finite float exactly when packed2 is given.
            hadamard_block: power-of-two block size of both transforms, or
                a pair (input block, output block).
            bias: optional real (out_features,) tensor, stored as fp32 and
                added to the output.
        """

        def tensor_arg(t, name):
            if not isinstance(t, torch.Tensor):
                raise TypeError(f"{name} must be a torch.Tensor, got {type(t).__name__}")
            if t.device.type != "cpu":
                raise ValueError(f"{name} must be on the CPU, got device {t.device}")
            return t

        for name, t in (("sv", sv), ("su", su)):
            tensor_arg(t, name)
            if t.dim() != 1:
                raise ValueError(f"{name} must be 1-D, got shape {tuple(t.shape)}")
            if t.dtype.is_complex or t.dtype == torch.bool:
                raise TypeError(f"{name} must be a real tensor, got {t.dtype}")
        in_features, out_features = sv.numel(), su.numel()
        if in_features == 0:
            raise ValueError("sv length (in_features) must be positive, got 0")
        if out_features == 0:
            raise ValueError("su length (out_features) must be positive, got 0")
        out_p, in_p = padded_shape(out_features, in_features)
        tiles = (out_p // 16) * (in_p // 16)

        def packed_arg(t, name, r_name, r_range):
            tensor_arg(t, name)
            if t.dtype != torch.int16:
                raise TypeError(f"{name} must be int16, got {t.dtype}")
            if t.dim() != 2 or t.shape[1] % 16:
                raise ValueError(
                    f"{name} must be 2-D [(out/16)*(in/16), 16*{r_name}], "
                    f"got shape {tuple(t.shape)}"
                )
            bits = t.shape[1] // 16
            lo, hi = r_range
            if not lo <= bits <= hi:
                raise ValueError(
                    f"{name} has {t.shape[1]} columns = 16*{r_name} with "
                    f"{r_name} = {bits}; {r_name} must be {lo} to {hi}"
                )
            if t.shape[0] != tiles:
                raise ValueError(
                    f"{name} must have (out_p/16)*(in_p/16) = {tiles} rows for "
                    f"in_features={in_features}, out_features={out_features}, "
                    f"got {t.shape[0]}"
                )
            return bits

        R = packed_arg(packed, "packed", "R", R_RANGE)
        ws = check_scale(wscale, "wscale")
        irs2 = check_scale(inv_resid_scale2, "inv_resid_scale2")
        R2 = None
        if packed2 is not None:
            R2 = packed_arg(packed2, "packed2", "R2", R2_RANGE)
            if irs2 == 0.0:
                raise ValueError("inv_resid_scale2 must be non-zero when packed2 is given, got 0.0")
        elif irs2 != 0.0:
            raise ValueError(f"inv_resid_scale2 must be 0.0 without packed2, got {irs2!r}")

        if bias is not None:
            tensor_arg(bias, "bias")
            if bias.dtype.is_complex or bias.dtype == torch.bool:
                raise TypeError(f"bias must be a real tensor, got {bias.dtype}")
            if bias.shape != (out_features,):
                raise ValueError(
                    f"bias must have shape ({out_features},) (out_features), "
                    f"got {tuple(bias.shape)}"
                )
            if not bool(torch.isfinite(bias).all()):
                raise ValueError("bias must hold only finite values")

        layer = cls(
            in_features,
            out_features,
            R,
            R2=R2,
            hadamard_block=hadamard_block,
            bias=bias is not None,
        )
        with torch.no_grad():
            if bias is not None:
                layer.bias.copy_(bias)
            layer.packed.copy_(packed)
            if packed2 is not None:
                layer.packed2.copy_(packed2)
            layer.sv.copy_(sv)
            layer.su.copy_(su)
            layer.wscale.fill_(ws)
            layer.inv_resid_scale2.fill_(irs2)
        return layer

    @classmethod
    def from_linear(cls, linear, R=2, **kwargs):
        """Quantises an ``nn.Linear`` (its weight and bias) with :func:`wzr.quantize`.

        Keyword arguments (R2, hadamard_block, seed) are passed on.
        """
        if not isinstance(linear, torch.nn.Linear):
            raise TypeError(f"linear must be a torch.nn.Linear, got {type(linear).__name__}")
        return quantize(linear.weight, R, bias=linear.bias, **kwargs)

    def dequantize(self):
        """The dense fp32 (out_features, in_features) weight this layer applies.

        ``F.linear(x, layer.dequantize(), layer.bias)`` equals ``layer(x)`` up to
        float rounding.
        """
        m, n = self.out_features, self.in_features
        mp, np_ = self.padded_out_features, self.padded_in_features
        with torch.no_grad():
            # The padded rows and columns only ever meet zeros (see forward).
            w = torch.ops.wzr.decompress(self.packed, mp, np_).float()
            if self.packed2 is not None:
                w2 = torch.ops.wzr.decompress(self.packed2, mp, np_, True).float()
                w = w + float(self.inv_resid_scale2) * w2
            w = w[:m, :n] * float(self.wscale)
            return from_transform_domain(w, self.sv, self.su, self.blocks_n, self.blocks_m)

    def forward(self, x):
        # One operator call: the operator pads, transforms, multiplies and
        # adds the bias in one pass (Note [Layer call] in
        # csrc/cpu/ops/wzr_linear.cpp) and checks everything it reads; the
        # layer's own messages are given when it refuses.
        if not (
            isinstance(x, torch.Tensor)
            and x.dtype.is_floating_point
            and x.dim() > 0
            and x.shape[-1] == self.in_features
        ):
            self._refuse(x)
        b = self._buffers
        if torch.is_grad_enabled() and any(
            b[k] is not None and b[k].requires_grad for k in _TUNABLE
        ):
            return self._forward_with_scale_grads(x)
        try:
            y = _FUSED_LINEAR(
                x,
                b["sv"],
                b["su"],
                b["packed"],
                b["packed2"],
                b["blocks_n"],
                b["blocks_m"],
                b["wscale"],
                b["inv_resid_scale2"],
                b["bias"],
            )
        except RuntimeError:
            self._refuse(x)
            raise
        return y if x.dtype == torch.float32 else y.to(x.dtype)

    def _refuse(self, x):
        """Raise the layer's message for an input (or buffers) it cannot take;
        returns when it finds nothing wrong."""
        if not isinstance(x, torch.Tensor):
            raise TypeError(f"x must be a torch.Tensor, got {type(x).__name__}")
        on_meta = x.device.type == "meta" and self.packed.device.type == "meta"
        if x.device.type != "cpu" and not on_meta:
            raise ValueError(f"TrellisLinear runs on the CPU; x is on {x.device}")
        if self.packed.device.type != "cpu" and not on_meta:
            raise ValueError(
                f"TrellisLinear runs on the CPU; its buffers are on {self.packed.device}"
                + (
                    " (materialise it with to_empty(device='cpu') and load its state)"
                    if self.packed.device.type == "meta"
                    else ""
                )
            )
        if not x.dtype.is_floating_point:
            raise TypeError(f"x must have a floating dtype, got {x.dtype}")
        if x.dim() == 0 or x.shape[-1] != self.in_features:
            raise ValueError(
                f"x.shape[-1] must be in_features = {self.in_features}, got shape {tuple(x.shape)}"
            )

    def _forward_with_scale_grads(self, x):
        """forward for tuning: sv, su, wscale and bias are differentiable.

        The sign vectors act as real per-channel scales: the operator runs
        with unit scales and differentiates only its input, and the scales
        are applied around it, so autograd derives all of them from the
        operator's input gradient (its backward decodes the dense weight
        once per call).  Same values as forward up to float rounding.
        """
        z = torch.ops.wzr.fused_linear(
            x.float() * self.sv,
            torch.ones(self.in_features),
            torch.ones(self.out_features),
            self.packed,
            self.packed2,
            self.blocks_n,
            self.blocks_m,
            torch.ones((), dtype=torch.float64),
            self.inv_resid_scale2,
        )
        y = z * (self.su * self.wscale.float())
        if self.bias is not None:
            y = y + self.bias
        return y.to(x.dtype)

    @property
    def nbytes(self):
        """Bytes held by the layer's buffers and parameters."""
        return sum(
            t.numel() * t.element_size()
            for t in (*self.buffers(recurse=False), *self.parameters(recurse=False))
        )

    @property
    def memory_footprint(self):
        """:class:`MemoryFootprint`: this layer's bytes and a dense layer's in fp32 and bf16."""
        has_bias = isinstance(getattr(self, "bias", None), torch.Tensor)
        weights = (self.in_features + int(has_bias)) * self.out_features
        return MemoryFootprint(self.nbytes, 4 * weights, 2 * weights)

    def extra_repr(self):
        stages = f"R={self.R}" + (
            ", no residual" if self.R2 is None else f" + residual R2={self.R2}"
        )
        bits = f"bits_per_weight={self.R + (self.R2 or 0)} ({stages})"
        mem = self.memory_footprint
        text = (
            f"in_features={self.in_features}, out_features={self.out_features}, {bits}, "
            f"hadamard_block={self.hadamard_block}, "
            f"bias={isinstance(getattr(self, 'bias', None), torch.Tensor)}, "
            f"nbytes={mem.nbytes} ({_format_bytes(mem.nbytes)}; "
            f"{mem.vs_fp32:.1f}x less than fp32, {mem.vs_bf16:.1f}x less than bf16)"
        )
        if (self.padded_in_features, self.padded_out_features) != (
            self.in_features,
            self.out_features,
        ):
            text += f", padded to {self.padded_out_features}x{self.padded_in_features}"
        return text

    def _apply(self, fn, *args, **kwargs):
        # Keep buffer dtypes across module-wide casts (see class docstring);
        # device moves still apply.
        saved = {name: b for name, b in self._buffers.items() if b is not None}
        out = super()._apply(fn, *args, **kwargs)
        for name, old in saved.items():
            new = self._buffers[name]
            if new is not None and new.dtype != old.dtype:
                self._buffers[name] = old.to(device=new.device)
        return out

    def _load_from_state_dict(
        self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs
    ):
        # torch's loader copies each entry as it goes and reports problems
        # at the end; here everything is checked before anything is copied,
        # so a refused state_dict leaves the layer as it was.
        missing, unexpected, errors = self._state_dict_problems(state_dict, prefix, local_metadata)
        if errors or ((missing or unexpected) and _loading_strictly()):
            missing_keys.extend(missing)
            unexpected_keys.extend(unexpected)
            error_msgs.extend(errors)
            return
        super()._load_from_state_dict(
            state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs
        )

    def _state_dict_problems(self, state_dict, prefix, local_metadata):
        """(missing keys, unexpected keys, error messages) of loading
        ``state_dict``, found without changing anything; the keys and the
        messages of size mismatches are those torch's loader would report."""
        persistent = {
            name: t
            for name, t in self._buffers.items()
            if name not in self._non_persistent_buffers_set
        }
        local = {
            name: t
            for name, t in itertools.chain(self._parameters.items(), persistent.items())
            if t is not None
        }
        missing = [prefix + name for name in local if prefix + name not in state_dict]
        unexpected = [
            key
            for key in state_dict
            if key.startswith(prefix)
            and key != prefix + "_extra_state"
            and key[len(prefix) :].split(".", 1)[0] not in local
        ]
        assign = local_metadata.get("assign_to_params_buffers", False)
        errors = []
        for name, mine in local.items():
            key = prefix + name
            if key not in state_dict:
                continue
            t = state_dict[key]
            if not isinstance(t, torch.Tensor):
                errors.append(
                    f'While copying the parameter named "{key}", expected torch.Tensor '
                    f"or Tensor-like object from checkpoint but received {type(t)}"
                )
                continue
            if mine.dim() == 0 and t.dim() == 1:  # torch's loader accepts (1,) for ()
                t = t[0]
            if t.shape != mine.shape:
                errors.append(
                    f"size mismatch for {key}: copying a param with shape {t.shape} "
                    f"from checkpoint, the shape in current model is {mine.shape}."
                )
            elif t.layout != torch.strided or t.is_nested:
                errors.append(
                    f"{key} must be a dense tensor, got {t.layout}"
                    f"{' (nested)' if t.is_nested else ''}"
                )
            elif t.is_meta and not assign and not mine.is_meta:
                errors.append(f"{key} is on the meta device: it holds no values to load")
            elif t.dtype.is_complex and not mine.dtype.is_complex:
                errors.append(f"{key} must be a real tensor, got {t.dtype}")
        errors += self._content_problems(state_dict, prefix)
        return missing, unexpected, errors

    def _content_problems(self, state_dict, prefix):
        """Messages for entries whose values the layer cannot use."""
        errors = []
        for name, n in (("blocks_n", self.in_features), ("blocks_m", self.out_features)):
            table = state_dict.get(prefix + name)
            if isinstance(table, torch.Tensor) and not table.is_meta:
                try:
                    check_block_table(table, n, prefix + name)
                except (TypeError, ValueError) as exc:
                    errors.append(str(exc))
        for name in ("packed", "packed2"):
            t, mine = state_dict.get(prefix + name), self._buffers.get(name)
            if (
                t is not None
                and mine is not None
                and (not isinstance(t, torch.Tensor) or t.dtype != torch.int16)
            ):
                errors.append(
                    f"{prefix + name} must be an int16 tensor, got "
                    f"{getattr(t, 'dtype', type(t).__name__)}"
                )
        scales = {}
        for name in ("wscale", "inv_resid_scale2"):
            t = state_dict.get(prefix + name)
            if isinstance(t, torch.Tensor) and t.is_meta:
                continue
            if t is not None:
                try:
                    scales[name] = check_scale(t, prefix + name)
                except ValueError as exc:
                    errors.append(str(exc))
        # The residual scale must match the layer's stages, also when the
        # state_dict comes from a layer with other stages (its packed2 key is
        # then unexpected or missing as well): a layer left with a scale for a
        # stage it lacks, or without one for a stage it has, could not run.
        irs2 = scales.get("inv_resid_scale2")
        if irs2 is not None and (irs2 != 0.0) != (self.R2 is not None):
            errors.append(
                f"{prefix}inv_resid_scale2 must be "
                f"{'non-zero with' if self.R2 is not None else '0.0 without'} "
                f"a residual stage, got {irs2!r}"
            )
        return errors


def quantize(weight, R=2, *, bias=None, R2=None, hadamard_block=128, seed=0, name=None):
    """Quantises a float weight into a :class:`TrellisLinear`.

    The layer's forward approximates ``F.linear(x, weight, bias)``; the
    arguments are those of :func:`wzr.quantizer.quantize_weight`, which does
    the work (see :mod:`wzr.quantizer`).
    """
    q = quantize_weight(
        weight, R, bias=bias, R2=R2, hadamard_block=hadamard_block, seed=seed, name=name
    )
    return TrellisLinear.from_quantized(**q._asdict())
