"""GGUF files as input: a tiny Llama written with the gguf package's writer."""

import numpy as np
import pytest
import reference as ref
import torch

import wzr
from wzr.cli import main
from wzr.gguf_file import is_gguf, load_gguf

gguf = pytest.importorskip("gguf")
transformers = pytest.importorskip("transformers")


def tiny_llama():
    return ref.tiny_llama(
        seed=1,
        intermediate_size=96,
        num_key_value_heads=1,
        vocab_size=100,
        max_position_embeddings=64,
    )


def _rotary_order(w, heads):
    """q/k rows in the interleaved rotary order GGUF files store."""
    return (
        w.reshape(heads, 2, w.shape[0] // heads // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)
    )


NAMES = {
    "attn_norm": "input_layernorm",
    "attn_q": "self_attn.q_proj",
    "attn_k": "self_attn.k_proj",
    "attn_v": "self_attn.v_proj",
    "attn_output": "self_attn.o_proj",
    "ffn_norm": "post_attention_layernorm",
    "ffn_gate": "mlp.gate_proj",
    "ffn_up": "mlp.up_proj",
    "ffn_down": "mlp.down_proj",
}


def write_gguf(path, model):
    c = model.config
    w = gguf.GGUFWriter(str(path), "llama")
    w.add_context_length(c.max_position_embeddings)
    w.add_block_count(c.num_hidden_layers)
    w.add_feed_forward_length(c.intermediate_size)
    w.add_embedding_length(c.hidden_size)
    w.add_rope_dimension_count(c.hidden_size // c.num_attention_heads)
    w.add_rope_freq_base(10000.0)
    w.add_head_count(c.num_attention_heads)
    w.add_head_count_kv(c.num_key_value_heads)
    w.add_layer_norm_rms_eps(c.rms_norm_eps)
    w.add_vocab_size(c.vocab_size)
    tokens = [chr(0x21 + i) for i in range(94)] + ["\u0120", "ab", "<s>", "</s>", "<unk>", "<pad>"]
    w.add_tokenizer_model("gpt2")
    w.add_token_list(tokens)
    w.add_token_merges(["a b"])
    w.add_token_types([1] * 96 + [3] * 4)
    w.add_bos_token_id(96)
    w.add_eos_token_id(97)
    sd = {k: v.detach().float().numpy() for k, v in model.state_dict().items()}
    w.add_tensor("token_embd.weight", sd["model.embed_tokens.weight"])
    for g, t in NAMES.items():
        a = sd[f"model.layers.0.{t}.weight"]
        if g in ("attn_q", "attn_k"):
            a = _rotary_order(a, c.num_attention_heads if g == "attn_q" else c.num_key_value_heads)
        w.add_tensor(f"blk.0.{g}.weight", np.ascontiguousarray(a))
    w.add_tensor("output_norm.weight", sd["model.norm.weight"])
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


@pytest.fixture(scope="module")
def gguf_file(tmp_path_factory):
    model = tiny_llama()
    path = tmp_path_factory.mktemp("gguf") / "tiny.gguf"
    write_gguf(path, model)
    return path, model


def test_load_gguf_gives_the_float_model_and_tokenizer(gguf_file):
    path, ref = gguf_file
    model, tok = load_gguf(path)
    ids = torch.randint(0, 100, (1, 8))
    assert torch.equal(model(ids).logits, ref(ids).logits)
    assert tok("a!b")["input_ids"] == [64, 0, 65]


@pytest.mark.slow
def test_quantize_command_takes_a_gguf_file(gguf_file, tmp_path, capsys):
    path, ref = gguf_file
    out = tmp_path / "out" / "model.safetensors"
    out.parent.mkdir()
    (out.parent / "config.json").write_text("{}")  # an existing file is kept
    assert (
        main(
            [
                "quantize",
                str(path),
                "-o",
                str(out),
                "-R",
                "4",
                "--exclude",
                "lm_head",
                "--dense-dtype",
                "bf16",
            ]
        )
        == 0
    )
    err = capsys.readouterr().err
    assert "kept the existing" in err and (out.parent / "config.json").read_text() == "{}"
    assert (out.parent / "tokenizer.json").exists()
    model = tiny_llama()
    wzr.quantize_model(model, 4, exclude="lm_head", progress=False)
    wzr.load_quantized(model, out)
    ids = torch.randint(0, 100, (1, 8))
    want = ref(ids).logits
    assert float((model(ids).logits - want).norm() / want.norm()) < 0.1
    tok = transformers.AutoTokenizer.from_pretrained(out.parent)
    assert tok("a!b")["input_ids"] == [64, 0, 65]


@pytest.mark.parametrize(
    "content, message",
    [
        (b"GGUF\x03\x00\x00\x00garbage", "cannot build a model from the GGUF file"),
        (b"not a gguf", "is not a GGUF file"),
    ],
)
def test_bad_gguf_refused(tmp_path, content, message):
    path = tmp_path / "bad.gguf"
    path.write_bytes(content)
    assert is_gguf(path) == content.startswith(b"GGUF")
    with pytest.raises(ValueError, match=message):
        load_gguf(path)
    out = tmp_path / "o.safetensors"
    assert main(["quantize", str(path), "-o", str(out)]) == 1 and not out.exists()


@pytest.mark.slow
def test_gguf_to_folder_to_generate(gguf_file, tmp_path, capsys):
    path, ref_model = gguf_file
    out = tmp_path / "model-r4"
    assert main(["quantize", str(path), "-o", str(out), "-R", "4", "--no-progress", "-q"]) == 0
    assert (out / "config.json").exists() and (out / "tokenizer.json").exists()
    loaded = transformers.AutoModelForCausalLM.from_pretrained(out).eval()
    assert isinstance(loaded.get_input_embeddings(), wzr.TrellisEmbedding)
    ids = torch.randint(0, 100, (1, 8))
    with torch.no_grad():
        want = ref_model(ids).logits
        assert float((loaded(ids).logits - want).norm() / want.norm()) < 0.1
    capsys.readouterr()
    assert main(["generate", str(out), "--prompt", "ab", "--max-new-tokens", "4"]) == 0
    assert "tokens/s" in capsys.readouterr().err
