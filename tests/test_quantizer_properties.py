"""The quantiser on awkward weights: zero, tiny, huge and structured ones; the
same bits on any thread count; interruptible; properties on random weights."""

import _thread
import math
import signal

import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import wzr
from wzr import quantizer
from wzr.validation import check_damp


def _state_bits(layer):
    """Every stored tensor of a layer, float ones as their bit patterns."""
    out = {}
    for name, t in layer.state_dict().items():
        out[name] = (
            t.view(torch.int64)
            if t.dtype == torch.float64
            else (t.view(torch.int32) if t.dtype == torch.float32 else t)
        )
    return out


def _same_bits(a, b):
    sa, sb = _state_bits(a), _state_bits(b)
    return sa.keys() == sb.keys() and all(torch.equal(sa[k], sb[k]) for k in sa)


def _rel_error(layer, w):
    w64 = w.double()
    return float((layer.dequantize().double() - w64).norm() / w64.norm())


@pytest.mark.parametrize("R, R2", [(2, None), (3, 1)])
def test_zero_linear_gives_exactly_zero_outputs(R, R2):
    lin = torch.nn.Linear(128, 64)
    with torch.no_grad():
        lin.weight.zero_()
    layer = wzr.TrellisLinear.from_linear(lin, R, R2=R2, hadamard_block=64)
    x = torch.randn(3, 128) * 100
    assert torch.equal(layer(x), lin(x))  # the bias, exactly
    assert torch.equal(layer.dequantize(), torch.zeros(64, 128))
    # The checkpoint's state loads into a fresh layer and runs the same.
    fresh = wzr.TrellisLinear(128, 64, R, R2=R2, hadamard_block=64, bias=True)
    fresh.load_state_dict(layer.state_dict())
    assert torch.equal(fresh(x), lin(x))


@pytest.mark.parametrize("exponent", [-90, 90])
def test_weights_scaled_by_a_power_of_two_give_the_same_words(exponent):
    # Tiny weights (whose float32 squares underflow) and huge ones are
    # quantised as their unit-sized counterpart: the same words, the scale
    # times the power of two.
    g = torch.Generator().manual_seed(11)
    w = torch.randn(32, 64, generator=g)
    base = wzr.quantize(w, 2, R2=1, hadamard_block=32)
    scaled = wzr.quantize(w * 2.0**exponent, 2, R2=1, hadamard_block=32)
    for name in ("packed", "packed2", "sv", "su", "inv_resid_scale2"):
        assert torch.equal(getattr(base, name), getattr(scaled, name)), name
    assert float(scaled.wscale) == math.ldexp(float(base.wscale), exponent)


@pytest.mark.parametrize(
    "weight, message",
    [
        (
            torch.full((32, 64), 1e35),
            "weight has values up to 1e+35 in magnitude; the quantiser "
            "takes weights up to 2^100 (about 1.27e+30)",
        ),
        (
            torch.full((32, 64), 1e300, dtype=torch.float64),
            "weight has values up to 1e+300 in magnitude; the quantiser takes weights up to 2^100 "
            "(about 1.27e+30)",
        ),
        (
            torch.full((32, 64), 1e-35),
            "weight has values only up to 1e-35 in magnitude; the "
            "quantiser takes an all-zero weight or one whose largest "
            "magnitude is at least 2^-100 (about 7.89e-31)",
        ),
    ],
)
def test_weights_out_of_range_are_refused_with_the_range(weight, message):
    before = weight.clone()
    with pytest.raises(ValueError) as info:
        wzr.quantize(weight)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        wzr.quantize(weight, name="decoder.fc1")
    assert str(info.value) == "decoder.fc1: " + message
    assert torch.equal(weight, before)


def test_refusals_name_the_layer():
    with pytest.raises(ValueError, match=r"^decoder\.fc1: R must be an int from 2 to 4, got 1$"):
        wzr.quantize(torch.zeros(32, 64), 1, name="decoder.fc1")
    with pytest.raises(TypeError, match=r"^head: weight must have a floating dtype"):
        wzr.quantize(torch.zeros(32, 64, dtype=torch.int8), name="head")


@pytest.mark.slow
def test_same_bits_on_one_and_two_threads(threads):
    # A weight whose float32 sum of squares differs between one and two threads.
    g = torch.Generator().manual_seed(3)
    w = torch.randn(128, 512, generator=g) * torch.rand(128, 1, generator=g) * 3
    layers, scales = [], []
    for n in (1, 2):
        threads(n)
        scales.append(quantizer.choose_scale(w, 2))
        layers.append(wzr.quantize(w, 2, hadamard_block=128))
    assert scales[0] == scales[1]
    assert _same_bits(*layers)


def _structured(kind, m=64, k=128):
    g = torch.Generator().manual_seed(3)
    if kind == "rank one":
        return torch.randn(m, 1, generator=g) @ torch.randn(1, k, generator=g)
    if kind == "identity":
        return torch.eye(m, k)
    return torch.ones(m, k)


@pytest.mark.parametrize("kind", ["rank one", "identity", "all ones"])
def test_a_higher_rate_never_gives_a_larger_error(kind):
    w = _structured(kind)
    errors = [_rel_error(wzr.quantize(w, R, hadamard_block=64), w) for R in (2, 3, 4)]
    assert errors[0] >= errors[1] >= errors[2], errors


def test_a_long_quantisation_stops_at_ctrl_c(monkeypatch):
    # Ctrl-C arrives while the second call of the search runs (the signal is
    # raised from inside it, as the operating system would deliver it, so no
    # timer thread has to be scheduled in time on a busy machine); the
    # quantiser must let it through between chunks of tiles, well before it
    # has searched them all.
    w = torch.randn(1024, 2048, generator=torch.Generator().manual_seed(0))
    total = (1024 // 16) * (2048 // 16)
    searched = []
    search_tiles = quantizer.search_tiles

    def counting(tiles, R):
        result = search_tiles(tiles, R)
        searched.append(tiles.shape[0])
        if len(searched) == 2:
            _thread.interrupt_main()
        return result

    monkeypatch.setattr(quantizer, "search_tiles", counting)
    # interrupt_main does nothing while SIGINT is ignored, and libraries used
    # by earlier tests in the same worker process may have left it so.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            wzr.quantize(w, 2)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert sum(searched) < total


@pytest.mark.parametrize(
    "value, exc",
    [
        (0, ValueError),
        (-0.01, ValueError),
        (float("nan"), ValueError),
        (float("inf"), ValueError),
        ("0.01", TypeError),
        (True, TypeError),
    ],
)
def test_damp_must_be_a_positive_finite_number(value, exc):
    with pytest.raises(exc, match="damp must be"):
        check_damp(value)
    assert check_damp(0.01) == 0.01


# ---------------------------------------------------------------------------
# Properties on random weights of every kind.

KINDS = ["gaussian", "zeros", "tiny", "huge", "rank one", "constant", "sparse"]


@st.composite
def weights(draw):
    kind = draw(st.sampled_from(KINDS))
    m, k = draw(st.sampled_from([(32, 64), (64, 64)]))
    g = torch.Generator().manual_seed(draw(st.integers(0, 2**31 - 1)))
    scale = 2.0 ** draw(st.integers(-20, 20))
    if kind == "zeros":
        w = torch.zeros(m, k)
    elif kind == "rank one":
        w = torch.randn(m, 1, generator=g) @ torch.randn(1, k, generator=g)
    elif kind == "constant":
        w = torch.full((m, k), float(draw(st.integers(-1000, 1000))))
    elif kind == "sparse":
        w = torch.zeros(m, k)
        w[draw(st.integers(0, m - 1)), draw(st.integers(0, k - 1))] = 1.0
    else:
        w = torch.randn(m, k, generator=g)
    if kind == "tiny":
        scale = 2.0**-95
    elif kind == "huge":
        scale = 2.0**95
    return w * scale


@settings(max_examples=8, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    w=weights(), R=st.integers(2, 4), R2=st.sampled_from([None, 1, 2]), hb=st.sampled_from([16, 32])
)
@pytest.mark.slow
def test_quantiser_properties(w, R, R2, hb):
    saved = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        one = wzr.quantize(w, R, R2=R2, hadamard_block=hb, seed=1)
        torch.set_num_threads(2)
        two = wzr.quantize(w, R, R2=R2, hadamard_block=hb, seed=1)
    finally:
        torch.set_num_threads(saved)
    assert _same_bits(one, two)
    wq = one.dequantize().double()
    assert bool(torch.isfinite(wq).all())
    # Never worse than the all-zero layer (a little rounding allowed).
    err, norm = float((wq - w.double()).norm()), float(w.double().norm())
    assert err <= norm * (1 + 1e-6)
    if norm == 0:
        assert err == 0
