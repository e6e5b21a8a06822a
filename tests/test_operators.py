"""The torch.ops.wzr operators against their one table (name, schema, kind,
gradient mark, docstring), the twelve functions of _C_cpu, the checks of the
quantiser's Meta kernels and the checked sizes of the stream packer."""

import subprocess
import sys
import textwrap

import pytest
import torch

import wzr
from wzr import _C_cpu, _ops


def registered():
    return sorted(
        n.split("::", 1)[1] for n in torch._C._dispatch_get_all_op_names() if n.startswith("wzr::")
    )


def has_kernel(name, key):
    return torch._C._dispatch_has_kernel_for_dispatch_key(f"wzr::{name}", key)


def test_every_registered_operator_is_in_the_table_and_back():
    assert registered() == sorted(_ops.OPERATORS)


@pytest.mark.parametrize("name", sorted(_ops.OPERATORS))
def test_operator_matches_its_table_entry(name):
    spec = _ops.OPERATORS[name]
    packet = getattr(torch.ops.wzr, name)
    assert packet.default._schema == torch._C.parse_schema("wzr::" + spec.schema)
    assert spec.doc and spec.doc in packet.__doc__ and spec.schema in packet.__doc__
    takes_tensors = any(
        isinstance(a.type, torch.TensorType) or "Tensor" in str(a.type)
        for a in packet.default._schema.arguments
    )
    if spec.kind == "tensor":
        assert takes_tensors
        assert has_kernel(name, "CPU") and has_kernel(name, "Meta"), "needs CPU and Meta kernels"
    else:
        assert spec.kind == "control" and not takes_tensors
        assert has_kernel(name, "CompositeImplicitAutograd")
    assert spec.gradient in ("x", "none")
    assert (spec.gradient == "x") == (name in _ops._GRADIENTS)
    assert (spec.gradient == "x") == has_kernel(name, "Autograd")


def test_controls_through_the_operators_and_the_python_module_agree(restore_tier):
    assert wzr.active_isa() == _C_cpu.wzr_cpu_active_isa() == torch.ops.wzr.active_isa()
    for name in wzr.ISA_NAMES + ("nonesuch",):
        assert torch.ops.wzr.isa_available(name) == _C_cpu.wzr_cpu_isa_available(name)
    torch.ops.wzr.set_isa("scalar")
    assert _C_cpu.wzr_cpu_active_isa() == "scalar"
    with pytest.raises(RuntimeError, match=r"unknown decode variant: x\\x00y"):
        torch.ops.wzr.set_decode_variant("x\x00y")


# ---------------------------------------------------------------------------
# Meta kernels of the quantiser check what the CPU kernels check.

META_REFUSALS = [
    ("quantize_trellis", lambda: (torch.empty(64, 64, device="meta"), 9), "R .* must be 1 to 4"),
    ("quantize_trellis", lambda: (torch.empty(64, 64, device="meta"), 0), "R .* must be 1 to 4"),
    ("quantize_trellis", lambda: (torch.empty(48, 64, device="meta"), 2), "m % 32 == 0"),
    ("quantize_trellis", lambda: (torch.empty(64, device="meta"), 2), "target must be 2-D"),
    ("quantize_trellis", lambda: (torch.empty(64, 64, device="meta", dtype=torch.half), 2), "fp32"),
    ("quantize_trellis_with_error", lambda: (torch.empty(32, 96, device="meta"), 2), "k % 64 == 0"),
    (
        "quantize_trellis_tiles",
        lambda: (torch.empty(3, 16, 8, device="meta"), 2),
        r"tiles must be \(T, 16, 16\)",
    ),
    (
        "quantize_trellis_tiles",
        lambda: (torch.empty(3, 16, 16, device="meta"), 9),
        "R .* must be 1 to 4",
    ),
    (
        "pack_trellis_streams",
        lambda: (torch.empty(4, 32, dtype=torch.int16, device="meta"), 32, 64),
        "must have",
    ),
    (
        "pack_trellis_streams",
        lambda: (torch.empty(8, 80, dtype=torch.int16, device="meta"), 32, 64),
        "R 1 to 4",
    ),
    (
        "pack_trellis_streams",
        lambda: (torch.empty(8, 32, dtype=torch.int16, device="meta"), 32, 60),
        "k % 64 == 0",
    ),
]


@pytest.mark.parametrize("name, args, message", META_REFUSALS)
def test_quantiser_meta_kernels_refuse_what_the_cpu_kernels_refuse(name, args, message):
    op = getattr(torch.ops.wzr, name)
    meta_args = args()
    cpu_args = tuple(
        torch.zeros_like(a, device="cpu") if isinstance(a, torch.Tensor) else a for a in meta_args
    )
    for call_args in (meta_args, cpu_args):
        with pytest.raises(RuntimeError, match=message):
            op(*call_args)


def test_quantiser_meta_kernels_give_the_cpu_shapes():
    target = torch.empty(64, 128, device="meta")
    assert torch.ops.wzr.quantize_trellis(target, 3).shape == (32, 48)
    words, decoded = torch.ops.wzr.quantize_trellis_tiles(torch.empty(5, 16, 16, device="meta"), 2)
    assert words.shape == (5, 32) and decoded.shape == (5, 16, 16)
    packed = torch.ops.wzr.pack_trellis_streams(
        torch.empty(8, 32, dtype=torch.int16, device="meta"), 32, 64
    )
    assert packed.shape == (8, 32) and packed.device.type == "meta"


# ---------------------------------------------------------------------------
# Checked sizes.


def test_stream_packer_refuses_a_tile_count_that_overflows():
    # (m/16)*(k/16) = 2^32 * 2^32 wraps to 0 in 64 bits; an empty words
    # tensor would then pass the row check and the packer write out of
    # bounds.  Run in a child so that a crash fails the test, not the run.
    code = textwrap.dedent("""
        import torch, wzr
        from wzr import quantizer
        m = k = 1 << 36
        for call in (lambda: torch.ops.wzr.pack_trellis_streams(
                         torch.empty(0, 32, dtype=torch.int16), m, k),
                     lambda: quantizer.pack_tiles(torch.empty(0, 32, dtype=torch.int16), m, k),
                     lambda: torch.ops.wzr.pack_trellis_streams(
                         torch.empty(0, 32, dtype=torch.int16, device="meta"), m, k)):
            try:
                call()
            except RuntimeError as e:
                assert "tile count (m/16)*(k/16) is too large" in str(e), e
            else:
                raise SystemExit("no error")
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr[-2000:]
