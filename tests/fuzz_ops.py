"""Driver and worker of tests/test_fuzz.py: batches of random calls of every
public entry point, each batch in a forked child process.

Usage: python tests/fuzz_ops.py SEED NCALLS BATCH=ISA,BATCH_MAX[,THREADS] ... > report.json
       python tests/fuzz_ops.py replay SEED BATCH I    (one call, in this process)

The driver imports torch and wzr once, runs no kernel itself, and forks one
child per batch (two at a time) after setting that batch's WZR_CPU_ISA and
WZR_TRELLIS_CPU_BATCH_MAX (read at the child's first kernel call).  Call i
of batch b draws everything from random.Random(f"{SEED}/{b}/{i}"), so any
call replays alone.  Before each call the child writes "CALL <b> <i>:
<call>" to its log, so a crash or hang names the call; the driver then
records it and forks a new child that goes on from call i + 1.

A call must either return a result of the right shape and dtype (checked
against a reference or against the raw function where that is cheap) or
raise a Python exception with a message, leaving every tensor the caller
passed unchanged (except a given `out` on success).  Calls go to the twelve
raw functions, the torch.ops.wzr operators, wzr.functional, TrellisLinear
(forward, from_quantized, load_state_dict), with hostile arguments: tensor
subclasses that run Python code (and rewrite block tables when they do),
dispatch modes, nested, sparse, mkldnn, meta and zero tensors, inference
tensors, negated and overlapping views, complex values, text as scales.
"""

import json
import math
import os
import random
import sys
import tempfile
import time

import torch
from torch.utils._python_dispatch import TorchDispatchMode

import wzr
import wzr.functional as F
from wzr import _C_cpu as C
from wzr import transform

HUGE = [2**31, 2**40, 2**62, 2**63 - 1, -(2**63)]
TOO_BIG = [2**63, 2**64 + 5, -(2**63) - 1]  # not an int64: refused by the binding
TIERS = list(wzr.ISA_NAMES)
TIER_NAMES = TIERS + ["auto", "AVX2", "", "sse", "scalar\x00x"]
VARIANTS = ["auto", "arith", "lut", "LUT", "", "lut\x00"]
ALLOWED = (RuntimeError, TypeError, ValueError, IndexError, OverflowError, NotImplementedError)


class Violation(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Violation(what)


# ---------------------------------------------------------------------------
# Random arguments.


def geometry(rng):
    """(m, k): mostly supported, sometimes odd, zero, negative or huge."""
    if rng.random() < 0.7:
        return rng.choice([32, 64, 96]), rng.choice([64, 128, 192, 2112])
    m = rng.choice([32, 64, 0, 1, 33, 48, -32] + HUGE + TOO_BIG)
    k = rng.choice([64, 128, 0, 1, 96, 65, -64] + HUGE + TOO_BIG)
    return m, k


def rows_for(m, k):
    if isinstance(m, int) and isinstance(k, int) and 0 < m < 2**20 and 0 < k < 2**20:
        return (m // 16) * (k // 16)
    return 4


def make_packed(rng, m, k, R=None, allow_r1=False):
    if R is None:
        R = rng.choice([1, 2, 3, 4] if allow_r1 else [2, 3, 4])
    rows, cols = rows_for(m, k), 16 * R
    r = rng.random()
    if r < 0.06:
        cols = rng.choice([0, 8, 16, 40, 80, 90])
    elif r < 0.10:
        rows += rng.choice([-1, 1])
    rows = max(rows, 0)
    base = torch.randint(
        -32768,
        32768,
        (rows, cols),
        dtype=torch.int16,
        generator=torch.Generator().manual_seed(rng.getrandbits(32)),
    )
    r = rng.random()
    if r < 0.05:
        return base.to(rng.choice([torch.int32, torch.uint8, torch.float32, torch.int64]))
    if r < 0.09:
        return base.flatten()
    if r < 0.12:
        return torch.empty(base.shape, dtype=torch.int16, device="meta")
    if r < 0.17:  # every other row of a taller tensor
        tall = torch.zeros((rows, 2, cols), dtype=torch.int16)
        tall[:, 0] = base
        return tall[:, 0]
    if r < 0.20 and rows and cols:  # stride-0 rows
        return base[:1].expand(rows, cols)
    if r < 0.22 and cols:  # matching a huge geometry without allocating it
        return torch.zeros((1, cols), dtype=torch.int16).expand(2**40, cols)
    return base


def make_float(rng, shape, allow_bad=True):
    g = torch.Generator().manual_seed(rng.getrandbits(32))
    t = torch.randn(shape, generator=g)
    if not allow_bad:
        return t
    r = rng.random()
    if r < 0.05:
        return t.to(rng.choice([torch.float64, torch.float16, torch.bfloat16, torch.int32]))
    if r < 0.08:
        return torch.empty(shape, device="meta")
    if r < 0.15 and len(shape) >= 1 and all(shape):  # non-contiguous view, same values
        wide = torch.zeros(*shape[:-1], 2 * shape[-1])
        wide[..., ::2] = t
        return wide[..., ::2]
    return t


def wscale(rng):
    return rng.choice([1.0, 0.5, -2.0, 0.0, 3.25, float("inf"), float("nan"), 1e39])


def block_table(rng, n):
    """A block table for rows of n values: valid (power-of-two blocks tiling
    the row) or broken (out of row, negative, not a power of two, bad type)."""
    if not 0 <= n < 2**31:
        n = 64  # a table for a geometry the operation refuses anyway
    blocks = []
    off = 0
    while 0 < n - off and len(blocks) < 4:
        bs = 1 << ((n - off).bit_length() - 1)
        bs = min(bs, rng.choice([bs, 64, 32, 16, 1]))
        blocks.append([off, bs, bs.bit_length() - 1, rng.randrange(-5, 5)])
        off += bs
    r = rng.random()
    if r < 0.12:
        blocks.append(
            rng.choice(
                [
                    [n, 1, 0, 0],
                    [max(n - 1, 0), 2, 1, 0],
                    [-1, 1, 0, 0],
                    [0, 3, 1, 0],
                    [0, 0, 0, 0],
                    [0, -4, 2, 0],
                    [2**31 - 1, 2**30, 30, 0],
                    [0, 2**30, 30, 0],
                ]
            )
        )
    elif r < 0.15:
        blocks = []
    t = torch.tensor(blocks, dtype=torch.int32).reshape(-1, 4)
    r = rng.random()
    if r < 0.04:
        return t.to(torch.int64)
    if r < 0.07:
        return t[:, :3]
    if r < 0.09:
        return torch.empty(t.shape, dtype=torch.int32, device="meta")
    if r < 0.12:  # non-contiguous copy of the same table
        return t.t().contiguous().t()
    return t


# ---------------------------------------------------------------------------
# References.


def hadamard_rows(x, meta):
    """Block-diagonal orthonormal Hadamard of every row, in float64."""
    return transform.hadamard64(x, meta)


def close(got, want, scale, what):
    want, got = want.to(torch.float64), got.double()
    check(torch.equal(got.isnan(), want.isnan()), f"{what}: NaN where the reference has none")
    finite = ~want.isnan()
    err = (got[finite] - want[finite]).abs().max().item() if finite.any() else 0.0
    check(err <= 1e-4 * scale + 1e-5, f"{what}: max error {err} (scale {scale})")


def is_plain(t):
    return isinstance(t, torch.Tensor) and t.device.type == "cpu"


def dense_w(packed, m, k):
    """fp32 weights of a packed matrix, or None when it cannot be decoded."""
    try:
        return C.wzr_decompress_trellis_3inst_cpu(packed, m, k, True).float()
    except RuntimeError:
        return None


# ---------------------------------------------------------------------------
# One call per function: build arguments, return (description, thunk, verify).


def call_decompress(rng):
    m, k = geometry(rng)
    allow_r1 = rng.random() < 0.5
    packed = make_packed(rng, m, k, allow_r1=True)
    args = (packed, m, k, allow_r1)

    def verify(W):
        check(W.dtype == torch.float16 and tuple(W.shape) == (m, k), f"W {W.dtype} {W.shape}")
        check(W.is_contiguous(), "W not contiguous")
        lut = C.wzr_trellis_3inst_lut_cpu().view(torch.int16)
        check(bool(torch.isin(W.view(torch.int16), lut).all()), "W holds a non-table value")

    return C.wzr_decompress_trellis_3inst_cpu, args, {}, verify


def call_multiply(rng, batched):
    m, k = geometry(rng)
    accum = rng.random() < 0.4
    packed = make_packed(rng, m, k, allow_r1=accum or rng.random() < 0.1)
    kk = k if isinstance(k, int) and 0 < k < 4096 else 64
    mm = m if isinstance(m, int) and 0 < m < 4096 else 32
    if batched:
        B = rng.choice([1, 2, 3, 5, 8, 8, 0, 9])
        shape = rng.choice([(B, kk)] * 6 + [(kk,), (B, kk + 1), (B, 1, kk)])
        out_shape = (max(B, 0), mm)
    else:
        shape = rng.choice([(kk,)] * 4 + [(1, kk), (kk, 1), (kk + 1,), (2, kk)])
        out_shape = rng.choice([(mm,), (mm,), (1, mm)])
    x = make_float(rng, shape)
    out = None
    r = rng.random()
    if r < 0.45 or accum:
        out = make_float(rng, out_shape, allow_bad=rng.random() < 0.3)
        if rng.random() < 0.05 and is_plain(x) and x.dtype == torch.float32 and x.numel():
            out = x.reshape(-1)[:1].expand(out_shape) if rng.random() < 0.5 else x
        if accum and rng.random() < 0.1:
            out = None
        if (
            out is not None
            and rng.random() < 0.08
            and is_plain(x)
            and x.dtype == torch.float32
            and x.numel()
            and out.numel()
        ):
            # x as every other value of a buffer that `out` starts: they overlap.
            buf = torch.randn(2 * x.numel() + out.numel())
            x = buf[::2][: x.numel()].view(x.shape)
            out = buf[: out.numel()].view(out.shape)
    ws = wscale(rng)
    kwargs = {"wscale": ws, "out": out, "accum": accum}
    fn = C.wzr_decode_matmul_trellis_3inst_cpu if batched else C.wzr_decode_matvec_trellis_3inst_cpu
    y0 = out.clone() if is_plain(out) else None

    def verify(y):
        want_shape = (x.shape[0], m) if batched else (m,)
        if out is not None:
            check(
                y is out or (type(y) is not torch.Tensor and y.data_ptr() == out.data_ptr()),
                "result is not the given out",
            )
        else:
            check(tuple(y.shape) == want_shape, f"shape {tuple(y.shape)} != {want_shape}")
        check(y.dtype == torch.float32 and y.numel() == math.prod(want_shape), "out dtype/size")
        W = dense_w(packed, m, k)
        if W is None or not math.isfinite(ws) or abs(ws) > 1e30:
            return
        xs = x.reshape(-1, k).double()
        ref = ws * (xs @ W.double().t())
        if accum:
            ref = ref + y0.reshape(ref.shape).double()
        scale = abs(ws) * (xs.abs() @ W.double().abs().t()).max().item() + 1.0
        close(y.reshape(ref.shape), ref, scale, "product")

    return fn, (x, packed, m, k), kwargs, verify


def call_fused(rng, rvq2, operator=False):
    # operator: for torch.ops.wzr.fused_linear (and wzr.functional.linear on
    # it), which takes any leading dimensions and reads a padded layer's
    # sizes off sv and su (a 1-D x or an su one short are valid calls
    # there); its bad sizes are too large.
    B = rng.choice([1, 1, 2, 3, 8, 9, 12, 0])
    m, n = rng.choice([(32, 64), (64, 128), (96, 192), (32, 2112)])
    if rng.random() < 0.1:
        m, n = geometry(rng)
    nn = n if isinstance(n, int) and 0 < n < 4096 else 64
    mm = m if isinstance(m, int) and 0 < m < 4096 else 32
    x = make_float(
        rng, rng.choice([(B, nn)] * 8 + [(B, nn + 1) if operator else (nn,), (B, nn + 1)])
    )
    sv = make_float(rng, (rng.choice([nn] * 9 + [nn + 1]),), allow_bad=rng.random() < 0.3)
    su = make_float(
        rng,
        (rng.choice([mm] * 9 + [mm + 1 if operator else mm - 1]),),
        allow_bad=rng.random() < 0.3,
    )
    packed = make_packed(rng, m, n)
    meta_n, meta_m = block_table(rng, n), block_table(rng, m)
    ws = rng.choice([1.0, 0.25, -0.5])
    feats = [n, m, n, m]
    if rng.random() < 0.08:
        feats[rng.randrange(4)] += rng.choice([-64, 64, 1])
    args = [x, sv, su, packed]
    packed2, inv = None, 0.0
    if rvq2:
        r = rng.random()
        packed2 = (
            make_packed(rng, m, n, allow_r1=True)
            if r < 0.7
            else torch.empty((0, 32), dtype=torch.int16)
        )
        inv = 0.0 if packed2.numel() == 0 else rng.choice([0.5, -0.125])
        if rng.random() < 0.08:
            inv = rng.choice([0.0, 0.5, float("nan")])
        args += [packed2, meta_n, meta_m, ws, inv] + feats
        fn = C.wzr_fused_linear_trellis_3inst_rvq2_cpu
    else:
        args += [meta_n, meta_m, ws] + feats
        fn = C.wzr_fused_linear_trellis_3inst_cpu

    def verify(y):
        check(
            y.dtype == torch.float32 and tuple(y.shape) == (x.shape[0], m),
            f"fused result {y.dtype} {tuple(y.shape)} for x {tuple(x.shape)}, m={m}",
        )
        check(y.is_contiguous(), "fused result not contiguous")
        W = dense_w(packed, m, n)
        if W is None or x.shape[0] == 0:
            return
        xr = hadamard_rows(x.float() * sv.float(), meta_n)
        z = ws * (xr @ W.double().t())
        if packed2 is not None and packed2.numel():
            W2 = dense_w(packed2, m, n)
            z = z + ws * inv * (xr @ W2.double().t())
        ref = hadamard_rows(z, meta_m) * su.double()
        # The output transform can gather sqrt(m) times the largest error.
        scale = (xr.abs() @ W.double().abs().t()).max().item() * 2 * math.sqrt(m) + 1.0
        close(y, ref, scale, "fused layer")

    return fn, tuple(args), {}, verify


def call_fht(rng):
    rows, n = rng.choice([0, 1, 2, 3]), rng.choice([0, 1, 4, 8, 12, 64, 96])
    x = make_float(rng, rng.choice([(rows, n)] * 6 + [(n,), (rows, n, 1)]))
    meta = block_table(rng, n)

    def verify(y):
        check(
            y.dtype == torch.float32 and y.shape == x.shape and y.is_contiguous(),
            f"fht result {y.dtype} {tuple(y.shape)}",
        )
        check(x.numel() == 0 or y.data_ptr() != x.data_ptr(), "fht returned the input's storage")
        close(y, hadamard_rows(x, meta), float(x.abs().sum()) + 1.0, "fht")

    return C.wzr_blockdiag_fht_cpu, (x, meta), {}, verify


def call_control(rng):
    which = rng.randrange(6)
    if which == 0:
        name = rng.choice(TIER_NAMES)
        return C.wzr_cpu_set_isa, (name,), {}, lambda r: check(r is None, "set_isa returned")
    if which == 1:
        v = rng.choice(VARIANTS)
        return (
            C.wzr_cpu_set_decode_variant,
            (v,),
            {},
            lambda r: check(r is None and v in ("auto", "arith", "lut"), "variant accepted"),
        )
    if which == 2:
        name = rng.choice(TIER_NAMES)
        return (
            C.wzr_cpu_isa_available,
            (name,),
            {},
            lambda r: check(
                isinstance(r, bool) and (r is False or name in TIERS),
                f"isa_available({name!r}) = {r!r}",
            ),
        )
    if which == 3:
        return (
            C.wzr_cpu_active_isa,
            (),
            {},
            lambda r: check(r in TIERS and C.wzr_cpu_isa_available(r), f"active isa {r!r}"),
        )
    if which == 4:

        def verify(t):
            check(t.dtype == torch.float16 and tuple(t.shape) == (65536,), "lut shape")
            check(t.view(torch.int16)[0].item() == 0x3A25, "lut[0]")

        return C.wzr_trellis_3inst_lut_cpu, (), {}, verify
    m, k = geometry(rng)
    want = (
        isinstance(m, int)
        and isinstance(k, int)
        and m > 0
        and k > 0
        and m % 32 == 0
        and k % 64 == 0
    )
    return (
        C.wzr_trellis_cpu_kernel_supported,
        (m, k),
        {},
        lambda r: check(r is want, f"kernel_supported({m}, {k}) = {r!r}"),
    )


# ---------------------------------------------------------------------------
# The same calls through torch.ops.wzr and wzr.functional.


def shape_only(shape, dtype):
    def verify(y):
        check(
            tuple(y.shape) == tuple(shape) and y.dtype == dtype,
            f"result {y.dtype} {tuple(y.shape)}, want {dtype} {tuple(shape)}",
        )

    return verify


def bad_scale(rng, ws, verify):
    """ws, or sometimes something else: then the result is not checked."""
    if rng.random() < 0.1:
        verify.skip = True
        return rng.choice(
            [
                "0.5",
                1 + 2j,
                True,
                None,
                torch.tensor([1.0, 2.0]),
                torch.tensor(1 + 1j),
                torch.tensor(0.5),
            ]
        )
    return ws


def named(fn, name):
    fn.__name__ = name
    return fn


def call_through(rng, kind):
    """A raw call's arguments given to the operator (kind "op") or to the
    functional interface (kind "functional")."""
    ops, fun = torch.ops.wzr, kind == "functional"
    which = rng.choice(
        ["decompress", "matvec", "matmul", "matvec", "matmul", "fused1", "fused2", "fht"]
    )
    if which == "decompress":
        _, args, _, verify = call_decompress(rng)
        return (F.decompress if fun else ops.decompress), args, {}, verify
    if which == "fht":
        _, args, _, verify = call_fht(rng)
        return (F.hadamard if fun else ops.hadamard), args, {}, verify
    if which in ("matvec", "matmul"):
        _, (x, packed, m, k), kw, verify = call_multiply(rng, which == "matmul")
        ws, out, accum = kw["wscale"], kw["out"], kw["accum"]
        if fun:
            return (
                getattr(F, which),
                (x, packed, m, k),
                {"wscale": bad_scale(rng, ws, verify), "out": out, "accum": accum},
                verify,
            )
        if out is None:
            if accum:  # the operator has no accumulate mode without out
                rows = x.shape[0] if which == "matmul" and x.dim() else None
                verify = shape_only((rows, m) if rows is not None else (m,), torch.float32)
            return getattr(ops, which), (x, packed, m, k, ws), {}, verify

        def into_out(*a, op=getattr(ops, which + "_")):
            op(*a)
            return a[5]

        verify.out = out
        return named(into_out, f"wzr.{which}_"), (x, packed, m, k, ws, out, accum), {}, verify
    _, args, _, verify = call_fused(rng, which == "fused2", operator=True)
    x, sv, su, packed = args[:4]
    if which == "fused2":
        packed2, meta_n, meta_m, ws, inv = args[4:9]
    else:
        (meta_n, meta_m, ws), packed2, inv = args[4:7], None, 0.0
    if fun:
        return (
            F.linear,
            (x, sv, su, packed, meta_n, meta_m, bad_scale(rng, ws, verify)),
            {"packed2": packed2, "inv_resid_scale2": bad_scale(rng, inv, verify)},
            verify,
        )
    scale = lambda v: torch.tensor(v, dtype=torch.float64)  # noqa: E731
    return (
        ops.fused_linear,
        (x, sv, su, packed, packed2, meta_n, meta_m, scale(ws), scale(inv)),
        {},
        verify,
    )


# ---------------------------------------------------------------------------
# TrellisLinear: forward, and load_state_dict of damaged state_dicts.

LAYER_SHAPES = [(64, 32), (128, 64), (192, 96)]


def make_layer(rng, n, m, R=None, R2=-1):
    g = torch.Generator().manual_seed(rng.getrandbits(32))
    R = R or rng.choice([2, 3, 4])
    R2 = rng.choice([None, 1, 2]) if R2 == -1 else R2
    tiles = (m // 16) * (n // 16)
    words = lambda r: torch.randint(
        -32768,
        32768,
        (tiles, 16 * r),
        dtype=torch.int16,  # noqa: E731
        generator=g,
    )
    signs = lambda k: torch.randint(0, 2, (k,), generator=g).float() * 2 - 1  # noqa: E731
    return wzr.TrellisLinear.from_quantized(
        words(R),
        signs(n),
        signs(m),
        rng.choice([0.25, -0.5, 1.0]),
        packed2=None if R2 is None else words(R2),
        inv_resid_scale2=0.0 if R2 is None else rng.choice([0.5, -0.125]),
        hadamard_block=rng.choice([16, 32, 64]),
    )


def call_module(rng):
    n, m = rng.choice(LAYER_SHAPES)
    layer = make_layer(rng, n, m)
    if rng.random() < 0.1:  # a buffer never loaded
        name = rng.choice([k for k, v in layer._buffers.items() if v is not None])
        setattr(layer, name, torch.empty_like(getattr(layer, name), device="meta"))
    B = rng.choice([1, 2, 5, 9, 0])
    shape = rng.choice([(B, n)] * 4 + [(n,), (2, B, n), (B, n + 1), ()])
    x = make_float(rng, shape) if shape else torch.randn(())
    if rng.random() < 0.1 and x.is_floating_point():
        x = x.to(rng.choice([torch.float64, torch.bfloat16, torch.float16, torch.int32]))

    def verify(y):
        check(
            tuple(y.shape) == tuple(x.shape[:-1]) + (m,) and y.dtype == x.dtype,
            f"layer result {y.dtype} {tuple(y.shape)} for x {x.dtype} {tuple(x.shape)}",
        )
        if (
            is_plain(x)
            and x.dtype == torch.float32
            and x.numel()
            and all(is_plain(b) for b in layer._buffers.values() if b is not None)
        ):
            want = torch.ops.wzr.fused_linear(
                x.reshape(-1, n),
                layer.sv,
                layer.su,
                layer.packed,
                layer.packed2,
                layer.blocks_n,
                layer.blocks_m,
                layer.wscale,
                layer.inv_resid_scale2,
            )
            check(torch.equal(y.reshape(-1, m), want), "layer differs from its operator")

    verify.keep = [b for b in layer._buffers.values() if b is not None]
    return named(lambda x: layer(x), "TrellisLinear.forward"), (x,), {}, verify


def damage(rng, sd, key):
    t = sd[key]
    if not (is_plain(t) and type(t) is torch.Tensor and t.layout == torch.strided):
        return
    r = rng.random()
    if r < 0.15:
        del sd[key]
    elif r < 0.25:
        sd[key] = t.to(rng.choice([torch.float32, torch.int32, torch.int16, torch.float64]))
    elif r < 0.35:
        sd[key] = torch.zeros(3, dtype=t.dtype)
    elif r < 0.45:
        sd[key] = t.to("meta")
    elif r < 0.52 and t.is_floating_point():
        sd[key] = t * (1 + 1j)
    elif r < 0.58:
        sd[key] = rng.choice(["text", 1.5, None])
    elif r < 0.68 and key.startswith("blocks"):
        bad = t.clone()
        bad[-1] = torch.tensor(
            rng.choice(
                [
                    [0, 64, 6, 0],
                    [1, 2, 1, 0],
                    [-1, 1, 0, 0],
                    [0, 3, 1, 0],
                    [2**31 - 1, 2**30, 30, 0],
                ]
            )
        )
        sd[key] = bad
    elif r < 0.76 and key in ("wscale", "inv_resid_scale2"):
        sd[key] = torch.tensor(
            rng.choice([float("nan"), 0.0, 1e300, float("inf")]), dtype=torch.float64
        )
    elif r < 0.9:
        sd[key] = hostile(rng, t, force=True)[0]
    else:
        sd["extra." * rng.randrange(2) + "stray"] = t


def call_load(rng):
    n, m = rng.choice(LAYER_SHAPES)
    layer = make_layer(rng, n, m, R=rng.choice([2, 3]))
    other = make_layer(
        rng,
        n,
        m,
        R=layer.R if rng.random() < 0.8 else 4,
        R2=layer.R2 if rng.random() < 0.7 else rng.choice([None, 1]),
    )
    sd = dict(other.state_dict())
    for _ in range(rng.choice([0, 1, 1, 2])):
        damage(rng, sd, rng.choice(sorted(sd)))
    strict, assign = rng.random() < 0.7, rng.random() < 0.2
    before = {k: v.clone() for k, v in layer.state_dict().items()}

    def load(state_dict, strict, assign):
        return layer.load_state_dict(state_dict, strict=strict, assign=assign)

    def verify(result):
        now = layer.state_dict()
        for k, v in sd.items():
            if (
                k in now
                and isinstance(v, torch.Tensor)
                and is_plain(v)
                and not v.is_complex()
                and v.shape == now[k].shape
                and now[k].device.type == "cpu"
            ):
                check(torch.equal(now[k], v.to(now[k].dtype)), f"{k} not loaded")
        try:  # a loaded layer runs or refuses cleanly
            layer(torch.randn(2, n))
        except ALLOWED:
            pass

    def refused():
        now = layer.state_dict()
        check(
            set(now) == set(before) and all(torch.equal(now[k], before[k]) for k in before),
            "a refused state_dict changed the layer",
        )

    verify.refused = refused
    return named(load, "TrellisLinear.load_state_dict"), (sd, strict, assign), {}, verify


# ---------------------------------------------------------------------------
# Hostile forms of arguments.


class Rewriting(torch.Tensor):
    """A wrapper subclass whose every operation first rewrites the block
    tables of the call it is part of (its `victims`) to reach far out of row."""

    victims = []

    @staticmethod
    def __new__(cls, elem):
        t = torch.Tensor._make_wrapper_subclass(
            cls, elem.shape, dtype=elem.dtype, device=elem.device, strides=elem.stride()
        )
        t.elem = elem
        return t

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        corrupt(cls.victims)
        unwrap = lambda t: t.elem if isinstance(t, cls) else t  # noqa: E731
        return func(*[unwrap(a) for a in args], **{k: unwrap(v) for k, v in (kwargs or {}).items()})


class Passive(torch.Tensor):
    """A subclass with a __torch_function__ that changes nothing."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        return super().__torch_function__(func, types, args, kwargs or {})


class RewritingMode(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        corrupt(Rewriting.victims)
        return func(*args, **(kwargs or {}))


def corrupt(tables):
    for t in tables:
        if t.numel():
            t.view(-1)[:2] = torch.tensor([1 << 30, 1 << 20], dtype=torch.int32)


def hostile(rng, t, force=False):
    """(a hostile form of t, whether it holds t's values for the kernels)."""
    if not force and rng.random() >= 0.08:
        return t, True
    if not is_plain(t) or t.numel() >= 2**20:  # never expand a huge stride-0 view
        return t, True
    kinds = ["subclass", "passive", "sparse", "meta", "inference", "zero", "nested"]
    if t.is_floating_point():
        kinds += ["neg", "complex", "requires_grad", "jagged"]
    if t.dim() == 2:
        kinds += ["csr"]
    if t.dtype == torch.float32 and torch.backends.mkldnn.is_available():
        kinds += ["mkldnn"]
    kind = rng.choice(kinds)
    try:
        if kind == "subclass":
            return Rewriting(t), False
        if kind == "passive":
            return t.as_subclass(Passive), True
        if kind == "sparse":
            return t.to_sparse(), False
        if kind == "csr":
            return t.to_sparse_csr(), False
        if kind == "meta":
            return t.to("meta"), False
        if kind == "inference":
            with torch.inference_mode():
                return t.clone(), True
        if kind == "zero":
            return torch._efficientzerotensor(t.shape, dtype=t.dtype), False
        if kind == "nested":
            return torch.nested.nested_tensor([t]), False
        if kind == "jagged" and t.dim() == 2 and t.shape[0]:
            return torch.nested.nested_tensor(list(t.unbind(0)), layout=torch.jagged), False
        if kind == "neg":
            return torch._neg_view(-t), True
        if kind == "complex":
            return t.to(torch.complex64), False
        if kind == "requires_grad":
            return t.clone().requires_grad_(), True
        if kind == "mkldnn" and t.dim() >= 1:
            return t.to_mkldnn(), False
    except (RuntimeError, TypeError, ValueError, NotImplementedError):
        pass
    return t, True


CALLS = [
    ("raw.decompress", call_decompress, 2),
    ("raw.matvec", lambda rng: call_multiply(rng, False), 3),
    ("raw.matmul", lambda rng: call_multiply(rng, True), 3),
    ("raw.fused_linear", lambda rng: call_fused(rng, False), 2),
    ("raw.fused_linear_rvq2", lambda rng: call_fused(rng, True), 2),
    ("raw.fht", call_fht, 2),
    ("raw.controls", call_control, 2),
    ("torch.ops.wzr", lambda rng: call_through(rng, "op"), 4),
    ("wzr.functional", lambda rng: call_through(rng, "functional"), 4),
    ("TrellisLinear.forward", call_module, 3),
    ("TrellisLinear.load_state_dict", call_load, 3),
]


def describe(v):
    if isinstance(v, torch.Tensor):
        try:
            stride = v.stride()
        except (RuntimeError, TypeError):
            stride = None
        kind = type(v).__name__ if type(v) is not torch.Tensor else ""
        return (
            f"{kind}Tensor({tuple(v.shape) if not v.is_nested else 'nested'}, "
            f"{str(v.dtype).replace('torch.', '')}, {v.device.type}, {v.layout}, "
            f"stride={stride})"
        )
    if isinstance(v, dict):
        return "{" + ", ".join(f"{k}: {describe(x)}" for k, x in v.items()) + "}"
    return repr(v)


def snapshot(values):
    # Stride-0 views of huge shapes are not copied (they would allocate it all).
    return [
        (v, v.clone())
        for v in values
        if is_plain(v)
        and v.numel() < 2**24
        and type(v) is torch.Tensor
        and v.layout == torch.strided
    ]


def unchanged(t, before):
    if t.is_floating_point():
        return torch.allclose(t, before, rtol=0, atol=0, equal_nan=True)
    return torch.equal(t, before)


def is_meta(v):
    return isinstance(v, torch.Tensor) and v.device.type == "meta"


def run_call(seed, batch, i, log):
    rng = random.Random(f"{seed}/{batch}/{i}")
    family, make = rng.choices([(f, c) for f, c, _ in CALLS], weights=[w for _, _, w in CALLS])[0]
    fn, args, kwargs, verify = make(rng)
    args, kwargs = list(args), dict(kwargs)
    saved = snapshot(args + list(kwargs.values()) + getattr(verify, "keep", []))
    given_out = kwargs.get("out", getattr(verify, "out", None))
    # The block tables a subclass or a mode of the caller's rewrites.
    victims = [
        a
        for a in args + list(kwargs.values())
        if is_plain(a) and type(a) is torch.Tensor and a.dtype == torch.int32 and a.dim() == 2
    ]
    tables = {id(v) for v in victims}
    # Hostile forms of the tensor arguments, a dispatch mode, inference mode.
    faithful = True
    for j, a in enumerate(args):
        if isinstance(a, torch.Tensor):
            args[j], same = hostile(rng, a)
            faithful &= same
    rewriting = any(type(a) is Rewriting for a in args)
    mode = rng.random() < 0.03
    inference = rng.random() < 0.03
    Rewriting.victims = victims if (rewriting or mode) else []
    text = (
        f"{fn.__name__}("
        + ", ".join([describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()])
        + ")"
        + (" under a rewriting mode" if mode else "")
        + (" in inference mode" if inference else "")
    )
    log.write(f"CALL {batch} {i}: [{family}] {text}\n")
    log.flush()
    try:
        with torch.inference_mode(inference):
            if mode:
                with RewritingMode():
                    result = fn(*args, **kwargs)
            else:
                result = fn(*args, **kwargs)
    except ALLOWED as e:
        check(str(e).strip() != "", f"{type(e).__name__} without a message")
        for t, before in saved:
            if id(t) in tables and Rewriting.victims:
                continue  # rewritten by the caller's own code
            check(
                unchanged(t, before),
                f"a refused call changed a caller's tensor ({type(e).__name__}: {e})",
            )
        if hasattr(verify, "refused"):
            verify.refused()
        return family
    finally:
        Rewriting.victims = []
    mixed = [a for a in args + list(kwargs.values()) if isinstance(a, torch.Tensor)]
    if any(is_meta(a) for a in mixed):
        check(
            all(is_meta(a) or a.dim() == 0 for a in mixed) or family.startswith("TrellisLinear"),
            "a call mixing meta and CPU tensors was not refused",
        )
        return family
    if faithful and not mode and not inference and not getattr(verify, "skip", False):
        verify(result)
    for t, before in saved:
        aliases_out = (
            is_plain(given_out)
            and t.untyped_storage().data_ptr() == given_out.untyped_storage().data_ptr()
        )
        if (
            not aliases_out
            and not (id(t) in tables and (rewriting or mode))
            and not family.endswith("load_state_dict")
        ):
            check(unchanged(t, before), "a successful call changed an input tensor")
    return family


# ---------------------------------------------------------------------------
# Child process: a run of calls of one batch.


def child(seed, batch, start, ncalls, log_path, counts_path):
    torch.manual_seed(0)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1")))
    counts, fails = {}, []
    with open(log_path, "a") as log:
        for i in range(start, ncalls):
            family = "?"
            try:
                family = run_call(seed, batch, i, log)
            except Violation as e:
                fails.append(f"FAIL {batch} {i}: {e}")
            except Exception as e:  # an exception type an entry point must not raise
                fails.append(f"FAIL {batch} {i}: unexpected {type(e).__name__}: {e}")
            counts[family] = counts.get(family, 0) + 1
    with open(counts_path, "w") as f:
        json.dump({"counts": counts, "fails": fails}, f)


def last_call(log_path):
    with open(log_path) as f:
        calls = [line.rstrip("\n") for line in f if line.startswith("CALL ")]
    return calls[-1] if calls else None


def run_batch_attempt(seed, batch, env, start, ncalls, tmp):
    log_path = os.path.join(tmp, f"log-{batch}")
    counts_path = os.path.join(tmp, f"counts-{batch}-{start}")
    pid = os.fork()
    if pid == 0:  # the child: never returns
        code = 0
        try:
            for name, value in env.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            child(seed, batch, start, ncalls, log_path, counts_path)
        except BaseException:
            code = 3
        os._exit(code)
    return pid, log_path, counts_path


def drive(seed, ncalls, batches, timeout, parallel=2):
    """Runs every batch to its end, forking a new child after a crash or a
    hang; returns one report per batch."""
    tmp = tempfile.mkdtemp(prefix="wzr-fuzz-")
    reports = {
        b: {"env": env, "calls": 0, "counts": {}, "fails": [], "crashes": [], "seconds": 0.0}
        for b, env in batches
    }
    pending = [(b, env, 0) for b, env in batches]
    running = {}
    while pending or running:
        while pending and len(running) < parallel:
            b, env, start = pending.pop(0)
            pid, log_path, counts_path = run_batch_attempt(seed, b, env, start, ncalls, tmp)
            running[pid] = (b, env, start, log_path, counts_path, time.monotonic())
        time.sleep(0.02)
        for pid, (b, env, start, log_path, counts_path, t0) in list(running.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            hung = not done and time.monotonic() - t0 > timeout
            if hung:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            elif not done:
                continue
            del running[pid]
            rep = reports[b]
            rep["seconds"] += time.monotonic() - t0
            if not hung and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
                with open(counts_path) as f:
                    got = json.load(f)
                rep["fails"] += got["fails"]
                for fam, n in got["counts"].items():
                    rep["counts"][fam] = rep["counts"].get(fam, 0) + n
                rep["calls"] += ncalls - start
                continue
            call = last_call(log_path)
            what = (
                "hang"
                if hung
                else (
                    f"signal {os.WTERMSIG(status)}"
                    if os.WIFSIGNALED(status)
                    else f"exit {os.WEXITSTATUS(status)}"
                )
            )
            rep["crashes"].append(f"{what} in {call}")
            # The calls before the crash ran (their failures are lost with
            # the child's counts, so they are run again for the report only
            # when there was no crash); go on after the crashing call.
            i = int(call.split()[2].rstrip(":")) if call else start
            rep["calls"] += i + 1 - start
            if i + 1 < ncalls and len(rep["crashes"]) < 20:
                pending.append((b, env, i + 1))
    return reports


def replay(seed, batch, i):
    """Runs one call in this process, printing it and its outcome."""
    try:
        print(run_call(seed, batch, i, sys.stdout), "ok")
    finally:
        sys.stdout.flush()


def main(argv):
    if argv[0] == "replay":
        replay(*map(int, argv[1:4]))
        return 0
    seed, ncalls = int(argv[0]), int(argv[1])
    batches = []
    for spec in argv[2:]:
        b, _, rest = spec.partition("=")
        isa, batch_max, threads = (rest.split(",") + ["1"])[:3]
        batches.append(
            (
                int(b),
                {
                    "WZR_CPU_ISA": None if isa == "-" else isa,
                    "WZR_TRELLIS_CPU_BATCH_MAX": None if batch_max == "-" else batch_max,
                    "OMP_NUM_THREADS": threads,
                },
            )
        )
    t0 = time.monotonic()
    reports = drive(seed, ncalls, batches, timeout=float(os.environ.get("WZR_FUZZ_TIMEOUT", "600")))
    json.dump(
        {
            "seed": seed,
            "seconds": time.monotonic() - t0,
            "batches": {str(b): r for b, r in reports.items()},
        },
        sys.stdout,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
