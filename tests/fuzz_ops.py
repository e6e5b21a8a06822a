"""Worker of tests/test_fuzz.py: one batch of random operation calls.

Usage: python tests/fuzz_ops.py SEED BATCH NCALLS

Call i of the batch draws everything from random.Random(f"{SEED}/{BATCH}/{i}"):
which of the twelve functions, shapes (including 0, 1, odd and huge sizes,
passed as integers only), element types, 'meta' tensors, contiguity, `out`
tensors, block tables with out-of-row blocks, and tier / decode-variant
switches. Before each call the worker prints "CALL <batch> <i>: <call>" and
flushes, so a crash names the call that caused it. A call must either
return a result of the right shape and dtype (values are checked against a
decompress + dense reference where that is cheap) or raise a Python
exception with a message, leaving every tensor the caller passed unchanged
(except a given `out` on success). Violations are printed as "FAIL ..."
lines; the exit status is 1 if there was any.
"""

import math
import random
import sys

import torch

import wzr
from wzr import _C_cpu as C

HUGE = [2**31, 2**40, 2**62, 2**63 - 1, -(2**63)]
TOO_BIG = [2**63, 2**64 + 5, -(2**63) - 1]  # not an int64: refused by the binding
TIERS = list(wzr.ISA_NAMES)
TIER_NAMES = TIERS + ["auto", "AVX2", "", "sse"]
VARIANTS = ["auto", "arith", "lut", "LUT", ""]
ALLOWED = (RuntimeError, TypeError, ValueError, IndexError, OverflowError)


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
    base = torch.randint(-32768, 32768, (rows, cols), dtype=torch.int16,
                         generator=torch.Generator().manual_seed(rng.getrandbits(32)))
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
        blocks.append(rng.choice([[n, 1, 0, 0], [max(n - 1, 0), 2, 1, 0],
                                  [-1, 1, 0, 0], [0, 3, 1, 0], [0, 0, 0, 0], [0, -4, 2, 0],
                                  [2**31 - 1, 2**30, 30, 0], [0, 2**30, 30, 0]]))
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
    y = x.double().clone()
    for off, bs, _, _ in meta.tolist():
        h = torch.ones(1, 1, dtype=torch.float64)
        while h.shape[0] < bs:
            h = torch.cat([torch.cat([h, h], 1), torch.cat([h, -h], 1)], 0)
        y[:, off:off + bs] = y[:, off:off + bs] @ h.t() / math.sqrt(bs)
    return y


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
    ws = wscale(rng)
    kwargs = {"wscale": ws, "out": out, "accum": accum}
    fn = C.wzr_decode_matmul_trellis_3inst_cpu if batched else C.wzr_decode_matvec_trellis_3inst_cpu
    y0 = out.clone() if is_plain(out) else None

    def verify(y):
        want_shape = (x.shape[0], m) if batched else (m,)
        if out is not None:
            check(y is out, "result is not the given out")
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


def call_fused(rng, rvq2):
    B = rng.choice([1, 1, 2, 3, 8, 9, 12, 0])
    m, n = rng.choice([(32, 64), (64, 128), (96, 192), (32, 2112)])
    if rng.random() < 0.1:
        m, n = geometry(rng)
    nn = n if isinstance(n, int) and 0 < n < 4096 else 64
    mm = m if isinstance(m, int) and 0 < m < 4096 else 32
    x = make_float(rng, rng.choice([(B, nn)] * 8 + [(nn,), (B, nn + 1)]))
    sv = make_float(rng, (rng.choice([nn] * 9 + [nn + 1]),), allow_bad=rng.random() < 0.3)
    su = make_float(rng, (rng.choice([mm] * 9 + [mm - 1]),), allow_bad=rng.random() < 0.3)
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
        packed2 = (make_packed(rng, m, n, allow_r1=True) if r < 0.7
                   else torch.empty((0, 32), dtype=torch.int16))
        inv = 0.0 if packed2.numel() == 0 else rng.choice([0.5, -0.125])
        if rng.random() < 0.08:
            inv = rng.choice([0.0, 0.5, float("nan")])
        args += [packed2, meta_n, meta_m, ws, inv] + feats
        fn = C.wzr_fused_linear_trellis_3inst_rvq2_cpu
    else:
        args += [meta_n, meta_m, ws] + feats
        fn = C.wzr_fused_linear_trellis_3inst_cpu

    def verify(y):
        check(y.dtype == torch.float32 and tuple(y.shape) == (x.shape[0], m),
              f"fused result {y.dtype} {tuple(y.shape)} for x {tuple(x.shape)}, m={m}")
        check(y.is_contiguous(), "fused result not contiguous")
        W = dense_w(packed, m, n)
        if W is None:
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
        check(y.dtype == torch.float32 and y.shape == x.shape and y.is_contiguous(),
              f"fht result {y.dtype} {tuple(y.shape)}")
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
        return (C.wzr_cpu_set_decode_variant, (v,), {},
                lambda r: check(r is None and v in ("auto", "arith", "lut"), "variant accepted"))
    if which == 2:
        name = rng.choice(TIER_NAMES)
        return (C.wzr_cpu_isa_available, (name,), {},
                lambda r: check(isinstance(r, bool) and (r is False or name in TIERS),
                                f"isa_available({name!r}) = {r!r}"))
    if which == 3:
        return (C.wzr_cpu_active_isa, (), {},
                lambda r: check(r in TIERS and C.wzr_cpu_isa_available(r),
                                f"active isa {r!r}"))
    if which == 4:
        def verify(t):
            check(t.dtype == torch.float16 and tuple(t.shape) == (65536,), "lut shape")
            check(t.view(torch.int16)[0].item() == 0x3A25, "lut[0]")
        return C.wzr_trellis_3inst_lut_cpu, (), {}, verify
    m, k = geometry(rng)
    want = (isinstance(m, int) and isinstance(k, int) and m > 0 and k > 0
            and m % 32 == 0 and k % 64 == 0)
    return (C.wzr_trellis_cpu_kernel_supported, (m, k), {},
            lambda r: check(r is want, f"kernel_supported({m}, {k}) = {r!r}"))


CALLS = [
    (call_decompress, 3),
    (lambda rng: call_multiply(rng, False), 4),
    (lambda rng: call_multiply(rng, True), 4),
    (lambda rng: call_fused(rng, False), 3),
    (lambda rng: call_fused(rng, True), 3),
    (call_fht, 2),
    (call_control, 2),
]


def describe(v):
    if isinstance(v, torch.Tensor):
        return (f"Tensor({tuple(v.shape)}, {str(v.dtype).replace('torch.', '')}, "
                f"{v.device.type}, stride={v.stride()})")
    return repr(v)


def snapshot(values):
    # Stride-0 views of huge shapes are not copied (they would allocate it all).
    return [(v, v.clone()) for v in values if is_plain(v) and v.numel() < 2**24]


def unchanged(t, before):
    if t.is_floating_point():
        return torch.allclose(t, before, rtol=0, atol=0, equal_nan=True)
    return torch.equal(t, before)


def run_call(seed, batch, i):
    rng = random.Random(f"{seed}/{batch}/{i}")
    make = rng.choices([c for c, _ in CALLS], weights=[w for _, w in CALLS])[0]
    fn, args, kwargs, verify = make(rng)
    text = (f"{fn.__name__}(" + ", ".join([describe(a) for a in args] +
                                          [f"{k}={describe(v)}" for k, v in kwargs.items()]) + ")")
    print(f"CALL {batch} {i}: {text}", flush=True)
    saved = snapshot(list(args) + list(kwargs.values()))
    given_out = kwargs.get("out")
    try:
        result = fn(*args, **kwargs)
    except ALLOWED as e:
        print(f"  -> {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}", flush=True)
        check(str(e).strip() != "", f"{type(e).__name__} without a message")
        for t, before in saved:
            check(unchanged(t, before),
                  f"a refused call changed a caller's tensor ({type(e).__name__}: {e})")
        return
    print("  -> returned", flush=True)
    verify(result)
    for t, before in saved:
        if t is not given_out:
            check(unchanged(t, before), "a successful call changed an input tensor")


def main(seed, batch, ncalls):
    torch.manual_seed(0)
    failures = 0
    for i in range(ncalls):
        try:
            run_call(seed, batch, i)
        except Violation as e:
            failures += 1
            print(f"FAIL {batch} {i}: {e}", flush=True)
        except Exception as e:  # an exception type an operation must not raise
            failures += 1
            print(f"FAIL {batch} {i}: unexpected {type(e).__name__}: {e}", flush=True)
    print("DONE", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
