"""Speed and error of the trellis quantiser.

For every tier (default: the vector tiers) and R = 1..4, quantises a
Gaussian matrix with ``torch.ops.wzr.quantize_trellis`` at the scale the
quantiser picks (:func:`wzr.quantizer.choose_scale`) on 1 and 2 threads and
reports tiles per second (per core: divided by the thread count), the
relative mean squared error reached and, next to it, the error an
unconstrained search reaches and the rate-distortion bound.  ``--layer``
also times ``wzr.quantize`` of a whole Gaussian weight (default 4096 x 4096
at R = 2) on all threads and checks its output against ``F.linear`` with the
dequantized weight.

Usage: python3 bench/quant_bench.py [--tiers avx512,avx2] [--bits 1,2,3,4]
       [--threads 1,2] [--shape 256x1024] [--reps 3] [--layer [MxK]]
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import wzr  # noqa: E402
from wzr import quantizer  # noqa: E402

sys.path.insert(0, HERE)
from bench import machine_info, print_machine  # noqa: E402

# Relative error of an unconstrained (non-circular) search, and 2^(-2R).
UNCONSTRAINED = {1: 0.255, 2: 0.0651, 3: 0.0169, 4: 0.00455}
BOUND = {R: 2.0 ** (-2 * R) for R in (1, 2, 3, 4)}


def shape_arg(text):
    m, k = (int(v) for v in text.lower().split("x"))
    return m, k


def run_search(target, R, threads, reps):
    """Wall-clock and process CPU seconds of each repetition, and the error."""
    torch.set_num_threads(threads)
    times, cpu = [], []
    for _ in range(reps):
        t0, c0 = time.perf_counter(), time.process_time()
        packed, err = torch.ops.wzr.quantize_trellis_with_error(target, R)
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return times, cpu, float(err)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tiers", default=None, help="comma list (default: vector tiers available)")
    p.add_argument("--bits", default="1,2,3,4")
    p.add_argument("--threads", default="1,2")
    p.add_argument("--shape", type=shape_arg, default=(256, 1024), help="MxK of the Gaussian")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument(
        "--layer",
        nargs="?",
        const="4096x4096",
        default=None,
        help="also time wzr.quantize of an MxK weight at R = 2",
    )
    p.add_argument("--out-dir", default=os.path.join(HERE, "results"))
    a = p.parse_args(argv)

    tiers = a.tiers.split(",") if a.tiers else [t for t in wzr.available_isas() if t != "scalar"]
    if "avx512fp16" in tiers and "avx512" in tiers:
        tiers.remove("avx512fp16")  # the same search as avx512
    bits = [int(b) for b in a.bits.split(",")]
    threads = [int(t) for t in a.threads.split(",")]
    m, k = a.shape
    g = torch.Generator().manual_seed(0)
    w = torch.randn(m, k, generator=g)
    tiles = (m // 16) * (k // 16)
    saved_threads = torch.get_num_threads()
    rows = []
    info = machine_info(threads)
    print_machine(info)
    print(f"trellis quantiser, {m}x{k} Gaussian ({tiles} tiles), min/median/max of {a.reps} runs")
    print(
        "tiles/s/core: wall clock / threads (min median max); cpu: per CPU-second of the "
        "process (best run), which a machine shared with other work distorts less"
    )
    print(
        f"{'tier':<8}{'R':>2}{'thr':>4}  {'tiles/s/core':>22} {'cpu':>6}"
        f"   {'rel. MSE':>9} {'unconstr.':>9} {'2^-2R':>8}"
    )
    try:
        for tier in tiers:
            wzr.set_isa(tier)
            for R in bits:
                scale = quantizer.choose_scale(w, R)
                target = (w / scale).contiguous()
                for n in threads:
                    times, cpu, err = run_search(target, R, n, a.reps)
                    rates = sorted(tiles / t / n for t in times)
                    cpu_rate = tiles / min(cpu)
                    rel = err * scale * scale / float(w.double().pow(2).sum())
                    rows.append(
                        {
                            "tier": tier,
                            "R": R,
                            "threads": n,
                            "tiles_per_s_per_core": rates,
                            "tiles_per_cpu_s": cpu_rate,
                            "rel_mse": rel,
                            "scale": scale,
                        }
                    )
                    print(
                        f"{tier:<8}{R:>2}{n:>4}  {rates[0]:>6.0f} {rates[len(rates) // 2]:>7.0f} "
                        f"{rates[-1]:>7.0f} {cpu_rate:>7.0f}   {rel:>9.5f} {UNCONSTRAINED[R]:>9.5f} "
                        f"{BOUND[R]:>8.5f}",
                        flush=True,
                    )
    finally:
        wzr.set_isa("auto")
        torch.set_num_threads(saved_threads)

    layer_row = None
    if a.layer:
        lm, lk = shape_arg(a.layer)
        weight = torch.randn(lm, lk, generator=g)
        t0 = time.perf_counter()
        layer = wzr.quantize(weight, 2)
        dt = time.perf_counter() - t0
        wd = layer.dequantize()
        rel = float((wd.double() - weight.double()).pow(2).mean() / weight.double().pow(2).mean())
        x = torch.randn(4, lk, generator=g)
        dev = float((layer(x).double() - F.linear(x.double(), wd.double())).abs().max())
        layer_row = {
            "shape": [lm, lk],
            "R": 2,
            "seconds": dt,
            "rel_mse": rel,
            "threads": torch.get_num_threads(),
            "max_abs_output_vs_dequantized": dev,
            "tier": wzr.active_isa(),
        }
        print(
            f"wzr.quantize {lm}x{lk} R=2 on {torch.get_num_threads()} threads "
            f"({wzr.active_isa()}): {dt:.1f} s, relative weight MSE {rel:.5f}, "
            f"output vs F.linear(dequantized) max |diff| {dev:.2e}"
        )

    info["load_avg_at_end"] = os.getloadavg()
    print(
        "load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f"
        % (*info["load_avg_at_start"], *info["load_avg_at_end"])
    )
    os.makedirs(a.out_dir, exist_ok=True)
    path = os.path.join(a.out_dir, "quant_bench.json")
    with open(path, "w") as f:
        json.dump({"machine": info, "shape": [m, k], "rows": rows, "layer": layer_row}, f, indent=1)
    print("wrote", path)


if __name__ == "__main__":
    main()
