"""Mixed rates under a bit budget: sensitivity, allocation, and the whole path."""

import math

import pytest
import reference as ref
import torch

import wzr
from wzr import allocation as A
from wzr.validation import padded_shape

# ---------------------------------------------------------------------------
# The allocation alone (no quantisation).

SHAPES = {
    "a": (64, 64),
    "b": (128, 64),
    "c": (64, 128),
    "d": (50, 70),  # padded to 64 x 128
    "e": (256, 64),
}


def stored_bits(shapes, rates):
    return sum(
        padded_shape(*shapes[n])[0] * padded_shape(*shapes[n])[1] * (R + (R2 or 0))
        for n, (R, R2) in rates.items()
    )


def sensitivities(seed):
    g = torch.Generator().manual_seed(seed)
    return {
        n: float(torch.rand((), generator=g)) * 10 ** float(torch.randint(-3, 3, (), generator=g))
        for n in SHAPES
    }


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("frac", [0.0, 0.13, 0.5, 0.77, 1.0])
def test_budget_is_met_and_no_further_upgrade_fits_and_helps(seed, frac):
    lo, hi = A.budget_range(list(SHAPES.values()))
    # The ends rounded outwards: the range is exact, its float figures are not.
    bits = {0.0: math.nextafter(lo, math.inf), 1.0: math.nextafter(hi, math.inf)}.get(
        frac, lo + frac * (hi - lo)
    )
    sens = sensitivities(seed)
    a = A.allocate(SHAPES, sens, bits)
    real = sum(m * k for m, k in SHAPES.values())
    spent = stored_bits(SHAPES, a.rates)
    assert spent <= bits * real * (1 + 1e-12)
    assert a.bits == pytest.approx(spent / real, rel=1e-12)
    assert set(a.rates) == set(SHAPES) and all(r in A.SETTINGS for r in a.rates.values())
    # The greedy stops only when every upgrade that would help is too dear.
    for n, cur in a.rates.items():
        for s in A.SETTINGS:
            extra = (s[0] + (s[1] or 0) - cur[0] - (cur[1] or 0)) * math.prod(
                padded_shape(*SHAPES[n])
            )
            if extra > 0 and A.code_error(*s) < A.code_error(*cur) and sens[n] > 0:
                assert spent + extra > bits * real
    assert A.allocate(SHAPES, dict(sens), bits) == a  # deterministic
    if frac == 1.0:
        assert all(r == (4, 1) for r in a.rates.values())
    if frac == 0.0:
        assert all(r == (2, None) for r in a.rates.values())


@pytest.mark.parametrize("bits", [2.25, 2.5, 3.0, 3.5, 4.0, 4.6])
def test_a_more_sensitive_layer_of_the_same_shape_gets_no_fewer_bits(bits):
    shapes = {f"l{i}": (64, 128) for i in range(8)}
    sens = {f"l{i}": s for i, s in enumerate([3.0, 0.1, 7.0, 0.5, 1.0, 0.02, 2.0, 30.0])}
    a = A.allocate(shapes, sens, bits)
    cost = {n: R + (R2 or 0) for n, (R, R2) in a.rates.items()}
    for n in shapes:
        for m in shapes:
            if sens[n] > sens[m]:
                assert cost[n] >= cost[m], (n, m, a.rates)
    # With equal shapes every budget on a multiple of a layer's share is met exactly.
    if bits * 8 == int(bits * 8):
        assert a.bits == bits


@pytest.mark.parametrize(
    "where, bits, shapes",
    [
        ("lo", -0.01, SHAPES),
        ("hi", 0.01, SHAPES),
        ("", 0.0, SHAPES),
        ("", -1.0, SHAPES),
        ("", 5.0, {"a": (64, 64)}),  # the unpadded top is 5 bits
        ("", 2.0, {"d": (50, 70)}),  # padded: 2 bits per stored weight is more per real weight
        ("", 12.0, {"d": (50, 70)}),
    ],
)
def test_an_unreachable_budget_names_the_range(where, bits, shapes):
    lo, hi = A.budget_range(list(shapes.values()))
    bits += {"lo": lo, "hi": hi}.get(where, 0.0)
    if not where and shapes == {"a": (64, 64)}:
        bits += 0.001
    with pytest.raises(ValueError, match=f"{lo:.4f} to {hi:.4f}"):
        A.allocate(shapes, {n: 1.0 for n in shapes}, bits)


@pytest.mark.parametrize("bits", [float("nan"), float("inf"), "3", None, True])
def test_a_budget_that_is_not_a_number_is_refused(bits):
    with pytest.raises(ValueError, match="bits must be a finite number"):
        A.allocate(SHAPES, {n: 1.0 for n in SHAPES}, bits)


@pytest.mark.parametrize("bad", [-1.0, float("nan"), None, "x"])
def test_a_bad_sensitivity_is_refused(bad):
    sens = {n: 1.0 for n in SHAPES}
    sens["c"] = bad
    with pytest.raises(ValueError, match="sensitivity of c"):
        A.allocate(SHAPES, sens, 3.0)


def test_code_error_table_lies_just_above_the_gaussian_bound():
    # The Gaussian rate-distortion bound is 2^(-2b); a good code at these
    # rates stays within about 1.3 times of it.
    for (R, R2), e in A.CODE_ERROR.items():
        bound = 2.0 ** (-2 * (R + (R2 or 0)))
        assert bound < e < 1.35 * bound, (R, R2, e)


@pytest.mark.slow
def test_code_error_table_is_what_the_quantiser_gives():
    for setting, e in A.CODE_ERROR.items():
        assert A.measure_code_error(*setting) == pytest.approx(e, rel=1e-3), setting


# ---------------------------------------------------------------------------
# The sensitivity.


class Two(torch.nn.Module):
    """Two parallel layers; the first's output counts ten times as much."""

    def __init__(self):
        super().__init__()
        self.loud = torch.nn.Linear(64, 32)
        self.quiet = torch.nn.Linear(64, 32)

    def forward(self, x):
        return 10 * self.loud(x) + self.quiet(x)


def test_sensitivity_of_a_plain_output_is_its_squared_change():
    # For a model linear in each layer, the random projection's squared
    # gradient measures E||d output||^2 = e * mean(W^2) * ||x||^2 * gain^2 per row:
    # the loud layer is 100 times as sensitive (up to the projection's noise).
    torch.manual_seed(0)
    model = Two()
    with torch.no_grad():
        model.quiet.weight.copy_(model.loud.weight)
    data = [torch.randn(64, 64) for _ in range(8)]
    sens = A.layer_sensitivity(model, {"loud": model.loud, "quiet": model.quiet}, data)
    assert sens["loud"] / sens["quiet"] == pytest.approx(100.0, rel=1e-9)
    w2 = float(model.loud.weight.detach().double().pow(2).mean())
    x2 = sum(float(x.double().pow(2).sum()) for x in data) / (64 * 8)
    # E over the projection: 0.5 * mean(W^2) * E||x||^2 * 32 outputs * 100.
    assert sens["loud"] == pytest.approx(0.5 * w2 * x2 * 32 * 100, rel=0.1)
    assert all(p.requires_grad for p in model.parameters())  # flags restored


transformers = pytest.importorskip("transformers")


def tiny_llama(layers=1, seed=0, vocab=96):
    model = ref.tiny_llama(
        seed=seed,
        num_hidden_layers=layers,
        vocab_size=vocab,
        max_position_embeddings=64,
        tie_word_embeddings=False,
        bos_token_id=None,
        eos_token_id=None,
        pad_token_id=None,
    )
    return model, model.config


def linears(model):
    return {n: m for n, m in model.named_modules() if isinstance(m, torch.nn.Linear)}


def test_sensitivity_per_sequence_is_half_the_mean_squared_weight_times_the_fisher_trace():
    model, _ = tiny_llama()
    ids = torch.randint(0, 96, (3, 12), generator=torch.Generator().manual_seed(1))
    mods = linears(model)
    # Each sequence's own loss gradient, by autograd on the sequence alone.
    want = {n: 0.0 for n in mods}
    for b in range(3):
        model.zero_grad()
        model(ids[b : b + 1], labels=ids[b : b + 1]).loss.backward()
        for n, m in mods.items():
            want[n] += float(m.weight.grad.double().pow(2).sum()) / 3
    model.zero_grad()
    for n, m in mods.items():
        # Per position: a sequence's loss is the mean over its 12 positions.
        want[n] *= 0.5 * float(m.weight.detach().double().pow(2).mean()) * 12
    # One batch of three, three batches of one, and the model's own loss: the same.
    for data in ([ids], [ids[b : b + 1] for b in range(3)], [{"input_ids": ids, "labels": ids}]):
        got = A.layer_sensitivity(model, mods, data, per="sequence")
        for n in mods:
            assert got[n] == pytest.approx(want[n], rel=1e-4), n
        # Per token: the same up to the cross terms between positions.
        tok = A.layer_sensitivity(model, mods, data)
        for n in mods:
            assert 0.2 < tok[n] / want[n] < 5, n
    assert all(p.grad is None for p in model.parameters())


def test_sensitivity_refuses_empty_data_and_restores_the_flags():
    model, _ = tiny_llama()
    model.model.embed_tokens.weight.requires_grad_(False)
    with pytest.raises(ValueError, match="empty"):
        A.layer_sensitivity(model, linears(model), [])
    assert not model.model.embed_tokens.weight.requires_grad
    assert model.lm_head.weight.requires_grad


# ---------------------------------------------------------------------------
# quantize_model(bits=...).


def calib():
    ids = torch.randint(0, 96, (2, 16), generator=torch.Generator().manual_seed(0))
    return [{"input_ids": ids}]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(bits=3.0, R=3), "either bits"),
        (dict(bits=3.0, R2=1), "either bits"),
        (dict(bits=1.5), "1.5 is outside the reachable range 2.0000 to 5.0000"),
        (dict(bits=5.5), "outside the reachable range 2.0000 to 5.0000"),
        (dict(sensitivity={}), "only with a bit budget"),
        (dict(bits=3.0, sensitivity={"lm_head": 1.0}), "no figure for model.layers.0"),
    ],
)
def test_quantize_model_budget_errors_leave_the_model_alone(kwargs, message):
    model, _ = tiny_llama()
    before = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(ValueError, match=message):
        wzr.quantize_model(model, calibration=calib(), progress=False, **kwargs)
    after = model.state_dict()
    assert before.keys() == after.keys() and all(torch.equal(before[k], after[k]) for k in before)


@pytest.mark.slow
def test_budget_on_a_model_mixed_rates_round_trip(tmp_path):
    model, cfg = tiny_llama(layers=2)
    data = calib()
    mods = linears(model)
    sens = A.layer_sensitivity(model, mods, data)
    report = wzr.quantize_model(model, bits=2.75, calibration=data, progress=False)
    a = report.allocation
    assert a.source == "fisher" and a.sensitivity == pytest.approx(sens, rel=1e-12)
    # Achieved: the packed words of both stages over the real weights, as the summary counts.
    achieved = report.compressed_bytes * 8 / report.quantized_weights
    assert a.bits == pytest.approx(achieved, rel=1e-12) and achieved <= 2.75
    rates = {r.name: (r.R, r.R2) for r in report.layers}
    assert rates == a.rates and len(set(rates.values())) > 1
    for r in report.layers:
        layer = model.get_submodule(r.name)
        assert (layer.R, layer.R2) == rates[r.name] and r.bits == layer.R + (layer.R2 or 0)
    text = str(report)
    assert "budget 2.75 bits per weight" in text and f"{achieved:.4f} achieved" in text
    # Higher sensitivity, no fewer bits, among layers of one shape.
    for n in rates:
        for m in rates:
            if mods[n].weight.shape == mods[m].weight.shape and sens[n] > sens[m]:
                assert sum(x or 0 for x in rates[n]) >= sum(x or 0 for x in rates[m])
    # The same sensitivity given back: the same allocation.
    again, _ = tiny_llama(layers=2)
    rep2 = wzr.quantize_model(again, bits=2.75, sensitivity=sens, calibration=data, progress=False)
    assert rep2.allocation.rates == a.rates and rep2.allocation.source == "given"
    # Checkpoint and transformers folder keep every layer's own rates.
    ids = data[0]["input_ids"]
    path = tmp_path / "mixed.safetensors"
    wzr.save_quantized(model, path)
    with torch.device("meta"):
        fresh = transformers.LlamaForCausalLM(cfg).eval()
    wzr.load_quantized(fresh, path)
    assert {n: (fresh.get_submodule(n).R, fresh.get_submodule(n).R2) for n in rates} == rates
    assert torch.equal(fresh(ids).logits, model(ids).logits)
    folder = tmp_path / "folder"
    wzr.hf.save_pretrained(model, None, folder, report=report)
    loaded = transformers.AutoModelForCausalLM.from_pretrained(folder).eval()
    assert {n: (loaded.get_submodule(n).R, loaded.get_submodule(n).R2) for n in rates} == rates
    assert torch.equal(loaded(ids).logits, model(ids).logits)


@pytest.mark.slow
def test_budget_without_calibration_uses_the_weight_norms():
    model, _ = tiny_llama()
    with torch.no_grad():
        model.model.layers[0].mlp.down_proj.weight.mul_(50)
    report = wzr.quantize_model(model, bits=2.5, include="*.mlp.*", progress=False)
    a = report.allocation
    assert a.source == "weights" and a.bits <= 2.5
    assert a.rates["model.layers.0.mlp.down_proj"] == max(a.rates.values(), key=sum_bits)


def sum_bits(r):
    return r[0] + (r[1] or 0)


# ---------------------------------------------------------------------------
# The command line.


def write_llama(d, layers=1):
    """A tiny Llama as the command line reads it: config.json and weights."""
    from safetensors.torch import save_file

    d.mkdir(parents=True, exist_ok=True)
    model, _ = tiny_llama(layers, vocab=256)  # byte tokens for calibration text
    model.config.save_pretrained(d)
    save_file(
        {k: v.contiguous() for k, v in model.state_dict().items()}, str(d / "model.safetensors")
    )
    return d


def same_file_as(out, tmp_path, **kw):
    model, _ = tiny_llama(vocab=256)
    wzr.quantize_model(model, progress=False, **kw)
    ref = tmp_path / "ref.safetensors"
    wzr.save_quantized(model, ref)
    return out.read_bytes() == ref.read_bytes()


@pytest.mark.slow
def test_cli_bits_writes_what_quantize_model_writes(tmp_path, capsys):
    from wzr.cli import main

    src = write_llama(tmp_path / "src")
    text = tmp_path / "calib.txt"
    text.write_text("def f(x):\n    return x * 2 + 1\n" * 8)
    out = tmp_path / "out.safetensors"
    args = ["quantize", str(src), "-o", str(out), "--no-progress", "--include", "*.mlp.*"]
    cal_args = ["--calibration", str(text), "--seq-len", "16", "--samples", "4"]
    assert main(args + cal_args + ["--bits", "3.25"]) == 0
    assert "budget 3.25 bits per weight" in capsys.readouterr().out
    ids = torch.tensor(list(text.read_bytes()))
    batches = [ids[16 * j : 16 * (j + 1)].unsqueeze(0) for j in range(4)]
    assert same_file_as(out, tmp_path, bits=3.25, calibration=batches, include=["*.mlp.*"])
    # Without calibration.
    out.unlink()
    assert main(args + ["--bits", "2.5", "-q"]) == 0
    assert same_file_as(out, tmp_path, bits=2.5, include=["*.mlp.*"])


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--bits", "3", "-R", "3"], "either bits"),
        (["--bits", "3", "--R2", "1"], "either bits"),
        (["--bits", "1.5"], "outside the reachable range 2.0000 to 5.0000"),
        (["--bits", "nan"], "bits must be a finite number"),
    ],
)
def test_cli_bad_budget_writes_nothing(tmp_path, capsys, extra, message):
    from wzr.cli import main

    src = write_llama(tmp_path / "src")
    out = tmp_path / "out.safetensors"
    assert main(["quantize", str(src), "-o", str(out), "--no-progress", "-q"] + extra) == 1
    assert message in capsys.readouterr().err
    assert not out.exists()
