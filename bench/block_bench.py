"""Hadamard block partitions per dimension: quantisation error by choice.

For each weight shape and each way of partitioning the input and output
dimensions into Hadamard blocks, the weight is quantised (plain rounding) and
two relative errors are reported:

* weight: ||W_hat - W||_F / ||W||_F;
* output: ||(W_hat - W) X^T||_F / ||W X^T||_F on inputs X whose channels have
  log-normal scales and a few outlier channels (as a model's activations do).

The partitions compared (per dimension n, ``block_table(n, b)``: full blocks
of b, then smaller powers of two for a remainder):

* ``common``: the largest power of two dividing both dimensions, at most 128
  (one block size for the layer);
* ``cap B``: each dimension's own largest power of two, at most B.

Weights: Gaussian with outliers (a few input columns 8x larger, 0.1% of the
entries 10x larger), and, with ``--gguf FILE`` (the SmolLM2 GGUF file that
bench/lm_bench.py fetches), the linear layers of the first decoder blocks of
that model.

Usage:
    python3 bench/block_bench.py [--R 2] [--caps 64,128,256,512,1024,4096]
        [--shapes 576x576,192x576,1536x576,576x1536] [--gguf FILE] [--blocks 2]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import torch  # noqa: E402

import wzr  # noqa: E402
from wzr.quantizer import largest_block  # noqa: E402


def pow2_floor(n):
    return 1 << (n.bit_length() - 1)


def gaussian_outliers(m, n, seed):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(m, n, generator=g)
    cols = torch.randperm(n, generator=g)[: max(1, n // 100)]
    w[:, cols] *= 8
    mask = torch.rand(m, n, generator=g) < 1e-3
    w[mask] *= 10
    return w


def activations(n, rows, seed):
    g = torch.Generator().manual_seed(seed + 1)
    scale = torch.exp(0.5 * torch.randn(n, generator=g))
    scale[torch.randperm(n, generator=g)[: max(1, n // 200)]] *= 20
    return torch.randn(rows, n, generator=g) * scale


def errors(w, layer, x):
    w64 = w.double()
    what = layer.dequantize().double()
    x64 = x.double()
    werr = float((what - w64).norm() / w64.norm())
    oerr = float(((what - w64) @ x64.T).norm() / (w64 @ x64.T).norm())
    return werr, oerr


def choices(m, n, caps):
    out = {"common": largest_block(m, n, 128)}
    for cap in caps:
        out[f"cap {cap}"] = (min(cap, pow2_floor(n)), min(cap, pow2_floor(m)))
    return out


def smol_layers(path, blocks):
    from wzr.gguf_file import load_gguf

    model, _ = load_gguf(path, tokenizer=False)
    out = []
    for i in range(blocks):
        layer = model.model.layers[i]
        for tag, lin in (
            ("q", layer.self_attn.q_proj),
            ("k", layer.self_attn.k_proj),
            ("o", layer.self_attn.o_proj),
            ("gate", layer.mlp.gate_proj),
            ("down", layer.mlp.down_proj),
        ):
            out.append((f"smol.{i}.{tag}", lin.weight.detach().clone()))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--R", type=int, default=2)
    p.add_argument("--caps", default="64,128,256,512,1024,4096")
    p.add_argument("--shapes", default="576x576,192x576,1536x576,576x1536")
    p.add_argument("--gguf", default=None)
    p.add_argument("--blocks", type=int, default=2)
    p.add_argument("--rows", type=int, default=256)
    args = p.parse_args()
    caps = [int(c) for c in args.caps.split(",")]
    weights = []
    for i, shape in enumerate(s for s in args.shapes.split(",") if s):
        m, n = (int(v) for v in shape.split("x"))
        weights.append((f"gauss {m}x{n}", gaussian_outliers(m, n, i)))
    if args.gguf:
        weights += smol_layers(args.gguf, args.blocks)
    totals = {}
    print(f"R = {args.R}; relative errors: weight / output")
    for name, w in weights:
        m, n = w.shape
        x = activations(n, args.rows, m + n)
        row = []
        for label, hb in choices(m, n, caps).items():
            t0 = time.perf_counter()
            layer = wzr.quantize(w, args.R, hadamard_block=hb)
            werr, oerr = errors(w, layer, x)
            row.append(f"{label}: {werr:.4f}/{oerr:.4f}")
            totals.setdefault(label, []).append((werr, oerr))
            del t0
        print(f"{name:>18} " + "  ".join(row), flush=True)
    print("mean over layers (weight / output):")
    for label, v in totals.items():
        we = sum(a for a, _ in v) / len(v)
        oe = sum(b for _, b in v) / len(v)
        print(f"  {label:>10}: {we:.4f} / {oe:.4f}")


if __name__ == "__main__":
    main()
