"""Properties of the checkpoint writer and reader over generated models and
headers: any module round-trips with its tensors and ties, the same model
gives the same bytes, and any JSON value in any header field is refused
cleanly with the checkpoint error."""

import json
import struct

import pytest
import torch

import wzr
from wzr.checkpoint import DTYPES, CheckpointError, load_quantized, save_quantized

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st

SETTINGS = dict(
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def compressed(seed=0):
    g = torch.Generator().manual_seed(seed)
    words = torch.randint(-(2**15), 2**15, (8, 32), generator=g, dtype=torch.int32).to(torch.int16)
    signs = lambda k: torch.randint(0, 2, (k,), generator=g).float() * 2 - 1  # noqa: E731
    return wzr.TrellisLinear.from_quantized(words, signs(64), signs(32), 0.02, hadamard_block=32)


# A tensor: (kind, dtype name, shape, persistent); a tie: (index, index).
TENSOR = st.tuples(
    st.sampled_from(["parameter", "buffer"]),
    st.sampled_from(sorted(DTYPES)),
    st.lists(st.integers(0, 3), max_size=3),
    st.booleans(),
)
SPEC = st.tuples(
    st.lists(TENSOR, max_size=6),
    st.lists(st.tuples(st.integers(0, 5), st.integers(0, 5)), max_size=3),
)


def _value(dtype_name, shape, g):
    dtype = DTYPES[dtype_name]
    n = 1
    for d in shape:
        n *= d
    bits = torch.randint(0, 256, (n * dtype.itemsize,), generator=g, dtype=torch.uint8)
    if dtype == torch.bool:
        bits = bits % 2
    return bits.view(dtype).reshape(shape)


def build(spec, seed, device="cpu"):
    """A module holding a compressed layer, a submodule and the tensors of spec;
    tie (i, j) puts tensor i also under tensor j's name when both are of the
    same kind."""
    tensors, ties = spec
    g = torch.Generator().manual_seed(seed)
    model = torch.nn.Module()
    model.layer = compressed()
    model.sub = torch.nn.Module()
    made = []
    for i, (kind, dtype, shape, persistent) in enumerate(tensors):
        owner = model if i % 2 else model.sub
        name = f"t{i}"
        value = _value(dtype, shape, g).to(device)
        tied = [a for a, b in ties if b == i and a < i and tensors[a][0] == kind]
        if tied:
            value = made[tied[0]]
        elif kind == "parameter":
            value = torch.nn.Parameter(value, requires_grad=False)
        if kind == "parameter":
            owner.register_parameter(name, value)
        else:
            owner.register_buffer(name, value, persistent=persistent)
        made.append(value)
    return model


def tie_groups(model):
    """Names grouped by the tensor they hold."""
    groups = {}
    for name, t in list(model.named_parameters(remove_duplicate=False)) + list(
        model.named_buffers(remove_duplicate=False)
    ):
        groups.setdefault(id(t), []).append(name)
    return sorted(sorted(g) for g in groups.values())


def all_tensors(model):
    return {
        n: t
        for n, t in list(model.named_parameters(remove_duplicate=False))
        + list(model.named_buffers(remove_duplicate=False))
    }


@settings(max_examples=40, **SETTINGS)
@given(spec=SPEC)
def test_any_module_round_trips_with_its_ties_and_bytes(tmp_path_factory, spec):
    d = tmp_path_factory.mktemp("round")
    src = build(spec, seed=1)
    save_quantized(src, d / "a.safetensors")
    save_quantized(src, d / "b.safetensors")
    assert (d / "a.safetensors").read_bytes() == (d / "b.safetensors").read_bytes()
    dst = build(spec, seed=2, device="meta")
    load_quantized(dst, d / "a.safetensors")
    want, got = all_tensors(src), all_tensors(dst)
    assert want.keys() == got.keys()
    for name in want:
        a, b = want[name], got[name]
        assert a.dtype == b.dtype and a.shape == b.shape and not b.is_meta, name
        assert torch.equal(a.reshape(-1).view(torch.uint8), b.reshape(-1).view(torch.uint8)), name
    assert tie_groups(dst) == tie_groups(src)


# ---------------------------------------------------------------------------
# Any JSON value in any field of the header.

JSON = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(2**70), 2**70)
    | st.floats(allow_nan=False)
    | st.text(max_size=6),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=8,
)


@pytest.fixture(scope="module")
def valid_file(tmp_path_factory):
    model = torch.nn.Module()
    model.layer = compressed()
    model.register_buffer("extra", torch.arange(4.0))
    model.register_buffer("same", model.extra)  # stored once, as an alias
    path = tmp_path_factory.mktemp("header") / "valid.safetensors"
    save_quantized(model, path)
    raw = path.read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    return json.loads(raw[8 : 8 + n]), raw[8 + n :]


def _fields(header):
    """Every place a value sits: (path of keys, is the value in a JSON string)."""
    out = []
    for key, entry in header.items():
        if key == "__metadata__":
            for mkey, mval in entry.items():
                out.append((("__metadata__", mkey), False))
                inner = (
                    json.loads(mval) if mkey not in ("format", "format_version", "dense") else None
                )
                if isinstance(inner, dict):
                    for ikey, ival in inner.items():
                        out.append((("__metadata__", mkey, ikey), True))
                        if isinstance(ival, dict):
                            out += [(("__metadata__", mkey, ikey, k), True) for k in ival]
        else:
            out.append(((key,), False))
            out += [((key, k), False) for k in entry]
    return out


def _replace(header, place, value):
    path, in_string = place
    header = json.loads(json.dumps(header))
    if not in_string:
        node = header
        for k in path[:-1]:
            node = node[k]
        node[path[-1]] = value
        return header
    meta = header["__metadata__"]
    inner = json.loads(meta[path[1]])
    node = inner
    for k in path[2:-1]:
        node = node[k]
    node[path[-1]] = value
    meta[path[1]] = json.dumps(inner)
    return header


@settings(max_examples=150, **SETTINGS)
@given(data=st.data())
def test_any_value_in_any_header_field_is_refused_cleanly(tmp_path_factory, valid_file, data):
    header, body = valid_file
    place = data.draw(st.sampled_from(_fields(header)), label="field")
    value = data.draw(JSON, label="value")
    edited = json.dumps(_replace(header, place, value)).encode()
    path = tmp_path_factory.mktemp("edited") / "f.safetensors"
    path.write_bytes(struct.pack("<Q", len(edited)) + edited + body)
    model = torch.nn.Module()
    model.layer = torch.nn.Linear(64, 32, bias=False)
    model.register_buffer("extra", torch.zeros(4))
    model.register_buffer("same", model.extra)
    before = {n: t.clone() for n, t in model.state_dict().items()}
    try:
        load_quantized(model, path)
    except CheckpointError:
        assert type(model.layer) is torch.nn.Linear
        assert all(torch.equal(t, before[n]) for n, t in model.state_dict().items())
