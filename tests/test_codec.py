"""The numpy reference of the packed format against itself and against the kernels."""

import numpy as np
import pytest
import torch

import wzr
from wzr import codec

SHAPES = [(32, 64), (64, 192), (96, 2112)]  # one group; several blocks; a partial warp span


def random_packed(m, k, R, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(
        -32768, 32768, ((m // 16) * (k // 16), 16 * R), dtype=torch.int16, generator=g
    )


def bits(t):
    """fp16 values as their int16 bit patterns, for exact comparisons."""
    return (
        t.view(torch.int16) if isinstance(t, torch.Tensor) else torch.from_numpy(t.view(np.int16))
    )


def test_value_table_matches_kernel_table_and_vectors():
    table = codec.value_table()
    assert torch.equal(bits(table), bits(wzr.functional.decode_table()))
    patterns = table.view(np.uint16)
    assert [hex(patterns[s]) for s in (0, 1, 0x1234, 0xFFFF)] == [
        "0x3a25",
        "0xbb5b",
        "0xc066",
        "0xb110",
    ]
    assert (patterns == 0).sum() == 9 and (patterns == 0x8000).sum() == 0
    assert table.min() == np.float16(-3.95703125) and table.max() == np.float16(3.97265625)


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("m,k", SHAPES)
def test_reference_decode_equals_kernel_decompress(R, m, k):
    packed = random_packed(m, k, R, seed=100 * R + m)
    ref = codec.decode_reference(packed, m, k, R)
    got = wzr.functional.decompress(packed, m, k, allow_r1=True)
    assert ref.dtype == torch.float16 and ref.shape == (m, k)
    assert torch.equal(bits(ref), bits(got))


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("m,k", SHAPES[:2])
def test_stream_round_trips(R, m, k):
    packed = random_packed(m, k, R, seed=7 * R + k)
    streams = codec.unpack_streams(packed, m, k, R)
    assert streams.dtype == np.uint8 and streams.shape == ((m // 16) * (k // 16), 256 * R)
    assert torch.equal(codec.pack_streams(streams, m, k, R), packed)
    rng = np.random.default_rng(R)
    other = rng.integers(0, 2, size=streams.shape, dtype=np.uint8)
    assert np.array_equal(codec.unpack_streams(codec.pack_streams(other, m, k, R), m, k, R), other)


@pytest.mark.parametrize("slot,tile", [(0, 0), (1, 4), (2, 1), (3, 5)])
def test_stream_layout_slot_and_bit_order(slot, tile):
    # R = 2: chunk c of lane 0 is word c, read most significant bit first, and
    # slot c is tile (c % 2, c // 2) of the first group; tiles are row-major
    # over the 2 x 4 tiles of a 32 x 64 matrix.
    packed = torch.zeros(8, 32, dtype=torch.int16)
    packed.view(-1)[slot] = 0x8001 - 0x10000
    streams = codec.unpack_streams(packed, 32, 64, 2)
    expected = np.zeros_like(streams)
    expected[tile, [0, 15]] = 1
    assert np.array_equal(streams, expected)


def test_single_bit_r1_example():
    # R = 1, 32 x 64, word 0 = 0x8000: the first stream bit of lane 0 in slot 1
    # (rows 16..31, columns 0..15).  State 0 is 0x8000; the states 241..255
    # wrap round to the set bit.  Everything else decodes state 0.
    packed = torch.zeros(8, 16, dtype=torch.int16)
    packed.view(-1)[0] = -0x8000
    expected = torch.full((32, 64), 0x3A25, dtype=torch.int32)
    for (r, c), v in {
        (16, 0): 0xB7F8,
        (23, 5): 0xBB5B,
        (23, 6): 0xBC5E,
        (23, 7): 0x3C3F,
        (23, 12): 0x392A,
        (23, 13): 0x3C44,
        (23, 14): 0xB7B9,
        (23, 15): 0x3560,
        (31, 4): 0x3B74,
        (31, 5): 0x3924,
        (31, 6): 0xBC3C,
        (31, 7): 0x3B6E,
        (31, 12): 0xB892,
        (31, 13): 0x3D2E,
        (31, 14): 0x3522,
        (31, 15): 0x381F,
    }.items():
        expected[r, c] = v
    expected = expected.to(torch.int16)  # wraps the patterns above 0x7FFF
    assert torch.equal(bits(codec.decode_reference(packed, 32, 64, 1)), expected)
    assert torch.equal(bits(wzr.functional.decompress(packed, 32, 64, allow_r1=True)), expected)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (
            lambda: codec.unpack_streams(torch.zeros(8, 32, dtype=torch.int16), 32, 64, 3),
            ValueError,
            "packed must have shape (8, 48) for m=32, k=64, R=3, got (8, 32)",
        ),
        (
            lambda: codec.unpack_streams(torch.zeros(8, 32, dtype=torch.int32), 32, 64, 2),
            TypeError,
            "packed must be int16, got torch.int32",
        ),
        (
            lambda: codec.decode_reference(torch.zeros(6, 32, dtype=torch.int16), 48, 64, 2),
            ValueError,
            "m must be a positive multiple of 32, got 48",
        ),
        (
            lambda: codec.pack_streams(np.zeros((8, 256), np.uint8), 32, 96, 1),
            ValueError,
            "k must be a positive multiple of 64, got 96",
        ),
        (
            lambda: codec.pack_streams(np.zeros((8, 256), np.uint8), 32, 64, 5),
            ValueError,
            "R must be 1 to 4, got 5",
        ),
        (
            lambda: codec.pack_streams(np.full((8, 512), 2, np.uint8), 32, 64, 2),
            ValueError,
            "streams must hold bits (0 or 1)",
        ),
    ],
)
def test_codec_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
