"""A 4096 x 4096 two-stage compressed linear layer, checked and timed.

Stage 1 has R = 2 bits per weight, the residual stage R = 1; the transforms
use 128-wide Hadamard blocks.  The layer's output for B = 1, 8 and 32 rows is
compared with a float64 reference built with torch from the decompressed
matrices, a few decompressed weights are checked against the decode table,
and the layer is timed beside a dense fp32 layer of the same shape.
Exits with status 1 if any check fails.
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
    return wzr.TrellisLinear.from_quantized(packed, sv, su, WSCALE, packed2=packed2,
                                            inv_resid_scale2=INV_RESID_SCALE2,
                                            hadamard_block=BLOCK)


def hadamard_blocks64(v, bs):
    """Orthonormal Hadamard transform of consecutive bs-wide blocks of the last dim, float64."""
    h = torch.ones(1, 1, dtype=torch.float64)
    while h.shape[0] < bs:
        h = torch.cat([torch.cat([h, h], 1), torch.cat([h, -h], 1)], 0)
    return (v.reshape(*v.shape[:-1], -1, bs) @ (h / bs ** 0.5)).reshape(v.shape)


def median_time(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2]


def main():
    gen = torch.Generator().manual_seed(2024)
    layer = random_layer(gen)
    print(layer)
    print(f"shape: {M} x {N}, packed {layer.packed.numel() * 2 / 2**20:.1f} MiB "
          f"+ residual {layer.packed2.numel() * 2 / 2**20:.1f} MiB "
          f"(dense fp32: {M * N * 4 / 2**20:.0f} MiB)")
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
        state = int(codec.stream_states(streams[tile:tile + 1], R)[0, t])
        bad += int(table[state] != w1.view(torch.int16)[r, c])
    print(f"decompress: {len(picks)} entries against the decode table: "
          f"{'PASS' if bad == 0 else f'FAIL ({bad} differ)'}")
    ok &= bad == 0

    w = WSCALE * w1.double() + WSCALE * INV_RESID_SCALE2 * w2.double()
    dense = (w.float()).contiguous()
    for batch in (1, 8, 32):
        x = torch.randn(batch, N, generator=gen)
        y = layer(x)
        xr = hadamard_blocks64(x.double() * layer.sv.double(), BLOCK)
        ref = hadamard_blocks64(xr @ w.T, BLOCK) * layer.su.double()
        rel = float((y.double() - ref).abs().max() / ref.abs().max())
        passed = rel < TOLERANCE
        ok &= passed
        reps = 10 if batch <= 8 else 3
        t_layer = median_time(lambda: layer(x), reps)
        t_dense = median_time(lambda: torch.nn.functional.linear(x, dense), reps)
        print(f"B={batch:2d}: max rel err {rel:.2e} {'PASS' if passed else 'FAIL'}   "
              f"TrellisLinear {t_layer * 1e3:8.2f} ms   dense fp32 linear {t_dense * 1e3:8.2f} ms")

    print("demo:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
