"""The one-call layer operator, fused projections and compiled decoding."""

import copy
import json

import pytest
import torch
from reference import tiny_llama

import wzr
from wzr import fusion
from wzr.generation import compile_decoding, timed_generate

transformers = pytest.importorskip("transformers")

BUFFERS = ("sv", "su", "packed", "packed2", "blocks_n", "blocks_m", "wscale", "inv_resid_scale2")


def random_layer(out_f, in_f, R2=None, bias=False, seed=0):
    g = torch.Generator().manual_seed(seed)
    layer = wzr.TrellisLinear(in_f, out_f, 2, R2=R2, bias=bias)
    with torch.no_grad():
        for name in ("packed", "packed2"):
            t = getattr(layer, name)
            if t is not None:
                t.copy_(torch.randint(-(2**15), 2**15, t.shape, generator=g, dtype=torch.int32))
        layer.sv.copy_(torch.randint(0, 2, (in_f,), generator=g).float() * 2 - 1)
        layer.su.copy_(torch.randint(0, 2, (out_f,), generator=g).float() * 2 - 1)
        layer.wscale.fill_(0.02)
        if R2 is not None:
            layer.inv_resid_scale2.fill_(0.3)
        if bias:
            layer.bias.copy_(torch.randn(out_f, generator=g))
    return layer


# (out, in, R2, rows): the fused kernels (1 and 5 rows) and the decode-GEMM
# path (20 rows), unpadded and padded shapes.
CASES = [
    (64, 128, None, 1),
    (64, 128, 1, 5),
    (96, 100, None, 1),
    (70, 128, 2, 5),
    (70, 100, None, 20),
]


@pytest.mark.parametrize("out_f, in_f, R2, rows", CASES)
def test_operator_bias_and_leading_dims_are_the_separate_steps_bit_for_bit(out_f, in_f, R2, rows):
    layer = random_layer(out_f, in_f, R2=R2, bias=True)
    args = [layer._buffers[k] for k in BUFFERS]
    x = torch.randn(rows, in_f)
    plain = torch.ops.wzr.fused_linear(x, *args)
    with_bias = torch.ops.wzr.fused_linear(x, *args, layer.bias)
    assert torch.equal(with_bias, plain + layer.bias)
    lead = torch.ops.wzr.fused_linear(x.reshape(1, rows, in_f), *args, layer.bias)
    assert torch.equal(lead, with_bias.reshape(1, rows, out_f))
    assert torch.equal(layer(x.reshape(1, rows, in_f)), lead)
    # Against float64 on the dense weights (a padding fault is far larger).
    want = x.double() @ layer.dequantize().double().t() + layer.bias.double()
    assert torch.allclose(with_bias.double(), want, rtol=1e-4, atol=1e-4)


def test_operator_refuses_a_bias_of_the_wrong_size_and_leaves_it():
    layer = random_layer(64, 128)
    bias = torch.ones(63)
    with pytest.raises(RuntimeError, match="bias must hold 64 values, got 63"):
        torch.ops.wzr.fused_linear(torch.randn(2, 128), *[layer._buffers[k] for k in BUFFERS], bias)
    assert torch.equal(bias, torch.ones(63))


# ---------------------------------------------------------------------------
# Fused projections.


def quantized_pair(**config):
    """A tiny Llama compressed unfused, and a copy fused by quantize_model."""
    model = tiny_llama(num_key_value_heads=1, **config)
    fused = copy.deepcopy(model)
    wzr.quantize_model(model, 2, progress=False)
    report = wzr.quantize_model(fused, 2, progress=False, fuse_projections=True)
    return model, fused, report


@pytest.fixture(scope="module")
def pair():
    return quantized_pair()


IDS = torch.tensor([[5, 9, 1, 33, 2, 60, 17, 8, 41, 12]])


def test_fused_model_matches_unfused_up_to_rounding(pair):
    model, fused, report = pair
    assert [name for name, _ in report.fused] == [
        "model.layers.0.self_attn.q_k_v_proj",
        "model.layers.0.mlp.gate_up_proj",
    ]
    attn = fused.model.layers[0].self_attn
    assert isinstance(attn.q_k_v_proj, wzr.TrellisLinear)
    assert [type(getattr(attn, p)) for p in ("q_proj", "k_proj", "v_proj")] == [
        fusion.FusedPart
    ] * 3
    with torch.inference_mode():
        a, b = model(IDS).logits, fused(IDS).logits
    assert torch.allclose(a, b, rtol=0, atol=1e-5 * a.abs().max().item())
    # The fused layer is the one call of each group.
    with torch.profiler.profile() as prof, torch.inference_mode():
        fused(IDS)
    calls = {e.key: e.count for e in prof.key_averages()}
    assert calls["wzr::fused_linear"] == 5  # q_k_v, o, gate_up, down, lm_head


def test_fused_parts_compute_again_for_another_input_or_a_second_call(pair):
    model, fused, _ = pair
    x, x2 = torch.randn(1, 3, 64), torch.randn(1, 3, 64)
    ref = model.model.layers[0].self_attn
    attn = fused.model.layers[0].self_attn
    tol = dict(rtol=0, atol=1e-5)
    with torch.inference_mode():
        for got, want in (
            (attn.k_proj(x), ref.k_proj(x)),
            (attn.k_proj(x), ref.k_proj(x)),  # twice: computed again
            (attn.v_proj(x2), ref.v_proj(x2)),  # another input
            (attn.q_proj(x2), ref.q_proj(x2)),
            (attn.q_proj(x), ref.q_proj(x)),
        ):
            assert torch.allclose(got, want, **tol)


def test_fusing_after_loading_equals_fusing_when_quantising(pair, tmp_path):
    model, fused, _ = pair
    late = copy.deepcopy(model)
    done, kept = fusion.fuse_projections(late)
    assert len(done) == 2 and not kept
    with torch.inference_mode():
        assert torch.equal(late(IDS).logits, fused(IDS).logits)


def test_transformers_folder_keeps_a_fused_model(pair, tmp_path):
    _, fused, _ = pair
    wzr.hf.save_pretrained(fused, None, tmp_path)
    cfg = json.loads((tmp_path / "config.json").read_text())["quantization_config"]
    assert cfg["format_version"] == 2
    assert cfg["fused"]["model.layers.0.mlp.gate_up_proj"] == [
        "model.layers.0.mlp.gate_proj",
        "model.layers.0.mlp.up_proj",
    ]
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path).eval()
    assert isinstance(loaded.model.layers[0].mlp.up_proj, fusion.FusedPart)
    with torch.inference_mode():
        assert torch.equal(loaded(IDS).logits, fused(IDS).logits)


def test_a_folder_fusing_layers_the_model_lacks_is_refused(pair, tmp_path):
    _, fused, _ = pair
    wzr.hf.save_pretrained(fused, None, tmp_path)
    path = tmp_path / "config.json"
    cfg = json.loads(path.read_text())
    cfg["quantization_config"]["fused"]["model.layers.0.mlp.gate_up_proj"] = [
        "model.layers.0.mlp.gate_proj",
        "model.layers.0.mlp.down_proj",
    ]
    path.write_text(json.dumps(cfg))
    with pytest.raises(ValueError, match="must be named gate_down_proj"):
        transformers.AutoModelForCausalLM.from_pretrained(tmp_path)


def test_groups_with_different_input_transforms_stay_apart(pair):
    model = copy.deepcopy(pair[0])
    attn = model.model.layers[0].self_attn
    attn.k_proj = wzr.quantize(
        torch.randn(32, 64), 2, hadamard_block=attn.q_proj.hadamard_block, seed=7
    )
    done, kept = fusion.fuse_projections(model)
    assert [name for name, _ in done] == ["model.layers.0.mlp.gate_up_proj"]
    assert kept[0][2] == "different input transforms (quantised with different seeds)"


# ---------------------------------------------------------------------------
# Compiled decoding.


def test_layer_and_fused_parts_trace_without_a_graph_break(pair):
    _, fused, _ = pair
    torch._dynamo.reset()
    with torch.inference_mode():
        explained = torch._dynamo.explain(fused)(IDS)
    assert explained.graph_break_count == 0


@pytest.mark.slow
def test_compiled_static_cache_decoding_gives_the_eager_tokens():
    torch._dynamo.reset()
    _, fused, _ = quantized_pair(num_hidden_layers=2)
    prompt = IDS[:, :6]
    eager = timed_generate(fused, prompt, 10, exact=True)
    compile_decoding(fused, fullgraph=True)
    first = timed_generate(fused, prompt, 10, exact=True)
    again = timed_generate(fused, prompt, 10, exact=True)
    assert torch.equal(first.ids, eager.ids) and torch.equal(again.ids, eager.ids)
