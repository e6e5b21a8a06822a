"""Compressing whole models: every supported ``nn.Linear`` becomes a TrellisLinear.

:func:`quantize_model` walks a model, picks the ``nn.Linear`` layers that the
kernels can take and that the name patterns select, optionally collects
their input second moments on calibration data, quantises each layer with
:func:`quantize_layer` and swaps it in place.  :func:`quantize_layer` is a
pure function of its :class:`LayerJob` (weights, optional input moment,
settings and a seed derived from the layer name), so the layers can be
quantised in any order, or elsewhere, with the same result.
"""

import contextlib
import fnmatch
import hashlib
import math
import sys
import time
from dataclasses import dataclass, field

import torch

from . import allocation as alloc
from . import calibration as cal
from . import fusion
from . import quantizer as Q
from .cluster import run_layers
from .embedding import can_share, share_head
from .modules import TrellisLinear
from .transform import sign_vectors, to_transform_domain
from .validation import (
    IN_MULTIPLE,
    OUT_MULTIPLE,
    R2_RANGE,
    R_RANGE,
    check_damp,
    check_hadamard_block,
    check_rate,
    padded_shape,
)

__all__ = [
    "quantize_model",
    "TIED_CHOICES",
    "quantize_layer",
    "layer_seed",
    "LayerJob",
    "LayerResult",
    "LayerReport",
    "QuantizationReport",
]


# ---------------------------------------------------------------------------
# One layer.


@dataclass
class LayerJob:
    """Everything needed to quantise one layer (picklable).

    weight: float (out_features, in_features); bias: float (out_features,) or
    None; H: float64 (in, in) input second moment or None for plain rounding.
    """

    name: str
    weight: torch.Tensor
    bias: torch.Tensor | None
    R: int
    R2: int | None
    hadamard_block: int | tuple
    seed: int
    H: torch.Tensor | None = None
    damp: float = 0.01


@dataclass
class LayerResult:
    """Tensors of a quantised layer and its error figures (picklable)."""

    name: str
    packed: torch.Tensor
    packed2: torch.Tensor | None
    sv: torch.Tensor
    su: torch.Tensor
    wscale: float
    inv_resid_scale2: float
    bias: torch.Tensor | None
    hadamard_block: int | tuple
    weight_error: float
    output_error: float | None
    seconds: float

    def to_module(self):
        """A new TrellisLinear holding these tensors."""
        return TrellisLinear.from_quantized(
            self.packed,
            self.sv,
            self.su,
            self.wscale,
            packed2=self.packed2,
            inv_resid_scale2=self.inv_resid_scale2,
            hadamard_block=self.hadamard_block,
            bias=self.bias,
        )


def layer_seed(seed, name):
    """Per-layer seed from the global seed and the layer's name (not its position)."""
    digest = hashlib.sha256(f"{int(seed)}:{name}".encode()).digest()
    return int.from_bytes(digest[:8], "little") & (2**63 - 1)


def quantize_layer(job, progress=None):
    """Quantise one layer; a pure function of ``job``.

    Without ``job.H`` the weights are rounded to the nearest trellis code
    tile by tile; with it, column groups are rounded with error feedback
    against the input moment (see :mod:`wzr.calibration`).

    Args:
        job: a :class:`LayerJob`.
        progress: optional callable taking a number of tiles done.

    Returns:
        A :class:`LayerResult`.
    """
    start = time.perf_counter()
    W = job.weight.detach().to(torch.float32)
    if job.H is None:
        res = _quantize_plain(W, job)
    else:
        res = _quantize_feedback(W, job, progress)
    layer = res.to_module()
    What = _dequantize(layer)
    W64 = W.to(torch.float64)
    res.weight_error = float((What - W64).norm() / W64.norm()) if W64.norm() > 0 else 0.0
    res.output_error = None if job.H is None else cal.output_error(W64, What, job.H)
    res.seconds = time.perf_counter() - start
    if progress is not None and job.H is None:
        progress(_tiles(W.shape))
    return res


def _tiles(shape):
    out_f, in_f = padded_shape(*shape)
    return (out_f // 16) * (in_f // 16)


def _dequantize(layer):
    """The float64 (out, in) matrix a TrellisLinear stands for."""
    return layer.dequantize().to(torch.float64)


def _quantize_plain(W, job):
    q = Q.quantize_weight(
        W,
        job.R,
        bias=job.bias,
        R2=job.R2,
        hadamard_block=job.hadamard_block,
        seed=job.seed,
        name=job.name,
    )
    return LayerResult(
        name=job.name,
        packed=q.packed,
        packed2=q.packed2,
        sv=q.sv,
        su=q.su,
        wscale=float(q.wscale),
        inv_resid_scale2=float(q.inv_resid_scale2),
        bias=_bias(job),
        hadamard_block=job.hadamard_block,
        weight_error=0.0,
        output_error=None,
        seconds=0.0,
    )


def _bias(job):
    return None if job.bias is None else job.bias.detach().to(torch.float32).clone()


def _residual_scale(wt, scale, R, R2):
    """Scale of the residual stage, chosen on the stage-1 residual of a tile sample."""
    sample = Q.spread_tiles(wt, 64).contiguous()
    _, dec = Q.search_tiles((sample / scale).contiguous(), R)
    res = sample - dec * scale
    return Q.choose_scale(res.reshape(-1, 16).contiguous(), R2)


def _quantize_feedback(W, job, progress):
    """Column groups of 16 in the transform domain, with error feedback
    against the transformed input moment (see wzr.calibration)."""
    W = Q.check_weight(W, job.name)
    if not torch.any(W):
        # An all-zero weight gets an exactly zero layer; there is nothing
        # for the feedback to correct.
        return _quantize_plain(W, job)
    m, k = W.shape
    hb = job.hadamard_block
    sv, su = sign_vectors(k, m, job.seed)
    blocks_n, blocks_m = Q.block_tables(k, m, hb)
    wt = to_transform_domain(W, sv, su, blocks_n, blocks_m)
    scale = Q.choose_scale(wt, job.R)
    scale2 = None if job.R2 is None else _residual_scale(wt, scale, job.R, job.R2)
    H = cal.damp(cal.to_transform_domain(job.H, sv, blocks_n), job.damp)
    words = torch.empty(m // 16, k // 16, 16 * job.R, dtype=torch.int16)
    words2 = (
        None if job.R2 is None else torch.empty(m // 16, k // 16, 16 * job.R2, dtype=torch.int16)
    )

    def group(j, target):
        tiles = target.to(torch.float32).reshape(m // 16, 16, 16)
        w1, d1 = Q.search_tiles((tiles / scale).contiguous(), job.R)
        words[:, j] = w1
        approx = d1 * scale
        if words2 is not None:
            w2, d2 = Q.search_tiles(((tiles - approx) / scale2).contiguous(), job.R2)
            words2[:, j] = w2
            approx = approx + d2 * scale2
        return approx.reshape(m, 16)

    step = None if progress is None else (lambda: progress(m // 16))
    cal.feedback_quantize(wt, H, group, progress=step)
    packed = Q.pack_tiles(words.reshape(-1, 16 * job.R), m, k)
    packed2 = None if words2 is None else Q.pack_tiles(words2.reshape(-1, 16 * job.R2), m, k)
    return LayerResult(
        name=job.name,
        packed=packed,
        packed2=packed2,
        sv=sv,
        su=su,
        wscale=float(scale),
        inv_resid_scale2=0.0 if scale2 is None else float(scale2) / float(scale),
        bias=_bias(job),
        hadamard_block=hb,
        weight_error=0.0,
        output_error=None,
        seconds=0.0,
    )


# ---------------------------------------------------------------------------
# Whole models.


@dataclass
class LayerReport:
    """One replaced layer: errors are relative RMS (weights, and outputs on the
    calibration data when given)."""

    name: str
    shape: tuple
    bits: int
    weight_error: float
    output_error: float | None
    seconds: float
    also: tuple = ()  # other names of the same module, replaced with it
    note: str = ""  # e.g. an untied head, or rounding without calibration
    R2: int | None = None  # the residual stage's rate, if any

    @property
    def R(self):
        """The first stage's rate."""
        return self.bits - (self.R2 or 0)

    @property
    def kind(self):
        """The layer's kind: the last part of its name (q_proj, c_attn, lm_head, ...)."""
        return self.name.rpartition(".")[2]


@dataclass
class QuantizationReport:
    """What :func:`quantize_model` did: replaced layers and those left dense."""

    layers: list = field(default_factory=list)
    dense: list = field(default_factory=list)  # (name, shape, reason)
    fused: list = field(default_factory=list)  # (fused layer name, part names)
    seconds: float = 0.0
    calibration_seconds: float = 0.0
    allocation: "alloc.Allocation | None" = None  # with a bit budget

    @property
    def quantized_weights(self):
        return sum(r.shape[0] * r.shape[1] for r in self.layers)

    @property
    def compressed_bytes(self):
        """Bytes of the packed words of all replaced layers (padding included)."""
        return sum(_tiles(r.shape) * 32 * r.bits for r in self.layers)

    def __str__(self):
        lines = [f"{'layer':<40} {'out x in':>13} {'bits':>5} {'w err':>8} {'out err':>8} {'s':>6}"]
        for r in self.layers:
            out_err = "-" if r.output_error is None else f"{r.output_error:.4f}"
            bits = f"{r.R}+{r.R2}" if r.R2 else str(r.bits)
            lines.append(
                f"{r.name:<40} {r.shape[0]:>6}x{r.shape[1]:<6} {bits:>5} "
                f"{r.weight_error:>8.4f} {out_err:>8} {r.seconds:>6.2f}"
                + (f"  (also {', '.join(r.also)})" if r.also else "")
            )
        for name, shape, reason in self.dense:
            lines.append(f"{name:<40} {shape[0]:>6}x{shape[1]:<6} dense: {reason}")
        for r in self.layers:
            if r.note:
                lines.append(f"note: {r.name}: {r.note}")
        if self.allocation is not None:
            lines.extend(self.allocation.lines())
        lines.extend(self.summary_lines())
        return "\n".join(lines)

    def summary_lines(self):
        """Errors by layer kind, bits per weight and the counts, as text lines."""
        lines = []
        kinds = {}
        for r in self.layers:
            kinds.setdefault(r.kind, []).append(r)
        if kinds:
            lines.append(
                f"{'kind':<16} {'layers':>6} {'mean w err':>10} {'worst w err':>11} "
                f"{'mean out err':>12} {'worst out err':>13}"
            )
        for kind, rs in kinds.items():
            w = [r.weight_error for r in rs]
            o = [r.output_error for r in rs if r.output_error is not None]
            mo, wo = (f"{sum(o) / len(o):.4f}", f"{max(o):.4f}") if o else ("-", "-")
            lines.append(
                f"{kind:<16} {len(rs):>6} {sum(w) / len(w):>10.4f} {max(w):>11.4f} "
                f"{mo:>12} {wo:>13}"
            )
        bits = self.compressed_bytes * 8 / self.quantized_weights if self.layers else 0.0
        reasons = {}
        for _, _, reason in self.dense:
            key = reason.split(":")[0]
            reasons[key] = reasons.get(key, 0) + 1
        why = "; ".join(f"{n} {k}" for k, n in reasons.items())
        lines.append(
            f"{len(self.layers)} layers compressed ({self.quantized_weights} weights, "
            f"{self.compressed_bytes} bytes packed with padding, {bits:.3f} bits per "
            f"weight), {len(self.dense)} left dense"
            + (f" ({why})" if why else "")
            + f", {self.seconds:.1f} s"
        )
        if self.fused:
            kinds = {}
            for name, _ in self.fused:
                kinds[name.rpartition(".")[2]] = kinds.get(name.rpartition(".")[2], 0) + 1
            lines.append(
                "fused projections (one layer per group): "
                + ", ".join(f"{k} x{n}" for k, n in kinds.items())
            )
        return lines


def _patterns(p, name):
    if p is None:
        return None
    if isinstance(p, str):
        return [p]
    p = list(p)
    if not all(isinstance(x, str) for x in p):
        raise TypeError(f"{name} must be a pattern string or a list of them")
    return p


def _conv1d_class():
    """transformers' Conv1D (GPT-2 family: a linear layer whose weight is
    stored (in, out)) if transformers is loaded, else None."""
    mod = sys.modules.get("transformers.pytorch_utils")
    return getattr(mod, "Conv1D", None)


@dataclass
class _Linear:
    """A layer computing ``x @ weight.T + bias``: an nn.Linear or a Conv1D."""

    module: torch.nn.Module
    out_features: int
    in_features: int
    transposed: bool

    @property
    def weight(self):
        w = self.module.weight
        return w.t() if self.transposed else w

    @property
    def bias(self):
        return self.module.bias


def _as_linear(mod, conv1d):
    """A :class:`_Linear` for an nn.Linear or a Conv1D, else None."""
    if isinstance(mod, torch.nn.Linear):
        return _Linear(mod, mod.out_features, mod.in_features, False)
    if conv1d is not None and isinstance(mod, conv1d):
        w = mod.weight
        if w.dim() == 2 and (mod.bias is None or mod.bias.shape == (w.shape[1],)):
            return _Linear(mod, w.shape[1], w.shape[0], True)
    return None


def _plain(lin, conv1d):
    """None if the layer computes what nn.Linear (or Conv1D) does, a subclass
    that keeps its forward included, else why it is kept dense."""
    base, label = (conv1d, "Conv1D") if lin.transposed else (torch.nn.Linear, "nn.Linear")
    if type(lin.module).forward is not base.forward:
        return f"{type(lin.module).__name__} overrides {label}.forward"
    return None


def _select(model, include, exclude):
    """(selected {name: nn.Linear}, other names {name: [names]}, dense
    [(name, shape, reason)]) in model order.

    A module reached under several names is selected once, under its first
    name (the patterns see every name: any excluded one keeps it dense).
    """
    include, exclude = _patterns(include, "include"), _patterns(exclude, "exclude")
    conv1d = _conv1d_class()
    names = {}
    for name, mod in model.named_modules(remove_duplicate=False):
        lin = _as_linear(mod, conv1d)
        if lin is not None:
            names.setdefault(id(mod), (lin, []))[1].append(name)
    chosen, others, dense = {}, {}, []
    for mod, all_names in names.values():
        name = all_names[0]
        shape = (mod.out_features, mod.in_features)
        kept = _plain(mod, conv1d)
        if name == "":
            dense.append(
                (
                    "(the model)",
                    shape,
                    "the model itself cannot be replaced in place: quantise a module holding it",
                )
            )
        elif kept is not None:
            dense.append((name, shape, kept))
        elif include is not None and not any(
            fnmatch.fnmatchcase(n, p) for n in all_names for p in include
        ):
            dense.append((name, shape, "not matched by include"))
        elif exclude is not None and any(
            fnmatch.fnmatchcase(n, p) for n in all_names for p in exclude
        ):
            dense.append((name, shape, "matched by exclude"))
        elif mod.weight.device.type != "cpu":
            dense.append((name, shape, f"weight on device {mod.weight.device.type}"))
        else:
            chosen[name] = mod
            others[name] = all_names[1:]
    return chosen, others, dense


def _padded(m, k):
    return m % OUT_MULTIPLE != 0 or k % IN_MULTIPLE != 0


TIED_CHOICES = ("compress", "dense", "untie")


def _check_tied(tied):
    if tied not in TIED_CHOICES:
        raise ValueError(f"tied must be one of {', '.join(map(repr, TIED_CHOICES))}, got {tied!r}")
    return tied


def _tied_to(model, name, mod):
    """(parameter name, owner module name) of a parameter of another module
    that is the weight of ``mod`` (a head tied to the embedding), or None."""
    w = mod.module.weight
    for pname, p in model.named_parameters(remove_duplicate=False):
        owner = pname.rpartition(".")[0]
        if p is w and owner != name and not owner.startswith(name + "."):
            return pname, owner
    return None


def _tie_plan(model, mod, found, tied):
    """(embedding module name, None) when the tied layer ``mod`` (tied as
    ``found`` = (parameter name, owner) says) is shared with its owner, else
    (None, why the tie is given up).  ``tied="compress"`` shares it with a
    plain nn.Embedding owner; ``"untie"``, or an owner that cannot share,
    compresses the layer alone."""
    _, owner = found
    if tied == "untie":
        return None, "tied='untie'"
    why = "the layer stores its weight transposed" if mod.transposed else None
    why = why or can_share(model.get_submodule(owner) if owner else model)
    return (owner, None) if why is None else (None, f"{owner} cannot share it: {why}")


def _tie_note(mod, found, owner, why, R, R2):
    """The report's note on a compressed layer whose weight was tied."""
    pname = found[0]
    w = mod.module.weight
    dense_bytes = w.numel() * w.element_size()
    packed = _tiles((mod.out_features, mod.in_features)) * 32 * (R + (R2 or 0))
    if owner is not None:
        return (
            f"its weight was tied to {pname}: {owner} now reads its rows from this "
            f"compressed layer, so the tie is kept and the matrix is held once "
            f"({packed} bytes packed instead of {dense_bytes} dense, "
            f"{dense_bytes - packed} bytes saved)"
        )
    return (
        f"its weight was tied to {pname}: compressing unties them ({why}); the model now "
        f"holds {pname} dense ({dense_bytes} bytes) and this layer packed "
        f"({packed} more bytes); tied='dense' keeps the tie"
    )


def _replace(model, name, new):
    parent_name, _, child = name.rpartition(".")
    parent = model.get_submodule(parent_name) if parent_name else model
    new.train(getattr(parent, child).training)
    setattr(parent, child, new)


class _Lines:
    """Progress as plain lines on stderr when it is not a terminal (where
    the bars stay silent): a line per layer with an estimate of the time left."""

    def __init__(self, progress, what, count, total=None):
        self.on = bool(progress) and not _isatty(sys.stderr)
        self.what, self.count, self.total = what, count, total
        self.started, self.done_tiles, self.t0 = 0, 0, time.perf_counter()

    def _print(self, text):
        if self.on:
            print(f"wzr {self.what}: {text}", file=sys.stderr, flush=True)

    def batch(self):
        self.started += 1
        self._print(f"batch {self.started} ({time.perf_counter() - self.t0:.0f} s)")

    def start(self, name):
        self.started += 1
        elapsed = time.perf_counter() - self.t0
        left = (
            ""
            if not self.done_tiles
            else f", about {_duration(elapsed * (self.total - self.done_tiles) / self.done_tiles)} left"
        )
        pct = 100.0 * self.done_tiles / self.total if self.total else 0.0
        self._print(
            f"layer {self.started}/{self.count} {name} ({pct:.0f}% of the tiles done, "
            f"{_duration(elapsed)} so far{left})"
        )

    def tiles(self, n):
        self.done_tiles += n

    def done(self):
        if self.count:
            self._print(f"{self.count} layers done in {_duration(time.perf_counter() - self.t0)}")


def _isatty(f):
    try:
        return f.isatty()
    except (AttributeError, ValueError):
        return False


def _duration(s):
    s = int(round(s))
    return (
        f"{s // 3600}h{s // 60 % 60:02d}m"
        if s >= 3600
        else (f"{s // 60}m{s % 60:02d}s" if s >= 60 else f"{s} s")
    )


def _bar(progress, **kwargs):
    from tqdm.auto import tqdm

    # disable=None: silent when the output is not a terminal.
    return tqdm(disable=None if progress else True, file=sys.stderr, **kwargs)


@contextlib.contextmanager
def _batch_progress(progress, what):
    """A callable to invoke once per batch of a pass over the calibration
    data: a bar on a terminal, a line per batch elsewhere."""
    lines = _Lines(progress, what, None)
    with _bar(progress, desc=what, unit="batch") as bar:

        def step():
            bar.update(1)
            lines.batch()

        yield step


#: Largest output block of a compressed head read by a TrellisEmbedding
#: under hadamard_block="auto".
TIED_HEAD_BLOCK = 128


def _out_in(module):
    """(out_features, in_features) of a linear module (nn.Linear, a
    transformers Conv1D, whose weight is stored (in, out), or a
    TrellisLinear), else None."""
    if type(module).__name__ == "Conv1D" and hasattr(module, "nf"):
        return int(module.nf), int(module.weight.shape[0])
    if isinstance(module, (torch.nn.Linear, TrellisLinear)):
        return module.out_features, module.in_features
    return None


def _layer_blocks(m, k, hb):
    """A layer's block sizes: each dimension's own ("auto"), or the largest
    power of two dividing both, at most hb."""
    return Q.auto_blocks(m, k) if hb == "auto" else Q.largest_block(m, k, hb)


def _blocks_and_groups(model, chosen, hb, embeddings):
    """({layer name: its block sizes}, {layer name: its group's fused name})
    of the chosen layers.

    The layers of a fusable group share their seed and transform block, so
    that they share their input transform (see fuse_projections).  Groups and
    their blocks come from the model's modules, not from the selection, so
    that a layer compresses the same way whether or not its siblings are
    selected in the same call (the command line compresses a sharded model
    one shard at a time).
    """
    shapes = {n: _out_in(m) for n, m in model.named_modules()}
    shapes = {n: s for n, s in shapes.items() if s is not None}
    shapes.update({n: (m.out_features, m.in_features) for n, m in chosen.items()})
    all_groups = fusion.group_names(shapes)
    seed_names = {n: g for n, g in all_groups.items() if n in chosen}
    blocks = {n: _layer_blocks(m.out_features, m.in_features, hb) for n, m in chosen.items()}
    for group in set(seed_names.values()):
        parts = [n for n, g in all_groups.items() if g == group]
        if hb == "auto":
            # One input block (the parts read the same input) and one output
            # block dividing every part's output size, so that the parts'
            # output transforms line up in the fused layer.
            outs = math.gcd(*(shapes[p][0] for p in parts))
            block_m = min(Q.AUTO_BLOCK_LIMIT, outs & -outs)
            group_block = None
        else:
            group_block = min(Q.largest_block(*shapes[p], hb) for p in parts)
        for n in parts:
            if n in chosen:
                blocks[n] = group_block or (blocks[n][0], block_m)
    # A head that an embedding reads decodes a whole output block for every
    # looked-up token: small output blocks keep a look-up cheap (128 rows of
    # a large vocabulary rather than 1024).
    if hb == "auto":
        for n in embeddings:
            blocks[n] = (blocks[n][0], min(blocks[n][1], TIED_HEAD_BLOCK))
    return blocks, seed_names


def quantize_model(
    model,
    R=None,
    *,
    R2=None,
    bits=None,
    sensitivity=None,
    calibration=None,
    include=None,
    exclude=None,
    hadamard_block="auto",
    seed=0,
    progress=True,
    damp=0.01,
    executor=None,
    fuse_projections=False,
    tied="compress",
):
    """Replace, in place, every selected ``nn.Linear`` (and transformers
    ``Conv1D``, a linear layer with its weight stored (in, out)) of ``model``
    by a TrellisLinear.  Any shape is taken (the packed words are padded as
    the layer pads them).  A head tied to the embedding is handled as
    ``tied`` says, and the report notes what happened to the tie.  Off a
    terminal, progress comes as a line per layer on stderr with an estimate
    of the time left.

    Args:
        model: any ``nn.Module`` (a transformers model works too).
        R: bits per weight of the first stage, 2 to 4 (2 when neither R nor
            bits is given).
        R2: bits per weight of an optional residual stage, 1 to 4.
        bits: instead of R and R2 (giving both is an error), a budget of
            average bits per weight: each layer gets its own R (2 to 4) and
            optionally a 1-bit second stage so that the packed words of all
            layers (padding included) take at most ``bits`` times their
            weight count, with the smallest predicted loss
            (see :mod:`wzr.allocation`; the report shows the allocation).
        sensitivity: with ``bits``, optional {layer name: sensitivity} from
            :func:`wzr.allocation.layer_sensitivity` to reuse; by default it
            is measured on ``calibration`` (or, without calibration, taken
            as the weights' squared norm).
        calibration: optional iterable of model inputs (a tensor is passed as
            ``model(x)``, a tuple as ``model(*x)``, a dict as ``model(**x)``).
            With it, each layer's input second moment is collected in one pass
            and the rounding minimises the layer's output error instead of
            its weight error.
        include, exclude: glob patterns (``fnmatch``, e.g. ``"*.mlp.*"``) on the
            module names; a layer is replaced if it matches some include
            pattern (all do when None) and no exclude pattern.
        hadamard_block: "auto" (the default): each dimension of each layer
            gets its own blocks, its largest power of two up to 1024 and
            smaller ones for the rest (576 = 512 + 64; see
            :func:`wzr.quantizer.auto_blocks`); or a power of two: one block
            size per layer, the largest power of two dividing both of its
            dimensions up to this one (the choice before "auto").
        seed: global seed; each layer's seed derives from it and the layer name.
        progress: show progress bars on a terminal.
        damp: relative damping of the input second moment's diagonal.
        executor: None to quantise in this process on ATen's threads, or any
            ``concurrent.futures.Executor`` (e.g. a Dask client's
            ``get_executor()``, see :mod:`wzr.cluster`) to run one unit per
            layer on it.  The packed words are the same either way.  The
            model is changed only once every layer is done; if a layer
            fails, nothing is replaced (:class:`wzr.cluster.LayerError`
            names the layer).
        fuse_projections: fuse each group of sibling projections that read
            the same input (q_proj, k_proj, v_proj; gate_proj, up_proj) into
            one layer (see :mod:`wzr.fusion`); the report lists them.  The
            layers of such a group are quantised with one seed (the group's
            name's) and transform block whatever this says, so that they
            share their input transform and can be fused at any time, before
            or after saving and loading (:func:`wzr.fusion.fuse_projections`;
            ``python -m wzr generate`` and ``chat`` fuse on loading).
            Fusing changes no output beyond float rounding.  Off by default
            because :func:`wzr.save_quantized` files hold the layers unfused
            (transformers folders hold fused layers too).
        tied: what to do with a selected layer whose weight is also another
            module's (a head tied to the input embedding).  ``"compress"``
            (the default): compress it and replace the embedding by a
            :class:`~wzr.TrellisEmbedding` reading its rows from the same
            packed words, so the tie is kept and the matrix is stored once,
            compressed; an owner that cannot read them that way (not a plain
            ``nn.Embedding``) is untied instead, with a note.  ``"dense"``:
            keep the layer dense and tied.  ``"untie"``: compress the layer
            alone and keep the embedding dense (both are stored).

    Returns:
        A :class:`QuantizationReport` (``print`` it for a table).
    """
    if bits is not None:
        if R is not None or R2 is not None:
            raise ValueError(
                "give either bits (a budget: the rates are chosen per layer) or R and R2, not both"
            )
        bits = alloc.check_bits(bits)
        if calibration is not None:
            calibration = list(calibration)  # read twice: sensitivity, then moments
    elif sensitivity is not None:
        raise ValueError("sensitivity is used only with a bit budget (bits)")
    R = check_rate(2 if R is None else R, "R", R_RANGE)
    R2 = None if R2 is None else check_rate(R2, "R2", R2_RANGE)
    auto = isinstance(hadamard_block, str) and hadamard_block == "auto"
    hb = "auto" if auto else check_hadamard_block(hadamard_block)
    damp = check_damp(damp)
    tied = _check_tied(tied)
    t0 = time.perf_counter()
    report = QuantizationReport()
    chosen, others, report.dense = _select(model, include, exclude)
    ties = {}  # name: ((parameter, owner), embedding or None, why untied)
    for name, mod in list(chosen.items()):
        found = _tied_to(model, name, mod)
        if found is None:
            continue
        if tied == "dense":
            del chosen[name]
            note = f"its weight is tied to {found[0]} (tied='dense')"
            report.dense.append((name, (mod.out_features, mod.in_features), note))
            continue
        ties[name] = (found, *_tie_plan(model, mod, found, tied))
    embeddings = {name: t[1] for name, t in ties.items() if t[1] is not None}
    rates = {name: (R, R2) for name in chosen}
    if bits is not None and chosen:
        with _batch_progress(progress, "sensitivity") as step:
            report.allocation = alloc.plan(
                model, chosen, bits, calibration, sensitivity, progress=step
            )
        rates = report.allocation.rates
    moments = {}
    # Calibrated rounding does not take padded shapes: those layers are
    # rounded plainly, and their inputs are not collected.
    padded = set()
    if calibration is not None:
        padded = {n for n, m in chosen.items() if _padded(m.out_features, m.in_features)}
    calibrated = {n: m.module for n, m in chosen.items() if n not in padded}
    if calibration is not None and calibrated:
        with _batch_progress(progress, "calibration") as step:
            moments = cal.collect_input_moments(model, calibrated, calibration, progress=step)
        report.calibration_seconds = time.perf_counter() - t0
    total = sum(_tiles((m.out_features, m.in_features)) for m in chosen.values())
    notes = {}
    for name, mod in chosen.items():
        tie = _tie_note(mod, *ties[name], *rates[name]) if name in ties else None
        uncalibrated = (
            "rounded without calibration (its shape is padded, which calibrated "
            "rounding does not take)"
            if name in padded
            else None
        )
        notes[name] = "; ".join(n for n in (tie, uncalibrated) if n)

    blocks, seed_names = _blocks_and_groups(model, chosen, hb, embeddings)

    def jobs():
        for name, mod in chosen.items():
            yield LayerJob(
                name=name,
                weight=mod.weight.detach(),
                bias=None if mod.bias is None else mod.bias.detach(),
                R=rates[name][0],
                R2=rates[name][1],
                hadamard_block=blocks[name],
                seed=layer_seed(seed, seed_names.get(name, name)),
                H=moments.pop(name, None),
                damp=damp,
            )

    lines = _Lines(progress, "quantize", len(chosen), total)
    with _bar(progress, total=total, desc="quantize", unit="tile") as bar:

        def update(n):
            bar.update(n)
            lines.tiles(n)

        def start(name):
            bar.set_postfix_str(name, refresh=False)
            lines.start(name)

        results = run_layers(jobs(), executor, work=quantize_layer, progress=update, on_start=start)
    lines.done()
    for name, res in results.items():
        mod = chosen.pop(name)
        new = res.to_module()
        for each in [name] + others[name]:
            _replace(model, each, new)
        if name in embeddings:
            share_head(model, embeddings[name], new)
        report.layers.append(
            LayerReport(
                name=name,
                shape=(mod.out_features, mod.in_features),
                bits=rates[name][0] + (rates[name][1] or 0),
                weight_error=res.weight_error,
                output_error=res.output_error,
                seconds=res.seconds,
                also=tuple(others[name]),
                note=notes[name],
                R2=rates[name][1],
            )
        )
    if fuse_projections:
        report.fused, _ = fusion.fuse_projections(model)
    report.seconds = time.perf_counter() - t0
    return report
