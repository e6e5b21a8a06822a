"""Hadamard blocks chosen per dimension: (input block, output block) pairs and
the "auto" choice, through the layer, the quantiser and the files."""

import pytest
import torch

import wzr
from wzr.quantizer import auto_blocks
from wzr.transform import block_table


@pytest.mark.parametrize(
    "m,k,want",
    [
        (576, 576, (512, 512)),
        (192, 576, (512, 128)),
        (1536, 576, (512, 1024)),
        (50257, 576, (512, 1024)),
        (40, 70, (64, 32)),
        (1, 3, (2, 1)),
    ],
)
def test_auto_blocks_take_each_dimensions_largest_power_of_two(m, k, want):
    assert auto_blocks(m, k) == want
    layer = wzr.TrellisLinear(k, m, 2, hadamard_block="auto")
    assert torch.equal(layer.blocks_n, block_table(k, want[0]))
    assert torch.equal(layer.blocks_m, block_table(m, want[1]))


def gaussian_with_outliers(m, n, seed):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(m, n, generator=g)
    w[:, torch.randperm(n, generator=g)[: n // 100]] *= 8
    w[torch.rand(m, n, generator=g) < 1e-3] *= 10
    return w


def rel_error(layer, w):
    return float((layer.dequantize().double() - w.double()).norm() / w.double().norm())


def test_blocks_per_dimension_lower_the_error_of_576_wide_layers():
    w = gaussian_with_outliers(192, 576, seed=0)
    common = rel_error(wzr.quantize(w, 2, hadamard_block=64), w)  # 9 x 64 and 3 x 64
    auto = wzr.quantize(w, 2, hadamard_block="auto")  # 512 + 64 and 128 + 64
    assert auto.hadamard_block == (512, 128)
    assert rel_error(auto, w) < 0.97 * common


def test_a_pair_of_blocks_survives_checkpoints_and_state_dicts(tmp_path):
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(576, 96), torch.nn.ReLU(), torch.nn.Linear(96, 70))
    x = torch.randn(3, 576)
    report = wzr.quantize_model(net, 2, progress=False)
    assert [r.name for r in report.layers] == ["0", "2"]
    assert (net[0].hadamard_block, net[2].hadamard_block) == ((512, 64), 64)
    want = net(x)
    path = tmp_path / "net.safetensors"
    wzr.save_quantized(net, path)
    fresh = torch.nn.Sequential(torch.nn.Linear(576, 96), torch.nn.ReLU(), torch.nn.Linear(96, 70))
    wzr.load_quantized(fresh, path)
    assert torch.equal(fresh[0].blocks_n, block_table(576, 512))
    assert torch.equal(fresh(x), want)
    again = wzr.TrellisLinear(576, 96, 2, hadamard_block=(512, 64), bias=True)
    again.load_state_dict(net[0].state_dict())
    assert torch.equal(again(x), net[0](x))


@pytest.mark.parametrize(
    "hb,match",
    [((512,), "pair"), ((512, 48), "power of two"), ("big", "power of two"), (0, "power of two")],
)
def test_bad_block_pairs_are_refused(hb, match):
    with pytest.raises(ValueError, match=match):
        wzr.TrellisLinear(576, 96, 2, hadamard_block=hb)
    with pytest.raises(ValueError, match=match):
        wzr.quantize(torch.ones(96, 576), 2, hadamard_block=hb)
