"""Checkpoints of models with compressed layers: round trips and refusals."""

import json
import os
import stat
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
        return torch.randint(-(2**15), 2**15, (tiles, 16 * r), generator=g, dtype=torch.int32).to(
            torch.int16
        )

    def signs(k):
        return torch.randint(0, 2, (k,), generator=g).float() * 2 - 1

    return wzr.TrellisLinear.from_quantized(
        words(R),
        signs(n),
        signs(m),
        0.01 + seed * 1e-3,
        packed2=None if R2 is None else words(R2),
        inv_resid_scale2=0.0 if R2 is None else 0.25,
        hadamard_block=hadamard_block,
    )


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
        assert torch.equal(
            a[k].reshape(-1).view(torch.uint8), b[k].reshape(-1).view(torch.uint8)
        ), k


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
    assert torch.equal(dst.emb.weight, emb)  # dense tensors are left alone
    assert torch.equal(dst.a.packed, src.a.packed) and torch.equal(dst.b.packed, src.b.packed)


def _rewrite(path, edit_header=None, data_edit=None, cut=None):
    raw = bytearray(path.read_bytes())
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + n])
    data = raw[8 + n :]
    if edit_header:
        edit_header(header)
    if data_edit:
        data_edit(header, data)
    h = json.dumps(header).encode()
    out = struct.pack("<Q", len(h)) + h + bytes(data)
    if cut:
        out = out[: len(out) - cut]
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
    (
        "version",
        dict(edit_header=lambda h: h["__metadata__"].update(format_version="9")),
        "version",
    ),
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


@pytest.mark.parametrize(
    "model_cls,message",
    [
        (
            Wider,
            "layer 'b': checkpoint shape (out, in) (64, 128) differs from the model's (128, 128)",
        ),
        (NoB, "layer 'b' is a ReLU in the model"),
    ],
)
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


# ---------------------------------------------------------------------------
# Whatever save writes, load reads; bytes; temporary files.


class Buffers(Net):
    """Net with buffers of every element type a checkpoint holds."""

    DTYPES = [
        torch.complex64,
        torch.uint16,
        torch.uint32,
        torch.uint64,
        torch.bool,
        torch.float8_e4m3fn,
        torch.float8_e5m2,
        torch.int8,
        torch.bfloat16,
    ]

    def __init__(self):
        super().__init__()
        g = torch.Generator().manual_seed(9)
        for i, dtype in enumerate(self.DTYPES):
            bits = torch.randint(0, 256, (6 * dtype.itemsize,), generator=g, dtype=torch.uint8)
            if dtype == torch.bool:
                bits = bits % 2
            if dtype.is_floating_point and dtype.itemsize == 1:
                bits = bits & 0x77  # finite values only (NaN != NaN in the check)
            self.register_buffer(f"buf{i}", bits.view(dtype).reshape(2, 3))


def test_every_dtype_saved_is_loaded(tmp_path):
    src = Buffers()
    src.a = random_layer(src.a, 2)
    src.b = random_layer(src.b, 3, seed=2)
    path = tmp_path / "net.safetensors"
    save_quantized(src, path)
    with torch.device("meta"):
        dst = Buffers()
    load_quantized(dst, path)
    assert_same_state(state_bits(src), state_bits(dst))
    assert [b.dtype for n, b in dst.named_buffers() if n.startswith("buf")] == Buffers.DTYPES


def test_dtype_a_checkpoint_cannot_hold_is_refused_by_name(tmp_path):
    net = quantized_net()
    net.register_buffer("rotary", torch.zeros(4, dtype=torch.complex128))
    path = tmp_path / "net.safetensors"
    with pytest.raises(ValueError, match="tensor 'rotary' has dtype torch.complex128"):
        save_quantized(net, path)
    assert not path.exists() and list(tmp_path.iterdir()) == []


def test_saves_are_byte_identical_and_temporaries_unique(tmp_path):
    net = quantized_net()
    mine = tmp_path / "net.safetensors.tmp"
    mine.write_bytes(b"a file of the user's")
    files = []
    for i in range(3):
        save_quantized(net, tmp_path / "net.safetensors")
        files.append((tmp_path / "net.safetensors").read_bytes())
    assert files[0] == files[1] == files[2]
    assert mine.read_bytes() == b"a file of the user's"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["net.safetensors", "net.safetensors.tmp"]


def test_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    import safetensors.torch

    path = tmp_path / "net.safetensors"
    path.write_bytes(b"old")

    def broken(*args, **kwargs):
        raise safetensors.SafetensorError("disk full")

    monkeypatch.setattr(safetensors.torch, "save_file", broken)
    with pytest.raises(OSError, match="cannot write checkpoint .*disk full"):
        save_quantized(quantized_net(), path)
    assert path.read_bytes() == b"old" and [p.name for p in tmp_path.iterdir()] == [path.name]


# ---------------------------------------------------------------------------
# Ties follow the model loaded into.


class Untied(Net):
    def __init__(self):
        super().__init__()
        self.head.weight = torch.nn.Parameter(self.emb.weight.detach().clone())


def test_tied_file_into_untied_model_stays_untied(tmp_path):
    path = tmp_path / "net.safetensors"
    src = quantized_net()
    save_quantized(src, path)
    dst = Untied()
    load_quantized(dst, path)
    assert dst.head.weight is not dst.emb.weight
    assert dst.head.weight.data_ptr() != dst.emb.weight.data_ptr()
    assert torch.equal(dst.head.weight, src.emb.weight) and torch.equal(
        dst.emb.weight, src.emb.weight
    )
    with torch.no_grad():
        dst.head.weight.add_(1)
    assert torch.equal(dst.emb.weight, src.emb.weight)


@pytest.mark.parametrize("same", [True, False])
def test_untied_file_into_tied_model(tmp_path, same):
    path = tmp_path / "net.safetensors"
    src = Untied()
    src.a = random_layer(src.a, 2)
    src.b = random_layer(src.b, 2)
    if not same:
        with torch.no_grad():
            src.head.weight.mul_(2)
    save_quantized(src, path)
    dst = Net()
    before = state_bits(dst)
    if same:
        load_quantized(dst, path)
        assert dst.head.weight is dst.emb.weight and torch.equal(dst.emb.weight, src.emb.weight)
    else:
        with pytest.raises(
            CheckpointError,
            match="tensors 'emb.weight' and 'head.weight' are tied in the model but differ",
        ):
            load_quantized(dst, path)
        assert_same_state(before, state_bits(dst))


# ---------------------------------------------------------------------------
# Header values of the wrong type or size.


def _layer_field(key, value):
    return _meta_layers(lambda layers: layers["b"].update({key: value}))


def _nested(depth):
    return "[" * depth + "]" * depth


HEADERS = [
    ("string shape", lambda h: h["a.sv"].update(shape=["x" * 20]), "malformed shape"),
    ("bool shape", lambda h: h["a.sv"].update(shape=[True] * 64), "malformed shape"),
    ("huge shape", lambda h: h["a.sv"].update(shape=[2**40] * 4), "bytes do not hold"),
    ("float offsets", lambda h: h["a.sv"].update(data_offsets=[0.0, 256.0]), "malformed"),
    ("string in_features", _layer_field("in_features", "1" * 30), "in_features"),
    ("list R", _layer_field("R", [[[2]]]), "R = a JSON list is invalid"),
    ("nested dtype", lambda h: h["a.sv"].update(dtype=json.loads(_nested(50))), "unknown dtype"),
    ("number metadata", lambda h: h["__metadata__"].update(kinds=7), "'kinds' is not a string"),
    (
        "bad kind",
        lambda h: h["__metadata__"].update(
            kinds=json.dumps({**json.loads(h["__metadata__"]["kinds"]), "a.sv": [1]})
        ),
        "unknown kind",
    ),
    (
        "deep metadata",
        lambda h: h["__metadata__"].update(aliases=_nested(100000)),
        "nested too deeply",
    ),
]


@pytest.mark.parametrize("case,edit,message", HEADERS, ids=[c[0] for c in HEADERS])
def test_header_values_are_checked_before_use(tmp_path, case, edit, message):
    path = tmp_path / "net.safetensors"
    save_quantized(quantized_net(), path)
    _rewrite(path, edit_header=edit)
    with pytest.raises(CheckpointError) as err:
        load_quantized(Net(), path)
    assert message in str(err.value), str(err.value)
    with pytest.raises(CheckpointError) as err2:
        wzr.checkpoint.read_header(path)
    assert str(err2.value) == str(err.value)


def test_deeply_nested_header_is_a_checkpoint_error(tmp_path):
    path = tmp_path / "deep.safetensors"
    h = ('{"a":' + _nested(200000) + "}").encode()
    path.write_bytes(struct.pack("<Q", len(h)) + h)
    with pytest.raises(CheckpointError, match="nested too deeply"):
        load_quantized(Net(), path)


def test_new_file_has_the_usual_mode(tmp_path):
    path = tmp_path / "net.safetensors"
    old = os.umask(0o027)
    try:
        save_quantized(quantized_net(), path)
    finally:
        os.umask(old)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
