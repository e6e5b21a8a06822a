"""Checkpoints of models with compressed layers: round trips and refusals."""

import json
import struct

import pytest
import torch

import wzr
from wzr.checkpoint import CheckpointError, load_quantized, save_quantized


def random_layer(linear, R, R2=None, seed=0, hadamard_block=64):
    """A TrellisLinear of linear's shape with random packed words and signs."""
    g = torch.Generator().manual_seed(seed)
    m, n = linear.out_features, linear.in_features
    tiles = (m // 16) * (n // 16)

    def words(r):
        return torch.randint(-2**15, 2**15, (tiles, 16 * r), generator=g, dtype=torch.int32).to(torch.int16)

    def signs(k):
        return torch.randint(0, 2, (k,), generator=g).float() * 2 - 1

    return wzr.TrellisLinear.from_quantized(
        words(R), signs(n), signs(m), 0.01 + seed * 1e-3, packed2=None if R2 is None else words(R2),
        inv_resid_scale2=0.0 if R2 is None else 0.25, hadamard_block=hadamard_block)


class Net(torch.nn.Module):
    """Two supported linear layers, one unsupported, a tied head and a buffer."""

    def __init__(self):
        super().__init__()
        self.emb = torch.nn.Embedding(96, 64)
        self.a = torch.nn.Linear(64, 128, bias=False)
        self.b = torch.nn.Linear(128, 64, bias=False)
        self.odd = torch.nn.Linear(64, 40)
        self.head = torch.nn.Linear(64, 96, bias=False)
        self.head.weight = self.emb.weight
        self.register_buffer("scale", torch.tensor([0.5]), persistent=False)

    def forward(self, ids):
        h = self.emb(ids)
        h = self.b(torch.relu(self.a(h))) * self.scale
        return self.head(h) + self.odd(h).sum(-1, keepdim=True)


def quantized_net(seed=0):
    torch.manual_seed(seed)
    net = Net()
    net.a = random_layer(net.a, 2, R2=1, seed=seed + 1)
    net.b = random_layer(net.b, 4, seed=seed + 2)
    return net


def state_bits(model):
    return {k: v.detach().clone() for k, v in model.state_dict().items()}


def assert_same_state(a, b):
    assert a.keys() == b.keys()
    for k in a:
        assert a[k].dtype == b[k].dtype and a[k].shape == b[k].shape, k
        assert torch.equal(a[k].reshape(-1).view(torch.uint8), b[k].reshape(-1).view(torch.uint8)), k


@pytest.mark.parametrize("meta", [False, True])
def test_round_trip_bit_for_bit(tmp_path, meta):
    src = quantized_net()
    path = tmp_path / "net.safetensors"
    save_quantized(src, path)
    if meta:
        with torch.device("meta"):
            dst = Net()
    else:
        torch.manual_seed(123)
        dst = Net()
    load_quantized(dst, path)
    assert isinstance(dst.a, wzr.TrellisLinear) and isinstance(dst.b, wzr.TrellisLinear)
    assert type(dst.odd) is torch.nn.Linear
    assert dst.a.R == 2 and dst.a.R2 == 1 and dst.b.R == 4 and dst.b.R2 is None
    assert_same_state(state_bits(src), state_bits(dst))
    assert dst.head.weight is dst.emb.weight
    assert not any(t.is_meta for t in list(dst.parameters()) + list(dst.buffers()))
    ids = torch.randint(0, 96, (2, 5))
    assert torch.equal(src(ids), dst(ids))


def test_only_compressed_layers(tmp_path):
    src = quantized_net()
    path = tmp_path / "net.safetensors"
    save_quantized(src, path, dense=False)
    torch.manual_seed(7)
    dst = Net()
    emb = dst.emb.weight.detach().clone()
    load_quantized(dst, path)
    assert torch.equal(dst.emb.weight, emb)       # dense tensors are left alone
    assert torch.equal(dst.a.packed, src.a.packed) and torch.equal(dst.b.packed, src.b.packed)


def _rewrite(path, edit_header=None, data_edit=None, cut=None):
    raw = bytearray(path.read_bytes())
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    data = raw[8 + n:]
    if edit_header:
        edit_header(header)
    if data_edit:
        data_edit(header, data)
    h = json.dumps(header).encode()
    out = struct.pack("<Q", len(h)) + h + bytes(data)
    if cut:
        out = out[:len(out) - cut]
    path.write_bytes(out)


def _flip_byte(name):
    def edit(header, data):
        start = header[name]["data_offsets"][0]
        data[start] ^= 0x01
    return edit


def _meta_layers(fn):
    def edit(header):
        layers = json.loads(header["__metadata__"]["layers"])
        fn(layers)
        header["__metadata__"]["layers"] = json.dumps(layers)
    return edit


def _set_r(layers):
    layers["b"]["R"] = 3


def _shape(header):
    header["a.sv"]["shape"] = [32]
    header["a.sv"]["data_offsets"][1] -= 128


REFUSALS = [
    ("flipped packed bit", dict(data_edit=_flip_byte("b.packed")), "layer 'b' tensor 'b.packed'"),
    ("flipped dense bit", dict(data_edit=_flip_byte("emb.weight")), "tensor 'emb.weight'"),
    ("truncated", dict(cut=100), "truncated"),
    ("metadata R", dict(edit_header=_meta_layers(_set_r)), "layer 'b'"),
    ("tensor shape", dict(edit_header=_shape), "layer 'a'"),
    ("dropped tensor", dict(edit_header=lambda h: h.pop("a.su")), "layer 'a'"),
    ("version", dict(edit_header=lambda h: h["__metadata__"].update(format_version="9")), "version"),
    ("no metadata", dict(edit_header=lambda h: h.pop("__metadata__")), "not a wzr checkpoint"),
]


@pytest.mark.parametrize("case,edit,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_bad_files_are_refused_and_model_unchanged(tmp_path, case, edit, message):
    path = tmp_path / "net.safetensors"
    save_quantized(quantized_net(), path)
    _rewrite(path, **edit)
    torch.manual_seed(5)
    dst = Net()
    before = state_bits(dst)
    modules = dict(dst.named_modules())
    with pytest.raises(CheckpointError, match=None) as err:
        load_quantized(dst, path)
    assert message in str(err.value), str(err.value)
    assert dict(dst.named_modules()) == modules
    assert_same_state(before, state_bits(dst))


class Wider(Net):
    def __init__(self):
        super().__init__()
        self.b = torch.nn.Linear(128, 128, bias=False)


class NoB(Net):
    def __init__(self):
        super().__init__()
        self.b = torch.nn.ReLU()


@pytest.mark.parametrize("model_cls,message", [
    (Wider, "layer 'b': checkpoint shape (out, in) (64, 128) differs from the model's (128, 128)"),
    (NoB, "layer 'b' is a ReLU in the model"),
])
def test_mismatched_model_is_refused(tmp_path, model_cls, message):
    path = tmp_path / "net.safetensors"
    save_quantized(quantized_net(), path)
    dst = model_cls()
    before = state_bits(dst)
    with pytest.raises(CheckpointError) as err:
        load_quantized(dst, path)
    assert message in str(err.value)
    assert_same_state(before, state_bits(dst))


def test_missing_and_foreign_files(tmp_path):
    with pytest.raises(CheckpointError, match="cannot read"):
        load_quantized(Net(), tmp_path / "nothing.safetensors")
    bad = tmp_path / "bad.safetensors"
    bad.write_bytes(b"\x10\x00\x00\x00\x00\x00\x00\x00{not json at all")
    with pytest.raises(CheckpointError, match="not valid JSON"):
        load_quantized(Net(), bad)
    plain = tmp_path / "plain.safetensors"
    from safetensors.torch import save_file
    save_file({"x": torch.zeros(2)}, plain)
    with pytest.raises(CheckpointError, match="not a wzr checkpoint"):
        load_quantized(Net(), plain)
