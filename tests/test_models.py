"""Whole-model compression: layer selection, calibration, transformers models."""

import pytest
import torch

import wzr
from wzr.models import LayerJob, layer_seed, quantize_layer


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.up = torch.nn.Linear(64, 128)
        self.down = torch.nn.Linear(128, 64, bias=False)
        self.odd = torch.nn.Linear(64, 48)  # out_features % 32 != 0: padded
        self.head = torch.nn.Linear(64, 32)

    def forward(self, x):
        h = self.down(torch.relu(self.up(x)))
        return self.head(h) + self.odd(h)[..., :32]


def rel(a, b):
    return float((a - b).detach().norm() / b.detach().norm())


def test_replaces_supported_layers_keeps_bias_and_reports(capsys):
    torch.manual_seed(0)
    net = Net()
    x = torch.randn(5, 64)
    want = net(x)
    weights = {
        n: m.weight.detach().clone() for n, m in net.named_modules() if type(m) is torch.nn.Linear
    }
    up_bias = net.up.bias.detach().clone()
    # The error bounds below were set with one block size per layer.
    report = wzr.quantize_model(net, 4, exclude="head", progress=False, hadamard_block=128)
    assert capsys.readouterr().err == ""
    assert [r.name for r in report.layers] == ["up", "down", "odd"]
    assert {name: reason.split(" ")[0] for name, _, reason in report.dense} == {"head": "matched"}
    assert all(isinstance(getattr(net, n), wzr.TrellisLinear) for n in ("up", "down", "odd"))
    assert type(net.head) is torch.nn.Linear
    assert torch.equal(net.up.bias, up_bias) and net.down.bias is None
    for r in report.layers:
        assert r.bits == 4 and r.output_error is None
        w = getattr(net, r.name).dequantize()
        assert r.weight_error == pytest.approx(rel(w.double(), weights[r.name].double()), rel=1e-6)
        assert r.weight_error < 0.1
    assert rel(net(x), want) < 0.1
    assert "dense" in str(report) and "up" in str(report)


def test_include_patterns_and_seeds_do_not_depend_on_other_layers():
    torch.manual_seed(1)
    a, b = Net(), Net()
    b.load_state_dict(a.state_dict())
    wzr.quantize_model(a, 2, progress=False, seed=3)
    report = wzr.quantize_model(b, 2, include=["d*"], progress=False, seed=3)
    assert [r.name for r in report.layers] == ["down"]
    assert type(b.up) is torch.nn.Linear
    assert torch.equal(a.down.packed, b.down.packed) and torch.equal(a.down.sv, b.down.sv)
    assert layer_seed(3, "down") != layer_seed(3, "up") and layer_seed(3, "down") != layer_seed(
        4, "down"
    )


def correlated(rows, n, seed, mix_seed=0):
    """Samples of one correlated distribution: mixed Gaussians plus a common mode."""
    mix = torch.randn(n, n, generator=torch.Generator().manual_seed(mix_seed)) / n**0.5
    g = torch.Generator().manual_seed(seed)
    return torch.randn(rows, n, generator=g) @ mix + 0.5 * torch.randn(rows, 1, generator=g)


@pytest.mark.parametrize("R,R2", [(2, None), (2, 1)])
def test_calibration_lowers_output_error_on_correlated_inputs(R, R2):
    torch.manual_seed(2)
    layer = torch.nn.Linear(128, 64)
    calib = [correlated(256, 128, seed=s) for s in range(4)]
    held = correlated(512, 128, seed=99)
    want = layer(held).detach()
    outputs, reports = {}, {}
    for use in (False, True):
        model = torch.nn.Sequential(torch.nn.Linear(128, 64))
        model[0].load_state_dict(layer.state_dict())
        reports[use] = wzr.quantize_model(
            model, R, R2=R2, calibration=calib if use else None, progress=False
        )
        outputs[use] = model(held).detach()
    plain, fed = rel(outputs[False], want), rel(outputs[True], want)
    assert fed < 0.85 * plain, (fed, plain)
    assert reports[True].layers[0].output_error is not None
    assert reports[True].layers[0].weight_error > reports[False].layers[0].weight_error


def test_quantize_layer_is_a_pure_function_of_its_job():
    torch.manual_seed(3)
    W = torch.randn(64, 128)
    H = correlated(512, 128, 5).double()
    H = H.T @ H / 512
    job = LayerJob(
        name="x", weight=W, bias=None, R=3, R2=None, hadamard_block=64, seed=layer_seed(0, "x"), H=H
    )
    first, second = quantize_layer(job), quantize_layer(job)
    assert torch.equal(first.packed, second.packed) and first.wscale == second.wscale
    assert torch.equal(W, job.weight)


# ---------------------------------------------------------------------------
# transformers causal LM built from a config (no download).

transformers = pytest.importorskip("transformers")


def tiny_llama():
    cfg = transformers.LlamaConfig(
        vocab_size=96,
        hidden_size=64,
        intermediate_size=128,
        num_hidden_layers=1,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=64,
        tie_word_embeddings=False,
        bos_token_id=None,
        eos_token_id=None,
        pad_token_id=None,
    )
    return transformers.LlamaForCausalLM(cfg).eval(), cfg


@pytest.mark.slow
def test_transformers_quantize_generate_save_load(tmp_path):
    torch.manual_seed(4)
    model, cfg = tiny_llama()
    ids = torch.randint(0, 96, (2, 12), generator=torch.Generator().manual_seed(0))
    calib = [{"input_ids": ids[:, :8]}, {"input_ids": ids[:, 4:]}]
    report = wzr.quantize_model(model, 3, calibration=calib, progress=False)
    assert len(report.layers) == 8 and not report.dense  # 7 in the block and lm_head
    assert all(r.output_error is not None for r in report.layers)
    prompt = ids[:1, :5]
    out = model.generate(prompt, max_new_tokens=6, do_sample=False)
    assert out.shape == (1, 11)
    path = tmp_path / "tiny.safetensors"
    wzr.save_quantized(model, path)
    with torch.device("meta"):
        fresh = transformers.LlamaForCausalLM(cfg).eval()
    wzr.load_quantized(fresh, path)
    assert torch.equal(fresh.generate(prompt, max_new_tokens=6, do_sample=False), out)
    assert torch.equal(fresh(ids).logits, model(ids).logits)


# ---------------------------------------------------------------------------
# Layers reached under two names, and nn.Linear subclasses.


class PlainSub(torch.nn.Linear):
    """An nn.Linear in behaviour (keeps its forward)."""


class Scaled(torch.nn.Linear):
    def forward(self, x):
        return 2 * super().forward(x)


class Shared(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.first = torch.nn.Linear(64, 64)
        self.second = self.first  # the same layer again
        self.sub = PlainSub(64, 64)
        self.scaled = Scaled(64, 64)

    def forward(self, x):
        return self.scaled(self.sub(self.second(torch.relu(self.first(x)))))


def test_every_use_of_a_layer_is_replaced_and_every_skip_reported(tmp_path):
    torch.manual_seed(5)
    net = Shared()
    report = wzr.quantize_model(net, 3, progress=False)
    assert isinstance(net.first, wzr.TrellisLinear) and net.second is net.first
    assert isinstance(net.sub, wzr.TrellisLinear)
    assert type(net.scaled) is Scaled
    assert [(r.name, r.also) for r in report.layers] == [("first", ("second",)), ("sub", ())]
    assert [(name, reason) for name, _, reason in report.dense] == [
        ("scaled", "Scaled overrides nn.Linear.forward")
    ]
    assert "1 left dense" in str(report) and "also second" in str(report)
    # The checkpoint holds the layer under both names and loads as one module.
    path = tmp_path / "shared.safetensors"
    wzr.save_quantized(net, path)
    torch.manual_seed(6)
    fresh = Shared()
    wzr.load_quantized(fresh, path)
    assert isinstance(fresh.first, wzr.TrellisLinear) and fresh.second is fresh.first
    x = torch.randn(3, 64)
    assert torch.equal(fresh(x), net(x))


def test_exclude_matching_any_name_of_a_shared_layer_keeps_it():
    net = Shared()
    report = wzr.quantize_model(net, 2, exclude="second", progress=False)
    assert type(net.first) is torch.nn.Linear and net.second is net.first
    assert ("first", "matched by exclude") in [(n, r) for n, _, r in report.dense]


def test_a_bare_linear_model_is_reported_not_replaced():
    lin = torch.nn.Linear(64, 32)
    report = wzr.quantize_model(lin, progress=False)
    assert not report.layers and type(lin) is torch.nn.Linear
    assert report.dense == [
        (
            "(the model)",
            (32, 64),
            "the model itself cannot be replaced in place: quantise a module holding it",
        )
    ]


class Separate(Shared):
    """Shared's structure with two distinct layers under first and second."""

    def __init__(self):
        super().__init__()
        self.second = torch.nn.Linear(64, 64)


def test_shared_layer_file_into_separate_layers_and_back(tmp_path):
    torch.manual_seed(7)
    net = Shared()
    wzr.quantize_model(net, 2, progress=False)
    path = tmp_path / "shared.safetensors"
    wzr.save_quantized(net, path)
    apart = Separate()
    wzr.load_quantized(apart, path)
    assert isinstance(apart.second, wzr.TrellisLinear) and apart.second is not apart.first
    assert torch.equal(apart.second.packed, apart.first.packed)
    assert apart.second.packed.data_ptr() != apart.first.packed.data_ptr()
    # Two different layers cannot become one module.
    src = Separate()
    wzr.quantize_model(src, 2, progress=False)
    wzr.save_quantized(src, path)
    with pytest.raises(
        wzr.CheckpointError,
        match="layers 'first' and 'second' are one module in the model but differ",
    ):
        wzr.load_quantized(Shared(), path)


@pytest.mark.parametrize("calibrated", [False, True])
def test_zero_layer_stays_exactly_zero(calibrated):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.Linear(64, 32, bias=False))
    with torch.no_grad():
        model[1].weight.zero_()
    calib = [torch.randn(8, 64)] if calibrated else None
    wzr.quantize_model(model, 2, calibration=calib, progress=False)
    assert isinstance(model[1], wzr.TrellisLinear)
    y = model(torch.randn(5, 64))
    assert torch.equal(y, torch.zeros_like(y))
