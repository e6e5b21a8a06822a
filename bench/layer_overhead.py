"""What one batch-1 call of a compressed layer costs, layer by layer of the
call: the module (TrellisLinear.forward), the operator it calls
(torch.ops.wzr.fused_linear), the bare product (torch.ops.wzr.matvec) and,
for scale, a dense fp32 F.linear of the same shape.

The layers hold random packed words (every 16-bit state decodes to a
weight, so the product does the same work as a quantised layer's).

Usage:
    python3 bench/layer_overhead.py [--shapes 576x576,576x1536,1536x576]
        [--R 2] [--threads 1] [--calls 2000] [--repeats 5]

Prints the median of the repeats, in microseconds per call, of the
process's CPU time (time.process_time): on a machine shared with other
work that is what the call costs, where the wall clock would also count
the time other processes hold the core.  With --wall, the wall clock.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import torch  # noqa: E402
import torch.nn.functional as nnf  # noqa: E402

import wzr  # noqa: E402


def random_layer(out_f, in_f, R, seed=0):
    g = torch.Generator().manual_seed(seed)
    layer = wzr.TrellisLinear(in_f, out_f, R)
    with torch.no_grad():
        layer.packed.copy_(
            torch.randint(-(2**15), 2**15, layer.packed.shape, generator=g, dtype=torch.int32)
        )
        layer.sv.copy_(torch.randint(0, 2, (in_f,), generator=g).float() * 2 - 1)
        layer.su.copy_(torch.randint(0, 2, (out_f,), generator=g).float() * 2 - 1)
        layer.wscale.fill_(0.01)
    return layer


CLOCK = time.process_time


def per_call(fn, calls, repeats):
    for _ in range(max(10, calls // 20)):
        fn()
    times = []
    for _ in range(repeats):
        t0 = CLOCK()
        for _ in range(calls):
            fn()
        times.append((CLOCK() - t0) / calls * 1e6)
    return statistics.median(times)


def measure(out_f, in_f, args):
    """(module, operator, matvec, F.linear) microseconds per call."""
    layer = random_layer(out_f, in_f, args.R)
    w = torch.randn(out_f, in_f)
    x = torch.randn(1, 1, in_f)
    vec = x.reshape(in_f)
    ws = float(layer.wscale)
    # The operator with its arguments at hand (the module reads them itself).
    op_args = (x, *(layer._buffers[k] for k in BUFFERS))
    op = torch.ops.wzr.fused_linear.default
    with torch.inference_mode():
        return (
            per_call(lambda: layer(x), args.calls, args.repeats),
            per_call(lambda: op(*op_args), args.calls, args.repeats),
            per_call(
                lambda: torch.ops.wzr.matvec.default(vec, layer.packed, out_f, in_f, ws),
                args.calls,
                args.repeats,
            ),
            per_call(lambda: nnf.linear(x, w), args.calls, args.repeats),
        )


BUFFERS = (
    "sv",
    "su",
    "packed",
    "packed2",
    "blocks_n",
    "blocks_m",
    "wscale",
    "inv_resid_scale2",
    "bias",
)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shapes", default="576x576,576x1536,1536x576", help="OUTxIN,...")
    ap.add_argument("--R", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--wall", action="store_true", help="time by the wall clock")
    args = ap.parse_args()
    global CLOCK
    if args.wall:
        CLOCK = time.perf_counter
    torch.set_num_threads(args.threads)
    print(f"tier {torch.ops.wzr.active_isa()}, {args.threads} thread(s), R = {args.R}, B = 1")
    print(f"{'out x in':>11} {'module':>8} {'operator':>9} {'matvec':>8} {'F.linear':>9}  (us)")
    for shape in args.shapes.split(","):
        out_f, in_f = (int(v) for v in shape.split("x"))
        times = measure(out_f, in_f, args)
        print(f"{out_f:>5}x{in_f:<5} " + " ".join(f"{t:>8.1f}" for t in times))


if __name__ == "__main__":
    main()
