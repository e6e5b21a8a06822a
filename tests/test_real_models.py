"""Layers real pretrained models have: transformers' Conv1D (GPT-2 family),
heads of any shape (padded), a head tied to the embedding; progress lines
and the report's summary."""

import pytest
import reference as ref
import torch

import wzr

transformers = pytest.importorskip("transformers")


def rel(a, b):
    return float((a - b).detach().norm() / b.detach().norm())


def tiny_gpt2():
    torch.manual_seed(0)
    cfg = transformers.GPT2Config(n_layer=1, n_embd=64, n_head=2, vocab_size=100, n_positions=16)
    return transformers.GPT2LMHeadModel(cfg).eval()


def tiny_llama():
    return ref.tiny_llama(seed=1, intermediate_size=96, num_key_value_heads=1, vocab_size=100)


def test_conv1d_layers_are_compressed_and_the_rest_reported():
    from transformers.pytorch_utils import Conv1D

    model = tiny_gpt2()
    ids = torch.randint(0, 100, (2, 8))
    want = model(ids).logits.detach()
    attn = model.transformer.h[0].attn.c_attn
    w, b = attn.weight.detach().clone(), attn.bias.detach().clone()  # (in, out)
    report = wzr.quantize_model(model, 4, include=["*.attn.c_attn", "*.mlp.c_proj"], progress=False)
    assert [(r.name, r.shape) for r in report.layers] == [
        ("transformer.h.0.attn.c_attn", (192, 64)),
        ("transformer.h.0.mlp.c_proj", (64, 256)),
    ]
    # Every other layer of the model, Conv1D or Linear, is listed dense with its reason.
    assert [(n, s, r) for n, s, r in report.dense] == [
        ("transformer.h.0.attn.c_proj", (64, 64), "not matched by include"),
        ("transformer.h.0.mlp.c_fc", (256, 64), "not matched by include"),
        ("lm_head", (100, 64), "not matched by include"),
    ]
    new = model.transformer.h[0].attn.c_attn
    assert isinstance(new, wzr.TrellisLinear) and not isinstance(new, Conv1D)
    assert torch.equal(new.bias, b)
    # The layer stands for the transposed weight: x @ w + b.
    assert rel(new.dequantize().t(), w) < 0.1
    x = torch.randn(3, 64)
    assert torch.allclose(
        new(x).double(),
        x.double() @ new.dequantize().double().t() + b.double(),
        atol=1e-4,
        rtol=1e-4,
    )
    assert rel(model(ids).logits, want) < 0.1
    text = str(report)
    assert "c_attn" in text and "3 left dense (3 not matched by include)" in text


def test_tied_head_of_any_shape_is_compressed_and_untied(capsys):
    model = tiny_llama()
    emb = model.model.embed_tokens.weight
    assert model.lm_head.weight is emb
    before = emb.detach().clone()
    ids = torch.randint(0, 100, (1, 8))
    want = model(ids).logits.detach()
    report = wzr.quantize_model(model, 4, include="lm_head", progress=True, tied="untie")
    (r,) = report.layers
    assert r.shape == (100, 64) and r.kind == "lm_head"
    assert isinstance(model.lm_head, wzr.TrellisLinear) and model.lm_head.padded_out_features == 128
    assert model.model.embed_tokens.weight is emb and torch.equal(emb, before)
    assert "tied to model.embed_tokens.weight" in r.note and "(4096 more bytes)" in r.note
    assert rel(model(ids).logits, want) < 0.1
    text = str(report)
    assert "note: lm_head: its weight was tied" in text
    assert (
        "lm_head" in text.splitlines()[-2] and "5.120 bits per weight" in text
    )  # 128 x 64 packed for 100 x 64
    # Off a terminal the progress comes as plain lines, one per layer.
    err = capsys.readouterr().err
    assert "wzr quantize: layer 1/1 lm_head" in err and "1 layers done" in err


def test_summary_groups_errors_by_layer_kind():
    from wzr.models import LayerReport, QuantizationReport

    rep = QuantizationReport(
        layers=[
            LayerReport("a.0.q_proj", (32, 64), 2, 0.2, 0.1, 1.0),
            LayerReport("a.1.q_proj", (32, 64), 2, 0.4, 0.3, 1.0),
            LayerReport("lm_head", (100, 64), 2, 0.25, None, 1.0),
        ],
        dense=[("emb", (10, 64), "not matched by include")],
    )
    lines = rep.summary_lines()
    assert lines[1].split() == ["q_proj", "2", "0.3000", "0.4000", "0.2000", "0.3000"]
    assert lines[2].split() == ["lm_head", "1", "0.2500", "0.2500", "-", "-"]
    # 2 * 32x64 + 128x64 (padded) at 2 bits over 2 * 32x64 + 100x64 weights.
    assert f"{2 * (2 * 2048 + 8192) / (2 * 2048 + 6400):.3f} bits per weight" in lines[3]
    assert "1 left dense (1 not matched by include)" in lines[3]


@pytest.mark.parametrize("dense_dtype", [torch.bfloat16, "fp16"])
def test_dense_tensors_stored_in_a_smaller_type_and_cast_back(tmp_path, dense_dtype):
    from wzr.checkpoint import read_header

    model = tiny_llama()
    wzr.quantize_model(model, 2, include="*.mlp.down_proj", progress=False)
    full, small, again = (tmp_path / n for n in ("full.st", "small.st", "again.st"))
    wzr.save_quantized(model, full)
    wzr.save_quantized(model, small, dense_dtype=dense_dtype)
    wzr.save_quantized(model, again, dense_dtype=dense_dtype)
    assert small.read_bytes() == again.read_bytes()
    stored = torch.bfloat16 if dense_dtype is torch.bfloat16 else torch.float16
    h = read_header(small)
    dtypes = {k: e[0] for k, e in h.entries.items()}
    assert dtypes["model.embed_tokens.weight"] in ("BF16", "F16")
    assert dtypes["model.layers.0.mlp.down_proj.sv"] == "F32"  # compressed layers keep theirs
    assert small.stat().st_size < 0.6 * full.stat().st_size
    fresh = tiny_llama()
    wzr.quantize_model(fresh, 2, include="*.mlp.down_proj", progress=False, seed=9)
    wzr.load_quantized(fresh, small)
    emb = fresh.model.embed_tokens.weight
    assert emb.dtype == torch.float32 and fresh.lm_head.weight is emb
    assert torch.equal(emb, model.model.embed_tokens.weight.detach().to(stored).float())
    assert torch.equal(
        fresh.model.layers[0].mlp.down_proj.packed, model.model.layers[0].mlp.down_proj.packed
    )


def test_dense_dtype_refused(tmp_path):
    model = tiny_llama()
    wzr.quantize_model(model, 2, include="*.mlp.down_proj", progress=False)
    path = tmp_path / "x.st"
    with pytest.raises(ValueError, match="dense_dtype must be None, torch.float32"):
        wzr.save_quantized(model, path, dense_dtype=torch.int8)
    assert not path.exists()
