"""Saving and loading models with compressed layers, as safetensors files.

A checkpoint holds every tensor of the model under its ``state_dict`` name:
the packed words, sign vectors, block tables, scales and biases of each
:class:`~wzr.TrellisLinear`, and (unless ``dense=False``) every other
parameter and buffer, non-persistent buffers included, so that a model built
on the meta device can be filled from the file alone.  The file header's
metadata (strings only) describes the format version, each compressed layer
(shape, R, R2, Hadamard block size, bias) and a SHA-256 digest of every
tensor; tied tensors are stored once and listed as aliases.  An embedding
that reads its rows from a compressed layer (a :class:`~wzr.TrellisEmbedding`
sharing a tied head) has no tensor of its own: the metadata entry
``embeddings`` names its layer, and loading rebuilds it on that layer.

Loading reads the header as JSON and the tensors through safetensors: no code
from the file is ever run.  Every check (truncation, shapes, dtypes,
digests, the model's matching modules) is done before the model is touched,
so a refused file leaves the model exactly as it was.
"""

import hashlib
import json
import os
import shutil
import struct
import tempfile
from dataclasses import dataclass, field

import torch

from .embedding import TrellisEmbedding, can_share, share_head, shared_embeddings
from .modules import TrellisLinear
from .validation import R2_RANGE, R_RANGE, check_hadamard_block, check_positive_int, check_rate

__all__ = [
    "check_dense_dtype",
    "DENSE_DTYPES",
    "save_quantized",
    "load_quantized",
    "read_header",
    "CheckpointHeader",
    "CheckpointError",
    "FORMAT",
    "FORMAT_VERSION",
    "DTYPES",
]

FORMAT = "wzr.quantized"
FORMAT_VERSION = 1

_MAX_HEADER = 100 * 1024 * 1024
#: Every element type a safetensors file can name that this torch has, by its
#: name in the file: whatever :func:`save_quantized` writes, the loader reads.
DTYPES = {
    name: getattr(torch, attr)
    for name, attr in (
        ("BOOL", "bool"),
        ("U8", "uint8"),
        ("I8", "int8"),
        ("U16", "uint16"),
        ("I16", "int16"),
        ("U32", "uint32"),
        ("I32", "int32"),
        ("U64", "uint64"),
        ("I64", "int64"),
        ("F16", "float16"),
        ("BF16", "bfloat16"),
        ("F32", "float32"),
        ("F64", "float64"),
        ("C64", "complex64"),
        ("F8_E4M3", "float8_e4m3fn"),
        ("F8_E4M3FNUZ", "float8_e4m3fnuz"),
        ("F8_E5M2", "float8_e5m2"),
        ("F8_E5M2FNUZ", "float8_e5m2fnuz"),
    )
    if hasattr(torch, attr)
}
_DTYPE_NAMES = {v: k for k, v in DTYPES.items()}
_KINDS = ("parameter", "buffer", "buffer_np")
# Largest size of one dimension: what an int64 element count can hold.
_MAX_DIM = 2**63 - 1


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
        "in_features": layer.in_features,
        "out_features": layer.out_features,
        "R": layer.R,
        "R2": layer.R2,
        "hadamard_block": _hadamard_block(layer),
        "bias": getattr(layer, "bias", None) is not None,
    }


def _all_tensors(model):
    """(name, tensor, is_parameter, persistent) for every parameter and buffer,
    shared ones under each of their names."""
    out, seen = [], set()
    for mod_name, mod in model.named_modules(remove_duplicate=False):
        prefix = mod_name + "." if mod_name else ""
        skip = getattr(mod, "_non_persistent_buffers_set", set())
        items = [(n, p, True, True) for n, p in mod._parameters.items()]
        items += [(n, b, False, n not in skip) for n, b in mod._buffers.items()]
        for name, t, is_param, persistent in items:
            if t is not None and prefix + name not in seen:
                seen.add(prefix + name)
                out.append((prefix + name, t, is_param, persistent))
    return out


def _compressed_layers(model):
    """{name: TrellisLinear} under every name a compressed layer is reached by."""
    return {
        name: mod
        for name, mod in model.named_modules(remove_duplicate=False)
        if isinstance(mod, TrellisLinear)
    }


# ---------------------------------------------------------------------------
# Writing.

#: Element types the dense parameters may be stored in.
DENSE_DTYPES = (torch.float32, torch.bfloat16, torch.float16)


def check_dense_dtype(dense_dtype):
    """None or one of DENSE_DTYPES (a name such as "bf16" or "bfloat16" is accepted)."""
    names = {
        "fp32": torch.float32,
        "float32": torch.float32,
        "bf16": torch.bfloat16,
        "bfloat16": torch.bfloat16,
        "fp16": torch.float16,
        "float16": torch.float16,
    }
    if isinstance(dense_dtype, str) and dense_dtype in names:
        return names[dense_dtype]
    if dense_dtype is None or dense_dtype in DENSE_DTYPES:
        return dense_dtype
    raise ValueError(
        f"dense_dtype must be None, torch.float32, torch.bfloat16 or torch.float16 "
        f"(or 'fp32', 'bf16', 'fp16'), got {dense_dtype!r}"
    )


def save_quantized(model, path, *, dense=True, dense_dtype=None):
    """Write the compressed layers of ``model`` (and, with ``dense``, all its
    other tensors) to the safetensors file ``path``.

    The file is written to a new temporary file next to ``path`` and renamed,
    so an existing file is replaced only by a complete one; the same model
    gives the same bytes.

    ``dense_dtype`` (torch.bfloat16, torch.float16 or torch.float32; None
    keeps each tensor's own) is the element type the floating parameters
    outside the compressed layers (embeddings, norms, dense heads) are
    stored in, so the file's size follows the bits chosen: an fp32
    embedding of 49152 x 576 takes 108 MiB, 54 MiB in bf16.  Buffers (such
    as rotary frequencies) and the compressed layers' own tensors keep
    their types.  :func:`load_quantized` casts the values back to the
    model's dtypes.

    Raises:
        ValueError if the model has no :class:`TrellisLinear` layer, or a
        tensor is on the meta device or of an element type a safetensors
        file cannot hold (named), or dense_dtype is not one of the above;
        OSError if the file cannot be written.
    """
    dense_dtype = check_dense_dtype(dense_dtype)
    layers = _compressed_layers(model)
    if not layers:
        raise ValueError("model has no TrellisLinear layer to save")
    embeddings = shared_embeddings(model)
    prefixes = tuple(name + "." for name in layers)
    tensors, aliases, kinds, digests = {}, {}, {}, {}
    by_identity = {}
    for name, t, is_param, persistent in _all_tensors(model):
        if not dense and not name.startswith(prefixes):
            continue
        if t.device.type == "meta":
            raise ValueError(f"{name} is on the meta device and has no value to save")
        if t.dtype not in _DTYPE_NAMES:
            raise ValueError(
                f"tensor '{name}' has dtype {t.dtype}, which a checkpoint cannot "
                f"hold (it holds {', '.join(str(d) for d in _DTYPE_NAMES)})"
            )
        key = id(t)
        if key in by_identity:
            aliases[name] = by_identity[key]
            continue
        by_identity[key] = name
        value = t.detach().cpu().contiguous()
        if (
            dense_dtype is not None
            and is_param
            and value.dtype.is_floating_point
            and not name.startswith(prefixes)
        ):
            value = value.to(dense_dtype)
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
    if embeddings:
        meta["embeddings"] = json.dumps(embeddings)
    _write_file(tensors, meta, os.fspath(path))


def _write_file(tensors, meta, path):
    """safetensors file at ``path`` through a unique temporary in its folder."""
    from safetensors.torch import save_file

    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(
            prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder
        )
    except OSError as exc:
        raise OSError(f"cannot write checkpoint {path}: {exc}") from None
    try:
        os.close(fd)
        try:
            save_file(tensors, tmp, metadata=meta)
        except (ValueError, TypeError):
            raise
        except Exception as exc:  # safetensors reports I/O failures as its own error
            raise OSError(f"cannot write checkpoint {path}: {exc}") from None
        _canonical_header(tmp)
        os.chmod(tmp, 0o666 & ~_umask())  # a new file's usual mode, not mkstemp's 0600
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def _umask():
    """The process's file-creation mask, read without changing it where the
    system shows it (setting it to read it would briefly affect other threads)."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _canonical_header(path):
    """Rewrite the header of a safetensors file with its metadata in sorted
    order (the writer orders the metadata differently from run to run), so
    that the same tensors and metadata give the same bytes."""
    with open(path, "r+b") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n).decode("utf-8"))
        if "__metadata__" in header:
            header["__metadata__"] = dict(sorted(header["__metadata__"].items()))
        raw = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if len(raw) <= n:
            f.seek(8)
            f.write(raw + b" " * (n - len(raw)))
            return
    # A longer header moves the data: write the file anew.
    padded = raw + b" " * (-len(raw) % 8)
    with open(path, "rb") as src, open(path + ".new", "wb") as dst:
        src.seek(8 + n)
        dst.write(struct.pack("<Q", len(padded)) + padded)
        shutil.copyfileobj(src, dst)
    os.replace(path + ".new", path)


# ---------------------------------------------------------------------------
# The header, checked on its own.


@dataclass
class CheckpointHeader:
    """The checked header of a checkpoint (see :func:`read_header`).

    entries: {tensor name: (dtype name, shape tuple, (begin, end))} in file
    order; layers: {layer name: configuration}; kinds, aliases, digests:
    the metadata tables; dense: whether every other tensor is stored; size:
    the file's size in bytes.
    """

    path: str
    version: str
    entries: dict
    layers: dict
    kinds: dict
    aliases: dict
    digests: dict
    dense: bool
    size: int
    embeddings: dict = field(default_factory=dict)
    _by_owner: dict = field(default=None, init=False, repr=False)

    def owner(self, name):
        """The compressed layer a tensor name belongs to, or None."""
        i = name.find(".")
        while i >= 0:
            if name[:i] in self.layers:
                return name[:i]
            i = name.find(".", i + 1)
        return None

    def names_of(self, layer):
        """The names (stored and aliases) of the tensors of ``layer``; None
        gives the tensors of no compressed layer."""
        if self._by_owner is None:  # (built once the tables are complete)
            self._by_owner = {}
            for k in list(self.entries) + list(self.aliases):
                self._by_owner.setdefault(self.owner(k), []).append(k)
        return self._by_owner.get(layer, [])

    def describe(self, name):
        layer = self.owner(name)
        return f"layer '{layer}' tensor '{name}'" if layer else f"tensor '{name}'"

    def source(self, name):
        """The stored tensor that ``name`` stands for (itself, or its alias target)."""
        return self.aliases.get(name, name)

    def nbytes(self, name):
        begin, end = self.entries[name][2]
        return end - begin


def _json(raw, what, path):
    try:
        return json.loads(raw)
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        detail = "nested too deeply" if isinstance(exc, RecursionError) else str(exc)
        raise CheckpointError(f"{path}: {what} is not valid JSON ({detail})") from None


def _read_raw_header(path):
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
                    f"(truncated or not a safetensors file)"
                )
            raw = f.read(n)
    except OSError as exc:
        raise CheckpointError(f"cannot read checkpoint {path}: {exc}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CheckpointError(f"{path}: header is not valid JSON ({exc})") from None
    header = _json(text, "header", path)
    if not isinstance(header, dict):
        raise CheckpointError(f"{path}: header is not a JSON object")
    return header, size, size - 8 - n


def _json_meta(meta, key, path):
    """A metadata entry holding a JSON object of string keys."""
    raw = meta.get(key)
    if not isinstance(raw, str):
        raise CheckpointError(f"{path}: metadata entry '{key}' is missing or not JSON")
    value = _json(raw, f"metadata entry '{key}'", path)
    if not isinstance(value, dict):
        raise CheckpointError(f"{path}: metadata entry '{key}' is not a JSON dict")
    return value


def _show(v):
    """A header value for a message: short, whatever its size or depth."""
    if v is None or isinstance(v, (bool, int, float, str)):
        text = repr(v)
        return text if len(text) <= 40 else text[:37] + "..."
    return f"a JSON {'list' if isinstance(v, list) else 'object'}"


def _is_count(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= _MAX_DIM


def _check_entry(key, entry, data_len, what, path):
    """(dtype name, shape, offsets) of a tensor-table entry that fits the data."""
    if not isinstance(entry, dict):
        raise CheckpointError(f"{path}: {what}: bad entry")
    dtype = entry.get("dtype")
    if not isinstance(dtype, str) or dtype not in DTYPES:
        raise CheckpointError(f"{path}: {what}: unknown dtype {_show(dtype)}")
    shape, offs = entry.get("shape"), entry.get("data_offsets")
    if (
        not isinstance(shape, list)
        or not all(_is_count(d) for d in shape)
        or not isinstance(offs, list)
        or len(offs) != 2
        or not all(_is_count(o) for o in offs)
        or not offs[0] <= offs[1]
    ):
        raise CheckpointError(f"{path}: {what}: malformed shape or offsets")
    if offs[1] > data_len:
        raise CheckpointError(
            f"{path}: {what}: data ends at byte {offs[1]} but the file "
            f"holds {data_len} bytes of data (truncated)"
        )
    nbytes = DTYPES[dtype].itemsize
    for d in shape:
        nbytes *= d
        if nbytes > data_len:  # (stays small: never beyond data_len times a dimension)
            nbytes = data_len + 1 if 0 not in shape else 0
            break
    if nbytes != offs[1] - offs[0]:
        raise CheckpointError(
            f"{path}: {what}: {offs[1] - offs[0]} bytes do not hold {dtype} {shape}"
        )
    return dtype, tuple(shape), tuple(offs)


def _check_layer_config(name, cfg, path):
    def bad(what):
        return CheckpointError(f"{path}: layer '{name}': {what}")

    if not name or not isinstance(cfg, dict):
        raise bad("configuration is not a JSON object" if name else "the name is empty")
    checks = (
        ("in_features", check_positive_int),
        ("out_features", check_positive_int),
        ("R", lambda v, what: check_rate(v, what, R_RANGE)),
        ("hadamard_block", lambda v, what: check_hadamard_block(v)),
    )
    for key, check in checks:
        try:
            check(cfg.get(key), key)
        except (TypeError, ValueError):
            raise bad(f"{key} = {_show(cfg.get(key))} is invalid") from None
        if cfg[key] > _MAX_DIM:
            raise bad(f"{key} = {_show(cfg[key])} is invalid")
    r2 = cfg.get("R2")
    if r2 is not None:
        try:
            check_rate(r2, "R2", R2_RANGE)
        except (TypeError, ValueError):
            raise bad(f"R2 = {_show(r2)} is invalid") from None
    if not isinstance(cfg.get("bias"), bool):
        raise bad("bias flag is missing")


def _expected_layer_tensors(cfg):
    """{suffix: (dtype, shape)} of a compressed layer of configuration cfg."""
    n, m, R, R2 = cfg["in_features"], cfg["out_features"], cfg["R"], cfg["R2"]
    # The packed words cover the matrix zero-padded to the kernels' multiples.
    tiles = (-(-m // 32) * 2) * (-(-n // 64) * 4)
    want = {
        "packed": (torch.int16, (tiles, 16 * R)),
        "sv": (torch.float32, (n,)),
        "su": (torch.float32, (m,)),
        "wscale": (torch.float64, ()),
        "inv_resid_scale2": (torch.float64, ()),
    }
    if R2 is not None:
        want["packed2"] = (torch.int16, (tiles, 16 * R2))
    if cfg["bias"]:
        want["bias"] = (None, (m,))
    return want


def _check_layer_tensors(h, name, cfg):
    """The stored tensors of layer ``name`` are those its configuration needs."""
    path = h.path
    want = _expected_layer_tensors(cfg)
    present = {k[len(name) + 1 :] for k in h.names_of(name)}
    present -= {"blocks_n", "blocks_m"}
    if present != set(want):
        diff = sorted(present ^ set(want))
        raise CheckpointError(
            f"{path}: layer '{name}': tensors {diff} are missing or "
            f"unexpected for R={cfg['R']}, R2={cfg['R2']}"
        )
    for suffix, (dtype, shape) in want.items():
        dname, got_shape, _ = h.entries[h.source(f"{name}.{suffix}")]
        if (dtype is not None and DTYPES[dname] != dtype) or got_shape != shape:
            raise CheckpointError(
                f"{path}: layer '{name}': {suffix} is {dname} {list(got_shape)}, "
                f"want {_DTYPE_NAMES.get(dtype, 'float')} {list(shape)}"
            )
    for suffix in ("blocks_n", "blocks_m"):
        key = h.source(f"{name}.{suffix}")
        if key not in h.entries:
            raise CheckpointError(f"{path}: layer '{name}': {suffix} is missing")
        dname, shape, _ = h.entries[key]
        if DTYPES[dname] != torch.int32 or len(shape) != 2 or shape[1] != 4:
            raise CheckpointError(
                f"{path}: layer '{name}': {suffix} is {dname} {list(shape)}, "
                f"want an int32 block table (nblocks, 4)"
            )


def read_header(path):
    """The header of checkpoint ``path``, every value checked for its type and
    range and against the file (see :class:`CheckpointHeader`).

    Nothing but the header is read: the tensors' data is checked against
    its digests by :func:`load_quantized`.

    Raises:
        CheckpointError naming what is wrong.
    """
    path = os.fspath(path)
    header, size, data_len = _read_raw_header(path)
    meta = header.pop("__metadata__", None)
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise CheckpointError(f"{path}: not a wzr checkpoint (metadata format is not '{FORMAT}')")
    if meta.get("format_version") != str(FORMAT_VERSION):
        raise CheckpointError(
            f"{path}: format version {_show(meta.get('format_version'))} "
            f"is not supported (this reader knows version {FORMAT_VERSION})"
        )
    for key, value in meta.items():
        if not isinstance(value, str):
            raise CheckpointError(f"{path}: metadata entry '{key}' is not a string")
    h = CheckpointHeader(
        path=path,
        version=meta["format_version"],
        entries={},
        layers=_json_meta(meta, "layers", path),
        kinds=_json_meta(meta, "kinds", path),
        aliases=_json_meta(meta, "aliases", path),
        digests=_json_meta(meta, "digests", path),
        dense=meta.get("dense") == "1",
        size=size,
        embeddings=_json_meta(meta, "embeddings", path) if "embeddings" in meta else {},
    )
    if meta.get("dense") not in ("0", "1"):
        raise CheckpointError(f"{path}: metadata entry 'dense' is not '0' or '1'")
    # The file's tensor table: every entry inside the data, and the names agree.
    for key, entry in header.items():
        h.entries[key] = _check_entry(key, entry, data_len, h.describe(key), path)
    if set(header) != set(h.digests) or set(header) != set(h.kinds):
        extra = sorted(set(header) ^ set(h.digests) | set(header) ^ set(h.kinds))
        raise CheckpointError(
            f"{path}: {h.describe(extra[0])}: the tensor table and the "
            f"metadata disagree (tampered file)"
        )
    for key in header:
        digest, kind = h.digests[key], h.kinds[key]
        if (
            not isinstance(digest, str)
            or len(digest) != 64
            or not all(c in "0123456789abcdef" for c in digest)
        ):
            raise CheckpointError(f"{path}: {h.describe(key)}: the recorded digest is malformed")
        if kind not in _KINDS:
            raise CheckpointError(f"{path}: {h.describe(key)}: unknown kind {_show(kind)}")
    for alias, target in h.aliases.items():
        if not isinstance(target, str) or target not in header or alias in header:
            raise CheckpointError(f"{path}: alias {_show(alias)} points to no stored tensor")
    for name, cfg in h.layers.items():
        _check_layer_config(name, cfg, path)
    for name, cfg in h.layers.items():
        _check_layer_tensors(h, name, cfg)
    for name, layer in h.embeddings.items():
        if not name or not isinstance(layer, str) or layer not in h.layers:
            raise CheckpointError(
                f"{path}: embedding {_show(name)} reads {_show(layer)}, which is not a "
                "compressed layer of the file"
            )
        if h.owner(name + ".") is not None or any(k.startswith(name + ".") for k in h.entries):
            raise CheckpointError(
                f"{path}: embedding {_show(name)} lies inside a stored module or owns tensors"
            )
    return h


# ---------------------------------------------------------------------------
# Reading into a model: plan (every check against the model), read (the
# data, against its digests), replace (nothing can fail any more).


@dataclass
class _Plan:
    layer_groups: list  # [[names of one model module]], in file order
    dense_groups: list  # [(model tensor, is_parameter, [names])]


def _groups(names, identity):
    """names grouped by identity(name), in first-seen order."""
    out = {}
    for n in names:
        out.setdefault(identity(n), []).append(n)
    return list(out.values())


def _check_model_layer(h, name, module):
    cfg, path = h.layers[name], h.path
    if not isinstance(module, (torch.nn.Linear, TrellisLinear)):
        raise CheckpointError(
            f"{path}: layer '{name}' is a {type(module).__name__} in the model, not an nn.Linear"
        )
    got = (module.out_features, module.in_features)
    want = (cfg["out_features"], cfg["in_features"])
    if got != want:
        raise CheckpointError(
            f"{path}: layer '{name}': checkpoint shape (out, in) {want} "
            f"differs from the model's {got}"
        )
    has_bias = getattr(module, "bias", None) is not None
    if has_bias != cfg["bias"]:
        raise CheckpointError(
            f"{path}: layer '{name}': checkpoint "
            f"{'has' if cfg['bias'] else 'has no'} bias, the model's layer "
            f"{'has' if has_bias else 'has none'}"
        )


def _layer_suffixes(cfg):
    return list(_expected_layer_tensors(cfg)) + ["blocks_n", "blocks_m"]


def _plan(model, h):
    path = h.path
    modules = {}
    for name in h.layers:
        try:
            modules[name] = model.get_submodule(name)
        except AttributeError:
            raise CheckpointError(f"{path}: layer '{name}' does not exist in the model") from None
        _check_model_layer(h, name, modules[name])
    # A module reached under several names is one layer: the file must hold
    # it under each of them, with the same tensors.
    all_names = {}
    for name, mod in model.named_modules(remove_duplicate=False):
        all_names.setdefault(id(mod), []).append(name)
    layer_groups = _groups(h.layers, lambda n: id(modules[n]))
    for group in layer_groups:
        first = group[0]
        for other in all_names[id(modules[first])]:
            if other not in h.layers:
                raise CheckpointError(
                    f"{path}: layer '{first}' is also the model's '{other}', "
                    f"which the checkpoint does not hold as compressed"
                )
        for other in group[1:]:
            same = h.layers[other] == h.layers[first] and all(
                h.digests[h.source(f"{other}.{s}")] == h.digests[h.source(f"{first}.{s}")]
                for s in _layer_suffixes(h.layers[first])
            )
            if not same:
                raise CheckpointError(
                    f"{path}: layers '{first}' and '{other}' are one module "
                    f"in the model but differ in the checkpoint"
                )

    for name, layer in h.embeddings.items():
        try:
            mod = model.get_submodule(name)
        except AttributeError:
            raise CheckpointError(
                f"{path}: embedding '{name}' does not exist in the model"
            ) from None
        if isinstance(mod, TrellisEmbedding):
            shape = (mod.num_embeddings, mod.embedding_dim)
        else:
            why = can_share(mod)
            if why is not None:
                raise CheckpointError(f"{path}: embedding '{name}' cannot be loaded: {why}")
            shape = tuple(mod.weight.shape)
        cfg = h.layers[layer]
        if shape != (cfg["out_features"], cfg["in_features"]):
            raise CheckpointError(
                f"{path}: embedding '{name}' is {shape[0]}x{shape[1]} in the model, its "
                f"layer '{layer}' {cfg['out_features']}x{cfg['in_features']} in the checkpoint"
            )
    embedding_prefixes = tuple(name + "." for name in h.embeddings)

    model_tensors = {name: (t, is_param) for name, t, is_param, _ in _all_tensors(model)}
    dense_keys = h.names_of(None)
    if h.dense:
        expected = {
            k for k in model_tensors if h.owner(k) is None and not k.startswith(embedding_prefixes)
        }
        if set(dense_keys) != expected:
            diff = sorted(set(dense_keys) ^ expected)
            side = "the model" if diff[0] in expected else "the checkpoint"
            raise CheckpointError(f"{path}: tensor '{diff[0]}' exists only in {side}")
    for key in dense_keys:
        dname, shape, _ = h.entries[h.source(key)]
        if key not in model_tensors:
            raise CheckpointError(f"{path}: tensor '{key}' does not exist in the model")
        mine = model_tensors[key][0]
        if shape != tuple(mine.shape):
            raise CheckpointError(
                f"{path}: tensor '{key}': checkpoint shape {list(shape)} "
                f"differs from the model's {list(mine.shape)}"
            )
        file_dtype = DTYPES[dname]
        if file_dtype != mine.dtype and not (
            file_dtype.is_floating_point and mine.dtype.is_floating_point
        ):
            raise CheckpointError(
                f"{path}: tensor '{key}': checkpoint dtype {file_dtype} cannot "
                f"stand for the model's {mine.dtype}"
            )
    # Ties follow the model: names of one model tensor get one new tensor,
    # which the checkpoint must hold under each of them alike.
    dense_groups = []
    for group in _groups(dense_keys, lambda k: id(model_tensors[k][0])):
        first = group[0]
        for other in group[1:]:
            if (
                h.digests[h.source(other)] != h.digests[h.source(first)]
                or h.entries[h.source(other)][0] != h.entries[h.source(first)][0]
            ):
                raise CheckpointError(
                    f"{path}: tensors '{first}' and '{other}' are tied in the "
                    f"model but differ in the checkpoint"
                )
        t, is_param = model_tensors[first]
        dense_groups.append((t, is_param, group))
    return _Plan(layer_groups, dense_groups)


def _read_values(h):
    """{stored name: tensor} of the whole file, each checked against its digest."""
    from safetensors import safe_open

    values = {}
    try:
        with safe_open(h.path, framework="pt", device="cpu") as f:
            if set(f.keys()) != set(h.entries):
                raise CheckpointError(f"{h.path}: the file changed while it was read")
            for key in h.entries:
                t = f.get_tensor(key)
                if _digest(t) != h.digests[key]:
                    raise CheckpointError(
                        f"{h.path}: {h.describe(key)}: data differs from its "
                        f"recorded digest (tampered or corrupt file)"
                    )
                values[key] = t
    except CheckpointError:
        raise
    except Exception as exc:  # safetensors reports its own format errors
        raise CheckpointError(f"{h.path}: cannot read tensors: {exc}") from None
    return values


def _build_layer(h, name, values):
    cfg = h.layers[name]
    sd = {s: values[h.source(f"{name}.{s}")] for s in _layer_suffixes(cfg)}
    try:
        layer = TrellisLinear(
            cfg["in_features"],
            cfg["out_features"],
            cfg["R"],
            R2=cfg["R2"],
            hadamard_block=cfg["hadamard_block"],
            bias=cfg["bias"],
        )
        for s in ("blocks_n", "blocks_m"):
            if tuple(sd[s].shape) != tuple(getattr(layer, s).shape):
                setattr(layer, s, torch.empty(sd[s].shape, dtype=torch.int32))
        layer.load_state_dict(sd, strict=True)
    except (RuntimeError, ValueError, TypeError) as exc:
        raise CheckpointError(f"{h.path}: layer '{name}': {exc}") from None
    return layer


def _replace(model, plan, new_layers, h, values):
    """Put the new layers and dense tensors in the model (cannot fail)."""
    for group, layer in zip(plan.layer_groups, new_layers):
        for name in group:
            parent_name, _, child = name.rpartition(".")
            parent = model.get_submodule(parent_name) if parent_name else model
            layer.train(parent.training)
            setattr(parent, child, layer)
    used = set()
    for old, is_param, group in plan.dense_groups:
        t = values[h.source(group[0])]
        if t.dtype != old.dtype:
            t = t.to(old.dtype)
        elif id(t) in used:  # tied in the file, not in the model
            t = t.clone()
        used.add(id(t))
        new = torch.nn.Parameter(t, requires_grad=old.requires_grad) if is_param else t
        for key in group:
            mod_name, _, leaf = key.rpartition(".")
            mod = model.get_submodule(mod_name) if mod_name else model
            if is_param:
                mod._parameters[leaf] = new
            else:
                mod._buffers[leaf] = new
    for name, layer in h.embeddings.items():
        share_head(model, name, model.get_submodule(layer))


def load_quantized(model, path):
    """Fill ``model`` from a checkpoint written by :func:`save_quantized`.

    Every ``nn.Linear`` (or :class:`TrellisLinear`) named as a compressed
    layer in the file is replaced by a :class:`TrellisLinear` holding the
    file's tensors (one layer for a module the model reaches under several
    names); with a file saved with ``dense=True`` every other parameter and
    buffer is replaced by the file's value (cast to the model tensor's
    floating dtype), so the model may have been built on the meta device.
    Ties follow the model: tensors tied in the model stay tied (the file
    must hold the same values for them), tensors distinct in the model stay
    distinct even when the file stored them once.

    Raises:
        CheckpointError (a ValueError) for a missing, truncated, tampered or
        mismatched file; the message names the layer or tensor and what
        differs, and the model is left unchanged.

    Returns:
        The model.
    """
    h = read_header(path)
    plan = _plan(model, h)
    values = _read_values(h)
    new_layers = [_build_layer(h, group[0], values) for group in plan.layer_groups]
    _replace(model, plan, new_layers, h, values)
    return model
