"""What wzr.tune gains on a real model, and what it costs.

SmolLM2-135M-Instruct (the GGUF file bench/lm_bench.py fetches) is
compressed (plain rounding at ``--R``, the layers matching ``--include``),
then tuned by distillation from the float model on token windows of a
calibration text (licence texts from ``/usr/share/common-licenses``, as
in lm_bench.py); the perplexity on a held-out text (``GPL-3``) is measured
for the float model, the compressed one and the tuned one, with the tuning
time.

Usage:
    python3 bench/tune_bench.py [--R 2] [--include 'model.layers.[0-1].*']
        [--steps 40] [--lr 1e-3] [--target logits] [--window 128]
        [--train 16] [--eval 8] [--work DIR] [--gguf FILE]
"""

import argparse
import copy
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)


from lm_bench import CALIB_TEXT, EVAL_TEXT, load_float, mean_nll, text_windows  # noqa: E402

import wzr  # noqa: E402


def perplexity(model, ids):
    return math.exp(mean_nll(model, ids))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--R", type=int, default=2)
    p.add_argument("--include", default="model.layers.[0-1].*")
    p.add_argument("--steps", type=int, default=40)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--target", default="logits")
    p.add_argument("--window", type=int, default=128)
    p.add_argument("--train", type=int, default=16)
    p.add_argument("--eval", type=int, default=8)
    p.add_argument("--work", default=os.path.join(os.getcwd(), "bench-work"))
    p.add_argument("--gguf", default=None)
    args = p.parse_args()

    ref, tok = load_float(args.gguf, args.work)
    train = text_windows(tok, CALIB_TEXT, args.train, args.window)
    held = text_windows(tok, EVAL_TEXT, args.eval, args.window)

    model = copy.deepcopy(ref)
    t0 = time.perf_counter()
    report = wzr.quantize_model(model, args.R, include=[args.include], progress=False)
    quant_s = time.perf_counter() - t0
    ppl_float, ppl_q = perplexity(ref, held), perplexity(model, held)
    summary = wzr.tune(
        model, ref, train, steps=args.steps, lr=args.lr, target=args.target, progress=True
    )
    ppl_tuned = perplexity(model, held)
    print(
        f"layers {len(report.layers)} at R={args.R} ({args.include}), quantised in {quant_s:.0f} s\n"
        f"{summary}\n"
        f"{summary.seconds / max(summary.steps, 1):.2f} s per step of {args.window} tokens\n"
        f"held-out perplexity ({held.shape[0]} windows of {args.window} tokens of GPL-3): "
        f"float {ppl_float:.3f}, compressed {ppl_q:.3f}, tuned {ppl_tuned:.3f}"
    )


if __name__ == "__main__":
    main()
