"""``TrellisLinear``: a linear layer whose weights stay trellis-compressed."""

import math
import numbers

import torch

from . import _ops  # noqa: F401  (registers torch.ops.wzr)
from .functional import block_table, check_block_table

__all__ = ["TrellisLinear"]

_R1_RANGE = (2, 4)   # stage 1 initialises the output: R = 1 is not supported there
_R2_RANGE = (1, 4)   # the residual stage accumulates and accepts R = 1


def _check_r(R, name, lo_hi):
    lo, hi = lo_hi
    if isinstance(R, bool) or not isinstance(R, numbers.Integral) or not lo <= R <= hi:
        raise ValueError(f"{name} must be an int from {lo} to {hi}, got {R!r}")
    return int(R)


def _check_geometry(in_features, out_features):
    for name, v, mult in (("in_features", in_features, 64), ("out_features", out_features, 32)):
        if isinstance(v, bool) or not isinstance(v, numbers.Integral) or v <= 0 or v % mult:
            raise ValueError(f"{name} must be a positive multiple of {mult}, got {v!r}")


def _check_scale(value, name):
    if isinstance(value, torch.Tensor):
        if value.numel() != 1 or value.dtype.is_complex:
            raise ValueError(f"{name} must be a real scalar, got a tensor of shape {tuple(value.shape)}")
        value = value.item()
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ValueError(f"{name} must be a finite real number, got {value!r}")
    # The kernels take the scales as float32: a finite double beyond its range
    # would turn every output into an infinity.
    if abs(value) > torch.finfo(torch.float32).max:
        raise ValueError(f"{name} must be within float32 range, got {value!r}")
    return float(value)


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

    A new layer holds all-zero packed words, sv = su = 1, wscale = 1 and
    (with R2) inv_resid_scale2 = 1; load real values with
    :meth:`load_state_dict` or build the layer with :meth:`from_quantized`.

    forward accepts any floating dtype and any number of leading dimensions;
    it computes in fp32 and returns x's dtype.  Gradients flow to x (the
    packed weights and the other buffers are fixed data).  dtype casts of the module
    (``.half()``, ``.to(torch.bfloat16)``) leave its buffers as they are, so
    the scales and sign vectors keep their precision.

    Args:
        in_features: positive multiple of 64.
        out_features: positive multiple of 32.
        R: bits per weight of stage 1, 2 to 4.
        R2: bits per weight of the residual stage, 1 to 4, or None.
        hadamard_block: power-of-two block size of both transforms
            (see :func:`wzr.functional.block_table`).
    """

    def __init__(self, in_features, out_features, R, R2=None, hadamard_block=128, bias=False):
        super().__init__()
        _check_geometry(in_features, out_features)
        self.in_features = int(in_features)
        self.out_features = int(out_features)
        self.R = _check_r(R, "R", _R1_RANGE)
        self.R2 = None if R2 is None else _check_r(R2, "R2", _R2_RANGE)
        if (isinstance(hadamard_block, bool) or not isinstance(hadamard_block, numbers.Integral)
                or hadamard_block <= 0 or hadamard_block & (hadamard_block - 1)):
            raise ValueError(f"hadamard_block must be a power of two, got {hadamard_block!r}")
        tiles = (self.out_features // 16) * (self.in_features // 16)
        self.register_buffer("packed", torch.zeros(tiles, 16 * self.R, dtype=torch.int16))
        if self.R2 is None:
            self.register_buffer("packed2", None)
        else:
            self.register_buffer("packed2", torch.zeros(tiles, 16 * self.R2, dtype=torch.int16))
        self.register_buffer("sv", torch.ones(self.in_features))
        self.register_buffer("su", torch.ones(self.out_features))
        self.register_buffer("blocks_n", block_table(self.in_features, int(hadamard_block)))
        self.register_buffer("blocks_m", block_table(self.out_features, int(hadamard_block)))
        self.register_buffer("wscale", torch.tensor(1.0, dtype=torch.float64))
        self.register_buffer("inv_resid_scale2",
                             torch.tensor(0.0 if self.R2 is None else 1.0, dtype=torch.float64))
        self.register_buffer("bias", torch.zeros(self.out_features) if bias else None)

    @classmethod
    def from_quantized(cls, packed, sv, su, wscale, *, packed2=None, inv_resid_scale2=0.0,
                       hadamard_block=128, bias=None):
        """Build a layer from quantised tensors, checking them all once.

        in_features and out_features are the lengths of ``sv`` and ``su``;
        R (and R2) follow from the packed column counts (16*R).  The tensors
        are copied; the caller's tensors are not modified.

        Args:
            packed: CPU int16 [(out/16)*(in/16), 16*R], R = 2..4.
            sv, su: 1-D real CPU tensors of in_features and out_features values.
            wscale: finite float (or one-element tensor).
            packed2: optional CPU int16 [(out/16)*(in/16), 16*R2], R2 = 1..4.
            inv_resid_scale2: non-zero finite float exactly when packed2 is given.
            hadamard_block: power-of-two block size of both transforms.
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
        if in_features == 0 or in_features % 64:
            raise ValueError(f"sv length (in_features) must be a positive multiple of 64, "
                             f"got {in_features}")
        if out_features == 0 or out_features % 32:
            raise ValueError(f"su length (out_features) must be a positive multiple of 32, "
                             f"got {out_features}")
        tiles = (out_features // 16) * (in_features // 16)

        def packed_arg(t, name, r_name, r_range):
            tensor_arg(t, name)
            if t.dtype != torch.int16:
                raise TypeError(f"{name} must be int16, got {t.dtype}")
            if t.dim() != 2 or t.shape[1] % 16:
                raise ValueError(f"{name} must be 2-D [(out/16)*(in/16), 16*{r_name}], "
                                 f"got shape {tuple(t.shape)}")
            bits = t.shape[1] // 16
            lo, hi = r_range
            if not lo <= bits <= hi:
                raise ValueError(f"{name} has {t.shape[1]} columns = 16*{r_name} with "
                                 f"{r_name} = {bits}; {r_name} must be {lo} to {hi}")
            if t.shape[0] != tiles:
                raise ValueError(f"{name} must have (out/16)*(in/16) = {tiles} rows for "
                                 f"in_features={in_features}, out_features={out_features}, "
                                 f"got {t.shape[0]}")
            return bits

        R = packed_arg(packed, "packed", "R", _R1_RANGE)
        ws = _check_scale(wscale, "wscale")
        irs2 = _check_scale(inv_resid_scale2, "inv_resid_scale2")
        R2 = None
        if packed2 is not None:
            R2 = packed_arg(packed2, "packed2", "R2", _R2_RANGE)
            if irs2 == 0.0:
                raise ValueError("inv_resid_scale2 must be non-zero when packed2 is given, got 0.0")
        elif irs2 != 0.0:
            raise ValueError(f"inv_resid_scale2 must be 0.0 without packed2, got {irs2!r}")

        if bias is not None:
            tensor_arg(bias, "bias")
            if bias.dtype.is_complex or bias.dtype == torch.bool:
                raise TypeError(f"bias must be a real tensor, got {bias.dtype}")
            if bias.shape != (out_features,):
                raise ValueError(f"bias must have shape ({out_features},) (out_features), "
                                 f"got {tuple(bias.shape)}")
            if not bool(torch.isfinite(bias).all()):
                raise ValueError("bias must hold only finite values")

        layer = cls(in_features, out_features, R, R2=R2, hadamard_block=hadamard_block,
                    bias=bias is not None)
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
        from .quantizer import quantize
        return quantize(linear.weight, R, bias=linear.bias, **kwargs)

    def dequantize(self):
        """The dense fp32 (out_features, in_features) weight this layer applies.

        ``F.linear(x, layer.dequantize(), layer.bias)`` equals ``layer(x)`` up to
        float rounding.
        """
        m, n = self.out_features, self.in_features
        with torch.no_grad():
            w = torch.ops.wzr.decompress(self.packed, m, n).float()
            if self.packed2 is not None:
                w2 = torch.ops.wzr.decompress(self.packed2, m, n, True).float()
                w = w + float(self.inv_resid_scale2) * w2
            w = w * float(self.wscale)
            from .quantizer import from_transform_domain
            return from_transform_domain(w, self.sv, self.su, self.blocks_n, self.blocks_m)

    def forward(self, x):
        if not isinstance(x, torch.Tensor):
            raise TypeError(f"x must be a torch.Tensor, got {type(x).__name__}")
        if x.device.type != "cpu":
            raise ValueError(f"TrellisLinear runs on the CPU; x is on {x.device}")
        if self.packed.device.type != "cpu":
            raise ValueError(f"TrellisLinear runs on the CPU; its buffers are on {self.packed.device}")
        if not x.dtype.is_floating_point:
            raise TypeError(f"x must have a floating dtype, got {x.dtype}")
        if x.dim() == 0 or x.shape[-1] != self.in_features:
            raise ValueError(f"x.shape[-1] must be in_features = {self.in_features}, "
                             f"got shape {tuple(x.shape)}")
        lead = x.shape[:-1]
        y = torch.ops.wzr.fused_linear(
            x.reshape(-1, self.in_features), self.sv, self.su, self.packed, self.packed2,
            self.blocks_n, self.blocks_m, self.wscale, self.inv_resid_scale2)
        if self.bias is not None:
            y = y + self.bias
        return y.reshape(*lead, self.out_features).to(x.dtype)

    def extra_repr(self):
        stages = f"R={self.R}"
        if self.R2 is not None:
            stages += f", residual R2={self.R2}"
        return f"in_features={self.in_features}, out_features={self.out_features}, {stages}"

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

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict,
                              missing_keys, unexpected_keys, error_msgs):
        # Everything is checked before anything is copied, so a refused
        # state_dict leaves the layer as it was.
        errors = []
        for name, n in (("blocks_n", self.in_features), ("blocks_m", self.out_features)):
            table = state_dict.get(prefix + name)
            if table is not None:
                try:
                    check_block_table(table, n, prefix + name)
                except (TypeError, ValueError) as exc:
                    errors.append(str(exc))
        for name in ("packed", "packed2"):
            t, mine = state_dict.get(prefix + name), self._buffers.get(name)
            if t is not None and mine is not None and (
                    not isinstance(t, torch.Tensor) or t.dtype != torch.int16):
                errors.append(f"{prefix + name} must be an int16 tensor, got "
                              f"{getattr(t, 'dtype', type(t).__name__)}")
        scales = {}
        for name in ("wscale", "inv_resid_scale2"):
            t = state_dict.get(prefix + name)
            if t is not None:
                try:
                    scales[name] = _check_scale(t, prefix + name)
                except ValueError as exc:
                    errors.append(str(exc))
        irs2 = scales.get("inv_resid_scale2")
        # (A state_dict whose stages differ from the layer's is reported by
        # the unexpected or missing packed2 key.)
        same_stages = (prefix + "packed2" in state_dict) == (self.R2 is not None)
        if irs2 is not None and same_stages and (irs2 != 0.0) != (self.R2 is not None):
            errors.append(f"{prefix}inv_resid_scale2 must be "
                          f"{'non-zero with' if self.R2 is not None else '0.0 without'} "
                          f"a residual stage, got {irs2!r}")
        if errors:
            error_msgs.extend(errors)
            return
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict,
                                      missing_keys, unexpected_keys, error_msgs)
