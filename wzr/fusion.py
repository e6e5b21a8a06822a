"""Fused projections: compressed layers that read the same input run as one.

The attention of Llama-style models computes q_proj(x), k_proj(x) and
v_proj(x) from one x, and its MLP gate_proj(x) and up_proj(x).  When the
compressed layers of such a group share their input transform (the input
sign vector and block table: :func:`wzr.quantize_model` gives the layers of
a group one seed, so they do), their outputs are the slices of one layer
whose packed stages are the parts' stages stacked along the output
dimension: one input transform, one product call and one output transform
instead of one per part.

:func:`fuse_projections` builds that layer, sets it on the parent module
under a name joining the parts' (``q_k_v_proj``, ``gate_up_proj``) and puts
a :class:`FusedPart` in place of each part.  The model's own forward runs
unchanged: the first part called computes the fused output for its input
and keeps it; the other parts called with the same tensor take their slice
of it; once every part has had its slice the output is dropped.  A part
called with another tensor, or twice, computes the fused output again, so a
forward that calls the parts in any other way still gets the right values
(only the saving is lost).

The fused output equals the parts' outputs up to float rounding: each
part's output scale (wscale) is folded into its slice of the output sign
vector, relative to the first part's (whose slice is the same bits).  Parts
with a residual stage are fused only when their residual scales agree (one
layer holds one).

transformers folders (:func:`wzr.hf.save_pretrained`) record fused layers
and load them fused; the safetensors checkpoints of :mod:`wzr.checkpoint`
take the layers unfused (save before fusing, fuse after loading).
"""

import torch

from .modules import TrellisLinear
from .transform import block_table

__all__ = [
    "DEFAULT_GROUPS",
    "FusedPart",
    "fuse_projections",
    "fused_name",
    "fused_groups",
    "group_names",
]

#: Sibling projections that read the same input, by their names in the parent.
DEFAULT_GROUPS = (("q_proj", "k_proj", "v_proj"), ("gate_proj", "up_proj"))


def fused_name(parts):
    """The fused layer's name in the parent: q_proj, k_proj, v_proj -> q_k_v_proj."""
    if all(p.endswith("_proj") for p in parts):
        return "_".join(p[: -len("_proj")] for p in parts) + "_proj"
    return "_".join(parts) + "_fused"


class _Shared:
    """The fused layer of a group and the output it keeps for the parts."""

    __slots__ = ("layer", "name", "x", "y", "served", "full")

    def __init__(self, layer, name, count):
        self.layer, self.name = layer, name
        self.x = self.y = None
        self.served, self.full = 0, (1 << count) - 1


class FusedPart(torch.nn.Module):
    """One projection of a fused layer: its slice [start, end) of the fused
    output (see the module docstring).  It holds no tensor of its own."""

    def __init__(self, shared, index, start, end):
        super().__init__()
        self._shared = shared
        self.index, self.start, self.end = index, start, end
        self.in_features = shared.layer.in_features
        self.out_features = end - start

    def forward(self, x):
        s = self._shared
        bit = 1 << self.index
        if s.x is not x or s.served & bit:
            s.y = s.layer(x)
            s.x, s.served = x, 0
        s.served |= bit
        y = s.y[..., self.start : self.end]
        if s.served == s.full:
            s.x = s.y = None
            s.served = 0
        return y

    def extra_repr(self):
        return (
            f"in_features={self.in_features}, out_features={self.out_features}, "
            f"outputs {self.start}:{self.end} of {self.name}"
        )

    @property
    def name(self):
        """The fused layer's name in the parent."""
        return self._shared.name


def _install(parent, parts, layer, splits):
    """Set the fused layer and the parts' views on parent."""
    name = fused_name(parts)
    shared = _Shared(layer, name, len(parts))
    training = getattr(parent, parts[0]).training
    layer.train(training)
    setattr(parent, name, layer)
    start = 0
    for i, (part, out) in enumerate(zip(parts, splits)):
        view = FusedPart(shared, i, start, start + out)
        view.train(training)
        setattr(parent, part, view)
        start += out
    return name


def _why_not(parent, parts):
    """None if the parts of parent can be fused, else why not."""
    mods = [getattr(parent, p, None) for p in parts]
    if not all(isinstance(m, TrellisLinear) for m in mods):
        return "not all compressed"
    if len({id(m) for m in mods}) != len(mods):
        return "one module under several names"
    if hasattr(parent, fused_name(parts)):
        return f"the parent already has a {fused_name(parts)}"
    first = mods[0]
    if any(m.packed.device.type != "cpu" for m in mods):
        return "not on the CPU"
    for m in mods:
        if (m.in_features, m.R, m.R2, m.hadamard_block) != (
            first.in_features,
            first.R,
            first.R2,
            first.hadamard_block,
        ):
            return "different input size, rates or transform blocks"
        block_m = _output_block(m)
        if m.out_features % 32 or m.out_features % block_m:
            return "an output size that is not a multiple of 32 and of the transform block"
        if not (torch.equal(m.sv, first.sv) and torch.equal(m.blocks_n, first.blocks_n)):
            return "different input transforms (quantised with different seeds)"
        if not torch.equal(m.blocks_m, block_table(m.out_features, block_m)):
            return "an output transform other than the layer's blocks"
        if float(m.inv_resid_scale2) != float(first.inv_resid_scale2):
            return "different residual scales"
        if (m.bias is None) != (first.bias is None):
            return "some with a bias and some without"
    return None


def _output_block(m):
    """The output transform's block size of a layer (hadamard_block is one
    size for both transforms or an (input, output) pair)."""
    hb = m.hadamard_block
    return hb[1] if isinstance(hb, tuple) else hb


def _fuse(mods):
    """The fused TrellisLinear of the parts (checked by _why_not)."""
    first = mods[0]
    ws0 = float(first.wscale)
    su = torch.cat([m.su.double() * (float(m.wscale) / ws0) for m in mods]).float()
    bias = None if first.bias is None else torch.cat([m.bias for m in mods])
    return TrellisLinear.from_quantized(
        torch.cat([m.packed for m in mods]),
        first.sv,
        su,
        ws0,
        packed2=None if first.packed2 is None else torch.cat([m.packed2 for m in mods]),
        inv_resid_scale2=float(first.inv_resid_scale2),
        hadamard_block=first.hadamard_block,
        bias=bias,
    )


def fuse_projections(model, groups=DEFAULT_GROUPS):
    """Fuse, in place, every group of sibling compressed projections of
    ``model`` that share their input transform (see the module docstring).

    Args:
        model: any module holding TrellisLinear layers.
        groups: tuples of child names that read the same input.

    Returns:
        (fused, kept): ``fused`` lists (fused layer name, part names) of the
        groups fused; ``kept`` lists (parent name, part names, reason) of
        groups found compressed but left as they are.
    """
    fused, kept = [], []
    for pname, parent in list(model.named_modules()):
        for parts in groups:
            if not all(isinstance(getattr(parent, p, None), TrellisLinear) for p in parts):
                continue
            why = _why_not(parent, parts)
            prefix = pname + "." if pname else ""
            if why is not None:
                kept.append((pname, tuple(prefix + p for p in parts), why))
                continue
            mods = [getattr(parent, p) for p in parts]
            with torch.no_grad():
                layer = _fuse(mods)
            name = _install(parent, parts, layer, [m.out_features for m in mods])
            fused.append((prefix + name, tuple(prefix + p for p in parts)))
    return fused, kept


def group_names(names, groups=DEFAULT_GROUPS):
    """{layer name: its group's fused name} for the layers among ``names``
    whose whole group (siblings of one parent) is among them."""
    names = set(names)
    out = {}
    for name in names:
        parent, _, child = name.rpartition(".")
        prefix = parent + "." if parent else ""
        for parts in groups:
            if child in parts and all(prefix + p in names for p in parts):
                out[name] = prefix + fused_name(parts)
    return out


def fused_groups(model):
    """{fused layer name: [part names]} of the model's fused layers."""
    out = {}
    for name, mod in model.named_modules():
        if isinstance(mod, FusedPart):
            prefix = name.rpartition(".")[0]
            key = (prefix + "." if prefix else "") + mod.name
            out.setdefault(key, []).append((mod.index, name))
    return {k: [n for _, n in sorted(v)] for k, v in out.items()}


def install_shells(model, fused, layers, make_shell):
    """Put the fused layers of a folder's record on a model built with the
    float projections (on the meta device, before loading).

    ``fused`` maps each fused layer's name to its part names (siblings),
    ``layers`` the fused layer's geometry, and ``make_shell`` builds an
    empty TrellisLinear from a geometry.  Everything is checked before the
    model is changed: raises ValueError naming the problem.
    """
    plan = []
    for name, parts in fused.items():
        if name not in layers:
            raise ValueError(f"quantization_config fuses '{name}', which it does not list")
        g = layers[name]
        parent_name, _, child = name.rpartition(".")
        if not isinstance(parts, list) or len(parts) < 2:
            raise ValueError(f"quantization_config: fused layer '{name}' needs two or more parts")
        children = []
        for part in parts:
            ppar, _, pchild = part.rpartition(".") if isinstance(part, str) else ("", "", "")
            if ppar != parent_name or not pchild:
                raise ValueError(
                    f"quantization_config: part {part!r} of '{name}' is not a sibling of it"
                )
            children.append(pchild)
        if fused_name(children) != child:
            raise ValueError(
                f"quantization_config: the layer fusing {', '.join(children)} must be named "
                f"{fused_name(children)}, got '{child}'"
            )
        try:
            parent = model.get_submodule(parent_name) if parent_name else model
        except AttributeError:
            raise ValueError(
                f"quantization_config fuses layers of '{parent_name}', which the model lacks"
            ) from None
        mods = [getattr(parent, c, None) for c in children]
        if not all(isinstance(m, torch.nn.Linear) for m in mods):
            raise ValueError(f"quantization_config fuses {parts}, which are not all linear layers")
        if (
            any(m.in_features != g["in_features"] for m in mods)
            or sum(m.out_features for m in mods) != g["out_features"]
        ):
            raise ValueError(
                f"quantization_config: the parts of '{name}' do not add up to its "
                f"{g['out_features']}x{g['in_features']}"
            )
        if any((m.bias is not None) != g["bias"] for m in mods):
            raise ValueError(f"quantization_config: the parts of '{name}' differ in bias")
        plan.append((parent, children, g, [m.out_features for m in mods]))
    for parent, children, g, splits in plan:
        _install(parent, children, make_shell(g), splits)
