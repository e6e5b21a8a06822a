"""Command line: ``python3 -m wzr quantize ...`` and ``python3 -m wzr info FILE``.

``quantize`` compresses a model whose float weights are in safetensors files
(one file or several shards, with or without a ``*.safetensors.index.json``)
or in a GGUF file, and writes a transformers model folder (config.json with
the ``quantization_config``, the tokenizer and model.safetensors) that
``generate``, ``chat``, ``perplexity`` and ``AutoModelForCausalLM.from_pretrained``
take as it is; an output ending in ``.safetensors`` (or a model built with
``--module``) gets a bare checkpoint that :func:`wzr.load_quantized` reads.  The model is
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
import os
import sys
import tempfile
import time

import torch

from . import generation
from .checkpoint import FORMAT, CheckpointError, check_dense_dtype, read_header, save_quantized
from .cluster import LayerError, dask_executor
from .gguf_file import is_gguf, load_gguf
from .models import TIED_CHOICES, QuantizationReport, quantize_model
from .shards import ShardError, ShardLoader, shard_paths

__all__ = ["main", "quantize_files", "check_output", "output_format", "CliError"]

#: What ``quantize`` writes: a transformers folder or a bare checkpoint file.
FORMATS = ("auto", "folder", "checkpoint")


class CliError(Exception):
    """A usage or input problem, reported without a traceback."""


class _Parser(argparse.ArgumentParser):
    """Usage errors end in the same one-line form as every other error."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, f"wzr: error: {_one_line(message)}\n")


def _same_file(a, b):
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def output_format(output, fmt="auto", module=None):
    """ "folder" or "checkpoint": ``fmt``, or for "auto" a checkpoint when the
    output ends in .safetensors or the model is built with --module (it has
    no transformers config to write), else a folder."""
    if fmt not in FORMATS:
        raise CliError(f"--format must be one of {', '.join(FORMATS)}, got {fmt!r}")
    if fmt == "auto":
        return (
            "checkpoint"
            if os.fspath(output).endswith(".safetensors") or module is not None
            else "folder"
        )
    if fmt == "folder" and module is not None:
        raise CliError(
            "a model built with --module has no transformers config: write a checkpoint "
            "(an output ending in .safetensors, or --format checkpoint)"
        )
    return fmt


def check_output(output, inputs, fmt="checkpoint"):
    """Refuse, before any work, an output that is (or resolves to, through
    links) one of the input files, a folder output that holds one of them,
    or an output that cannot be written."""
    output = os.fspath(output)
    for p in inputs:
        if _same_file(output, p):
            raise CliError(
                f"the output {output} is the input file {p}: write the checkpoint to another file"
            )
    if fmt == "folder":
        if os.path.exists(output) and not os.path.isdir(output):
            raise CliError(f"the output folder {output} is a file")
        for p in inputs:
            if os.path.isdir(output) and _same_file(output, os.path.dirname(os.path.abspath(p))):
                raise CliError(
                    f"the output folder {output} holds the input file {p}: "
                    "write the model to another folder"
                )
        folder = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(folder):
            raise CliError(f"cannot write {output}: {folder} is not a folder")
    if fmt != "folder" and os.path.isdir(output):
        raise CliError(f"the output {output} is a directory")
    folder = (
        output
        if fmt == "folder" and os.path.isdir(output)
        else os.path.dirname(os.path.abspath(output))
    )
    try:
        fd, probe = tempfile.mkstemp(prefix=".wzr-probe.", dir=folder)
    except OSError as exc:
        raise CliError(f"cannot write {output}: {exc.strerror or exc}") from None
    os.close(fd)
    os.remove(probe)


# Files of the model's folder that transformers reads for its config and tokenizer.
_TOKENIZER_FILES = (
    "vocab",
    "merges",
    "special_tokens_map.json",
    "added_tokens.json",
    "spiece.model",
)


def _inputs(sources, config_dir, module, calibration):
    """(weights files, the config folder, every file the run reads)."""
    paths = shard_paths(sources)
    if config_dir is None and module is None:
        config_dir = os.path.dirname(os.path.abspath(paths[0]))
    read = list(paths)
    if calibration is not None:
        read.append(calibration)
    folders = {os.path.dirname(os.path.abspath(p)) for p in paths}
    if config_dir is not None:
        folders.add(config_dir)
    for d in folders:
        try:
            names = os.listdir(d)
        except OSError:
            continue
        read += [
            os.path.join(d, n)
            for n in names
            if n == "config.json"
            or n.endswith(".safetensors.index.json")
            or (
                calibration is not None
                and d == config_dir
                and (n.startswith("tokenizer") or n.startswith(_TOKENIZER_FILES))
            )
        ]
    return paths, config_dir, read


# ---------------------------------------------------------------------------
# Finding the shards and building the model.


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
            try:
                model = fn()
            except Exception as exc:
                raise CliError(f"{module_path}() failed: {type(exc).__name__}: {exc}") from None
            if not isinstance(model, torch.nn.Module):
                raise CliError(f"{module_path}() returned {type(model).__name__}, not an nn.Module")
        else:
            if not os.path.isfile(os.path.join(config_dir, "config.json")):
                raise CliError(
                    f"no config.json in {config_dir}: give --config DIR or "
                    "--module package.module:function"
                )
            import transformers

            try:
                config = transformers.AutoConfig.from_pretrained(config_dir, local_files_only=True)
                try:
                    model = transformers.AutoModelForCausalLM.from_config(config)
                except ValueError:
                    model = transformers.AutoModel.from_config(config)
            except Exception as exc:  # transformers' errors for a config it cannot use
                raise CliError(
                    f"cannot build a model from {config_dir}/config.json: "
                    f"{type(exc).__name__}: {exc}"
                ) from None
    return model.eval()


# ---------------------------------------------------------------------------
# Streaming the weights in.

# ---------------------------------------------------------------------------
# Calibration text.


def _calibration_batches(path, model, config_dir, seq_len, samples, tokenizer=None):
    """Token batches (1, seq_len) from a text file: ``tokenizer``, or the
    tokenizer next to the weights when there is one, else the UTF-8 bytes
    as token ids."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise CliError(f"cannot read calibration text {path}: {exc}") from None
    ids = None
    if tokenizer is not None:
        ids = tokenizer(text)["input_ids"]
    elif config_dir is not None and any(
        os.path.isfile(os.path.join(config_dir, n))
        for n in ("tokenizer.json", "tokenizer_config.json")
    ):
        import transformers

        try:
            tok = transformers.AutoTokenizer.from_pretrained(config_dir, local_files_only=True)
            ids = tok(text)["input_ids"]
        except Exception as exc:  # transformers' errors for a tokenizer it cannot use
            raise CliError(
                f"cannot use the tokenizer in {config_dir}: {type(exc).__name__}: {exc}"
            ) from None
    if ids is None:
        ids = list(text.encode("utf-8"))
        emb = model.get_input_embeddings() if hasattr(model, "get_input_embeddings") else None
        vocab = getattr(emb, "num_embeddings", None)
        if vocab is not None and vocab < 256 and max(ids, default=0) >= vocab:
            raise CliError(
                f"no tokenizer next to the weights and the vocabulary ({vocab}) "
                "is too small for byte tokens"
            )
    if len(ids) < seq_len:
        raise CliError(f"calibration text has {len(ids)} tokens, fewer than --seq-len {seq_len}")
    ids = torch.tensor(ids, dtype=torch.long)
    n = min(samples, len(ids) // seq_len)
    return [ids[j * seq_len : (j + 1) * seq_len].unsqueeze(0) for j in range(n)]


# ---------------------------------------------------------------------------
# The whole command.


def quantize_files(
    sources,
    output,
    *,
    config_dir=None,
    module=None,
    R=None,
    R2=None,
    bits=None,
    hadamard_block="auto",
    seed=0,
    include=None,
    exclude=None,
    calibration=None,
    seq_len=512,
    samples=128,
    executor=None,
    progress=True,
    log=None,
    dense_dtype=None,
    fmt="auto",
    tied="compress",
):
    """Compress the model whose float weights are in ``sources`` and save it
    to ``output``: a transformers folder or a bare checkpoint, as
    :func:`output_format` decides from ``fmt`` (the dense tensors in
    ``dense_dtype``, see :func:`wzr.save_quantized`); ``tied`` is
    :func:`wzr.quantize_model`'s.  Returns the
    :class:`~wzr.models.QuantizationReport`.

    ``output`` is written only when every layer succeeded.
    """
    log = log or (lambda msg: None)
    dense_dtype = check_dense_dtype(dense_dtype)
    sources = [sources] if isinstance(sources, (str, os.PathLike)) else list(sources)
    fmt = output_format(output, fmt, module)
    if len(sources) == 1 and is_gguf(sources[0]):
        if config_dir is not None or module is not None:
            raise CliError(
                "a GGUF file holds its own configuration: give neither --config nor --module"
            )
        return _quantize_gguf(
            os.fspath(sources[0]),
            output,
            fmt=fmt,
            tied=tied,
            calibration=calibration,
            seq_len=seq_len,
            samples=samples,
            log=log,
            dense_dtype=dense_dtype,
            R=R,
            R2=R2,
            bits=bits,
            hadamard_block=hadamard_block,
            seed=seed,
            include=include,
            exclude=exclude,
            progress=progress,
            executor=executor,
        )
    t0 = time.perf_counter()
    paths, config_dir, read = _inputs(sources, config_dir, module, calibration)
    check_output(output, read, fmt)
    model = _build_model(config_dir, module)
    if fmt == "folder" and not _is_transformers_model(model):
        raise CliError(
            f"the model built from {config_dir}/config.json is a {type(model).__name__}, "
            "which cannot be written as a transformers folder: write a checkpoint "
            "(an output ending in .safetensors)"
        )
    loader = ShardLoader(model, paths)
    settings = dict(
        tied=tied,
        R=R,
        R2=R2,
        bits=bits,
        hadamard_block=hadamard_block,
        seed=seed,
        include=include,
        exclude=exclude,
        progress=progress,
        executor=executor,
    )
    total = QuantizationReport()
    if calibration is not None:
        for i in range(len(paths)):
            log(f"reading {paths[i]}")
            loader.load_shard(i)
        batches = _calibration_batches(calibration, model, config_dir, seq_len, samples)
        log(f"calibration: {len(batches)} sequences of {seq_len} tokens")
        try:  # a model that cannot take token ids fails here, not in the middle
            with torch.no_grad():
                model(batches[0])
        except Exception as exc:
            raise CliError(
                f"the model cannot run on the calibration tokens (a batch of "
                f"shape {tuple(batches[0].shape)}): {type(exc).__name__}: {exc}"
            ) from None
        total = quantize_model(model, calibration=batches, **settings)
    elif bits is not None:
        # A budget is shared by all layers: every shard is read first.
        for i in range(len(paths)):
            log(f"reading {paths[i]}")
            loader.load_shard(i)
        total = quantize_model(model, **settings)
    else:
        for i in range(len(paths)):
            log(f"shard {i + 1}/{len(paths)}: {paths[i]}")
            loader.load_shard(i)
            rep = quantize_model(model, **settings)
            total.layers += rep.layers
            total.dense = rep.dense
            total.calibration_seconds += rep.calibration_seconds
    if loader.ignored:
        log(
            f"ignored {len(loader.ignored)} tensors the model does not have: "
            f"{', '.join(loader.ignored[:5])}"
        )
    if not total.layers:
        raise CliError("no linear layer was compressed (check --include/--exclude and the shapes)")
    if fmt == "folder":
        _write_folder(model, _tokenizer(config_dir, log), output, total, dense_dtype)
    else:
        save_quantized(model, output, dense_dtype=dense_dtype)
    total.seconds = time.perf_counter() - t0
    return total


def _is_transformers_model(model):
    mod = sys.modules.get("transformers")
    return mod is not None and isinstance(model, mod.PreTrainedModel)


def _tokenizer(config_dir, log):
    """The tokenizer of the model's folder, or None (noted) when it has none
    transformers can read."""
    if config_dir is None or not any(
        os.path.isfile(os.path.join(config_dir, n))
        for n in ("tokenizer.json", "tokenizer_config.json")
    ):
        log(f"no tokenizer in {config_dir}: the folder is written without one")
        return None
    import transformers

    try:
        return transformers.AutoTokenizer.from_pretrained(config_dir, local_files_only=True)
    except Exception as exc:  # transformers' errors for a tokenizer it cannot use
        raise CliError(
            f"cannot read the tokenizer in {config_dir}: {type(exc).__name__}: {exc}"
        ) from None


def _write_folder(model, tok, output, report, dense_dtype):
    """The compressed model as a transformers folder (wzr.hf.save_pretrained),
    the float parameters outside the compressed layers cast to dense_dtype."""
    from . import hf
    from .embedding import TrellisEmbedding
    from .modules import TrellisLinear

    if dense_dtype is not None:
        cast = {}
        for mod in model.modules():
            if isinstance(mod, TrellisEmbedding):
                mod.dtype = dense_dtype
            if isinstance(mod, TrellisLinear):
                continue
            for name, p in mod._parameters.items():
                if p is not None and p.is_floating_point():
                    if id(p) not in cast:  # tied parameters stay one
                        cast[id(p)] = torch.nn.Parameter(
                            p.detach().to(dense_dtype), requires_grad=p.requires_grad
                        )
                    mod._parameters[name] = cast[id(p)]
    hf.save_pretrained(model, tok, output, report=report)


@contextlib.contextmanager
def _executor(scheduler, local_workers):
    if scheduler is None and not local_workers:
        yield None
        return
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        raise CliError(
            "--scheduler and --local-workers need dask.distributed "
            "(pip install 'dask[distributed]')"
        ) from None
    with contextlib.ExitStack() as stack:
        if scheduler is not None:
            client = stack.enter_context(Client(scheduler))
        else:
            cluster = stack.enter_context(
                LocalCluster(
                    n_workers=local_workers,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=None,
                )
            )
            client = stack.enter_context(Client(cluster))
        yield dask_executor(client)


def _quantize_gguf(
    path, output, *, fmt, calibration, seq_len, samples, log, dense_dtype, **settings
):
    """The quantize command for a GGUF file: the whole model is read (and
    dequantised) by transformers.  A folder output is a transformers folder;
    for a checkpoint, its config.json and tokenizer files are written next
    to the output, except those already there."""
    t0 = time.perf_counter()
    check_output(output, [path] + ([calibration] if calibration else []), fmt)
    log(f"reading {path} (GGUF, dequantised to float32)")
    model, tok = load_gguf(path)
    batches = None
    if calibration is not None:
        batches = _calibration_batches(calibration, model, None, seq_len, samples, tokenizer=tok)
        log(f"calibration: {len(batches)} sequences of {seq_len} tokens")
    report = quantize_model(model, calibration=batches, **settings)
    if not report.layers:
        raise CliError("no linear layer was compressed (check --include/--exclude)")
    if fmt == "folder":
        # The GGUF reader marks the config as quantised; the float model it
        # built is what was compressed.
        if getattr(model, "hf_quantizer", None) is not None:
            model.hf_quantizer.remove_quantization_config(model)
        _write_folder(model, tok, output, report, dense_dtype)
        report.seconds = time.perf_counter() - t0
        return report
    save_quantized(model, output, dense_dtype=dense_dtype)
    folder = os.path.dirname(os.path.abspath(output))
    with tempfile.TemporaryDirectory(prefix=".wzr-gguf.", dir=folder) as tmp:
        model.config.save_pretrained(tmp)
        if tok is not None:
            tok.save_pretrained(tmp)
        for name in sorted(os.listdir(tmp)):
            dest = os.path.join(folder, name)
            if os.path.exists(dest):
                log(f"kept the existing {dest}")
            else:
                os.replace(os.path.join(tmp, name), dest)
                log(f"wrote {dest}")
    report.seconds = time.perf_counter() - t0
    return report


def _info(path, out):
    h = read_header(path)
    print(
        f"{path}: {FORMAT} version {h.version}, {h.size} bytes, {len(h.entries)} tensors", file=out
    )
    print(
        f"{'layer':<40} {'out x in':>13} {'R':>2} {'R2':>2} {'block':>5} {'bias':>4} {'bytes':>10}",
        file=out,
    )
    packed_bytes = weights = 0
    for name, cfg in h.layers.items():
        size = sum(h.nbytes(k) for k in h.names_of(name) if k in h.entries)
        packed_bytes += size
        m, n = cfg["out_features"], cfg["in_features"]
        weights += m * n
        r2 = cfg["R2"]
        print(
            f"{name:<40} {m:>6}x{n:<6} {cfg['R']:>2} {'-' if r2 is None else r2:>2} "
            f"{cfg['hadamard_block']:>5} {'yes' if cfg['bias'] else 'no':>4} "
            f"{size:>10}",
            file=out,
        )
    other = [k for k in h.names_of(None) if k in h.entries]
    print(
        f"{len(h.layers)} compressed layers: {weights} weights in {packed_bytes} bytes "
        f"({8 * packed_bytes / max(weights, 1):.2f} bits per weight with their tables)",
        file=out,
    )
    print(
        f"{len(other)} other tensors: {sum(h.nbytes(k) for k in other)} bytes"
        + (f", {len(h.aliases)} tied names" if h.aliases else "")
        + ("" if h.dense else " (saved without the dense tensors)"),
        file=out,
    )
    for name, layer in h.embeddings.items():
        print(f"{name}: embedding read from the compressed layer {layer} (tied)", file=out)


def _block_size(v):
    """--block: "auto" or a number (checked as a power of two by quantize_model)."""
    return v if v == "auto" else int(v)


_block_size.__name__ = "block size"


def _parser():
    p = _Parser(
        prog="python3 -m wzr",
        description=("Compress models to trellis-coded linear layers, and inspect the results."),
    )
    sub = p.add_subparsers(dest="command", required=True)

    q = sub.add_parser(
        "quantize",
        help="compress a model stored as safetensors weights or a GGUF file",
        description=__doc__.split("\n\n")[1],
    )
    q.add_argument(
        "weights",
        nargs="+",
        help="a directory holding the weights (all "
        "*.safetensors, or those of its *.safetensors.index.json), the files, "
        "or one GGUF file (its config and tokenizer are written next to the output)",
    )
    q.add_argument(
        "-o",
        "--output",
        required=True,
        help="the transformers model folder to write (config.json, tokenizer, "
        "model.safetensors); a name ending in .safetensors writes a bare checkpoint instead",
    )
    q.add_argument(
        "--format",
        choices=FORMATS,
        default="auto",
        dest="fmt",
        help="folder or checkpoint (auto: a checkpoint for an output ending in "
        ".safetensors or a model built with --module, else a folder)",
    )
    q.add_argument(
        "--tied",
        choices=TIED_CHOICES,
        default="compress",
        help="an output layer tied to the input embedding: compress it and read "
        "the embedding from it (compress, the default), keep it dense (dense), or "
        "compress it alone and keep a dense embedding (untie)",
    )
    q.add_argument(
        "--config",
        metavar="DIR",
        help="directory of the transformers config.json (default: the weights' directory)",
    )
    q.add_argument(
        "--module",
        metavar="PKG.MOD:FUNC",
        help="build the model by calling this function instead of from a transformers config",
    )
    q.add_argument("-R", type=int, default=None, dest="R", help="bits per weight (2-4; default 2)")
    q.add_argument(
        "--bits",
        type=float,
        default=None,
        metavar="AVG",
        help="instead of -R/--R2: a budget of average bits per weight; each layer "
        "gets its own rate (2-4, optionally + a 1-bit residual stage)",
    )
    q.add_argument("--R2", type=int, default=None, help="bits per weight of a residual stage (1-4)")
    q.add_argument(
        "--block",
        type=_block_size,
        default="auto",
        help="Hadamard block size: auto (each dimension its own, the default) or a power of two",
    )
    q.add_argument("--seed", type=int, default=0)
    q.add_argument(
        "--include",
        action="append",
        metavar="PATTERN",
        help="compress only layers whose name matches (glob; repeatable)",
    )
    q.add_argument(
        "--exclude",
        action="append",
        metavar="PATTERN",
        help="keep layers whose name matches dense (glob; repeatable)",
    )
    q.add_argument(
        "--calibration",
        metavar="TEXT_FILE",
        help="text for calibration-aware rounding (loads the whole float model)",
    )
    q.add_argument("--seq-len", type=int, default=512, help="calibration tokens per sequence")
    q.add_argument("--samples", type=int, default=128, help="calibration sequences at most")
    g = q.add_mutually_exclusive_group()
    g.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (e.g. tcp://host:8786)",
    )
    g.add_argument(
        "--local-workers",
        type=int,
        metavar="N",
        help="run on a local Dask cluster of N worker processes",
    )
    q.add_argument(
        "--dense-dtype",
        choices=("fp32", "bf16", "fp16"),
        default=None,
        help="element type of the tensors kept dense in the file (embeddings, "
        "norms; default: the model's own); loading casts them back",
    )
    q.add_argument("--no-progress", action="store_true", help="no progress bars or lines")
    q.add_argument("-q", "--quiet", action="store_true", help="print no report")

    i = sub.add_parser("info", help="describe a compressed checkpoint")
    i.add_argument("file")
    generation.add_commands(sub)  # generate, chat, perplexity
    return p


def _one_line(text):
    """text with line breaks and other control characters escaped (a file
    name may hold them), so that an error stays on one line."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def main(argv=None):
    """Entry point; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        if args.command == "info":
            _info(args.file, sys.stdout)
            return 0
        if args.command in generation.COMMANDS:
            return generation.run_command(args)
        if args.config is not None and args.module is not None:
            raise CliError("give either --config or --module, not both")
        for name in ("seq_len", "samples", "local_workers"):
            v = getattr(args, name)
            if v is not None and v < 1:
                raise CliError(f"--{name.replace('_', '-')} must be at least 1, got {v}")
        log = (lambda msg: None) if args.quiet else (lambda msg: print(msg, file=sys.stderr))
        if not (len(args.weights) == 1 and is_gguf(args.weights[0])):
            check_output(
                args.output,
                _inputs(args.weights, args.config, args.module, args.calibration)[2],
                output_format(args.output, args.fmt, args.module),
            )
        with _executor(args.scheduler, args.local_workers) as executor:
            report = quantize_files(
                args.weights,
                args.output,
                config_dir=args.config,
                module=args.module,
                R=args.R,
                R2=args.R2,
                bits=args.bits,
                hadamard_block=args.block,
                seed=args.seed,
                include=args.include,
                exclude=args.exclude,
                calibration=args.calibration,
                seq_len=args.seq_len,
                samples=args.samples,
                executor=executor,
                progress=not args.no_progress,
                log=log,
                dense_dtype=args.dense_dtype,
                fmt=args.fmt,
                tied=args.tied,
            )
        if not args.quiet:
            print(report)
            print(f"wrote {args.output}")
        return 0
    except (
        CliError,
        ShardError,
        CheckpointError,
        LayerError,
        ValueError,
        TypeError,
        OSError,
    ) as exc:
        print(f"wzr: error: {_one_line(str(exc))}", file=sys.stderr)
        return 1
