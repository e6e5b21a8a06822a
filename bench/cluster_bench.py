"""Wall time of quantize_model in-process and on a local Dask cluster.

    python3 bench/cluster_bench.py [--layers 8] [--dim 512] [--R 2]

Builds a stack of square linear layers, quantises it in this process (1 and
2 ATen threads) and on local Dask clusters of 1 and 2 single-threaded worker
processes (start-up not counted), checks that every run gives the same
packed words, and prints the times, the engine's overhead and the search
rate per core with the core-hours it implies for large models.
"""

import argparse
import copy
import importlib
import os
import sys
import time

import torch
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import wzr  # noqa: E402
from wzr.cluster import dask_executor  # noqa: E402


def build(layers, dim):
    g = torch.Generator().manual_seed(0)
    model = nn.Sequential(*[nn.Linear(dim, dim) for _ in range(layers)])
    with torch.no_grad():
        for lin in model:
            lin.weight.copy_(torch.randn(dim, dim, generator=g))
    return model


def _cpu():
    return time.process_time()


def timed(model, R, executor=None, client=None):
    """(wall s, CPU s of this process and the workers, packed words)."""
    m = copy.deepcopy(model)
    workers = lambda: sum(client.run(_cpu).values()) if client is not None else 0.0  # noqa: E731
    c0, w0, t = _cpu(), workers(), time.perf_counter()
    wzr.quantize_model(m, R, progress=False, executor=executor)
    wall = time.perf_counter() - t
    return wall, _cpu() - c0 + workers() - w0, [lin.packed.clone() for lin in m]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--layers", type=int, default=8)
    p.add_argument("--dim", type=int, default=512)
    p.add_argument("--R", type=int, default=2)
    args = p.parse_args()
    from dask.distributed import Client, LocalCluster

    model = build(args.layers, args.dim)
    weights = args.layers * args.dim * args.dim
    tiles = weights // 256
    print(
        f"model: {args.layers} layers of {args.dim} x {args.dim}, {weights / 1e6:.2f} M weights, "
        f"{tiles} tiles, R = {args.R}, tier {wzr.active_isa()}, load {os.getloadavg()[0]:.1f}"
    )

    torch.set_num_threads(1)
    sample = torch.randn(512, 16, 16)
    t = _cpu()
    torch.ops.wzr.quantize_trellis_tiles(sample, args.R)
    rate = 512 / (_cpu() - t)
    print(f"search alone, 1 thread: {rate:.0f} tiles per CPU second")

    runs = {}
    for threads in (1, 2):
        torch.set_num_threads(threads)
        runs[f"in-process, {threads} thread(s)"] = timed(model, args.R)
    torch.set_num_threads(2)
    for workers in (1, 2):
        t = time.perf_counter()
        with (
            LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            start = time.perf_counter() - t
            client.run(importlib.import_module, "wzr")  # workers up, wzr imported
            runs[f"Dask, {workers} worker process(es)"] = timed(
                model, args.R, dask_executor(client), client
            )
        print(f"cluster of {workers} started in {start:.1f} s")
    ref = runs["in-process, 1 thread(s)"][2]
    for name, (secs, cpu, words) in runs.items():
        same = all(torch.equal(a, b) for a, b in zip(words, ref))
        print(
            f"{name:<28} {secs:7.1f} s wall {tiles / secs:6.0f} tiles/s, {cpu:6.1f} CPU s "
            f"{tiles / cpu:6.0f} tiles/CPU s, same words: {same}"
        )
    base1 = runs["in-process, 1 thread(s)"][0]
    base2 = runs["in-process, 2 thread(s)"][0]
    print(
        f"engine overhead: 1 worker vs 1 thread {runs['Dask, 1 worker process(es)'][0] / base1 - 1:+.1%}, "
        f"2 workers vs 2 threads {runs['Dask, 2 worker process(es)'][0] / base2 - 1:+.1%}"
    )
    cpu1 = runs["in-process, 1 thread(s)"][1]
    print(
        f"engine CPU overhead: 1 worker {runs['Dask, 1 worker process(es)'][1] / cpu1 - 1:+.1%}, "
        f"2 workers {runs['Dask, 2 worker process(es)'][1] / cpu1 - 1:+.1%} (against 1 thread)"
    )
    per_core = tiles / cpu1
    for n in (1e9, 7e9, 70e9):
        print(
            f"{n / 1e9:>3.0f} B weights: {n / 256 / per_core / 3600:8.1f} core-hours "
            f"at {per_core:.0f} tiles per CPU second (search alone: {n / 256 / rate / 3600:.1f})"
        )


if __name__ == "__main__":
    main()
