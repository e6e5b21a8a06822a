"""A 4096 x 4096 two-stage compressed linear layer, checked and timed.

Stage 1 has R = 2 bits per weight, the residual stage R = 1; the transforms
use 128-wide Hadamard blocks.  The layer's output for B = 1, 8 and 32 rows is
compared with a float64 reference built with torch from the decompressed
matrices, a few decompressed weights are checked against the decode table,
and the layer's memory and time are set beside dense layers of the same
shape in fp32 and bf16 (torch's F.linear), all with the same threads, hot
(one layer called repeatedly, its weights in the caches) and cold (caches
flushed before every call).  Exits with status 1 if any check fails.
"""

import os
import sys
import time

import numpy as np
import torch

# Run from a source checkout (make demo) without installing the package.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.path.isfile(os.path.join(_ROOT, "wzr", "__init__.py")):
    sys.path.insert(0, _ROOT)

import wzr  # noqa: E402
from wzr import codec  # noqa: E402
from wzr import functional as F  # noqa: E402

N = M = 4096
R, R2 = 2, 1
BLOCK = 128
WSCALE, INV_RESID_SCALE2 = 1.0 / 64, 0.25
# fp32 sums of 4096 products and two fp32 transforms stay within ~1e-6 of the
# largest output; a wrong sign, block, scale or stage is off by O(1).
TOLERANCE = 1e-4


def random_layer(gen):
    tiles = (M // 16) * (N // 16)
    packed = torch.randint(-32768, 32768, (tiles, 16 * R), dtype=torch.int16, generator=gen)
    packed2 = torch.randint(-32768, 32768, (tiles, 16 * R2), dtype=torch.int16, generator=gen)
    sv = torch.randint(0, 2, (N,), generator=gen).float() * 2 - 1
    su = torch.randint(0, 2, (M,), generator=gen).float() * 2 - 1
    return wzr.TrellisLinear.from_quantized(
        packed,
        sv,
        su,
        WSCALE,
        packed2=packed2,
        inv_resid_scale2=INV_RESID_SCALE2,
        hadamard_block=BLOCK,
    )


def hadamard_blocks64(v, bs):
    """Orthonormal Hadamard transform of consecutive bs-wide blocks of the last dim, float64."""
    h = torch.ones(1, 1, dtype=torch.float64)
    while h.shape[0] < bs:
        h = torch.cat([torch.cat([h, h], 1), torch.cat([h, -h], 1)], 0)
    return (v.reshape(*v.shape[:-1], -1, bs) @ (h / bs**0.5)).reshape(v.shape)


def median_time(fn, reps, before=None):
    """Median seconds of fn() over reps calls (after one warm-up call);
    before() runs untimed ahead of every call."""
    fn()
    times = []
    for _ in range(reps):
        if before is not None:
            before()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2]


def last_level_cache_bytes():
    """Size of the largest CPU cache the OS reports, or 64 MiB if unknown."""
    sizes = []
    root = "/sys/devices/system/cpu/cpu0/cache"
    for entry in os.listdir(root) if os.path.isdir(root) else []:
        try:
            with open(os.path.join(root, entry, "size")) as f:
                text = f.read().strip()
        except OSError:
            continue
        scale = {"K": 2**10, "M": 2**20, "G": 2**30}.get(text[-1:], 1)
        sizes.append(int(text.rstrip("KMG")) * scale)
    return max(sizes, default=64 * 2**20)


def mib(n):
    return f"{n / 2**20:.1f} MiB"


def main():
    gen = torch.Generator().manual_seed(2024)
    layer = random_layer(gen)
    print(layer)
    mem = layer.memory_footprint
    print(
        f"memory: {mib(mem.nbytes)} (stage 1 {mib(layer.packed.numel() * 2)}, residual "
        f"{mib(layer.packed2.numel() * 2)}, sign vectors, tables and scales) against "
        f"{mib(mem.fp32_nbytes)} for the dense layer in fp32 ({mem.vs_fp32:.1f}x less, "
        f"{mib(mem.fp32_nbytes - mem.nbytes)} saved) and {mib(mem.bf16_nbytes)} in bf16 "
        f"({mem.vs_bf16:.1f}x less)"
    )
    print(f"active tier: {wzr.active_isa()} (available: {', '.join(wzr.available_isas())})")
    ok = True

    w1 = F.decompress(layer.packed, M, N)
    w2 = F.decompress(layer.packed2, M, N, allow_r1=True)

    # A few decompressed weights against the decode table, via the states the
    # reference codec reads from the packed words.
    table = F.decode_table().view(torch.int16)
    streams = codec.unpack_streams(layer.packed, M, N, R)
    rows, cols = codec.state_positions()
    bad = 0
    picks = [(0, 0), (37, 1000), (4095, 4095), (2048, 17), (1234, 3071)]
    for r, c in picks:
        tile = (r // 16) * (N // 16) + c // 16
        t = int(np.flatnonzero((rows == r % 16) & (cols == c % 16))[0])
        state = int(codec.stream_states(streams[tile : tile + 1], R)[0, t])
        bad += int(table[state] != w1.view(torch.int16)[r, c])
    print(
        f"decompress: {len(picks)} entries against the decode table: "
        f"{'PASS' if bad == 0 else f'FAIL ({bad} differ)'}"
    )
    ok &= bad == 0

    w = WSCALE * w1.double() + WSCALE * INV_RESID_SCALE2 * w2.double()
    inputs = {}
    for batch in (1, 8, 32):
        x = torch.randn(batch, N, generator=gen)
        y = layer(x)
        xr = hadamard_blocks64(x.double() * layer.sv.double(), BLOCK)
        ref = hadamard_blocks64(xr @ w.T, BLOCK) * layer.su.double()
        rel = float((y.double() - ref).abs().max() / ref.abs().max())
        passed = rel < TOLERANCE
        ok &= passed
        inputs[batch] = x
        print(f"B={batch:2d}: max rel err against float64 {rel:.2e} {'PASS' if passed else 'FAIL'}")

    # The dense layers of the same shape: the same weights in fp32 and bf16
    # (the bf16 layer takes bf16 inputs, as a bf16 model would).
    dense32 = w.float().contiguous()
    dense16 = dense32.to(torch.bfloat16)
    llc = last_level_cache_bytes()
    flush = torch.zeros(min(2 * llc, 2**30) // 4)

    def evict():
        flush.add_(1.0)

    contenders = [
        ("TrellisLinear", lambda x: layer(x)),
        ("dense fp32", lambda x: torch.nn.functional.linear(x, dense32)),
        ("dense bf16", lambda x: torch.nn.functional.linear(x.to(torch.bfloat16), dense16)),
    ]
    print(
        f"\ntime per call, ms (median), {torch.get_num_threads()} threads for every layer "
        f"(torch.get_num_threads()), {M} x {N}, tier {wzr.active_isa()}:"
    )
    print(
        f"  hot:  the same layer called again and again, its weights stay in the caches "
        f"(this CPU's largest cache: {mib(llc)}; the dense fp32 matrix: {mib(mem.fp32_nbytes)})"
    )
    print(
        f"  cold: caches flushed ({mib(flush.numel() * 4)} written) before every call, as when "
        f"a model's many layers run one after another"
    )
    print(
        f"  {'B':>3} {'mode':5}"
        + "".join(f"{name:>15}" for name, _ in contenders)
        + "   fp32/wzr  bf16/wzr"
    )
    with torch.no_grad():
        for batch, x in inputs.items():
            for mode, before in (("hot", None), ("cold", evict)):
                reps = (10 if batch <= 8 else 4) if mode == "hot" else 4
                t = [median_time(lambda fn=fn, x=x: fn(x), reps, before) for _, fn in contenders]
                print(
                    f"  {batch:3d} {mode:5}"
                    + "".join(f"{v * 1e3:15.2f}" for v in t)
                    + f"   {t[1] / t[0]:7.2f}x {t[2] / t[0]:8.2f}x"
                )
    print(
        "  (x > 1: TrellisLinear is faster.  Hot, a dense matrix that fits the caches is read "
        "from them; cold, it comes\n   from memory, which costs the dense layers (10x and 5x "
        "larger) more.  From B = 9 on TrellisLinear\n   decodes its weights a slice at a time "
        "into the cache and multiplies each slice with\n   every row of the batch.)"
    )

    print("demo:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
