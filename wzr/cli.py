"""Command line: ``python3 -m wzr quantize ...`` and ``python3 -m wzr info FILE``.

``quantize`` compresses a model whose float weights are in safetensors files
(one file or several shards, with or without a ``*.safetensors.index.json``)
and writes a checkpoint that :func:`wzr.load_quantized` reads.  The model is
rebuilt from a transformers ``config.json`` next to the weights, or from a
Python callable named with ``--module package.module:function``; it is built
with its parameters on the meta device, and the shards are then read one
tensor at a time.  After each shard, the linear layers whose tensors are all
in memory are compressed and their float weights dropped, so that memory
stays bounded by the largest shard (plus the tensors kept dense and the
compressed ones).  With ``--calibration`` the whole float model is loaded
first, since the input moments need full forward passes.

``--scheduler ADDRESS`` runs the layers on a Dask cluster, ``--local-workers N``
on a local cluster of N worker processes; the output is the same file either
way.
"""

import argparse
import contextlib
import importlib
import json
import os
import sys
import time

import torch

__all__ = ["main", "quantize_files", "CliError"]


class CliError(Exception):
    """A usage or input problem, reported without a traceback."""


# ---------------------------------------------------------------------------
# Finding the shards and building the model.

def _shard_paths(sources):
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
                raise CliError(f"{index[0]}: not a valid shard index ({exc})") from None
            if not all(isinstance(n, str) and os.path.basename(n) == n for n in names):
                raise CliError(f"{index[0]}: shard names must be plain file names")
            paths = [os.path.join(d, n) for n in names]
        else:
            paths = [os.path.join(d, f) for f in sorted(os.listdir(d)) if f.endswith(".safetensors")]
        if not paths:
            raise CliError(f"no .safetensors file in {d}")
    else:
        paths = list(sources)
    for p in paths:
        if not os.path.isfile(p):
            raise CliError(f"weights file {p} does not exist")
    return paths


@contextlib.contextmanager
def _params_on_meta():
    """Parameters registered inside are moved to the meta device (buffers,
    such as rotary tables computed at construction, stay real)."""
    orig = torch.nn.Module.register_parameter

    def register(self, name, param):
        if param is not None and param.device.type != "meta":
            param = torch.nn.Parameter(param.detach().to("meta"), requires_grad=param.requires_grad)
        orig(self, name, param)

    torch.nn.Module.register_parameter = register
    try:
        yield
    finally:
        torch.nn.Module.register_parameter = orig


def _build_model(config_dir, module_path):
    with _params_on_meta():
        if module_path is not None:
            mod_name, _, fn_name = module_path.partition(":")
            if not mod_name or not fn_name:
                raise CliError(f"--module must be package.module:function, got {module_path!r}")
            try:
                fn = getattr(importlib.import_module(mod_name), fn_name)
            except (ImportError, AttributeError) as exc:
                raise CliError(f"cannot find {module_path}: {exc}") from None
            model = fn()
            if not isinstance(model, torch.nn.Module):
                raise CliError(f"{module_path}() returned {type(model).__name__}, not an nn.Module")
        else:
            if not os.path.isfile(os.path.join(config_dir, "config.json")):
                raise CliError(f"no config.json in {config_dir}: give --config DIR or "
                               "--module package.module:function")
            import transformers
            config = transformers.AutoConfig.from_pretrained(config_dir, local_files_only=True)
            try:
                model = transformers.AutoModelForCausalLM.from_config(config)
            except ValueError:
                model = transformers.AutoModel.from_config(config)
    return model.eval()


# ---------------------------------------------------------------------------
# Streaming the weights in.

class _Loader:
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
                raise CliError(f"{p}: cannot read as safetensors ({exc})") from None
        expected = dict(model.named_parameters(remove_duplicate=False))
        expected.update(model.named_buffers(remove_duplicate=False))
        for k, shape in shapes.items():
            if k in expected and tuple(expected[k].shape) != shape:
                raise CliError(f"tensor '{k}' has shape {shape} in the weights, "
                               f"the model expects {tuple(expected[k].shape)}")
        del expected
        # Every name of every parameter object; tied parameters share an entry.
        groups = {}
        self.param_of = {}
        for name, p in model.named_parameters(remove_duplicate=False):
            groups.setdefault(id(p), []).append(name)
            self.param_of[name] = id(p)
        self.groups = groups
        self.buffers = {name for name, _ in model.named_buffers(remove_duplicate=False)}
        self.shard_of = {}                 # parameter id -> first shard holding it
        for i, keys in enumerate(self.keys):
            for k in keys:
                pid = self.param_of.get(k)
                if pid is not None and pid not in self.shard_of:
                    self.shard_of[pid] = i
        missing = [names[0] for pid, names in groups.items() if pid not in self.shard_of]
        if missing:
            more = f" and {len(missing) - 5} more" if len(missing) > 5 else ""
            raise CliError(f"parameters missing from the weights files: {', '.join(missing[:5])}{more}")
        # A linear layer is complete after the last shard holding one of its tensors.
        self.ready = {}
        for mname, mod in model.named_modules():
            if type(mod) is torch.nn.Linear:
                pids = [self.param_of[f"{mname}.{a}" if mname else a] for a, p in
                        mod.named_parameters(recurse=False)]
                last = max(self.shard_of[pid] for pid in pids)
                for pid in pids:
                    self.ready[pid] = max(self.ready.get(pid, 0), last)
        self.held = {}
        self.ignored = []

    def _set(self, name, value):
        """Put ``value`` in place of the parameter or buffer ``name`` (and its ties)."""
        pid = self.param_of.get(name)
        names = self.groups[pid] if pid is not None else [name]
        current = self.model.get_parameter(names[0]) if pid is not None else \
            self.model.get_buffer(name)
        if tuple(current.shape) != tuple(value.shape):
            raise CliError(f"tensor '{name}' has shape {tuple(value.shape)} in the weights, "
                           f"the model expects {tuple(current.shape)}")
        if pid is not None:
            if not value.is_floating_point():
                raise CliError(f"parameter '{name}' has dtype {value.dtype} in the weights")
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
        from safetensors import safe_open
        with safe_open(self.paths[i], framework="pt") as f:
            for k in self.keys[i]:
                pid = self.param_of.get(k)
                if pid is None and k not in self.buffers:
                    self.ignored.append(k)
                    continue
                if pid is not None and self.shard_of[pid] != i:
                    continue            # a tied copy already read
                value = f.get_tensor(k)
                later = self.ready.get(pid, i) if pid is not None else i
                if later > i:
                    self.held.setdefault(later, []).append((k, value))
                else:
                    self._set(k, value)
                del value
        for k, value in self.held.pop(i, []):
            self._set(k, value)


# ---------------------------------------------------------------------------
# Calibration text.

def _calibration_batches(path, model, config_dir, seq_len, samples):
    """Token batches (1, seq_len) from a text file: the tokenizer next to the
    weights when there is one, else the UTF-8 bytes as token ids."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise CliError(f"cannot read calibration text {path}: {exc}") from None
    ids = None
    if config_dir is not None and any(os.path.isfile(os.path.join(config_dir, n)) for n in
                                      ("tokenizer.json", "tokenizer_config.json")):
        import transformers
        tok = transformers.AutoTokenizer.from_pretrained(config_dir, local_files_only=True)
        ids = tok(text)["input_ids"]
    if ids is None:
        ids = list(text.encode("utf-8"))
        emb = model.get_input_embeddings() if hasattr(model, "get_input_embeddings") else None
        vocab = getattr(emb, "num_embeddings", None)
        if vocab is not None and vocab < 256 and max(ids, default=0) >= vocab:
            raise CliError(f"no tokenizer next to the weights and the vocabulary ({vocab}) "
                           "is too small for byte tokens")
    if len(ids) < seq_len:
        raise CliError(f"calibration text has {len(ids)} tokens, fewer than --seq-len {seq_len}")
    ids = torch.tensor(ids, dtype=torch.long)
    n = min(samples, len(ids) // seq_len)
    return [ids[j * seq_len:(j + 1) * seq_len].unsqueeze(0) for j in range(n)]


# ---------------------------------------------------------------------------
# The whole command.

def quantize_files(sources, output, *, config_dir=None, module=None, R=2, R2=None,
                   hadamard_block=128, seed=0, include=None, exclude=None,
                   calibration=None, seq_len=512, samples=128, executor=None,
                   progress=True, log=None):
    """Compress the model whose float weights are in ``sources`` and save it
    to ``output``; returns the :class:`~wzr.models.QuantizationReport`.

    ``output`` is written only when every layer succeeded.
    """
    from .checkpoint import save_quantized
    from .models import QuantizationReport, quantize_model
    log = log or (lambda msg: None)
    t0 = time.perf_counter()
    paths = _shard_paths(sources)
    if config_dir is None and module is None:
        config_dir = os.path.dirname(os.path.abspath(paths[0]))
    model = _build_model(config_dir, module)
    loader = _Loader(model, paths)
    settings = dict(R=R, R2=R2, hadamard_block=hadamard_block, seed=seed, include=include,
                    exclude=exclude, progress=progress, executor=executor)
    total = QuantizationReport()
    if calibration is not None:
        for i in range(len(paths)):
            log(f"reading {paths[i]}")
            loader.load_shard(i)
        batches = _calibration_batches(calibration, model, config_dir, seq_len, samples)
        log(f"calibration: {len(batches)} sequences of {seq_len} tokens")
        total = quantize_model(model, calibration=batches, **settings)
    else:
        for i in range(len(paths)):
            log(f"shard {i + 1}/{len(paths)}: {paths[i]}")
            loader.load_shard(i)
            rep = quantize_model(model, **settings)
            total.layers += rep.layers
            total.dense = rep.dense
            total.calibration_seconds += rep.calibration_seconds
    if loader.ignored:
        log(f"ignored {len(loader.ignored)} tensors the model does not have: "
            f"{', '.join(loader.ignored[:5])}")
    if not total.layers:
        raise CliError("no linear layer was compressed (check --include/--exclude and the shapes)")
    save_quantized(model, output)
    total.seconds = time.perf_counter() - t0
    return total


@contextlib.contextmanager
def _executor(scheduler, local_workers):
    if scheduler is None and not local_workers:
        yield None
        return
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        raise CliError("--scheduler and --local-workers need dask.distributed "
                       "(pip install 'dask[distributed]')") from None
    from .cluster import dask_executor
    with contextlib.ExitStack() as stack:
        if scheduler is not None:
            client = stack.enter_context(Client(scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(
                n_workers=local_workers, threads_per_worker=1, processes=True,
                dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        yield dask_executor(client)


def _info(path, out):
    from .checkpoint import FORMAT, _read_header
    header, _ = _read_header(path)
    meta = header.get("__metadata__") or {}
    if meta.get("format") != FORMAT:
        raise CliError(f"{path} is a safetensors file but not a wzr checkpoint "
                       f"(format {meta.get('format')!r})")
    try:
        layers = json.loads(meta["layers"])
        aliases = json.loads(meta.get("aliases", "{}"))
    except (KeyError, ValueError):
        raise CliError(f"{path}: metadata of the layers is missing or not JSON") from None
    if not isinstance(layers, dict):
        raise CliError(f"{path}: metadata of the layers is not a JSON object")

    def nbytes(entry):
        begin, end = entry.get("data_offsets", (0, 0))
        return end - begin

    entries = {k: v for k, v in header.items() if k != "__metadata__" and isinstance(v, dict)}
    print(f"{path}: {FORMAT} version {meta.get('format_version')}, "
          f"{os.path.getsize(path)} bytes, {len(entries)} tensors", file=out)
    print(f"{'layer':<40} {'out x in':>13} {'R':>2} {'R2':>2} {'block':>5} {'bias':>4} "
          f"{'bytes':>10}", file=out)
    packed_bytes = weights = 0
    for name, cfg in layers.items():
        if not isinstance(cfg, dict):
            raise CliError(f"{path}: layer '{name}' has no configuration")
        size = sum(nbytes(v) for k, v in entries.items() if k.startswith(name + "."))
        packed_bytes += size
        m, n = cfg.get("out_features"), cfg.get("in_features")
        weights += (m or 0) * (n or 0)
        r2 = cfg.get("R2")
        print(f"{name:<40} {m:>6}x{n:<6} {cfg.get('R'):>2} {'-' if r2 is None else r2:>2} "
              f"{cfg.get('hadamard_block'):>5} {'yes' if cfg.get('bias') else 'no':>4} "
              f"{size:>10}", file=out)
    prefixes = tuple(name + "." for name in layers)
    other = {k: v for k, v in entries.items() if not k.startswith(prefixes)}
    print(f"{len(layers)} compressed layers: {weights} weights in {packed_bytes} bytes "
          f"({8 * packed_bytes / max(weights, 1):.2f} bits per weight with their tables)", file=out)
    print(f"{len(other)} other tensors: {sum(nbytes(v) for v in other.values())} bytes"
          + (f", {len(aliases)} tied names" if aliases else "")
          + ("" if meta.get("dense") == "1" else " (saved without the dense tensors)"), file=out)


def _parser():
    p = argparse.ArgumentParser(prog="python3 -m wzr", description=(
        "Compress models to trellis-coded linear layers, and inspect the results."))
    sub = p.add_subparsers(dest="command", required=True)

    q = sub.add_parser("quantize", help="compress a model stored as safetensors weights",
                       description=__doc__.split("\n\n")[1])
    q.add_argument("weights", nargs="+", help="a directory holding the weights (all "
                   "*.safetensors, or those of its *.safetensors.index.json) or the files")
    q.add_argument("-o", "--output", required=True, help="checkpoint to write (.safetensors)")
    q.add_argument("--config", metavar="DIR", help="directory of the transformers config.json "
                   "(default: the weights' directory)")
    q.add_argument("--module", metavar="PKG.MOD:FUNC", help="build the model by calling this "
                   "function instead of from a transformers config")
    q.add_argument("-R", "--bits", type=int, default=2, dest="R", help="bits per weight (2-4)")
    q.add_argument("--R2", type=int, default=None, help="bits per weight of a residual stage (1-4)")
    q.add_argument("--block", type=int, default=128, help="Hadamard block size (power of two)")
    q.add_argument("--seed", type=int, default=0)
    q.add_argument("--include", action="append", metavar="PATTERN",
                   help="compress only layers whose name matches (glob; repeatable)")
    q.add_argument("--exclude", action="append", metavar="PATTERN",
                   help="keep layers whose name matches dense (glob; repeatable)")
    q.add_argument("--calibration", metavar="TEXT_FILE",
                   help="text for calibration-aware rounding (loads the whole float model)")
    q.add_argument("--seq-len", type=int, default=512, help="calibration tokens per sequence")
    q.add_argument("--samples", type=int, default=128, help="calibration sequences at most")
    g = q.add_mutually_exclusive_group()
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the Dask cluster of this scheduler (e.g. tcp://host:8786)")
    g.add_argument("--local-workers", type=int, metavar="N",
                   help="run on a local Dask cluster of N worker processes")
    q.add_argument("--no-progress", action="store_true", help="no progress bars")
    q.add_argument("-q", "--quiet", action="store_true", help="print no report")

    i = sub.add_parser("info", help="describe a compressed checkpoint")
    i.add_argument("file")
    return p


def main(argv=None):
    """Entry point; returns the exit status."""
    args = _parser().parse_args(argv)
    from .checkpoint import CheckpointError
    from .cluster import LayerError
    try:
        if args.command == "info":
            _info(args.file, sys.stdout)
            return 0
        if args.config is not None and args.module is not None:
            raise CliError("give either --config or --module, not both")
        for name in ("seq_len", "samples", "local_workers"):
            v = getattr(args, name)
            if v is not None and v < 1:
                raise CliError(f"--{name.replace('_', '-')} must be at least 1, got {v}")
        log = (lambda msg: None) if args.quiet else (lambda msg: print(msg, file=sys.stderr))
        with _executor(args.scheduler, args.local_workers) as executor:
            report = quantize_files(
                args.weights, args.output, config_dir=args.config, module=args.module,
                R=args.R, R2=args.R2, hadamard_block=args.block, seed=args.seed,
                include=args.include, exclude=args.exclude, calibration=args.calibration,
                seq_len=args.seq_len, samples=args.samples, executor=executor,
                progress=not args.no_progress, log=log)
        if not args.quiet:
            print(report)
            print(f"wrote {args.output}")
        return 0
    except (CliError, CheckpointError, LayerError, ValueError, TypeError, OSError) as exc:
        print(f"wzr: error: {exc}", file=sys.stderr)
        return 1
