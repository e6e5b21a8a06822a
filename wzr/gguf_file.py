"""Models stored as GGUF files: read into a float transformers model.

A GGUF file holds a model's configuration, its tokenizer and its tensors
(float or block-quantised).  :func:`load_gguf` reads it with transformers'
own GGUF support (which uses the ``gguf`` package): every tensor is
dequantised to float, the configuration becomes a transformers config and
the tokenizer a transformers tokenizer.  The model can then be compressed
with :func:`wzr.quantize_model` like any other.  Architectures are those
transformers reads from GGUF (Llama, Mistral, Qwen2, GPT-2 and others).
"""

import os

import torch

__all__ = ["is_gguf", "load_gguf", "GGUF_MAGIC"]

#: The first four bytes of every GGUF file.
GGUF_MAGIC = b"GGUF"


def is_gguf(path):
    """True if ``path`` is a regular file that starts with the GGUF magic."""
    try:
        with open(path, "rb") as f:
            return os.path.isfile(path) and f.read(4) == GGUF_MAGIC
    except OSError:
        return False


def _brief(exc):
    text = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {text[0] if text else ''}"


def load_gguf(path, *, dtype=torch.float32, tokenizer=True):
    """(model, tokenizer) from a GGUF file, the tensors dequantised to ``dtype``.

    Args:
        path: the .gguf file.
        dtype: floating dtype of the model's parameters.
        tokenizer: also read the tokenizer (None is returned in its place
            when False or when the file holds none transformers can use).

    Raises:
        ValueError naming the file if it is not a GGUF file or transformers
        cannot build a model from it (for example an architecture it does
        not read from GGUF); ImportError if the ``gguf`` package is missing.
    """
    path = os.fspath(path)
    if not is_gguf(path):
        raise ValueError(f"{path} is not a GGUF file (it does not start with 'GGUF')")
    import gguf  # noqa: F401  (transformers needs it; say so up front)
    import transformers

    folder, name = os.path.split(os.path.abspath(path))
    try:
        model = transformers.AutoModelForCausalLM.from_pretrained(
            folder, gguf_file=name, dtype=dtype, local_files_only=True
        )
    except Exception as exc:  # transformers' errors for a file it cannot use
        raise ValueError(f"cannot build a model from the GGUF file {path}: {_brief(exc)}") from None
    model.eval()
    tok = None
    if tokenizer:
        try:
            tok = transformers.AutoTokenizer.from_pretrained(
                folder, gguf_file=name, local_files_only=True
            )
        except Exception:  # a file without a tokenizer transformers can use
            tok = None
    return model, tok
