"""The command line: sharded safetensors weights in, a compressed checkpoint
out, equal to what quantize_model and save_quantized give in-process."""

import json
import os
import subprocess
import sys

import pytest
import torch
from torch import nn

import wzr
from wzr.cli import main

transformers = pytest.importorskip("transformers")
from safetensors.torch import save_file  # noqa: E402


def llama_config():
    return transformers.LlamaConfig(
        vocab_size=256,
        hidden_size=64,
        intermediate_size=128,
        num_hidden_layers=1,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=64,
        attention_bias=True,
        tie_word_embeddings=True,
    )


def llama(seed=0):
    torch.manual_seed(seed)
    return transformers.LlamaForCausalLM(llama_config()).eval()


def write_sharded_llama(d, shards=3):
    """A tiny tied-embedding model in ``shards`` files with an index; one
    layer's bias sits two shards after its weight."""
    d.mkdir(parents=True, exist_ok=True)
    model = llama()
    model.config.save_pretrained(d)
    state = {
        k: v.contiguous().clone() for k, v in model.state_dict().items() if k != "lm_head.weight"
    }  # tied to the embedding
    late = "model.layers.0.self_attn.q_proj.bias"
    names = [k for k in state if k != late]
    per = -(-len(names) // shards)
    groups = [names[i * per : (i + 1) * per] for i in range(shards)]
    groups[-1].append(late)
    weight_map = {}
    for i, group in enumerate(groups):
        fname = f"model-{i + 1:05d}-of-{shards:05d}.safetensors"
        save_file({k: state[k] for k in group}, str(d / fname))
        weight_map.update({k: fname for k in group})
    (d / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))
    return d


def reference_file(path, model, **kw):
    wzr.quantize_model(model, progress=False, **kw)
    wzr.save_quantized(model, path)
    return model


def assert_same_file(a, b):
    """The same bytes (checkpoints of the same model are byte-reproducible),
    and on failure the first tensor that differs."""
    if a.read_bytes() == b.read_bytes():
        return
    from safetensors import safe_open

    with safe_open(str(a), "pt") as fa, safe_open(str(b), "pt") as fb:
        assert fa.metadata() == fb.metadata()
        assert sorted(fa.keys()) == sorted(fb.keys())
        for k in fa.keys():
            x, y = fa.get_tensor(k), fb.get_tensor(k)
            assert x.dtype == y.dtype and x.shape == y.shape, k
            assert x.reshape(-1).view(torch.uint8).equal(y.reshape(-1).view(torch.uint8)), k
    raise AssertionError(f"{a} and {b} hold the same tensors and metadata in other bytes")


@pytest.mark.slow
def test_sharded_round_trip(tmp_path):
    src = write_sharded_llama(tmp_path / "src")
    out, ref_path = tmp_path / "out.safetensors", tmp_path / "ref.safetensors"
    assert (
        main(
            [
                "quantize",
                str(src),
                "-o",
                str(out),
                "--no-progress",
                "-q",
                "--seed",
                "4",
                "--exclude",
                "*.v_proj",
                "--exclude",
                "*.[gk]*_proj",
            ]
        )
        == 0
    )
    ref = reference_file(ref_path, llama(), seed=4, exclude=["*.v_proj", "*.[gk]*_proj"])
    assert_same_file(out, ref_path)

    with torch.device("meta"):
        fresh = transformers.LlamaForCausalLM(llama_config()).eval()
    wzr.load_quantized(fresh, out)
    assert isinstance(fresh.model.layers[0].mlp.down_proj, wzr.TrellisLinear)
    assert type(fresh.model.layers[0].self_attn.v_proj) is nn.Linear
    ids = torch.randint(0, 256, (1, 12), generator=torch.Generator().manual_seed(0))
    with torch.no_grad():
        assert torch.equal(fresh(ids).logits, ref(ids).logits)

    info = subprocess.run(
        [sys.executable, "-m", "wzr", "info", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(
            os.environ,
            PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(wzr.__file__))] + sys.path),
        ),
    )
    assert info.returncode == 0, info.stderr
    assert "model.layers.0.mlp.down_proj" in info.stdout and " 64x128 " in info.stdout
    assert "v_proj" not in info.stdout.split("compressed layers")[0]
    n_layers = sum(isinstance(m, wzr.TrellisLinear) for m in ref.modules())
    assert f"{n_layers} compressed layers" in info.stdout


@pytest.mark.slow
def test_calibration_text(tmp_path):
    src = write_sharded_llama(tmp_path / "src", shards=2)
    text = tmp_path / "calib.txt"
    text.write_text("def f(x):\n    return x * 2 + 1\n" * 8)
    out, ref_path = tmp_path / "out.safetensors", tmp_path / "ref.safetensors"
    assert (
        main(
            [
                "quantize",
                str(src),
                "-o",
                str(out),
                "--no-progress",
                "-q",
                "--calibration",
                str(text),
                "--seq-len",
                "16",
                "--samples",
                "5",
                "--R2",
                "1",
                "--include",
                "*.o_proj",
                "--include",
                "*.down_proj",
            ]
        )
        == 0
    )
    ids = torch.tensor(list(text.read_bytes()))
    batches = [ids[16 * j : 16 * (j + 1)].unsqueeze(0) for j in range(5)]
    reference_file(
        ref_path, llama(), calibration=batches, R2=1, include=["*.o_proj", "*.down_proj"]
    )
    assert_same_file(out, ref_path)


def small_net():
    """Built by the command line from --module test_cli:small_net."""
    return nn.Sequential(
        nn.Linear(128, 64), nn.GELU(), nn.Linear(64, 96, bias=False), nn.Linear(96, 64)
    )


@pytest.mark.slow
def test_module_path_and_single_file(tmp_path):
    torch.manual_seed(3)
    net = small_net()
    weights = tmp_path / "net.safetensors"
    save_file(net.state_dict(), str(weights))
    out, ref_path = tmp_path / "out.safetensors", tmp_path / "ref.safetensors"
    assert (
        main(
            [
                "quantize",
                str(weights),
                "--module",
                "test_cli:small_net",
                "-o",
                str(out),
                "--no-progress",
                "-q",
                "--include",
                "0",
                "--include",
                "2",
                "--block",
                "32",
                "-R",
                "3",
            ]
        )
        == 0
    )
    reference_file(ref_path, net, include=["0", "2"], hadamard_block=32, R=3)
    assert_same_file(out, ref_path)


def _edit(src, fname, change):
    from safetensors.torch import load_file

    path = src / fname
    tensors = load_file(str(path))
    change(tensors)
    save_file(tensors, str(path))


BAD = {
    "missing tensor": (lambda t: t.pop(sorted(t)[0]), "missing from the weights"),
    "wrong shape": (lambda t: t.update({k: torch.zeros(3) for k in list(t)[:1]}), "has shape"),
}


@pytest.mark.parametrize("case", list(BAD))
def test_bad_weights_write_nothing(tmp_path, capsys, case):
    src = write_sharded_llama(tmp_path / "src", shards=2)
    change, message = BAD[case]
    _edit(src, "model-00002-of-00002.safetensors", change)
    out = tmp_path / "out.safetensors"
    assert main(["quantize", str(src), "-o", str(out), "--no-progress", "-q"]) == 1
    assert message in capsys.readouterr().err
    assert not out.exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["{tmp}/nowhere", "-o", "{tmp}/o.safetensors"], "does not exist"),
        (["{tmp}/empty", "-o", "{tmp}/o.safetensors"], "no .safetensors file"),
        (["{tmp}/w.safetensors", "--module", "no_such_module:f", "-o", "{tmp}/o"], "cannot find"),
        (
            ["{tmp}/w.safetensors", "--module", "test_cli", "-o", "{tmp}/o"],
            "package.module:function",
        ),
        (["{tmp}/w.safetensors", "-o", "{tmp}/o"], "no config.json"),
        (
            ["{tmp}/w.safetensors", "--module", "test_cli:small_net", "-R", "7", "-o", "{tmp}/o"],
            "R",
        ),
        (["info", "{tmp}/w.safetensors"], "not a wzr checkpoint"),
        (["info", "{tmp}/calib.txt"], "header"),
    ],
)
def test_usage_errors(tmp_path, capsys, args, message):
    save_file(small_net().state_dict(), str(tmp_path / "w.safetensors"))
    (tmp_path / "calib.txt").write_text("x" * 100)
    (tmp_path / "empty").mkdir()
    argv = [a.replace("{tmp}", str(tmp_path)) for a in args]
    argv = argv if argv[0] == "info" else ["quantize"] + argv + ["--no-progress", "-q"]
    assert main(argv) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "o").exists()


@pytest.mark.slow
def test_folder_output_loads_with_from_pretrained_and_keeps_the_tie(tmp_path, capsys):
    src = write_sharded_llama(tmp_path / "src", shards=2)
    out = tmp_path / "out"
    assert main(["quantize", str(src), "-o", str(out), "--no-progress", "--seed", "4"]) == 0
    assert "no tokenizer in" in capsys.readouterr().err
    cfg = json.loads((out / "config.json").read_text())
    assert cfg["quantization_config"]["embeddings"] == {"model.embed_tokens": "lm_head"}
    loaded = transformers.AutoModelForCausalLM.from_pretrained(out).eval()
    ref = llama()
    wzr.quantize_model(ref, progress=False, seed=4)
    ids = torch.randint(0, 256, (1, 12))
    with torch.no_grad():
        assert torch.equal(loaded(ids).logits, ref(ids).logits)
    # The input folder is never the output folder.
    assert main(["quantize", str(src), "-o", str(src), "--no-progress", "-q"]) == 1
    assert "holds the input file" in capsys.readouterr().err
    assert sorted(p.name for p in src.iterdir() if p.name.startswith("model.safetensors")) == [
        "model.safetensors.index.json"
    ]
