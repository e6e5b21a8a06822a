"""Running model folders: loading, generation with timings, chat, perplexity.

The functions take any transformers causal language model, compressed (a
folder written by :func:`wzr.hf.save_pretrained`) or float, so that the two
can be compared.  The ``generate``, ``chat`` and ``perplexity`` commands of
``python3 -m wzr`` are defined here (:func:`add_commands`, :func:`run_command`).
"""

import math
import os
import sys
import time
from dataclasses import dataclass

import torch

__all__ = [
    "ModelError",
    "load_model",
    "compile_decoding",
    "timed_generate",
    "Generation",
    "perplexity",
    "Perplexity",
    "chat",
    "add_commands",
    "run_command",
    "COMMANDS",
]

#: The subcommands defined here.
COMMANDS = ("generate", "chat", "perplexity")


class ModelError(ValueError):
    """A model folder, tokenizer or text that cannot be used (one-line message)."""


def _brief(exc):
    text = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {text[0] if text else ''}"


def load_model(folder, *, dtype=None, tokenizer=True):
    """(model, tokenizer) from a transformers folder, compressed or float.

    Args:
        folder: a folder with ``config.json`` and the weights.
        dtype: torch dtype of the float tensors (default: the folder's).
        tokenizer: also load the tokenizer (it must be in the folder).

    Raises:
        ModelError: the folder is missing, or transformers cannot build the
            model or the tokenizer from it.
    """
    import transformers

    from . import hf  # noqa: F401  (registers the folders' quantisation method)

    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise ModelError(f"{folder} is not a folder")
    if not os.path.isfile(os.path.join(folder, "config.json")):
        raise ModelError(f"no config.json in {folder}")
    try:
        model = transformers.AutoModelForCausalLM.from_pretrained(
            folder, local_files_only=True, **({} if dtype is None else {"dtype": dtype})
        )
    except Exception as exc:  # transformers' errors for a folder it cannot use
        raise ModelError(f"cannot load a model from {folder}: {_brief(exc)}") from None
    model.eval()
    tok = None
    if tokenizer:
        try:
            tok = transformers.AutoTokenizer.from_pretrained(folder, local_files_only=True)
        except Exception as exc:
            raise ModelError(f"cannot load the tokenizer of {folder}: {_brief(exc)}") from None
    return model, tok


def compile_decoding(model, *, fullgraph=False, backend="inductor"):
    """Make ``model.generate`` run its decoding steps compiled.

    The model generates with a static key-value cache (a fixed-size cache,
    so that every step has the same shapes), and transformers compiles the
    one-token forward with ``torch.compile`` on its first decoding step;
    the prompt's pass runs eagerly.  The compressed layers trace as one
    operator each (their Meta kernels give the shapes), so the graph holds
    them without a break.  The first call pays for the compilation (tens of
    seconds for a small model on a few cores); the tokens are those of the
    eager run.

    Args:
        model: a transformers causal language model.
        fullgraph: ask for one graph per step (an error where the model's
            own code breaks it).
        backend: the ``torch.compile`` backend.
    """
    from transformers import CompileConfig

    gc = model.generation_config
    gc.cache_implementation = "static"
    gc.compile_config = CompileConfig(fullgraph=fullgraph, dynamic=False, backend=backend)
    # transformers compiles on its own only on accelerators unless told to.
    gc.compile_config._compile_all_devices = True
    gc.disable_compile = False
    return model


# ---------------------------------------------------------------------------
# Generation.


@dataclass
class Generation:
    """Result of :func:`timed_generate`: the new token ids and the times of
    the prompt's pass (prefill) and of the following tokens (decoding)."""

    ids: torch.Tensor  # (batch, new tokens)
    prompt_tokens: int
    prefill_seconds: float
    decode_seconds: float

    @property
    def new_tokens(self):
        return self.ids.shape[-1]

    @property
    def prefill_tokens_per_second(self):
        return self.prompt_tokens / self.prefill_seconds if self.prefill_seconds > 0 else math.inf

    @property
    def decode_tokens_per_second(self):
        """Tokens after the first (which the prefill pass gives) per second."""
        n = self.new_tokens - 1
        if n <= 0:
            return math.nan
        return n / self.decode_seconds if self.decode_seconds > 0 else math.inf


class _Clock:
    """Streamer that notes when generate hands out the prompt, the first new
    token and the last one (and passes new tokens on to ``on_token``)."""

    def __init__(self, on_token=None):
        self.on_token = on_token
        self.prompt_seen = False
        self.first = self.last = None

    def put(self, value):
        if not self.prompt_seen:  # generate hands the prompt first
            self.prompt_seen = True
            return
        now = time.perf_counter()
        if self.first is None:
            self.first = now
        self.last = now
        if self.on_token is not None:
            self.on_token(value)

    def end(self):
        pass


def timed_generate(
    model,
    input_ids,
    max_new_tokens,
    *,
    attention_mask=None,
    exact=False,
    on_token=None,
    **generate_kwargs,
):
    """``model.generate`` (greedy unless told otherwise) with timings.

    Args:
        input_ids: (1, prompt length) long tensor.
        max_new_tokens: positive int.
        exact: produce exactly max_new_tokens (no stop at the end-of-text
            token), for measurements.
        on_token: optional callable given each new token id tensor as it comes.
        generate_kwargs: passed to ``generate`` (e.g. do_sample=True).

    Returns:
        :class:`Generation`.
    """
    if not isinstance(max_new_tokens, int) or max_new_tokens < 1:
        raise ModelError(
            f"the number of new tokens must be a positive integer, got {max_new_tokens!r}"
        )
    if input_ids.dim() != 2 or input_ids.shape[0] != 1 or input_ids.shape[1] == 0:
        raise ModelError(
            f"the prompt must be one non-empty sequence, got shape {tuple(input_ids.shape)}"
        )
    clock = _Clock(on_token)
    kwargs = dict(do_sample=False, max_new_tokens=max_new_tokens, streamer=clock)
    if exact:
        kwargs["min_new_tokens"] = max_new_tokens
    if attention_mask is None:
        attention_mask = torch.ones_like(input_ids)
    if getattr(model.generation_config, "pad_token_id", None) is None:
        eos = getattr(model.generation_config, "eos_token_id", None)
        kwargs["pad_token_id"] = eos[0] if isinstance(eos, (list, tuple)) and eos else eos
    kwargs.update(generate_kwargs)
    start = time.perf_counter()
    with torch.inference_mode():
        out = model.generate(input_ids, attention_mask=attention_mask, **kwargs)
    end = time.perf_counter()
    first = clock.first if clock.first is not None else end
    last = clock.last if clock.last is not None else end
    new = out[:, input_ids.shape[1] :]
    return Generation(
        ids=new,
        prompt_tokens=input_ids.shape[1],
        prefill_seconds=first - start,
        decode_seconds=last - first,
    )


# ---------------------------------------------------------------------------
# Perplexity.


@dataclass
class Perplexity:
    """Result of :func:`perplexity`."""

    value: float  # exp(mean negative log-likelihood per scored token)
    nll: float  # mean negative log-likelihood (nats per token)
    tokens: int  # tokens scored
    windows: int
    seconds: float


def perplexity(model, ids, *, window=512, stride=None, max_windows=None):
    """Perplexity of a causal LM on a token sequence, by sliding windows.

    Each window holds up to ``window`` tokens and starts ``stride`` tokens
    after the previous one; the tokens it adds beyond the previous window are
    scored with what precedes them in the window as context (with
    ``stride == window`` the windows are disjoint).  The log-likelihoods are
    summed in float64.

    Args:
        ids: 1-D long tensor of token ids (at least 2).
        window, stride: positive ints, stride <= window (None: the window,
            disjoint windows).
        max_windows: score only the first this many windows (None: all).
    """
    if stride is None:
        stride = window
    for name, v in (("window", window), ("stride", stride)):
        if not isinstance(v, int) or isinstance(v, bool) or v < 1:
            raise ModelError(f"{name} must be a positive integer, got {v!r}")
    if stride > window:
        raise ModelError(
            f"stride ({stride}) must not exceed window ({window}): tokens "
            "between windows would not be scored"
        )
    if window < 2:
        raise ModelError("window must be at least 2 tokens")
    if max_windows is not None and (not isinstance(max_windows, int) or max_windows < 1):
        raise ModelError(f"max_windows must be a positive integer, got {max_windows!r}")
    ids = torch.as_tensor(ids).reshape(-1).long()
    if ids.numel() < 2:
        raise ModelError(f"the text has {ids.numel()} token(s); perplexity needs at least 2")
    limit = getattr(model.config, "max_position_embeddings", None)
    if isinstance(limit, int) and min(window, ids.numel()) > limit:
        raise ModelError(f"window ({window}) exceeds the model's {limit} positions")
    total, scored, windows = 0.0, 0, 0
    start = time.perf_counter()
    prev_end = 0
    with torch.inference_mode():
        for begin in range(0, ids.numel(), stride):
            end = min(begin + window, ids.numel())
            new = end - max(prev_end, begin + 1)  # the first token of the text has no context
            if new > 0:
                chunk = ids[begin:end].unsqueeze(0)
                logits = model(chunk, use_cache=False).logits[0, :-1].double()
                targets = chunk[0, 1:]
                nll = torch.nn.functional.cross_entropy(
                    logits[-new:], targets[-new:], reduction="sum"
                )
                total += float(nll)
                scored += new
                windows += 1
            prev_end = end
            if end == ids.numel() or (max_windows is not None and windows >= max_windows):
                break
    mean = total / scored
    return Perplexity(
        value=math.exp(mean),
        nll=mean,
        tokens=scored,
        windows=windows,
        seconds=time.perf_counter() - start,
    )


def _read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise ModelError(f"cannot read the text {path}: {exc}") from None


def text_ids(tokenizer, text):
    """The text's token ids as a 1-D tensor (no special tokens added)."""
    return torch.tensor(tokenizer(text, add_special_tokens=False)["input_ids"], dtype=torch.long)


# ---------------------------------------------------------------------------
# Chat.


def chat(model, tokenizer, lines, out, *, max_new_tokens=256, system=None):
    """Answer each line of ``lines`` (an iterable of strings, e.g. stdin),
    keeping the conversation, with the tokenizer's chat template; the
    replies are written to ``out`` as they are produced.  Empty lines are
    skipped; ``/exit`` ends the conversation.  Returns the messages."""
    if not getattr(tokenizer, "chat_template", None):
        raise ModelError("the tokenizer has no chat template: use generate instead")
    messages = [] if system is None else [{"role": "system", "content": system}]
    interactive = hasattr(lines, "isatty") and lines.isatty()
    if interactive:
        print("> ", end="", file=out, flush=True)
    for line in lines:
        line = line.strip()
        if line == "/exit":
            break
        if line:
            messages.append({"role": "user", "content": line})
            try:
                ids = tokenizer.apply_chat_template(
                    messages, add_generation_prompt=True, return_tensors="pt", return_dict=True
                )
            except Exception as exc:  # a template that fails on these messages
                raise ModelError(f"the chat template failed: {_brief(exc)}") from None
            stream = _TextStream(tokenizer, out)
            gen = timed_generate(
                model,
                ids["input_ids"],
                max_new_tokens,
                attention_mask=ids.get("attention_mask"),
                on_token=stream.put,
            )
            reply = stream.finish(gen.ids[0])
            messages.append({"role": "assistant", "content": reply})
        if interactive:
            print("> ", end="", file=out, flush=True)
    return messages


class _TextStream:
    """Writes the text of the new tokens as they come (whole words: text is
    written up to its last space until the end)."""

    def __init__(self, tokenizer, out):
        self.tokenizer, self.out = tokenizer, out
        self.ids, self.written = [], 0

    def _text(self):
        return self.tokenizer.decode(self.ids, skip_special_tokens=True)

    def put(self, value):
        self.ids.extend(int(v) for v in value.reshape(-1).tolist())
        text = self._text()
        cut = text.rfind(" ")
        if cut > self.written:
            self.out.write(text[self.written : cut])
            self.out.flush()
            self.written = cut

    def finish(self, ids):
        self.ids = [int(v) for v in ids.reshape(-1).tolist()]
        text = self._text()
        self.out.write(text[self.written :] + "\n")
        self.out.flush()
        return text.strip()


# ---------------------------------------------------------------------------
# The commands.


def add_commands(sub):
    """Add the generate, chat and perplexity subcommands to an argparse
    subparsers object."""
    g = sub.add_parser("generate", help="generate text from a prompt with a model folder")
    g.add_argument(
        "folder",
        help="model folder (written by quantize as a transformers folder, "
        "or any float transformers folder)",
    )
    g.add_argument("--prompt", required=True, help="the prompt text")
    g.add_argument("--max-new-tokens", type=int, default=64)
    g.add_argument(
        "--chat-template",
        action="store_true",
        help="wrap the prompt as a user message in the tokenizer's chat template",
    )
    g.add_argument("--threads", type=int, help="torch threads (default: torch's)")
    g.add_argument(
        "--compile",
        action="store_true",
        help="compile the decoding step (static cache, torch.compile); the first run "
        "compiles, which takes a while",
    )

    c = sub.add_parser("chat", help="chat with a model folder (one message per line on stdin)")
    c.add_argument("folder")
    c.add_argument("--max-new-tokens", type=int, default=256)
    c.add_argument("--system", help="system message")
    c.add_argument("--threads", type=int)
    for each in (g, c):
        each.add_argument(
            "--no-fuse",
            dest="fuse",
            action="store_false",
            help="keep sibling projections (q/k/v, gate/up) as separate layers",
        )

    p = sub.add_parser("perplexity", help="perplexity of a model folder on a text file")
    p.add_argument("folder")
    p.add_argument("--text", required=True, metavar="FILE", help="UTF-8 text file")
    p.add_argument("--window", type=int, default=512, help="tokens per window")
    p.add_argument(
        "--stride",
        type=int,
        help="tokens between window starts (default: the window, disjoint windows)",
    )
    p.add_argument("--max-windows", type=int, help="score only the first N windows")
    p.add_argument(
        "--reference",
        metavar="FLOAT_FOLDER",
        help="also measure this (float) model folder, for comparison",
    )
    p.add_argument("--threads", type=int)


def _positive(args, *names):
    for name in names:
        v = getattr(args, name, None)
        if v is not None and v < 1:
            raise ModelError(f"--{name.replace('_', '-')} must be at least 1, got {v}")


def run_command(args, out=None):
    """Run a parsed generate, chat or perplexity command; returns the exit
    status.  Raises :class:`ModelError` (and OSError) for expected failures."""
    out = out or sys.stdout
    _positive(args, "max_new_tokens", "threads", "window", "stride", "max_windows")
    if args.command == "perplexity" and args.stride is not None and args.stride > args.window:
        raise ModelError(
            f"--stride ({args.stride}) must not exceed --window ({args.window}): "
            "tokens between windows would not be scored"
        )
    # The command's output is the text and the figures, without loading bars.
    try:
        from transformers.utils import logging as hf_logging
    except ImportError:
        raise ModelError(
            f"the {args.command} command needs transformers (pip install transformers)"
        ) from None
    bars = hf_logging.is_progress_bar_enabled()
    hf_logging.disable_progress_bar()
    try:
        return _run(args, out)
    finally:
        if bars:
            hf_logging.enable_progress_bar()


def _run(args, out):
    if args.threads is not None:
        torch.set_num_threads(args.threads)
    if args.command == "perplexity":
        text = _read_text(args.text)
        if args.reference is not None:
            load_model(args.reference, tokenizer=False)  # fail early, before the long run
        rows = []
        for label, folder in (("model", args.folder), ("reference", args.reference)):
            if folder is None:
                continue
            model, tok = load_model(folder)
            ids = text_ids(tok, text)
            r = perplexity(
                model, ids, window=args.window, stride=args.stride, max_windows=args.max_windows
            )
            rows.append((label, folder, r))
            del model
        for label, folder, r in rows:
            print(
                f"{label}: {folder}: perplexity {r.value:.4f} ({r.tokens} tokens, "
                f"{r.windows} windows, {r.seconds:.1f} s)",
                file=out,
            )
        if len(rows) == 2:
            print(f"ratio: {rows[0][2].value / rows[1][2].value:.4f}", file=out)
        return 0
    model, tok = load_model(args.folder)
    if getattr(args, "fuse", False):
        from .fusion import fuse_projections

        fuse_projections(model)
    if args.command == "chat":
        chat(model, tok, sys.stdin, out, max_new_tokens=args.max_new_tokens, system=args.system)
        return 0
    if args.chat_template:
        if not getattr(tok, "chat_template", None):
            raise ModelError("the tokenizer has no chat template (drop --chat-template)")
        enc = tok.apply_chat_template(
            [{"role": "user", "content": args.prompt}],
            add_generation_prompt=True,
            return_tensors="pt",
            return_dict=True,
        )
    else:
        enc = tok(args.prompt, return_tensors="pt")
    if enc["input_ids"].shape[1] == 0:
        raise ModelError("the prompt has no tokens")
    if args.compile:
        compile_decoding(model)
    gen = timed_generate(
        model, enc["input_ids"], args.max_new_tokens, attention_mask=enc.get("attention_mask")
    )
    print(tok.decode(gen.ids[0], skip_special_tokens=True), file=out)
    print(
        f"prefill: {gen.prompt_tokens} tokens, {gen.prefill_tokens_per_second:.1f} tokens/s; "
        f"decoding: {gen.new_tokens} tokens, {gen.decode_tokens_per_second:.1f} tokens/s",
        file=sys.stderr,
    )
    return 0
