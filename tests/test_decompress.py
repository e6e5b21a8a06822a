"""Decompress, kernel_supported, the decode table and the tier controls."""

import ctypes
import platform
import re

import numpy as np
import pytest
import reference as ref
import torch

from wzr import _C_cpu as C

decompress = C.wzr_decompress_trellis_3inst_cpu

GEOM = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got "
UNKNOWN_TIER = "unknown wzr CPU isa tier: {} (want " + "|".join(ref.TIER_NAMES + ("auto",)) + ")"


def half_bits(W):
    return W.view(torch.int16).numpy().view(np.uint16)


def refuses(msg, fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as err:
        fn(*args, **kwargs)
    assert str(err.value).startswith(msg), str(err.value)


# ---------------------------------------------------------------------------
# Registration.

FUNCTIONS = {
    "wzr_decompress_trellis_3inst_cpu",
    "wzr_trellis_3inst_lut_cpu",
    "wzr_trellis_cpu_kernel_supported",
    "wzr_cpu_active_isa",
    "wzr_cpu_isa_available",
    "wzr_cpu_set_isa",
    "wzr_decode_matvec_trellis_3inst_cpu",
    "wzr_blockdiag_fht_cpu",
    "wzr_decode_matmul_trellis_3inst_cpu",
    "wzr_fused_linear_trellis_3inst_cpu",
    "wzr_fused_linear_trellis_3inst_rvq2_cpu",
    "wzr_cpu_set_decode_variant",
}


def test_module_registers_twelve_functions_without_docstrings():
    public = {name for name in dir(C) if not name.startswith("_")}
    assert public == FUNCTIONS
    for name in FUNCTIONS:
        assert not getattr(C, name).__doc__, name


def test_arguments_by_keyword_and_unconvertible_arguments():
    packed = ref.random_packed(32, 64, 2, seed=11)
    W = decompress(trellis_packed=packed, m=32, k=64, allow_r1=False)
    np.testing.assert_array_equal(half_bits(W), ref.decode_bits(packed.numpy(), 32, 64))
    # Arguments that cannot be converted never reach the checks.
    for args in [
        (packed, "32", 64),
        (packed, 32.5, 64),
        (packed.numpy(), 32, 64),
        (packed, 32, 64, "yes"),
    ]:
        with pytest.raises(TypeError):
            decompress(*args)
    with pytest.raises(TypeError):
        C.wzr_cpu_set_isa(1)
    with pytest.raises(TypeError):
        C.wzr_trellis_cpu_kernel_supported(32)


# ---------------------------------------------------------------------------
# Results.


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("m,k", [(32, 64), (64, 64), (64, 2112), (64, 4096)])
def test_decompress_matches_numpy_decoder(R, m, k):
    packed = ref.random_packed(m, k, R, seed=100 * R + k)
    before = packed.clone()
    W = decompress(packed, m, k, allow_r1=True)
    assert W.dtype == torch.float16 and W.shape == (m, k) and W.is_contiguous()
    np.testing.assert_array_equal(half_bits(W), ref.decode_bits(packed.numpy(), m, k))
    assert torch.equal(packed, before)


def test_single_stream_bit_lands_at_known_positions():
    # R = 1, one set bit: the first bit of lane 0's stream in slot 1.
    words = np.zeros((8, 16), dtype=np.uint16)
    words[0, 0] = 0x8000
    expected = np.full((32, 64), 0x3A25, dtype=np.uint16)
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
    np.testing.assert_array_equal(ref.decode_bits(words.view(np.int16), 32, 64), expected)
    W = decompress(torch.from_numpy(words.view(np.int16)), 32, 64, allow_r1=True)
    np.testing.assert_array_equal(half_bits(W), expected)


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("word,weight", [(0, 0x3A25), (0xFFFF, 0xB110)])
def test_constant_words_give_constant_weights(R, word, weight):
    packed = torch.full((4 * 8, 16 * R), word, dtype=torch.int32).to(torch.int16)
    W = decompress(packed, 64, 128, allow_r1=True)
    assert (half_bits(W) == weight).all()


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_decompress_identical_on_every_tier_and_variant(tier, R):
    m, k = 64, 2112
    packed = ref.random_packed(m, k, R, seed=7 + R)
    expected = ref.decode_bits(packed.numpy(), m, k)
    for variant in ref.VARIANTS:
        C.wzr_cpu_set_decode_variant(variant)
        W = decompress(packed, m, k, allow_r1=True)
        np.testing.assert_array_equal(half_bits(W), expected, err_msg=f"{tier}/{variant}")


def test_non_contiguous_packed_is_read_as_its_contiguous_copy():
    big = ref.random_packed(64, 128, 2, seed=3)  # 32 rows
    rows = big[::2]  # 16 rows = (32/16)*(128/16)
    cols = ref.random_packed(32, 128, 4, seed=4).t().contiguous().t()  # (16, 64), strided
    for packed in (rows, cols):
        assert not packed.is_contiguous()
        before = packed.clone()
        W = decompress(packed, 32, 128)
        expected = decompress(packed.contiguous(), 32, 128)
        np.testing.assert_array_equal(half_bits(W), half_bits(expected))
        np.testing.assert_array_equal(
            half_bits(W), ref.decode_bits(packed.contiguous().numpy(), 32, 128)
        )
        assert torch.equal(packed, before)


# ---------------------------------------------------------------------------
# Refusals, in check order: each case also breaks every later check it can.


def _packed(rows, cols, dtype=torch.int16, device="cpu"):
    return torch.zeros((rows, cols), dtype=dtype, device=device)


DECOMPRESS_REFUSALS = [
    # (packed, m, k, allow_r1, message)
    (_packed(3, 40, torch.int32, "meta"), 48, 96, False, "trellis_packed must be a CPU tensor"),
    (torch.zeros(64, dtype=torch.int32), 48, 96, False, "trellis_packed must be int16"),
    (_packed(8, 32, torch.uint16), 32, 64, False, "trellis_packed must be int16"),
    (
        torch.zeros(256, dtype=torch.int16),
        48,
        96,
        False,
        "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]",
    ),
    (
        torch.zeros((8, 32, 1), dtype=torch.int16),
        32,
        64,
        False,
        "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]",
    ),
    (_packed(3, 16), 48, 96, False, "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (_packed(3, 90), 48, 96, False, "trellis CPU kernel supports R (bits/weight) 2-4, got 5"),
    (_packed(3, 90), 48, 96, True, "trellis CPU kernel supports R (bits/weight) 1-4, got 5"),
    (_packed(3, 8), 48, 96, False, "trellis CPU kernel supports R (bits/weight) 2-4, got 0"),
    (_packed(3, 40), 48, 96, False, "trellis_packed columns must be a multiple of 16"),
    (_packed(3, 32), 0, 64, False, GEOM + "(0, 64)"),
    (_packed(3, 32), 48, 64, False, GEOM + "(48, 64)"),
    (_packed(3, 32), 32, 96, False, GEOM + "(32, 96)"),
    (_packed(3, 32), -32, 64, False, GEOM + "(-32, 64)"),
    (
        _packed(3, 32),
        2**62,
        64,
        False,
        "trellis geometry (4611686018427387904, 64) is too large: m*k overflows 64-bit sizes",
    ),
    (
        _packed(3, 32),
        2**56,
        64,
        False,
        "trellis geometry (72057594037927936, 64) is too large: m*k overflows 64-bit sizes",
    ),
    (_packed(7, 32), 32, 64, False, "trellis_packed rows 7 != (m/16)*(k/16)"),
    (_packed(9, 16), 32, 64, True, "trellis_packed rows 9 != (m/16)*(k/16)"),
    (_packed(8, 32), 2**40, 2**20, False, "trellis_packed rows 8 != (m/16)*(k/16)"),
]


@pytest.mark.parametrize("packed,m,k,allow_r1,msg", DECOMPRESS_REFUSALS)
def test_decompress_refusals(packed, m, k, allow_r1, msg):
    refuses(msg, decompress, packed, m, k, allow_r1=allow_r1)


def test_r1_needs_allow_r1():
    packed = ref.random_packed(32, 64, 1, seed=5)
    refuses("trellis CPU kernel supports R (bits/weight) 2-4, got 1", decompress, packed, 32, 64)
    W = decompress(packed, 32, 64, True)
    np.testing.assert_array_equal(half_bits(W), ref.decode_bits(packed.numpy(), 32, 64))


@pytest.mark.parametrize(
    "m,k,ok",
    [
        (64, 128, True),
        (32, 64, True),
        (64, 96, False),
        (-32, 64, False),
        (32, 0, False),
        (0, 64, False),
        (48, 64, False),
        (-32, -64, False),
    ],
)
def test_kernel_supported(m, k, ok):
    assert C.wzr_trellis_cpu_kernel_supported(m, k) is ok
    assert C.wzr_trellis_cpu_kernel_supported(m=m, k=k) is ok


# ---------------------------------------------------------------------------
# Decode table.


def test_lut_is_a_fresh_copy_of_the_table():
    a = C.wzr_trellis_3inst_lut_cpu()
    b = C.wzr_trellis_3inst_lut_cpu()
    assert a.dtype == torch.float16 and a.shape == (65536,) and a.is_contiguous()
    np.testing.assert_array_equal(half_bits(a), ref.LUT16)
    assert a.data_ptr() != b.data_ptr() and torch.equal(a, b)
    # Writing the copy changes neither later copies nor decoding.
    a.fill_(7)
    np.testing.assert_array_equal(half_bits(C.wzr_trellis_3inst_lut_cpu()), ref.LUT16)
    W = decompress(torch.zeros((8, 32), dtype=torch.int16), 32, 64)
    assert (half_bits(W) == 0x3A25).all()


def test_numpy_table_has_nine_positive_zeros():
    assert (ref.LUT16 == 0).sum() == 9 and (ref.LUT16 == 0x8000).sum() == 0
    assert ref.LUT32.min() == np.float32(-3.95703125)
    assert ref.LUT32.max() == np.float32(3.97265625)


# ---------------------------------------------------------------------------
# Controls.


# The kernel's names of the first aarch64 hardware capabilities (AT_HWCAP
# bits 0-10), the ones /proc/cpuinfo lists as Features.
ARM_HWCAPS = (
    "fp",
    "asimd",
    "evtstrm",
    "aes",
    "pmull",
    "sha1",
    "sha2",
    "crc32",
    "atomics",
    "fphp",
    "asimdhp",
)


def _cpu_flags():
    """The processor's features as the operating system reports them.  On
    aarch64 they are read from the auxiliary vector, which is what
    /proc/cpuinfo lists on hardware and what qemu-user sets for the emulated
    core (its /proc/cpuinfo is the host's)."""
    if platform.machine() == "aarch64":
        hwcap = ctypes.CDLL(None).getauxval(16)  # AT_HWCAP
        return {name for bit, name in enumerate(ARM_HWCAPS) if (hwcap >> bit) & 1}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


TIER_FLAGS = {
    "scalar": set(),
    "avx2": {"avx2", "fma", "f16c"},
    "avx512": {"avx512f", "avx512vl", "avx512bw"},
    "avx512fp16": {"avx512f", "avx512vl", "avx512bw", "avx512_fp16"},
    "neon": {"asimd"},
    "neonfp16": {"asimd", "fphp", "asimdhp"},
}


def test_isa_available():
    assert C.wzr_cpu_isa_available("scalar") is True
    flags = _cpu_flags()
    for name in ref.TIER_NAMES:
        if C.wzr_cpu_isa_available(name=name):
            assert TIER_FLAGS[name] <= flags, name
    for name in ("auto", "", "Avx2", "AVX2", "scalar ", "avx"):
        assert C.wzr_cpu_isa_available(name) is False


def test_set_isa_selects_and_refuses(restore_tier):
    available = [t for t in ref.TIER_NAMES if C.wzr_cpu_isa_available(t)]
    for name in available:
        assert C.wzr_cpu_set_isa(name) is None
        assert C.wzr_cpu_active_isa() == name
    C.wzr_cpu_set_isa("auto")
    assert C.wzr_cpu_active_isa() == available[-1]
    C.wzr_cpu_set_isa("scalar")
    for name in ("AVX2", "", "Auto", "avx512 "):
        refuses(UNKNOWN_TIER.format(name), C.wzr_cpu_set_isa, name)
        assert C.wzr_cpu_active_isa() == "scalar"
    for name in ref.TIER_NAMES:
        if name not in available:
            refuses("wzr CPU isa tier unavailable: " + name, C.wzr_cpu_set_isa, name)
            assert C.wzr_cpu_active_isa() == "scalar"


@pytest.mark.parametrize("variant", ["Auto", "LUT", "", " lut", "arith2"])
def test_set_decode_variant_refuses_unknown_names(variant, restore_tier):
    refuses(
        f"unknown decode variant: {variant} (want auto|arith|lut)",
        C.wzr_cpu_set_decode_variant,
        variant,
    )
    for good in ref.VARIANTS:
        assert C.wzr_cpu_set_decode_variant(variant=good) is None


def test_empty_variant_message_has_two_blanks():
    with pytest.raises(RuntimeError, match=re.escape("decode variant:  (want")):
        C.wzr_cpu_set_decode_variant("")


# ---------------------------------------------------------------------------
# WZR_CPU_ISA, read at the first kernel use of a fresh process.

ENV_PROBE = """
import os, torch
from wzr import _C_cpu as C
import reference as ref

def attempt(fn):
    try:
        fn()
        return "ok"
    except RuntimeError as e:
        return "error: " + str(e).splitlines()[0]

p = ref.random_packed(32, 64, 2, seed=1)
p1 = ref.random_packed(32, 64, 1, seed=2)
x = torch.ones(1, 64)
meta = ref.block_table([(0, 64)])
meta_m = ref.block_table([(0, 32)])
ops = {
    "decompress": lambda: C.wzr_decompress_trellis_3inst_cpu(p, 32, 64),
    "matvec": lambda: C.wzr_decode_matvec_trellis_3inst_cpu(x, p, 32, 64),
    "matmul": lambda: C.wzr_decode_matmul_trellis_3inst_cpu(x, p, 32, 64),
    "fused": lambda: C.wzr_fused_linear_trellis_3inst_cpu(
        x, torch.ones(64), torch.ones(32), p, meta, meta_m, 1.0, 64, 32, 64, 32),
    "fused2": lambda: C.wzr_fused_linear_trellis_3inst_rvq2_cpu(
        x.repeat(9, 1), torch.ones(64), torch.ones(32), p, p1, meta, meta_m, 1.0, 0.5,
        64, 32, 64, 32),
    "active": C.wzr_cpu_active_isa,
}
for name, fn in ops.items():
    print(name, attempt(fn))
print("lut", attempt(C.wzr_trellis_3inst_lut_cpu))
print("fht", attempt(lambda: C.wzr_blockdiag_fht_cpu(x, meta)))
print("available", " ".join(t for t in ref.TIER_NAMES if C.wzr_cpu_isa_available(t)))
try:
    print("first", C.wzr_cpu_active_isa())
except RuntimeError:
    print("first", "-")
"""

PINNED_PROBE = (
    ENV_PROBE
    + """
C.wzr_cpu_set_isa("scalar")
os.environ["WZR_CPU_ISA"] = "bogus"
print("after", C.wzr_cpu_active_isa(), attempt(ops["matvec"]), attempt(ops["fused2"]))
"""
)


PROBES = {
    "unset": (ENV_PROBE, {"WZR_CPU_ISA": None}),
    "empty": (ENV_PROBE, {"WZR_CPU_ISA": ""}),
    "scalar": (ENV_PROBE, {"WZR_CPU_ISA": "scalar"}),
    "unknown": (PINNED_PROBE, {"WZR_CPU_ISA": "AVX2"}),
    "avx2": (ENV_PROBE, {"WZR_CPU_ISA": "avx2"}),
}
KERNEL_OPS = ("decompress", "matvec", "matmul", "fused", "fused2")


@pytest.mark.parametrize("case", ["unset", "empty"])
def test_env_unset_or_empty_chooses_highest_tier(probes, case):
    res = probes[case]
    assert res["first"] == res["available"].split()[-1]
    assert all(res[op] == "ok" for op in KERNEL_OPS + ("active",))


def test_env_scalar_pins_scalar_tier(probes):
    res = probes["scalar"]
    assert res["first"] == "scalar"
    assert all(res[op] == "ok" for op in KERNEL_OPS)


def test_env_unknown_tier_fails_every_kernel_op(probes):
    res = probes["unknown"]
    expected = "error: " + UNKNOWN_TIER.format("AVX2")
    for op in KERNEL_OPS + ("active",):
        assert res[op] == expected, op
    # Operations that run no kernel are not affected.
    assert res["lut"] == "ok" and res["fht"] == "ok"
    # An explicit choice wins, and the variable is not consulted again.
    assert res["after"] == "scalar ok ok"


def test_env_names_a_vector_tier(probes):
    # Below the automatic choice on a machine with AVX-512, so the variable
    # and not the automatic choice decides.
    res = probes["avx2"]
    if "avx2" in res["available"].split():
        assert res["active"] == "ok" and res["first"] == "avx2"
        assert all(res[op] == "ok" for op in KERNEL_OPS)
    else:
        msg = "error: wzr CPU isa tier unavailable: avx2"
        assert res["active"] == msg and res["matvec"] == msg
