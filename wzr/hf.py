"""transformers integration: compressed models as ordinary model folders.

A folder written by :func:`save_pretrained` holds the transformers
``config.json`` with a ``quantization_config`` whose ``quant_method`` is
``"wzr"`` and which lists every compressed layer with its geometry
(in_features, out_features, R, R2, hadamard_block: one block size or
[input block, output block], bias) and each embedding that reads its rows
from a compressed layer (``embeddings``, a tied head: see
:class:`~wzr.TrellisEmbedding`), the tokenizer files, and the model's
tensors as safetensors (the packed words, sign vectors, block tables and
scales of each compressed layer, the float tensors of the rest).

Once this module is imported (``import wzr`` imports it as soon as
transformers is imported), ``AutoModelForCausalLM.from_pretrained(folder)``
loads such a folder: transformers builds the model on the meta device,
:class:`WzrHfQuantizer` swaps the listed ``nn.Linear`` modules for empty
:class:`~wzr.TrellisLinear` shells, and the tensors of the file then fill
them; no float weight of a compressed layer is ever made.  The loaded
model's own ``save_pretrained`` writes the same kind of folder again.
"""

import os
import shutil
import tempfile

import torch
from transformers import PreTrainedModel
from transformers.quantizers.auto import (
    AUTO_QUANTIZATION_CONFIG_MAPPING,
    register_quantization_config,
    register_quantizer,
)
from transformers.quantizers.base import HfQuantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from . import fusion
from .embedding import TrellisEmbedding, can_share, share_head, shared_embeddings
from .modules import TrellisLinear
from .validation import R2_RANGE, R_RANGE, check_block_sizes, check_positive_int, check_rate

__all__ = [
    "QUANT_METHOD",
    "WzrConfig",
    "WzrHfQuantizer",
    "save_pretrained",
    "layer_geometry",
    "replace_with_shells",
    "share_embeddings",
    "shared_embeddings",
    "check_checkpoint",
]

#: The ``quant_method`` of this package's folders.
QUANT_METHOD = "wzr"
#: Version of the ``quantization_config`` layout written here: 2 adds
#: ``fused`` and ``embeddings`` (written only by models that have fused
#: layers or embeddings read from a compressed head, which readers of
#: version 1 could not load).
CONFIG_VERSION = 2

_GEOMETRY_KEYS = ("in_features", "out_features", "R", "R2", "hadamard_block", "bias")


def _block_sizes(hb):
    """A layer's block size as stored: one power of two, or [input block,
    output block] when they differ."""
    bn, bm = check_block_sizes(hb)
    return bn if bn == bm else [bn, bm]


def _check_geometry(name, g):
    """A layer entry of the config, checked; raises ValueError naming the layer."""
    if not isinstance(name, str) or not name:
        raise ValueError(
            f"quantization_config: layer names must be non-empty strings, got {name!r}"
        )
    if not isinstance(g, dict):
        raise ValueError(
            f"quantization_config: layer '{name}' must be an object, got {type(g).__name__}"
        )
    missing = [k for k in _GEOMETRY_KEYS if k not in g]
    extra = [k for k in g if k not in _GEOMETRY_KEYS]
    if missing or extra:
        raise ValueError(
            f"quantization_config: layer '{name}' "
            + (f"lacks {', '.join(missing)}" if missing else "")
            + ("; " if missing and extra else "")
            + (f"has unknown keys {', '.join(map(str, extra))}" if extra else "")
        )
    try:
        out = {
            "in_features": check_positive_int(g["in_features"], "in_features"),
            "out_features": check_positive_int(g["out_features"], "out_features"),
            "R": check_rate(g["R"], "R", R_RANGE),
            "R2": None if g["R2"] is None else check_rate(g["R2"], "R2", R2_RANGE),
            "hadamard_block": _block_sizes(g["hadamard_block"]),
        }
    except (TypeError, ValueError) as exc:
        raise ValueError(f"quantization_config: layer '{name}': {exc}") from None
    if not isinstance(g["bias"], bool):
        raise ValueError(
            f"quantization_config: layer '{name}': bias must be true or false, got {g['bias']!r}"
        )
    out["bias"] = g["bias"]
    return out


class WzrConfig(QuantizationConfigMixin):
    """The ``quantization_config`` of a folder of compressed layers.

    Args:
        layers: {module name: {"in_features", "out_features", "R", "R2",
            "hadamard_block", "bias"}} for every compressed layer (a module
            reached under several names is listed under each).
        format_version: layout version (None: 2 with fused layers or
            embeddings, else 1);
            newer ones than this package knows are refused.
        dense_layers: optional list of linear layers left dense, for the
            record (not used to load).
        fused: optional {fused layer name: [part names]} of the layers
            that compute sibling projections as one (:mod:`wzr.fusion`).
        embeddings: optional {embedding module name: compressed layer name}:
            embeddings that read their rows from a compressed layer (a
            tied head, see :class:`~wzr.TrellisEmbedding`).
    """

    def __init__(
        self,
        layers=None,
        format_version=None,
        dense_layers=None,
        fused=None,
        embeddings=None,
        **kwargs,
    ):
        method = kwargs.pop("quant_method", QUANT_METHOD)
        if method != QUANT_METHOD:
            raise ValueError(
                f"quantization_config: quant_method must be {QUANT_METHOD!r}, got {method!r}"
            )
        if format_version is None:  # the oldest layout that holds what is given
            format_version = 2 if fused or embeddings else 1
        if (
            not isinstance(format_version, int)
            or isinstance(format_version, bool)
            or not 1 <= format_version <= CONFIG_VERSION
        ):
            raise ValueError(
                f"quantization_config: format_version {format_version!r} is not one "
                f"this version of wzr reads (1 to {CONFIG_VERSION})"
            )
        if layers is None:
            layers = {}
        if not isinstance(layers, dict):
            raise ValueError(
                f"quantization_config: layers must be an object, got {type(layers).__name__}"
            )
        self.quant_method = QUANT_METHOD
        self.format_version = format_version
        self.layers = {name: _check_geometry(name, g) for name, g in layers.items()}
        self.dense_layers = list(dense_layers or [])
        if fused is None:
            fused = {}
        if not isinstance(fused, dict) or not all(
            isinstance(v, list) and all(isinstance(p, str) for p in v) for v in fused.values()
        ):
            raise ValueError("quantization_config: fused must map layer names to lists of names")
        self.fused = {k: list(v) for k, v in fused.items()}
        self.embeddings = _check_embeddings(embeddings, self.layers)
        # transformers passes loading options it knows (e.g. dequantize) to every
        # config; they have no meaning here and are not kept.
        del kwargs

    def to_dict(self):
        out = {
            "quant_method": QUANT_METHOD,
            "format_version": self.format_version,
            "layers": {k: dict(v) for k, v in self.layers.items()},
            "dense_layers": list(self.dense_layers),
        }
        if self.fused:
            out["fused"] = {k: list(v) for k, v in self.fused.items()}
        if self.embeddings:
            out["embeddings"] = dict(self.embeddings)
        return out


def _check_embeddings(embeddings, layers):
    if embeddings is None:
        return {}
    if not isinstance(embeddings, dict):
        raise ValueError(
            f"quantization_config: embeddings must be an object, got {type(embeddings).__name__}"
        )
    for name, head in embeddings.items():
        if not isinstance(name, str) or not name or not isinstance(head, str):
            raise ValueError(
                f"quantization_config: embeddings must map module names to layer names, "
                f"got {name!r}: {head!r}"
            )
        if head not in layers:
            raise ValueError(
                f"quantization_config: embedding '{name}' reads layer {head!r}, "
                "which is not a compressed layer of the config"
            )
    return dict(embeddings)


def layer_geometry(layer):
    """The config entry of a :class:`~wzr.TrellisLinear`."""
    return {
        "in_features": layer.in_features,
        "out_features": layer.out_features,
        "R": layer.R,
        "R2": layer.R2,
        "hadamard_block": _block_sizes(layer.hadamard_block),
        "bias": layer.bias is not None,
    }


_FILE_DTYPES = {torch.int16: "I16", torch.int32: "I32", torch.float32: "F32", torch.float64: "F64"}


def _file_entries(paths):
    """{tensor name: (dtype name, shape)} from the headers of safetensors files."""
    from safetensors import safe_open

    entries = {}
    for path in paths or ():
        path = os.fspath(path)
        if not path.endswith(".safetensors"):
            raise ValueError(
                f"{path}: the weights of a folder of compressed layers must be safetensors files"
            )
        try:
            with safe_open(path, "pt") as f:
                for k in f.keys():
                    sl = f.get_slice(k)
                    entries[k] = (sl.get_dtype(), tuple(sl.get_shape()))
        except (OSError, ValueError, RuntimeError) as exc:
            raise ValueError(f"cannot read the header of {path}: {exc}") from None
        except Exception as exc:  # safetensors' own error type for a damaged header
            raise ValueError(f"cannot read the header of {path}: {exc}") from None
    return entries


def check_checkpoint(model, paths):
    """Check, from the files' headers and before any tensor is read, that
    every compressed layer of ``model`` (shells, see :func:`replace_with_shells`)
    has all its tensors in the safetensors files ``paths``, of its shape and
    element type: transformers would otherwise fill a missing one with
    uninitialised memory.  Raises ValueError naming the first problem."""
    entries = _file_entries(paths)
    names = {}
    for name, mod in model.named_modules(remove_duplicate=False):
        if isinstance(mod, TrellisLinear):
            names.setdefault(id(mod), (mod, []))[1].append(name)
    for mod, all_names in names.values():
        problems = []
        for name in all_names:
            problems = []
            for key, t in mod.named_buffers():
                want = (_FILE_DTYPES.get(t.dtype, str(t.dtype)), tuple(t.shape))
                got = entries.get(f"{name}.{key}")
                if got is None:
                    problems.append(f"the checkpoint has no tensor {name}.{key}")
                elif got != want:
                    problems.append(
                        f"{name}.{key} in the checkpoint is {got[0]} {list(got[1])}, "
                        f"the layer needs {want[0]} {list(want[1])}"
                    )
            if not problems:
                break
        if problems:
            raise ValueError(problems[0])


def replace_with_shells(model, layers):
    """Replace, in place, the ``nn.Linear`` modules named in ``layers`` by
    empty TrellisLinear layers of the given geometry on the meta device.

    Everything is checked first: a name the model lacks, a module that is
    not an ``nn.Linear`` of the listed shape and bias, raises ValueError and
    leaves the model as it was.  A module reached under several names gets
    one shell, set under each name.
    """
    plan, shells = [], {}
    for name, g in layers.items():
        try:
            mod = model.get_submodule(name)
        except AttributeError:
            raise ValueError(
                f"quantization_config names layer '{name}', which the model "
                f"({type(model).__name__}) does not have"
            ) from None
        if isinstance(mod, TrellisLinear):
            continue
        if not isinstance(mod, torch.nn.Linear):
            raise ValueError(
                f"quantization_config names layer '{name}', which is a "
                f"{type(mod).__name__}, not a linear layer"
            )
        shape = (mod.out_features, mod.in_features)
        if shape != (g["out_features"], g["in_features"]) or (mod.bias is not None) != g["bias"]:
            raise ValueError(
                f"layer '{name}' of the model is {shape[0]}x{shape[1]} "
                f"(bias {mod.bias is not None}), the quantization_config lists "
                f"{g['out_features']}x{g['in_features']} (bias {g['bias']})"
            )
        if id(mod) not in shells:
            shells[id(mod)] = _shell(g)
        plan.append((name, shells[id(mod)], mod.training))
    for name, shell, training in plan:
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name) if parent_name else model
        shell.train(training)
        setattr(parent, child, shell)


def share_embeddings(model, embeddings):
    """Replace, in place, each embedding module named in ``embeddings``
    ({module name: compressed layer name}) by a :class:`~wzr.TrellisEmbedding`
    reading the rows of that layer, which must already be a TrellisLinear of
    the embedding's shape.  Everything is checked first: a problem raises
    ValueError and leaves the model as it was."""
    plan = []
    for name, head_name in embeddings.items():
        try:
            mod, head = model.get_submodule(name), model.get_submodule(head_name)
        except AttributeError as exc:
            raise ValueError(
                f"quantization_config: embedding '{name}' or its layer '{head_name}' "
                f"is not a module of the model ({type(model).__name__}): {exc}"
            ) from None
        if isinstance(mod, TrellisEmbedding) and mod.head is head:
            continue
        why = can_share(mod)
        if why is None and not isinstance(head, TrellisLinear):
            why = f"its layer '{head_name}' is a {type(head).__name__}, not a compressed layer"
        if why is None and tuple(mod.weight.shape) != (head.out_features, head.in_features):
            why = (
                f"it is {tuple(mod.weight.shape)}, its layer '{head_name}' "
                f"{head.out_features}x{head.in_features}"
            )
        if why is not None:
            raise ValueError(f"quantization_config: embedding '{name}' cannot be loaded: {why}")
        plan.append((name, head))
    for name, head in plan:
        share_head(model, name, head)


def _shell(g):
    layer = TrellisLinear(
        g["in_features"],
        g["out_features"],
        g["R"],
        R2=g["R2"],
        hadamard_block=g["hadamard_block"],
        bias=g["bias"],
        device="meta",
    )
    # Under a model-wide default dtype (e.g. bfloat16) the float buffers would be
    # made in it; they are fp32 in every layer, and the file's values keep that.
    for key in ("sv", "su", "bias"):
        t = layer._buffers.get(key)
        if t is not None and t.dtype != torch.float32:
            layer._buffers[key] = t.to(torch.float32)
    return layer


class WzrHfQuantizer(HfQuantizer):
    """Loads folders of compressed layers (it does not compress float models:
    use :func:`wzr.quantize_model` and :func:`save_pretrained`)."""

    requires_calibration = True

    def _process_model_before_weight_loading(self, model, checkpoint_files=None, **kwargs):
        cfg = self.quantization_config
        fusion.install_shells(model, getattr(cfg, "fused", {}), cfg.layers, _shell)
        replace_with_shells(model, cfg.layers)
        share_embeddings(model, cfg.embeddings)
        check_checkpoint(model, checkpoint_files)
        return model

    def _process_model_after_weight_loading(self, model, **kwargs):
        # transformers sets the tensors directly; the values each layer
        # needs (block tables, scales matching its stages) are checked here.
        for name, mod in model.named_modules():
            if isinstance(mod, TrellisLinear):
                errors = mod._content_problems(mod.state_dict(prefix=name + "."), name + ".")
                if errors:
                    raise ValueError(f"layer '{name}': {errors[0]}")
        return model

    def is_serializable(self):
        return True

    @property
    def is_trainable(self):
        return False

    @property
    def is_compileable(self):
        # The layers' operators have Meta kernels: torch.compile traces them.
        return True


def _register():
    if AUTO_QUANTIZATION_CONFIG_MAPPING.get(QUANT_METHOD) is WzrConfig:
        return
    register_quantization_config(QUANT_METHOD)(WzrConfig)
    register_quantizer(QUANT_METHOD)(WzrHfQuantizer)


_register()


# ---------------------------------------------------------------------------
# Writing a folder.


def _untie(model, compressed):
    """Drop the ties between a compressed layer and a float tensor (an output
    layer compressed while the input embedding stays float): the folder then
    says ``tie_word_embeddings=False`` so that loading keeps them apart."""
    prefixes = tuple(n + "." for n in compressed)
    tied = dict(getattr(model, "all_tied_weights_keys", None) or {})
    hit = {k for k, v in tied.items() if k.startswith(prefixes) or v.startswith(prefixes)}
    if not hit:
        return
    for cfg in {id(c): c for c in (model.config, model.config.get_text_config())}.values():
        if getattr(cfg, "tie_word_embeddings", False):
            cfg.tie_word_embeddings = False
    for k in hit:
        model.all_tied_weights_keys.pop(k, None)


def save_pretrained(model, tokenizer, folder, report=None):
    """Write ``model`` (a transformers model compressed by
    :func:`wzr.quantize_model`) and ``tokenizer`` as a folder that
    ``AutoModelForCausalLM.from_pretrained(folder)`` loads after ``import wzr``.

    The files are written to a temporary folder beside ``folder`` and moved
    in only once all are complete; files already in ``folder`` with other
    names are kept.  ``report`` (the :class:`~wzr.QuantizationReport`) adds
    the layers left dense to the config and its table as
    ``quantization_report.txt``.  The model's config keeps the
    ``quantization_config`` written (and ``tie_word_embeddings=False`` when a
    compressed layer was tied to a float tensor), so that its own
    ``save_pretrained`` writes the same folder again.

    Raises:
        TypeError: model is not a transformers ``PreTrainedModel``.
        ValueError: the model has no compressed layer, or a tensor is on
            the meta device.
        OSError: the folder cannot be written.
    """
    if not isinstance(model, PreTrainedModel):
        raise TypeError(f"model must be a transformers PreTrainedModel, got {type(model).__name__}")
    layers = {
        name: layer_geometry(mod)
        for name, mod in model.named_modules(remove_duplicate=False)
        if isinstance(mod, TrellisLinear)
    }
    if not layers:
        raise ValueError(
            "model has no TrellisLinear layer: compress it with wzr.quantize_model first"
        )
    for name, t in list(model.named_parameters()) + list(model.named_buffers()):
        if t.device.type == "meta":
            raise ValueError(f"{name} is on the meta device and has no value to save")
    folder = os.fspath(folder)
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise OSError(f"cannot write the model folder {folder}: it is a file")
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    dense = [name for name, _, _ in report.dense] if report is not None else []
    fused = fusion.fused_groups(model)
    embeddings = shared_embeddings(model)
    config = WzrConfig(layers=layers, dense_layers=dense, fused=fused, embeddings=embeddings)
    tmp = tempfile.mkdtemp(prefix="." + os.path.basename(os.path.abspath(folder)) + ".", dir=parent)
    old_config = getattr(model.config, "quantization_config", None)
    try:
        _untie(model, layers)
        model.config.quantization_config = config
        model.save_pretrained(tmp)
        if tokenizer is not None:
            tokenizer.save_pretrained(tmp)
        if report is not None:
            with open(os.path.join(tmp, "quantization_report.txt"), "w", encoding="utf-8") as f:
                f.write(str(report) + "\n")
        os.makedirs(folder, exist_ok=True)
        for entry in sorted(os.listdir(tmp)):
            os.replace(os.path.join(tmp, entry), os.path.join(folder, entry))
    except BaseException:
        if old_config is None:
            if hasattr(model.config, "quantization_config"):
                del model.config.quantization_config
        else:
            model.config.quantization_config = old_config
        raise
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
