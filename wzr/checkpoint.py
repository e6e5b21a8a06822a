"""Saving and loading models with compressed layers, as safetensors files.

A checkpoint holds every tensor of the model under its ``state_dict`` name:
the packed words, sign vectors, block tables, scales and biases of each
:class:`~wzr.TrellisLinear`, and (unless ``dense=False``) every other
parameter and buffer, non-persistent buffers included, so that a model built
on the meta device can be filled from the file alone.  The file header's
metadata (strings only) describes the format version, each compressed layer
(shape, R, R2, Hadamard block size, bias) and a SHA-256 digest of every
tensor; tied tensors are stored once and listed as aliases.

Loading reads the header as JSON and the tensors through safetensors: no code
from the file is ever run.  Every check (truncation, shapes, dtypes,
digests, the model's matching modules) is done before the model is touched,
so a refused file leaves the model exactly as it was.
"""

import hashlib
import json
import os
import struct

import torch

from .modules import TrellisLinear

__all__ = ["save_quantized", "load_quantized", "CheckpointError", "FORMAT", "FORMAT_VERSION"]

FORMAT = "wzr.quantized"
FORMAT_VERSION = 1

_MAX_HEADER = 100 * 1024 * 1024
_DTYPES = {
    "BOOL": torch.bool, "U8": torch.uint8, "I8": torch.int8, "I16": torch.int16,
    "I32": torch.int32, "I64": torch.int64, "F16": torch.float16, "BF16": torch.bfloat16,
    "F32": torch.float32, "F64": torch.float64,
}
_DTYPE_NAMES = {v: k for k, v in _DTYPES.items()}


class CheckpointError(ValueError):
    """A checkpoint file that cannot be loaded into the given model."""


def _digest(t):
    data = t.detach().contiguous().reshape(-1).view(torch.uint8).numpy()
    return hashlib.sha256(data).hexdigest()


def _hadamard_block(layer):
    sizes = [int(bs) for table in (layer.blocks_n, layer.blocks_m) for bs in table[:, 1].tolist()]
    return max(sizes) if sizes else 1


def _layer_config(layer):
    return {
        "in_features": layer.in_features, "out_features": layer.out_features,
        "R": layer.R, "R2": layer.R2, "hadamard_block": _hadamard_block(layer),
        "bias": getattr(layer, "bias", None) is not None,
    }


def _all_tensors(model):
    """(name, tensor, is_parameter, persistent) for every parameter and buffer,
    shared ones under each of their names."""
    out = []
    for mod_name, mod in model.named_modules(remove_duplicate=False):
        prefix = mod_name + "." if mod_name else ""
        for name, p in mod._parameters.items():
            if p is not None:
                out.append((prefix + name, p, True, True))
        skip = getattr(mod, "_non_persistent_buffers_set", set())
        for name, b in mod._buffers.items():
            if b is not None:
                out.append((prefix + name, b, False, name not in skip))
    seen, unique = set(), []
    for item in out:
        if item[0] not in seen:
            seen.add(item[0])
            unique.append(item)
    return unique


def save_quantized(model, path, *, dense=True):
    """Write the compressed layers of ``model`` (and, with ``dense``, all its
    other tensors) to the safetensors file ``path``.

    The file is written to a temporary name next to ``path`` and renamed, so
    an existing file is replaced only by a complete one.

    Raises:
        ValueError if the model has no :class:`TrellisLinear` layer or a
        tensor is on the meta device.
    """
    layers = {name: mod for name, mod in model.named_modules() if isinstance(mod, TrellisLinear)}
    if not layers:
        raise ValueError("model has no TrellisLinear layer to save")
    prefixes = tuple(name + "." for name in layers)
    tensors, aliases, kinds, digests = {}, {}, {}, {}
    by_identity = {}
    for name, t, is_param, persistent in _all_tensors(model):
        in_layer = name.startswith(prefixes)
        if not dense and not in_layer:
            continue
        if t.device.type == "meta":
            raise ValueError(f"{name} is on the meta device and has no value to save")
        key = id(t)
        if key in by_identity:
            aliases[name] = by_identity[key]
            continue
        by_identity[key] = name
        value = t.detach().cpu().contiguous()
        tensors[name] = value
        kinds[name] = "parameter" if is_param else ("buffer" if persistent else "buffer_np")
        digests[name] = _digest(value)
    # Distinct tensors that share memory (views) are written as copies.
    storages = set()
    for name, value in tensors.items():
        ptr = value.untyped_storage().data_ptr()
        if ptr in storages and value.numel():
            tensors[name] = value.clone()
        storages.add(ptr)
    meta = {
        "format": FORMAT,
        "format_version": str(FORMAT_VERSION),
        "layers": json.dumps({name: _layer_config(mod) for name, mod in layers.items()}),
        "kinds": json.dumps(kinds),
        "aliases": json.dumps(aliases),
        "digests": json.dumps(digests),
        "dense": "1" if dense else "0",
    }
    from safetensors.torch import save_file
    path = os.fspath(path)
    tmp = path + ".tmp"
    try:
        save_file(tensors, tmp, metadata=meta)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def _read_header(path):
    """The JSON header of a safetensors file, checked against the file size."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8:
                raise CheckpointError(f"{path}: file is truncated ({size} bytes, no header)")
            (n,) = struct.unpack("<Q", head)
            if n == 0 or n > _MAX_HEADER or n > size - 8:
                raise CheckpointError(
                    f"{path}: header length {n} does not fit the file of {size} bytes "
                    f"(truncated or not a safetensors file)")
            raw = f.read(n)
    except OSError as exc:
        raise CheckpointError(f"cannot read checkpoint {path}: {exc}") from None
    try:
        header = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise CheckpointError(f"{path}: header is not valid JSON ({exc})") from None
    if not isinstance(header, dict):
        raise CheckpointError(f"{path}: header is not a JSON object")
    return header, size - 8 - n


def _json_meta(meta, key, path, kind):
    try:
        value = json.loads(meta[key])
    except (KeyError, TypeError, ValueError):
        raise CheckpointError(f"{path}: metadata entry '{key}' is missing or not JSON") from None
    if not isinstance(value, kind):
        raise CheckpointError(f"{path}: metadata entry '{key}' is not a JSON {kind.__name__}")
    return value


def _owner(name, layer_names):
    """The compressed layer a tensor name belongs to, or None."""
    for layer in layer_names:
        if name.startswith(layer + "."):
            return layer
    return None


def _describe(name, layer_names):
    layer = _owner(name, layer_names)
    return f"layer '{layer}' tensor '{name}'" if layer else f"tensor '{name}'"


def _expected_layer_tensors(cfg):
    """{suffix: (dtype, shape)} of a compressed layer of configuration cfg."""
    n, m, R, R2 = cfg["in_features"], cfg["out_features"], cfg["R"], cfg["R2"]
    tiles = (m // 16) * (n // 16)
    want = {"packed": (torch.int16, (tiles, 16 * R)), "sv": (torch.float32, (n,)),
            "su": (torch.float32, (m,)), "wscale": (torch.float64, ()),
            "inv_resid_scale2": (torch.float64, ())}
    if R2 is not None:
        want["packed2"] = (torch.int16, (tiles, 16 * R2))
    if cfg["bias"]:
        want["bias"] = (None, (m,))
    return want


def _check_layer_config(name, cfg, path):
    def bad(what):
        return CheckpointError(f"{path}: layer '{name}': {what}")
    if not isinstance(cfg, dict):
        raise bad("configuration is not a JSON object")
    for key, lo, hi in (("in_features", 64, None), ("out_features", 32, None),
                        ("R", 2, 4), ("hadamard_block", 1, None)):
        v = cfg.get(key)
        if isinstance(v, bool) or not isinstance(v, int) or v < lo or (hi and v > hi):
            raise bad(f"{key} = {v!r} is invalid")
    if cfg["in_features"] % 64 or cfg["out_features"] % 32:
        raise bad(f"shape {cfg['out_features']} x {cfg['in_features']} is not supported")
    r2 = cfg.get("R2")
    if r2 is not None and (isinstance(r2, bool) or not isinstance(r2, int) or not 1 <= r2 <= 4):
        raise bad(f"R2 = {r2!r} is invalid")
    hb = cfg["hadamard_block"]
    if hb & (hb - 1):
        raise bad(f"hadamard_block = {hb} is not a power of two")
    if not isinstance(cfg.get("bias"), bool):
        raise bad("bias flag is missing")


def _model_tensor_kinds(model):
    return {name: (t, is_param) for name, t, is_param, _ in _all_tensors(model)}


def load_quantized(model, path):
    """Fill ``model`` from a checkpoint written by :func:`save_quantized`.

    Every ``nn.Linear`` (or :class:`TrellisLinear`) named as a compressed
    layer in the file is replaced by a :class:`TrellisLinear` holding the
    file's tensors; with a file saved with ``dense=True`` every other
    parameter and buffer is replaced by the file's value (cast to the model
    tensor's floating dtype), so the model may have been built on the meta
    device.  Tied tensors stay tied.

    Raises:
        CheckpointError (a ValueError) for a missing, truncated, tampered or
        mismatched file; the message names the layer or tensor and what
        differs, and the model is left unchanged.

    Returns:
        The model.
    """
    path = os.fspath(path)
    header, data_len = _read_header(path)
    meta = header.pop("__metadata__", None)
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise CheckpointError(f"{path}: not a wzr checkpoint (metadata format is not '{FORMAT}')")
    if meta.get("format_version") != str(FORMAT_VERSION):
        raise CheckpointError(f"{path}: format version {meta.get('format_version')!r} is not "
                              f"supported (this reader knows version {FORMAT_VERSION})")
    layers = _json_meta(meta, "layers", path, dict)
    kinds = _json_meta(meta, "kinds", path, dict)
    aliases = _json_meta(meta, "aliases", path, dict)
    digests = _json_meta(meta, "digests", path, dict)
    dense = meta.get("dense") == "1"
    names = list(layers)

    # The file's tensor table: every entry inside the data, and the names agree.
    for key, entry in header.items():
        what = _describe(key, names)
        if not isinstance(entry, dict) or entry.get("dtype") not in _DTYPES:
            raise CheckpointError(f"{path}: {what}: unknown dtype {entry.get('dtype')!r}"
                                  if isinstance(entry, dict) else f"{path}: {what}: bad entry")
        shape, offs = entry.get("shape"), entry.get("data_offsets")
        if (not isinstance(shape, list) or not all(isinstance(d, int) and d >= 0 for d in shape)
                or not isinstance(offs, list) or len(offs) != 2
                or not all(isinstance(o, int) for o in offs) or not 0 <= offs[0] <= offs[1]):
            raise CheckpointError(f"{path}: {what}: malformed shape or offsets")
        if offs[1] > data_len:
            raise CheckpointError(f"{path}: {what}: data ends at byte {offs[1]} but the file "
                                  f"holds {data_len} bytes of data (truncated)")
        numel = 1
        for d in shape:
            numel *= d
        if numel * _DTYPES[entry["dtype"]].itemsize != offs[1] - offs[0]:
            raise CheckpointError(f"{path}: {what}: {offs[1] - offs[0]} bytes do not hold "
                                  f"{entry['dtype']} {shape}")
    if set(header) != set(digests) or set(header) != set(kinds):
        extra = sorted(set(header) ^ set(digests) | set(header) ^ set(kinds))
        raise CheckpointError(f"{path}: {_describe(extra[0], names)}: the tensor table and the "
                              f"metadata disagree (tampered file)")
    for alias, target in aliases.items():
        if not isinstance(target, str) or target not in header:
            raise CheckpointError(f"{path}: alias {alias!r} points to no stored tensor")

    # Compressed layers against the model.
    model_tensors = _model_tensor_kinds(model)
    for name, cfg in layers.items():
        _check_layer_config(name, cfg, path)
        try:
            module = model.get_submodule(name)
        except AttributeError:
            raise CheckpointError(f"{path}: layer '{name}' does not exist in the model") from None
        if not isinstance(module, (torch.nn.Linear, TrellisLinear)):
            raise CheckpointError(f"{path}: layer '{name}' is a {type(module).__name__} in the "
                                  f"model, not an nn.Linear")
        got = (module.out_features, module.in_features)
        want = (cfg["out_features"], cfg["in_features"])
        if got != want:
            raise CheckpointError(f"{path}: layer '{name}': checkpoint shape (out, in) {want} "
                                  f"differs from the model's {got}")
        has_bias = getattr(module, "bias", None) is not None
        if has_bias != cfg["bias"]:
            raise CheckpointError(f"{path}: layer '{name}': checkpoint "
                                  f"{'has' if cfg['bias'] else 'has no'} bias, the model's layer "
                                  f"{'has' if has_bias else 'has none'}")
        want_tensors = _expected_layer_tensors(cfg)
        present = {k[len(name) + 1:] for k in header if _owner(k, names) == name}
        for suffix in ("blocks_n", "blocks_m"):
            present.discard(suffix)
        if cfg["bias"] and name + ".bias" in aliases:
            present.add("bias")
        if present != set(want_tensors):
            diff = sorted(present ^ set(want_tensors))
            raise CheckpointError(f"{path}: layer '{name}': tensors {diff} are missing or "
                                  f"unexpected for R={cfg['R']}, R2={cfg['R2']}")
        for suffix, (dtype, shape) in want_tensors.items():
            key = aliases.get(f"{name}.{suffix}", f"{name}.{suffix}")
            entry = header[key]
            if (dtype is not None and _DTYPES[entry["dtype"]] != dtype) or tuple(entry["shape"]) != shape:
                raise CheckpointError(
                    f"{path}: layer '{name}': {suffix} is {entry['dtype']} {entry['shape']}, "
                    f"want {_DTYPE_NAMES.get(dtype, 'float')} {list(shape)}")
        for suffix in ("blocks_n", "blocks_m"):
            if f"{name}.{suffix}" not in header:
                raise CheckpointError(f"{path}: layer '{name}': {suffix} is missing")

    # Dense tensors against the model.
    layer_of = {}
    for key in list(header) + list(aliases):
        layer_of[key] = _owner(key, names)
    dense_keys = [k for k in list(header) + list(aliases) if layer_of[k] is None]
    if dense:
        expected = {k for k in model_tensors if _owner(k, names) is None}
        if set(dense_keys) != expected:
            diff = sorted(set(dense_keys) ^ expected)
            side = "the model" if diff[0] in expected else "the checkpoint"
            raise CheckpointError(f"{path}: tensor '{diff[0]}' exists only in {side}")
    for key in dense_keys:
        entry = header[aliases.get(key, key)]
        if key not in model_tensors:
            raise CheckpointError(f"{path}: tensor '{key}' does not exist in the model")
        mine = model_tensors[key][0]
        if tuple(entry["shape"]) != tuple(mine.shape):
            raise CheckpointError(f"{path}: tensor '{key}': checkpoint shape {entry['shape']} "
                                  f"differs from the model's {list(mine.shape)}")
        file_dtype = _DTYPES[entry["dtype"]]
        if file_dtype != mine.dtype and not (file_dtype.is_floating_point and mine.dtype.is_floating_point):
            raise CheckpointError(f"{path}: tensor '{key}': checkpoint dtype {file_dtype} cannot "
                                  f"stand for the model's {mine.dtype}")

    # Read the data, verify digests, build the new layers.
    from safetensors import safe_open
    values = {}
    try:
        with safe_open(path, framework="pt", device="cpu") as f:
            if set(f.keys()) != set(header):
                raise CheckpointError(f"{path}: the file changed while it was read")
            for key in header:
                t = f.get_tensor(key)
                if _digest(t) != digests[key]:
                    raise CheckpointError(f"{path}: {_describe(key, names)}: data differs from its "
                                          f"recorded digest (tampered or corrupt file)")
                values[key] = t
    except CheckpointError:
        raise
    except Exception as exc:  # safetensors reports its own format errors
        raise CheckpointError(f"{path}: cannot read tensors: {exc}") from None

    def value(key):
        return values[aliases.get(key, key)]

    new_layers = {}
    for name, cfg in layers.items():
        sd = {s: value(f"{name}.{s}") for s in list(_expected_layer_tensors(cfg)) + ["blocks_n", "blocks_m"]}
        try:
            layer = TrellisLinear(cfg["in_features"], cfg["out_features"], cfg["R"], R2=cfg["R2"],
                                  hadamard_block=cfg["hadamard_block"], bias=cfg["bias"])
            for s in ("blocks_n", "blocks_m"):
                if tuple(sd[s].shape) != tuple(getattr(layer, s).shape):
                    setattr(layer, s, torch.empty(sd[s].shape, dtype=torch.int32))
            layer.load_state_dict(sd, strict=True)
        except (RuntimeError, ValueError, TypeError) as exc:
            raise CheckpointError(f"{path}: layer '{name}': {exc}") from None
        new_layers[name] = layer

    # Nothing can fail from here on: replace the layers, then the dense tensors.
    for name, layer in new_layers.items():
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name) if parent_name else model
        layer.train(parent.training)
        setattr(parent, child, layer)
    replaced = {}
    for key in dense_keys:
        old, is_param = model_tensors[key]
        src = aliases.get(key, key)
        if src not in replaced or replaced[src][1] is not old:
            t = value(key)
            if t.dtype != old.dtype:
                t = t.to(old.dtype)
            new = torch.nn.Parameter(t, requires_grad=old.requires_grad) if is_param else t
            replaced[src] = (new, old)
        new = replaced[src][0]
        mod_name, _, leaf = key.rpartition(".")
        mod = model.get_submodule(mod_name) if mod_name else model
        if is_param:
            mod._parameters[leaf] = new
        else:
            mod._buffers[leaf] = new
    return model
