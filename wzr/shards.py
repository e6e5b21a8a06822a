"""Reading float weights stored as safetensors shards into a model.

:func:`shard_paths` finds the files of a model (one file, several, or a
folder with or without a ``*.safetensors.index.json``), and
:class:`ShardLoader` fills a model built with its parameters on the meta
device from them one shard at a time, tensor by tensor, keeping tied
parameters tied; a linear layer is completed only once every shard holding
one of its tensors has been read, so a caller may compress the layers that
are complete after each shard and keep memory bounded by the largest shard.

Every problem with the files (unreadable, missing tensors, wrong shapes or
dtypes) raises :class:`ShardError` naming the file or tensor.
"""

import json
import os

import torch

__all__ = ["shard_paths", "ShardLoader", "ShardError"]


class ShardError(ValueError):
    """Weights files that cannot fill the model."""


def shard_paths(sources):
    """The safetensors files named by ``sources`` (files or one directory)."""
    if len(sources) == 1 and os.path.isdir(sources[0]):
        d = sources[0]
        index = [f for f in sorted(os.listdir(d)) if f.endswith(".safetensors.index.json")]
        if index:
            try:
                with open(os.path.join(d, index[0]), encoding="utf-8") as f:
                    weight_map = json.load(f)["weight_map"]
                names = list(dict.fromkeys(weight_map.values()))
            except (OSError, ValueError, KeyError, TypeError, AttributeError) as exc:
                raise ShardError(f"{index[0]}: not a valid shard index ({exc})") from None
            if not all(isinstance(n, str) and os.path.basename(n) == n for n in names):
                raise ShardError(f"{index[0]}: shard names must be plain file names")
            paths = [os.path.join(d, n) for n in names]
        else:
            paths = [
                os.path.join(d, f) for f in sorted(os.listdir(d)) if f.endswith(".safetensors")
            ]
        if not paths:
            raise ShardError(f"no .safetensors file in {d}")
    else:
        paths = list(sources)
    for p in paths:
        if not os.path.isfile(p):
            raise ShardError(f"weights file {p} does not exist")
    return paths


class ShardLoader:
    """Assigns file tensors to a model built with meta parameters.

    Holds module and attribute *names* only, so that a module replaced later
    (a compressed layer) is freed with its float weights.
    """

    def __init__(self, model, paths):
        from safetensors import safe_open

        self.model = model
        self.paths = paths
        self.keys, shapes = [], {}
        for p in paths:
            try:
                with safe_open(p, framework="pt") as f:
                    self.keys.append(list(f.keys()))
                    for k in self.keys[-1]:
                        shapes[k] = tuple(f.get_slice(k).get_shape())
            except Exception as exc:  # safetensors raises its own error types
                raise ShardError(f"{p}: cannot read as safetensors ({exc})") from None
        expected = dict(model.named_parameters(remove_duplicate=False))
        expected.update(model.named_buffers(remove_duplicate=False))
        for k, shape in shapes.items():
            if k in expected and tuple(expected[k].shape) != shape:
                raise ShardError(
                    f"tensor '{k}' has shape {shape} in the weights, "
                    f"the model expects {tuple(expected[k].shape)}"
                )
        del expected
        # Every name of every parameter object; tied parameters share an entry.
        groups = {}
        self.param_of = {}
        for name, p in model.named_parameters(remove_duplicate=False):
            groups.setdefault(id(p), []).append(name)
            self.param_of[name] = id(p)
        self.groups = groups
        self.buffers = {name for name, _ in model.named_buffers(remove_duplicate=False)}
        self.shard_of = {}  # parameter id -> first shard holding it
        for i, keys in enumerate(self.keys):
            for k in keys:
                pid = self.param_of.get(k)
                if pid is not None and pid not in self.shard_of:
                    self.shard_of[pid] = i
        missing = [names[0] for pid, names in groups.items() if pid not in self.shard_of]
        if missing:
            more = f" and {len(missing) - 5} more" if len(missing) > 5 else ""
            raise ShardError(
                f"parameters missing from the weights files: {', '.join(missing[:5])}{more}"
            )
        # A linear layer is complete after the last shard holding one of its tensors.
        self.ready = {}
        for mname, mod in model.named_modules():
            if isinstance(mod, torch.nn.Linear):
                pids = [
                    self.param_of[f"{mname}.{a}" if mname else a]
                    for a, p in mod.named_parameters(recurse=False)
                ]
                last = max(self.shard_of[pid] for pid in pids)
                for pid in pids:
                    self.ready[pid] = max(self.ready.get(pid, 0), last)
        self.held = {}
        self.ignored = []

    def _set(self, name, value):
        """Put ``value`` in place of the parameter or buffer ``name`` (and its ties)."""
        pid = self.param_of.get(name)
        names = self.groups[pid] if pid is not None else [name]
        current = (
            self.model.get_parameter(names[0]) if pid is not None else self.model.get_buffer(name)
        )
        if tuple(current.shape) != tuple(value.shape):
            raise ShardError(
                f"tensor '{name}' has shape {tuple(value.shape)} in the weights, "
                f"the model expects {tuple(current.shape)}"
            )
        if pid is not None:
            if not value.is_floating_point():
                raise ShardError(f"parameter '{name}' has dtype {value.dtype} in the weights")
            new = torch.nn.Parameter(value, requires_grad=current.requires_grad)
        for n in names:
            mod_name, _, attr = n.rpartition(".")
            mod = self.model.get_submodule(mod_name)
            if pid is not None:
                mod._parameters[attr] = new
            else:
                mod._buffers[attr] = value

    def load_shard(self, i):
        """Read shard ``i`` tensor by tensor; linear layers still waiting for
        a later shard keep their tensors aside until then."""
        try:
            self._load_shard(i)
        except ShardError:
            raise
        except Exception as exc:  # safetensors raises its own error types
            raise ShardError(f"{self.paths[i]}: cannot read as safetensors ({exc})") from None

    def _load_shard(self, i):
        from safetensors import safe_open

        with safe_open(self.paths[i], framework="pt") as f:
            for k in self.keys[i]:
                pid = self.param_of.get(k)
                if pid is None and k not in self.buffers:
                    self.ignored.append(k)
                    continue
                if pid is not None and self.shard_of[pid] != i:
                    continue  # a tied copy already read
                value = f.get_tensor(k)
                later = self.ready.get(pid, i) if pid is not None else i
                if later > i:
                    self.held.setdefault(later, []).append((k, value))
                else:
                    self._set(k, value)
                del value
        for k, value in self.held.pop(i, []):
            self._set(k, value)
