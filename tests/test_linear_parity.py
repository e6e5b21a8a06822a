"""TrellisLinear as a drop-in for nn.Linear: any shape (zero padding inside
the layer), device and dtype keywords, repr and memory figures."""

import numpy as np
import pytest
import reference as ref
import torch

import wzr
from wzr import codec


def random_layer(n, m, R, R2, block, seed):
    """A layer whose packed stages (padding included) hold random words."""
    g = torch.Generator().manual_seed(seed)
    shape = wzr.TrellisLinear(n, m, R, R2, block, device="meta")
    mp, np_ = shape.padded_out_features, shape.padded_in_features
    signs = [torch.randint(0, 2, (k,), generator=g).float() * 2 - 1 for k in (n, m)]
    return wzr.TrellisLinear.from_quantized(
        ref.random_packed(mp, np_, R, seed),
        *signs,
        0.03,
        packed2=None if R2 is None else ref.random_packed(mp, np_, R2, seed + 1),
        inv_resid_scale2=0.0 if R2 is None else 0.3,
        hadamard_block=block,
    )


def reference(layer, x):
    """The layer in float64 from the numpy decoder: y = su * Hm(W[:m, :n] @ Hn(sv * x))."""
    n, m = layer.in_features, layer.out_features
    mp, np_ = layer.padded_out_features, layer.padded_in_features

    def weights(packed):
        return torch.from_numpy(ref.decode_f32(packed, mp, np_)[:m, :n].astype(np.float64))

    ws = float(layer.wscale)
    W = ws * weights(layer.packed)
    if layer.packed2 is not None:
        W = W + ws * float(layer.inv_resid_scale2) * weights(layer.packed2)
    Hn = torch.from_numpy(ref.blockdiag64(n, layer.blocks_n))
    Hm = torch.from_numpy(ref.blockdiag64(m, layer.blocks_m))
    xr = (x * layer.sv.double()) @ Hn.T
    return ((xr @ W.T) @ Hm.T) * layer.su.double()


# (in, out, R, R2, hadamard block): padded inputs, outputs, both, neither;
# one feature; block sizes larger than the layer.
SHAPES = [
    (1, 1, 2, None, 128),
    (100, 33, 3, 1, 32),
    (130, 70, 2, 2, 64),
    (64, 50, 4, None, 16),
    (200, 96, 2, None, 128),
    (128, 64, 2, 1, 64),
]


@pytest.mark.parametrize("n,m,R,R2,block", SHAPES)
@pytest.mark.parametrize("B", [1, 5, 9])  # matvec, matmul and dense paths
def test_any_shape_matches_float64_reference(n, m, R, R2, block, B):
    layer = random_layer(n, m, R, R2, block, seed=n + m)
    x = ref.random_x((B, n), seed=B)
    y = layer(x)
    assert y.shape == (B, m) and y.dtype == torch.float32
    want = reference(layer, x.double())
    # fp32 sums of at most a few hundred products: ~1e-6 of the largest
    # output; a stray padded row or column is off by O(1).
    assert torch.allclose(y.double(), want, rtol=0, atol=1e-5 * float(want.abs().max()))


@pytest.mark.parametrize("n,m,R,R2,block", SHAPES[1:3])
def test_dequantize_of_a_padded_layer_is_the_true_weight(n, m, R, R2, block):
    layer = random_layer(n, m, R, R2, block, seed=7)
    W = layer.dequantize()
    assert W.shape == (m, n)
    # The reference of the identity input is the weight the layer applies.
    want = reference(layer, torch.eye(n, dtype=torch.float64)).T
    assert torch.allclose(W.double(), want, rtol=0, atol=1e-5 * float(want.abs().max()))


def test_gradient_through_padding_matches_reference():
    layer = random_layer(100, 33, 3, 1, 32, seed=7)
    x = ref.random_x((3, 100), seed=8).requires_grad_()
    g = ref.random_x((3, 33), seed=9)
    (layer(x) * g).sum().backward()
    x64 = x.detach().double().requires_grad_()
    (reference(layer, x64) * g.double()).sum().backward()
    assert x.grad.shape == (3, 100)
    assert torch.allclose(
        x.grad.double(), x64.grad, rtol=0, atol=1e-5 * float(x64.grad.abs().max())
    )


@pytest.mark.parametrize("B", [1, 9])
def test_contents_of_the_padding_never_matter(B):
    # Padded to 64 x 128: tile row 3 and tile column 7 hold padding only;
    # their streams are replaced with other random bits.
    layer = random_layer(100, 33, 3, 1, 32, seed=3)
    x = ref.random_x((B, 100), seed=4)
    state = layer.state_dict()
    rng = np.random.default_rng(5)
    for name in ("packed", "packed2"):
        R = state[name].shape[1] // 16
        streams = codec.unpack_streams(state[name], 64, 128, R).reshape(4, 8, -1)
        streams[3, :] = rng.integers(0, 2, streams[3, :].shape)
        streams[:, 7] = rng.integers(0, 2, streams[:, 7].shape)
        state[name] = codec.pack_streams(streams.reshape(32, -1), 64, 128, R)
        assert not torch.equal(state[name], layer.state_dict()[name])
    other = wzr.TrellisLinear(100, 33, 3, 1, 32)
    other.load_state_dict(state)
    assert torch.equal(other(x), layer(x))


def test_state_dict_describes_true_features_and_loads_into_a_meta_layer():
    layer = random_layer(100, 33, 3, 1, 32, seed=5)
    state = layer.state_dict()
    assert state["sv"].shape == (100,) and state["su"].shape == (33,)
    assert torch.equal(state["blocks_n"], wzr.functional.block_table(100, 32))
    assert torch.equal(state["blocks_m"], wzr.functional.block_table(33, 32))
    assert state["packed"].shape == ((64 // 16) * (128 // 16), 48)

    meta = wzr.TrellisLinear(100, 33, 3, 1, 32, device="meta")
    assert all(b.device.type == "meta" for b in meta.buffers())
    y = meta(torch.empty(2, 7, 100, device="meta", dtype=torch.bfloat16))
    assert y.device.type == "meta" and y.shape == (2, 7, 33) and y.dtype == torch.bfloat16
    with pytest.raises(ValueError, match=r"its buffers are on meta \(materialise it with to_empty"):
        meta(torch.randn(2, 100))
    meta.to_empty(device="cpu")
    meta.load_state_dict(state)
    x = ref.random_x((4, 100), seed=6)
    assert torch.equal(meta(x), layer(x))


def test_device_and_dtype_keywords():
    for device in ("cpu", torch.device("cpu"), None):
        layer = wzr.TrellisLinear(64, 32, 2, device=device, dtype=torch.bfloat16)
        assert all(b.device.type == "cpu" for b in layer.buffers())
        assert layer(torch.randn(3, 64, dtype=torch.bfloat16)).dtype == torch.bfloat16
    with torch.device("meta"):
        assert wzr.TrellisLinear(64, 32, 2).packed.device.type == "meta"
    for device in ("cuda", torch.device("cuda", 1), "xpu"):
        with pytest.raises(ValueError, match="device must be cpu or meta, got"):
            wzr.TrellisLinear(64, 32, 2, device=device)
    for dtype in (torch.int32, torch.bool, "float32"):
        with pytest.raises(TypeError, match="dtype must be a floating torch.dtype"):
            wzr.TrellisLinear(64, 32, 2, dtype=dtype)


def test_repr_and_memory_figures():
    layer = wzr.TrellisLinear(1000, 1000, 2, 1, 128)
    # Padded to 1024 x 1024: 64 x 64 tiles of 16*R words per stage; sign
    # vectors of 1000 floats; block tables 7 x 128 + 64 + 32 + 8 (10 rows of
    # four int32); two fp64 scales.
    want = 4096 * 32 * 2 + 4096 * 16 * 2 + 2 * 1000 * 4 + 2 * 10 * 16 + 2 * 8
    assert layer.nbytes == want
    assert wzr.TrellisLinear(1000, 1000, 2, 1, 128, device="meta").nbytes == want
    mem = layer.memory_footprint
    assert mem == (want, 4 * 10**6, 2 * 10**6)
    assert mem.vs_fp32 == pytest.approx(4e6 / want) and mem.vs_bf16 == pytest.approx(2e6 / want)
    assert repr(layer) == (
        "TrellisLinear(in_features=1000, out_features=1000, "
        "bits_per_weight=3 (R=2 + residual R2=1), hadamard_block=128, bias=False, "
        f"nbytes={want} (392.1 KiB; 10.0x less than fp32, 5.0x less than bf16), "
        "padded to 1024x1024)"
    )
    assert "bits_per_weight=4 (R=4, no residual), hadamard_block=64" in repr(
        wzr.TrellisLinear(128, 64, 4, None, 64)
    )
    assert "padded" not in repr(wzr.TrellisLinear(128, 64, 4))
