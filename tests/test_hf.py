"""Compressed models as transformers folders: saved with wzr.hf.save_pretrained,
loaded with AutoModelForCausalLM.from_pretrained after `import wzr`."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest
import reference as ref
import torch

import wzr

transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")
hf = pytest.importorskip("wzr.hf")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORDS = "the a cat dog sat on mat and ran to house big small red blue is was".split()
PROMPT = "the cat sat on the mat"


def tiny_tokenizer():
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, **{w: i + 3 for i, w in enumerate(WORDS)}}
    t = tokenizers.Tokenizer(tokenizers.models.WordLevel(vocab, unk_token="<unk>"))
    t.pre_tokenizer = tokenizers.pre_tokenizers.Whitespace()
    t.decoder = tokenizers.decoders.WordPiece()
    return transformers.PreTrainedTokenizerFast(
        tokenizer_object=t, unk_token="<unk>", bos_token="<s>", eos_token="</s>"
    )


def tiny_llama(seed=0):
    return ref.tiny_llama(
        seed=seed, vocab_size=64, max_position_embeddings=128, bos_token_id=1, eos_token_id=2
    )


def greedy(model, n=32):
    ids = tiny_tokenizer()(PROMPT, return_tensors="pt")["input_ids"]
    with torch.no_grad():
        return model.generate(
            ids, max_new_tokens=n, min_new_tokens=n, do_sample=False, pad_token_id=2
        )[0, ids.shape[1] :].tolist()


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """(folder, the compressed model, its greedy tokens): every linear layer
    compressed, the output layer included (tied to the float embedding)."""
    folder = tmp_path_factory.mktemp("hf") / "model"
    model = tiny_llama()
    report = wzr.quantize_model(model, R=2, progress=False, tied="untie")
    assert "lm_head" in [r.name for r in report.layers]
    hf.save_pretrained(model, tiny_tokenizer(), folder, report=report)
    return folder, model, greedy(model)


LOAD_AND_GENERATE = """
import json, sys, torch
import wzr
from transformers import AutoModelForCausalLM, AutoTokenizer
folder = sys.argv[1]
model = AutoModelForCausalLM.from_pretrained(folder)
tok = AutoTokenizer.from_pretrained(folder)
ids = tok({prompt!r}, return_tensors="pt")["input_ids"]
out = model.generate(ids, max_new_tokens=32, min_new_tokens=32, do_sample=False, pad_token_id=2)
kinds = {{name: type(m).__name__ for name, m in model.named_modules()
         if isinstance(m, (torch.nn.Linear, wzr.TrellisLinear))}}
print(json.dumps({{"tokens": out[0, ids.shape[1]:].tolist(), "kinds": kinds,
                  "weights": [n for n, _ in model.named_parameters() if "proj" in n or "lm_head" in n]}}))
"""


@pytest.mark.slow
def test_fresh_interpreter_loads_the_folder_and_generates_the_same_tokens(saved):
    folder, model, tokens = saved
    cfg = json.loads((folder / "config.json").read_text())
    q = cfg["quantization_config"]
    assert q["quant_method"] == "wzr" and q["layers"]["lm_head"]["R"] == 2
    assert cfg["tie_word_embeddings"] is False
    assert (folder / "model.safetensors").is_file() and (folder / "tokenizer.json").is_file()
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(
        [sys.executable, "-c", LOAD_AND_GENERATE.format(prompt=PROMPT), str(folder)],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["tokens"] == tokens
    assert set(got["kinds"].values()) == {"TrellisLinear"} and len(got["kinds"]) == 8
    assert got["weights"] == []  # no float weight was built for a compressed layer


def _state(model):
    return {k: v for k, v in model.state_dict().items()}


def test_save_pretrained_of_a_loaded_model_round_trips(saved, tmp_path):
    folder, model, tokens = saved
    loaded = transformers.AutoModelForCausalLM.from_pretrained(folder)
    loaded.save_pretrained(tmp_path / "again")
    again = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "again")
    a, b = _state(model), _state(again)
    assert a.keys() == b.keys()
    for k in a:
        assert a[k].dtype == b[k].dtype and torch.equal(a[k], b[k]), k
    assert greedy(again) == tokens


def test_a_bfloat16_load_keeps_the_layers_buffers_exact(saved):
    folder, model, _ = saved
    loaded = transformers.AutoModelForCausalLM.from_pretrained(folder, dtype=torch.bfloat16)
    assert loaded.model.embed_tokens.weight.dtype == torch.bfloat16
    for name, mine in model.named_modules():
        if isinstance(mine, wzr.TrellisLinear):
            theirs = loaded.get_submodule(name)
            for key, t in mine.state_dict().items():
                u = theirs.state_dict()[key]
                assert u.dtype == t.dtype and torch.equal(u, t), (name, key)


def _edit_config(src, dst, edit):
    shutil.copytree(src, dst)
    cfg = json.loads((dst / "config.json").read_text())
    edit(cfg["quantization_config"])
    (dst / "config.json").write_text(json.dumps(cfg))


@pytest.mark.parametrize(
    "edit, message",
    [
        (
            lambda q: q["layers"].__setitem__("model.layers.0.nope", q["layers"]["lm_head"]),
            "does not have",
        ),
        (lambda q: q["layers"]["lm_head"].__setitem__("out_features", 32), "lists 32x64"),
        (lambda q: q["layers"]["lm_head"].__setitem__("R", 7), "R must be"),
        (lambda q: q["layers"]["lm_head"].__setitem__("hadamard_block", 48), "power of two"),
        (lambda q: q["layers"]["lm_head"].pop("bias"), "lacks bias"),
        (lambda q: q["layers"].__setitem__("model.norm", q["layers"]["lm_head"]), "not a linear"),
        (lambda q: q.__setitem__("format_version", 99), "format_version 99"),
        (lambda q: q.__setitem__("layers", []), "layers must be an object"),
    ],
)
def test_a_folder_whose_config_does_not_fit_the_model_is_refused(saved, tmp_path, edit, message):
    folder, _, _ = saved
    bad = tmp_path / "bad"
    _edit_config(folder, bad, edit)
    before = {p.name: p.read_bytes() for p in bad.iterdir()}
    with pytest.raises(ValueError, match=message):
        transformers.AutoModelForCausalLM.from_pretrained(bad)
    assert {p.name: p.read_bytes() for p in bad.iterdir()} == before


def _drop(sd, key):
    del sd[key]


@pytest.mark.parametrize(
    "edit, message",
    [
        (
            lambda sd: _drop(sd, "model.layers.0.mlp.up_proj.packed"),
            "no tensor model.layers.0.mlp.up_proj.packed",
        ),
        (lambda sd: sd.__setitem__("lm_head.sv", sd["lm_head.sv"].double()), "is F64 [64]"),
        (lambda sd: sd.__setitem__("lm_head.packed", sd["lm_head.packed"][:1]), "I16 [1, 32]"),
        (lambda sd: sd["lm_head.blocks_n"].__setitem__((0, 1), 3), "lm_head.blocks_n"),
        (lambda sd: sd["lm_head.inv_resid_scale2"].fill_(0.5), "inv_resid_scale2"),
        (lambda sd: sd["lm_head.wscale"].fill_(float("nan")), "wscale"),
    ],
)
def test_a_folder_whose_tensors_do_not_fit_its_layers_is_refused(saved, tmp_path, edit, message):
    from safetensors.torch import load_file, save_file

    folder, _, _ = saved
    bad = tmp_path / "bad"
    shutil.copytree(folder, bad)
    sd = load_file(bad / "model.safetensors")
    edit(sd)
    save_file(sd, bad / "model.safetensors", metadata={"format": "pt"})
    before = (bad / "model.safetensors").read_bytes()
    with pytest.raises(ValueError, match=re.escape(message)):
        transformers.AutoModelForCausalLM.from_pretrained(bad)
    assert (bad / "model.safetensors").read_bytes() == before


def test_save_pretrained_refuses_models_it_cannot_write_and_leaves_the_folder(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "keep.txt").write_text("mine")
    with pytest.raises(ValueError, match="no TrellisLinear"):
        hf.save_pretrained(tiny_llama(), None, folder)
    with pytest.raises(TypeError, match="PreTrainedModel"):
        hf.save_pretrained(torch.nn.Sequential(wzr.TrellisLinear(64, 32, 2)), None, folder)
    assert [p.name for p in folder.iterdir()] == ["keep.txt"]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_save_pretrained_replaces_a_folders_files_and_keeps_others(saved, tmp_path):
    folder, model, tokens = saved
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("mine")
    (out / "config.json").write_text("{}")
    hf.save_pretrained(model, tiny_tokenizer(), out)
    assert (out / "keep.txt").read_text() == "mine"
    assert greedy(transformers.AutoModelForCausalLM.from_pretrained(out)) == tokens


@pytest.mark.parametrize(
    "code",
    [
        # wzr first: transformers is not imported by it, and registration follows its import.
        "import sys, wzr\nassert 'transformers' not in sys.modules\n"
        "from transformers.quantizers.auto import AUTO_QUANTIZER_MAPPING as m\n"
        "assert m['wzr'].__name__ == 'WzrHfQuantizer'\n"
        "import importlib.resources, transformers\nassert importlib.resources.files(transformers)\n",
        # transformers first.
        "import transformers, wzr\n"
        "from transformers.quantizers.auto import AUTO_QUANTIZER_MAPPING as m\n"
        "assert m['wzr'].__name__ == 'WzrHfQuantizer'\n",
    ],
)
@pytest.mark.slow
def test_import_wzr_registers_the_method_in_either_import_order(code):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
