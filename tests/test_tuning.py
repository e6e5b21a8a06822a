"""Tuning: gradients of a layer's scales, and wzr.tune's distillation of a
compressed model from its float original."""

import copy
import functools

import pytest
import reference as ref
import torch

import wzr
from wzr.transform import block_table, hadamard64

transformers = pytest.importorskip("transformers")


def _tunable_layer(n, m, R2, bias, blocks, seed):
    """A quantised layer with real-valued (not +-1) sv and su, every scale
    requiring gradients."""
    g = torch.Generator().manual_seed(seed)
    b = torch.randn(m, generator=g) if bias else None
    layer = wzr.quantize(torch.randn(m, n, generator=g), 2, R2=R2, bias=b, hadamard_block=blocks)
    assert torch.equal(layer.blocks_n, block_table(n, blocks[0]))
    assert torch.equal(layer.blocks_m, block_table(m, blocks[1]))
    with torch.no_grad():
        layer.sv.mul_(1 + 0.3 * torch.rand(n, generator=g))
        layer.su.mul_(1 + 0.3 * torch.rand(m, generator=g))
    for t in (layer.sv, layer.su, layer.wscale, layer.bias):
        if t is not None:
            t.requires_grad_(True)
    return layer


def _dense64(layer, x, sv, su, wscale, bias):
    """The layer's output in float64 from its decoded words (differentiable
    in every argument)."""
    m, n = layer.out_features, layer.in_features
    mp, np_ = layer.padded_out_features, layer.padded_in_features
    w = torch.ops.wzr.decompress(layer.packed, mp, np_).double()
    if layer.packed2 is not None:
        w2 = torch.ops.wzr.decompress(layer.packed2, mp, np_, True).double()
        w = w + float(layer.inv_resid_scale2) * w2
    z = hadamard64(x * sv, layer.blocks_n) @ w[:m, :n].T
    y = su * hadamard64(z * wscale, layer.blocks_m)
    return y if bias is None else y + bias


# (in, out, R2, bias, (block_n, block_m)): unpadded, padded with a residual
# stage and bias, and mixed block partitions per dimension.
LAYERS = [
    (64, 32, None, False, (64, 32)),
    (70, 40, 1, True, (32, 8)),
    (576, 96, None, True, (512, 64)),
]


@pytest.mark.parametrize("n,m,R2,bias,blocks", LAYERS)
def test_scale_gradients_match_a_float64_reconstruction(n, m, R2, bias, blocks):
    layer = _tunable_layer(n, m, R2, bias, blocks, seed=n + m)
    g = torch.Generator().manual_seed(1)
    x = torch.randn(3, 5, n, generator=g, requires_grad=True)
    gy = torch.randn(3, 5, m, generator=g)
    y = layer(x)
    tensors = [x, layer.sv, layer.su, layer.wscale] + ([layer.bias] if bias else [])
    grads = torch.autograd.grad((y * gy).sum(), tensors)

    leaves = [t.detach().double().requires_grad_(True) for t in tensors]
    y64 = _dense64(layer, *leaves[:4], leaves[4] if bias else None)
    want = torch.autograd.grad((y64 * gy.double()).sum(), leaves)
    y, y64 = y.detach().double(), y64.detach()
    assert torch.allclose(y, y64, rtol=0, atol=1e-5 * float(y64.abs().max()))
    for got, exp in zip(grads, want):
        err = float((got.double() - exp).norm() / exp.norm())
        assert err < 1e-5, err


def test_scale_gradients_match_finite_differences():
    layer = _tunable_layer(70, 40, 1, True, (64, 32), seed=3)
    x = torch.randn(2, 70, dtype=torch.float64, generator=torch.Generator().manual_seed(2))
    leaves = [layer.sv, layer.su, layer.wscale, layer.bias]
    # The float64 reconstruction is first checked against finite differences,
    # then the layer's float32 gradients against it (above).
    torch.autograd.gradcheck(
        lambda sv, su, ws, b: _dense64(layer, x, sv, su, ws, b),
        [t.detach().double().requires_grad_(True) for t in leaves],
    )


def test_an_untuned_layer_gives_the_inference_results_bit_for_bit():
    w = torch.randn(40, 70, generator=torch.Generator().manual_seed(0))
    layer = wzr.quantize(w, 2, hadamard_block=(64, 32))
    x = torch.randn(4, 70, generator=torch.Generator().manual_seed(1))
    plain = layer(x)
    for t in (layer.sv, layer.su, layer.wscale):
        t.requires_grad_(True)
    with torch.no_grad():
        assert torch.equal(layer(x), plain)
    tuned_path = layer(x)
    assert tuned_path.requires_grad
    assert torch.allclose(tuned_path, plain, rtol=0, atol=1e-5 * float(plain.abs().max()))


# ---------------------------------------------------------------------------
# wzr.tune on a tiny Llama.


@functools.cache
def _quantised():
    # Weights drawn wider than transformers' default (0.02) give the float
    # model peaked next-token distributions: something to distil.
    float_model = ref.tiny_llama(
        seed=0, vocab_size=96, tie_word_embeddings=False, initializer_range=0.2
    )
    model = copy.deepcopy(float_model)
    wzr.quantize_model(model, 2, progress=False)
    return float_model, model


def _models():
    """(the float tiny Llama, a copy compressed at R = 2), fresh copies."""
    return tuple(copy.deepcopy(m) for m in _quantised())


def _tokens(rows, seed):
    return torch.randint(0, 96, (rows, 16), generator=torch.Generator().manual_seed(seed))


def _tuned(target="logits", trainable=("scales", "norms"), steps=20):
    float_model, model = _models()
    summary = wzr.tune(
        model,
        float_model,
        _tokens(32, 1),
        steps=steps,
        lr=3e-3,
        target=target,
        trainable=trainable,
        batch_size=8,
        progress=False,
    )
    return float_model, model, summary


@pytest.mark.slow
@pytest.mark.parametrize(
    "target,trainable,gain", [("logits", ("scales", "norms"), 0.9), ("blocks", ("scales",), 0.97)]
)
def test_tuning_lowers_the_distillation_loss_on_held_out_tokens(target, trainable, gain):
    float_model, model = _models()
    held_out = _tokens(8, 2)
    before = wzr.tuning.distillation_loss(model, float_model, held_out, target=target)
    _, tuned, summary = _tuned(target, trainable)
    after = wzr.tuning.distillation_loss(tuned, float_model, held_out, target=target)
    assert summary.steps == 20 and len(summary.losses) == 20
    assert summary.loss_after < summary.loss_before
    assert after < gain * before, (before, after)
    # Only the chosen tensors moved; the packed words did not.
    for (name, a), (_, b) in zip(model.state_dict().items(), tuned.state_dict().items()):
        moved = not torch.equal(a, b)
        scale = name.rsplit(".", 1)[-1] in ("sv", "su", "wscale", "bias")
        norm = "norm" in name
        assert not moved or scale or (norm and "norms" in trainable), name
    assert not any(t.requires_grad for t in wzr.tuning.trainable_tensors(tuned, "scales"))


@pytest.mark.slow
def test_tuning_is_deterministic_and_round_trips_through_files(tmp_path):
    float_model, first, summary = _tuned(steps=6)
    _, second, again = _tuned(steps=6)
    assert summary.losses == again.losses
    for (name, a), b in zip(first.state_dict().items(), second.state_dict().values()):
        assert torch.equal(a, b), name
    sv = first.model.layers[0].mlp.down_proj.sv
    assert not bool((sv.abs() == 1).all())

    prompt = _tokens(1, 3)[:, :5]
    want = first.generate(prompt, max_new_tokens=8, do_sample=False)
    path = tmp_path / "tuned.safetensors"
    wzr.save_quantized(first, path, dense=True)
    with torch.device("meta"):
        fresh = transformers.LlamaForCausalLM(float_model.config).eval()
    wzr.load_quantized(fresh, path)
    assert torch.equal(fresh.model.layers[0].mlp.down_proj.sv, sv)
    assert torch.equal(fresh.generate(prompt, max_new_tokens=8, do_sample=False), want)

    hf = pytest.importorskip("wzr.hf")
    hf.save_pretrained(first, None, tmp_path / "folder")
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path / "folder")
    for (name, a), b in zip(first.state_dict().items(), loaded.state_dict().values()):
        assert torch.equal(a, b), name
    assert torch.equal(loaded.generate(prompt, max_new_tokens=8, do_sample=False), want)


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        (dict(target="hidden"), ValueError, "target"),
        (dict(trainable=("weights",)), ValueError, "trainable"),
        (dict(steps=-1), ValueError, "steps"),
        (dict(lr=float("nan")), ValueError, "lr"),
        (dict(data=torch.rand(2, 8)), TypeError, "integer token ids"),
        (dict(data=torch.full((2, 8), 500)), ValueError, "vocabulary"),
        (dict(data=[]), ValueError, "no token sequences"),
    ],
)
def test_bad_arguments_are_refused_and_leave_the_model_unchanged(kwargs, error, match):
    float_model, model = _models()
    before = {k: v.clone() for k, v in model.state_dict().items()}
    args = dict(data=_tokens(2, 0), steps=1, lr=1e-3, progress=False) | kwargs
    with pytest.raises(error, match=match):
        wzr.tune(model, float_model, args.pop("data"), **args)
    after = model.state_dict()
    assert all(torch.equal(before[k], after[k]) for k in before)


def test_a_spent_time_budget_runs_no_step():
    float_model, model = _models()
    before = {k: v.clone() for k, v in model.state_dict().items()}
    summary = wzr.tune(
        model, float_model, _tokens(2, 0), steps=5, lr=1e-2, time_budget=0, progress=False
    )
    assert summary.steps == 0 and summary.loss_after == summary.loss_before
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())
