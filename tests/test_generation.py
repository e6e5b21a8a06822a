"""Generation with timings, perplexity and chat (wzr.generation), and the
generate, chat and perplexity commands."""

import io
import math
import os
import subprocess
import sys

import pytest
import reference as ref
import torch

import wzr

transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")
from wzr import generation as G  # noqa: E402
from wzr import hf  # noqa: E402
from wzr.cli import main  # noqa: E402

WORDS = "the a cat dog sat on mat and ran to house big small red blue is was".split()
TEXT = " ".join(WORDS[i * 7 % len(WORDS)] for i in range(400))
TEMPLATE = (
    "{% for m in messages %}{{ m['role'] }} {{ m['content'] }} {% endfor %}"
    "{% if add_generation_prompt %}the {% endif %}"
)


def tiny_tokenizer(template=True):
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, **{w: i + 3 for i, w in enumerate(WORDS)}}
    t = tokenizers.Tokenizer(tokenizers.models.WordLevel(vocab, unk_token="<unk>"))
    t.pre_tokenizer = tokenizers.pre_tokenizers.Whitespace()
    t.decoder = tokenizers.decoders.WordPiece()
    tok = transformers.PreTrainedTokenizerFast(
        tokenizer_object=t, unk_token="<unk>", bos_token="<s>", eos_token="</s>"
    )
    if template:
        tok.chat_template = TEMPLATE
    return tok


def tiny_llama(seed=0):
    return ref.tiny_llama(
        seed=seed, vocab_size=32, max_position_embeddings=128, bos_token_id=1, eos_token_id=2
    )


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """{"float": float folder, "wzr": the same model with two layers compressed}."""
    base = tmp_path_factory.mktemp("gen")
    model = tiny_llama()
    model.save_pretrained(base / "float")
    tiny_tokenizer().save_pretrained(base / "float")
    report = wzr.quantize_model(model, R=3, include=["*.mlp.down_proj", "*.o_proj"], progress=False)
    hf.save_pretrained(model, tiny_tokenizer(), base / "wzr", report=report)
    (base / "text.txt").write_text(TEXT)
    return {"float": base / "float", "wzr": base / "wzr", "text": base / "text.txt"}


def reference_nll(model, ids):
    """float64 mean negative log-likelihood of ids[1:] given all that precedes."""
    with torch.no_grad():
        logits = model(ids.unsqueeze(0)).logits[0, :-1].double()
    return float(torch.nn.functional.cross_entropy(logits, ids[1:], reduction="mean"))


def brute_force_nll(model, ids, window, stride):
    """Mean NLL with each token scored alone, its context starting where the
    first window that reaches past it starts (float64)."""
    total = 0.0
    for j in range(1, ids.numel()):
        begin = 0
        while begin + window <= j:
            begin += stride
        with torch.no_grad():
            logits = model(ids[begin:j].unsqueeze(0)).logits[0, -1].double()
        total -= float(torch.log_softmax(logits, -1)[ids[j]])
    return total / (ids.numel() - 1)


@pytest.mark.parametrize("window, stride, count", [(512, 512, 1), (50, 50, 3), (50, 25, 4)])
def test_perplexity_matches_a_float64_reference(window, stride, count):
    model = tiny_llama()
    ids = torch.randint(3, 20, (120,), generator=torch.Generator().manual_seed(1))
    r = G.perplexity(model, ids, window=window, stride=stride)
    assert r.windows == count
    if stride == window:  # disjoint windows, each scored on its own
        parts = [ids[i : i + window] for i in range(0, ids.numel(), window)]
        tokens = sum(p.numel() - 1 for p in parts)
        want = sum(reference_nll(model, p) * (p.numel() - 1) for p in parts) / tokens
    else:  # every token after the first scored once
        tokens = ids.numel() - 1
        want = brute_force_nll(model, ids, window, stride)
    assert r.tokens == tokens
    assert r.nll == pytest.approx(want, rel=1e-5)
    assert r.value == pytest.approx(math.exp(want), rel=1e-5)


def test_perplexity_with_max_windows_scores_the_first_windows_only():
    model = tiny_llama()
    ids = torch.randint(3, 20, (400,), generator=torch.Generator().manual_seed(2))
    r = G.perplexity(model, ids, window=100, stride=100, max_windows=2)
    assert (r.windows, r.tokens) == (2, 198)
    assert r.nll == pytest.approx(G.perplexity(model, ids[:200], window=100).nll, rel=1e-12)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(window=0), "window must be a positive"),
        (dict(window=64, stride=65), "must not exceed window"),
        (dict(window=1, stride=1), "at least 2"),
        (dict(window=256), "exceeds the model's 128 positions"),
        (dict(max_windows=0), "max_windows"),
    ],
)
def test_perplexity_refuses_bad_windows(kwargs, message):
    with pytest.raises(G.ModelError, match=message):
        G.perplexity(tiny_llama(), torch.arange(200) % 20, **kwargs)


def test_timed_generate_gives_the_generate_tokens_and_counts_them():
    model = tiny_llama()
    ids = tiny_tokenizer()("the cat sat", return_tensors="pt")["input_ids"]
    with torch.no_grad():
        want = model.generate(
            ids, max_new_tokens=12, min_new_tokens=12, do_sample=False, pad_token_id=2
        )[:, ids.shape[1] :]
    g = G.timed_generate(model, ids, 12, exact=True)
    assert torch.equal(g.ids, want)
    assert (g.prompt_tokens, g.new_tokens) == (3, 12)
    assert g.prefill_seconds > 0 and g.decode_seconds > 0
    with pytest.raises(G.ModelError, match="positive integer"):
        G.timed_generate(model, ids, 0)


def test_chat_keeps_the_conversation_and_answers_each_line(folders):
    model, tok = G.load_model(folders["wzr"])
    out = io.StringIO()
    messages = G.chat(
        model, tok, io.StringIO("cat\n\ndog sat\n/exit\nnever\n"), out, max_new_tokens=4
    )
    assert [m["role"] for m in messages] == ["user", "assistant", "user", "assistant"]
    assert [m["content"] for m in messages[::2]] == ["cat", "dog sat"]
    # The second reply is what generate gives for the whole conversation so far.
    enc = tok.apply_chat_template(
        messages[:3], add_generation_prompt=True, return_tensors="pt", return_dict=True
    )
    g = G.timed_generate(model, enc["input_ids"], 4)
    assert messages[3]["content"] == tok.decode(g.ids[0], skip_special_tokens=True).strip()
    assert out.getvalue().splitlines() == [messages[1]["content"], messages[3]["content"]]


# ---------------------------------------------------------------------------
# The commands.


def test_generate_command_prints_the_greedy_text_and_the_speeds(folders, capsys):
    assert (
        main(["generate", str(folders["wzr"]), "--prompt", "the cat", "--max-new-tokens", "6"]) == 0
    )
    out, err = capsys.readouterr()
    model, tok = G.load_model(folders["wzr"])
    ids = tok("the cat", return_tensors="pt")["input_ids"]
    want = tok.decode(G.timed_generate(model, ids, 6).ids[0], skip_special_tokens=True)
    assert out == want + "\n"
    assert "prefill: 2 tokens" in err and "tokens/s" in err


@pytest.mark.slow
def test_chat_command_reads_stdin(folders):
    # The real entry point, the messages piped in.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(
        [sys.executable, "-m", "wzr", "chat", str(folders["wzr"]), "--max-new-tokens", "3"],
        input="cat\ndog\n",
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    model, tok = G.load_model(folders["wzr"])
    want = G.chat(model, tok, io.StringIO("cat\ndog\n"), io.StringIO(), max_new_tokens=3)
    assert proc.stdout.splitlines() == [m["content"] for m in want[1::2]]


def test_perplexity_command_with_a_reference(folders, capsys):
    assert (
        main(
            [
                "perplexity",
                str(folders["wzr"]),
                "--text",
                str(folders["text"]),
                "--window",
                "64",
                "--stride",
                "64",
                "--reference",
                str(folders["float"]),
            ]
        )
        == 0
    )
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines] == ["model", "reference", "ratio"]
    values = [float(line.split("perplexity ")[1].split()[0]) for line in lines[:2]]
    for line, key in zip(lines, ("wzr", "float")):
        model, tok = G.load_model(folders[key])
        want = G.perplexity(model, G.text_ids(tok, TEXT), window=64, stride=64).value
        assert float(line.split("perplexity ")[1].split()[0]) == pytest.approx(want, abs=1e-4)
    assert float(lines[2].split()[1]) == pytest.approx(values[0] / values[1], abs=1e-3)


def _no_template(folders, tmp_path):
    import shutil

    d = tmp_path / "plain"
    shutil.copytree(folders["float"], d)
    tiny_tokenizer(template=False).save_pretrained(d)
    cfg = d / "tokenizer_config.json"
    text = cfg.read_text()
    assert "chat_template" not in text
    for name in ("chat_template.jinja", "chat_template.json"):
        (d / name).unlink(missing_ok=True)
    return d


@pytest.mark.parametrize(
    "args, message",
    [
        (["generate", "{tmp}/missing", "--prompt", "x"], "is not a folder"),
        (["generate", "{tmp}", "--prompt", "x"], "no config.json"),
        (["generate", "{wzr}", "--prompt", "x", "--max-new-tokens", "0"], "at least 1"),
        (["perplexity", "{wzr}", "--text", "{tmp}/missing.txt"], "cannot read the text"),
        (
            ["perplexity", "{wzr}", "--text", "{text}", "--window", "64", "--stride", "128"],
            "must not exceed --window",
        ),
        (
            ["perplexity", "{wzr}", "--text", "{text}", "--reference", "{tmp}/missing"],
            "is not a folder",
        ),
        (["chat", "{plain}"], "no chat template"),
        (["generate", "{plain}", "--prompt", "x", "--chat-template"], "no chat template"),
        (["generate", "{broken}", "--prompt", "x"], "cannot load a model"),
    ],
)
def test_command_failures_are_one_error_line(folders, tmp_path, capsys, monkeypatch, args, message):
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "config.json").write_text("{not json")
    monkeypatch.setattr("sys.stdin", io.StringIO("hello\n"))
    names = dict(tmp=tmp_path, wzr=folders["wzr"], text=folders["text"], broken=broken)
    if any("{plain}" in a for a in args):
        names["plain"] = _no_template(folders, tmp_path)
    argv = [a.format(**names) for a in args]
    assert main(argv) != 0
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("wzr: error: ") and message in err[0], err
