"""The trellis quantiser: operations, tiers and threads, layers from float weights."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import wzr
from wzr import codec, quantizer

OPS = torch.ops.wzr


def _stream_bits(words, R):
    """(T, 16R) int16 words -> (T, 256R) 0/1 bits, most significant first."""
    w = words.numpy().view(np.uint16).astype(np.int64)
    bits = (w[..., None] >> np.arange(15, -1, -1)) & 1
    return bits.reshape(w.shape[0], 256 * R).astype(np.uint8)


@pytest.fixture(scope="module")
def gaussian_64_tiles():
    g = torch.Generator().manual_seed(1234)
    return torch.randn(128, 512, generator=g)


def test_r2_quality_on_gaussian(gaussian_64_tiles):
    w = gaussian_64_tiles
    packed, scale, approx = quantizer.quantize_stage(w, 2)
    rel = float((approx - w).pow(2).mean() / w.pow(2).mean())
    assert rel <= 0.0690, rel
    # The decoded words are what the search reports.
    dec = codec.decode_reference(packed, 128, 512, 2).float() * scale
    assert torch.equal(dec, approx)


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_outputs_agree_with_the_format_reference(R):
    g = torch.Generator().manual_seed(R)
    target = torch.randn(32, 64, generator=g) * 1.2
    packed, err = OPS.quantize_trellis_with_error(target, R)
    assert packed.shape == (8, 16 * R) and packed.dtype == torch.int16
    dec = codec.decode_reference(packed, 32, 64, R).double()
    assert err.dtype == torch.float64
    assert float(err) == pytest.approx(float((dec - target.double()).pow(2).sum()), rel=1e-12)
    assert torch.equal(OPS.quantize_trellis(target, R), packed)
    # The tile entry gives the same streams; packing them gives the same words.
    tiles = quantizer.tiles_of(target).contiguous()
    words, decoded = OPS.quantize_trellis_tiles(tiles, R)
    assert torch.equal(OPS.pack_trellis_streams(words, 32, 64), packed)
    assert torch.equal(codec.pack_streams(_stream_bits(words, R), 32, 64, R), packed)
    assert torch.equal(quantizer.untile(decoded, 32, 64), dec.float())


def test_same_words_on_every_tier_and_thread_count():
    g = torch.Generator().manual_seed(7)
    target = torch.randn(32, 128, generator=g) * 1.3
    tiles = quantizer.tiles_of(target)[:2].contiguous()
    threads = torch.get_num_threads()
    results = {}
    try:
        for tier in wzr.available_isas():
            wzr.set_isa(tier)
            results[(tier, "tiles")] = OPS.quantize_trellis_tiles(tiles, 3)[0]
            if tier == "scalar":
                continue  # the reference is slow; two tiles suffice
            for n in (1, 2):
                torch.set_num_threads(n)
                for R in (1, 2, 4):
                    results[(tier, n, R)] = OPS.quantize_trellis(target, R)
    finally:
        torch.set_num_threads(threads)
        wzr.set_isa("auto")
    tile_words = [v for k, v in results.items() if k[1] == "tiles"]
    assert all(torch.equal(tile_words[0], v) for v in tile_words)
    for R in (1, 2, 4):
        same = [v for k, v in results.items() if k[1] != "tiles" and k[2] == R]
        assert all(torch.equal(same[0], v) for v in same), R


def _refusal(fn, *args):
    with pytest.raises(RuntimeError) as info:
        fn(*args)
    return str(info.value).splitlines()[0]


def test_operation_refusals_in_order():
    good = torch.zeros(32, 64)
    cases = [
        ((good.double(), 2), "target must be a CPU fp32 tensor"),
        ((torch.zeros(32, 64, 1), 2), "target must be 2-D (m, k), got 3 dimensions"),
        (
            (torch.zeros(16, 64), 2),
            "target needs m % 32 == 0 and k % 64 == 0 (both > 0), got (16, 64)",
        ),
        (
            (torch.zeros(32, 96), 9),
            "target needs m % 32 == 0 and k % 64 == 0 (both > 0), got (32, 96)",
        ),
        ((good, 0), "R (bits per weight) must be 1 to 4, got 0"),
        ((good, 5), "R (bits per weight) must be 1 to 4, got 5"),
    ]
    bad = good.clone()
    bad[3, 5] = float("nan")
    cases.append(((bad, 2), "target must hold only finite values"))
    for args, msg in cases:
        snapshot = args[0].clone()
        assert _refusal(OPS.quantize_trellis, *args).startswith(msg), msg
        assert torch.equal(args[0], snapshot) or torch.isnan(snapshot).any()
    assert _refusal(OPS.quantize_trellis_tiles, torch.zeros(2, 16, 8), 2).startswith(
        "tiles must be (T, 16, 16)"
    )
    assert _refusal(OPS.quantize_trellis_tiles, torch.full((1, 16, 16), float("inf")), 2) == (
        "tiles must hold only finite values"
    )
    assert _refusal(
        OPS.pack_trellis_streams, torch.zeros(8, 32, dtype=torch.int16), 32, 32
    ).startswith("pack_trellis_streams needs m % 32 == 0 and k % 64 == 0")
    assert _refusal(OPS.pack_trellis_streams, torch.zeros(7, 32, dtype=torch.int16), 32, 64) == (
        "words must have (m/16)*(k/16) = 8 rows, got 7"
    )


@pytest.mark.parametrize(
    "weight, kwargs, exc, msg",
    [
        (
            torch.zeros(32, 64, dtype=torch.int32),
            {},
            TypeError,
            "weight must have a floating dtype, got torch.int32",
        ),
        (torch.full((32, 64), float("inf")), {}, ValueError, "weight must hold only finite values"),
        (torch.zeros(0, 64), {}, ValueError, "weight must have positive dimensions, got (0, 64)"),
        (
            torch.zeros(48, 64),
            {},
            ValueError,
            "hadamard_block 128 must divide in_features = 64 and out_features = 48; use hadamard_block=16 (the largest power of two dividing both)",
        ),
        (
            torch.zeros(576, 576),
            {},
            ValueError,
            "hadamard_block 128 must divide in_features = 576 and out_features = 576; use hadamard_block=64 (the largest power of two dividing both)",
        ),
        (torch.zeros(32, 64), {"R": 1}, ValueError, "R must be an int from 2 to 4, got 1"),
        (torch.zeros(32, 64), {"R2": 5}, ValueError, "R2 must be an int from 1 to 4, got 5"),
        (
            torch.zeros(32, 64),
            {"hadamard_block": 48},
            ValueError,
            "hadamard_block must be a power of two, got 48",
        ),
        (
            torch.zeros(32, 64),
            {"hadamard_block": 64},
            ValueError,
            "hadamard_block 64 must divide in_features = 64 and out_features = 32; use hadamard_block=32 (the largest power of two dividing both)",
        ),
        (
            torch.zeros(32, 64),
            {"bias": torch.zeros(31), "hadamard_block": 32},
            ValueError,
            "bias must have shape (32,) (out_features), got (31,)",
        ),
    ],
)
def test_quantize_refusals(weight, kwargs, exc, msg):
    with pytest.raises(exc) as info:
        wzr.quantize(weight, **kwargs)
    assert str(info.value) == msg


@pytest.mark.parametrize(
    "shape, hb, R2", [((1000, 128), 8, None), ((50, 70), 2, 2), ((40, 576), 8, None)]
)
def test_any_shape_is_padded_like_the_layer(shape, hb, R2):
    """A weight of any shape compresses: the layer's output matches its own
    dequantised weight and approximates the float layer like an aligned one."""
    torch.manual_seed(7)
    w = torch.randn(*shape)
    layer = wzr.quantize(w, 2, R2=R2, hadamard_block=hb, seed=1)
    assert (layer.out_features, layer.in_features) == shape
    x = torch.randn(5, shape[1])
    want = x.double() @ layer.dequantize().double().t()
    assert torch.allclose(layer(x).double(), want, atol=1e-4, rtol=1e-4)
    rel = float((layer.dequantize() - w).norm() / w.norm())
    assert rel < (0.3 if R2 is None else 0.08), rel


@pytest.mark.parametrize("R, R2", [(2, None), (3, 1)])
def test_layer_from_linear_matches_its_dequantized_weight(R, R2):
    torch.manual_seed(R)
    lin = torch.nn.Linear(128, 64)
    layer = wzr.TrellisLinear.from_linear(lin, R, R2=R2, hadamard_block=64, seed=3)
    assert (layer.R, layer.R2) == (R, R2)
    w = layer.dequantize()
    assert w.shape == (64, 128) and w.dtype == torch.float32
    rel = float((w - lin.weight.detach()).pow(2).mean() / lin.weight.detach().pow(2).mean())
    assert rel < (0.08 if R2 is None else 0.006), rel
    x = torch.randn(3, 5, 128)
    want = F.linear(x.double(), w.double(), lin.bias.double())
    got = layer(x)
    assert torch.allclose(got.double(), want, atol=1e-4, rtol=1e-4)
    assert torch.equal(layer.bias, lin.bias.detach())
    assert "bias" in layer.state_dict()
    # Same seed, same layer.
    again = wzr.quantize(
        lin.weight.detach(), R, bias=lin.bias.detach(), R2=R2, hadamard_block=64, seed=3
    )
    for name, t in layer.state_dict().items():
        assert torch.equal(t, again.state_dict()[name]), name


def test_transform_domain_round_trip():
    g = torch.Generator().manual_seed(5)
    w = torch.randn(64, 128, generator=g)
    sv, su = quantizer.sign_vectors(128, 64, seed=9)
    bn, bm = wzr.functional.block_table(128, 32), wzr.functional.block_table(64, 32)
    wt = quantizer.to_transform_domain(w, sv, su, bn, bm)
    assert torch.allclose(quantizer.from_transform_domain(wt, sv, su, bn, bm), w, atol=1e-5)
    # A layer holding wt exactly computes w @ x.
    x = torch.randn(128)
    hx = wzr.functional.hadamard((sv * x)[None].contiguous(), bn)[0]
    y = su * wzr.functional.hadamard((wt @ hx)[None].contiguous(), bm)[0]
    assert torch.allclose(y, w @ x, atol=1e-4)
