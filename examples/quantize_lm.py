"""Train a small language model, compress it with wzr and measure what is lost.

    python3 examples/quantize_lm.py [--train-seconds 240] [--cache lm.pt]

1. Reads the Python standard library's own sources (text every machine with
   Python has), byte by byte; one file in twenty is held out for evaluation.
2. Trains a transformers Llama-style causal LM of about 3.4 M parameters
   (hidden 256, 4 layers, MLP 768: every linear layer has a shape the
   kernels take) for a few minutes on two cores.
3. Compresses it with ``wzr.quantize_model`` at R = 4, 3 and 2 bits per
   weight, without and with calibration (error feedback against the layers'
   input statistics on 32 training sequences), and with a residual stage.
4. Prints held-out perplexity against the float model, the compressed size
   of the linear layers and generation speed (tokens/s, batch 1, greedy).

``--large`` instead builds a model of about 100 M weights from a config
(random weights), and reports how long ``quantize_model`` takes, the peak
memory and the generation speed of the float and the compressed model.
"""

import argparse
import io
import math
import os
import resource
import sys
import sysconfig
import time

import torch

# Run from a source checkout without installing the package.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.path.isfile(os.path.join(_ROOT, "wzr", "__init__.py")):
    sys.path.insert(0, _ROOT)

import wzr  # noqa: E402

try:
    from transformers import LlamaConfig, LlamaForCausalLM
except ImportError:  # pragma: no cover
    raise SystemExit("this example needs the transformers package (pip install transformers)")


CONTEXT = 128


def corpus(max_bytes=12 << 20):
    """(train, held-out) byte tensors from the standard library's .py files."""
    root = sysconfig.get_paths()["stdlib"]
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(
            d for d in dirnames if d not in ("site-packages", "dist-packages", "__pycache__")
        )
        files.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(".py"))
    train, held = io.BytesIO(), io.BytesIO()
    for i, path in enumerate(files):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        (held if i % 20 == 7 else train).write(data)
        if train.tell() + held.tell() > max_bytes:
            break
    as_tensor = lambda b: torch.frombuffer(bytearray(b.getvalue()), dtype=torch.uint8).long()
    return as_tensor(train), as_tensor(held)


def make_model():
    cfg = LlamaConfig(
        vocab_size=256,
        hidden_size=256,
        intermediate_size=768,
        num_hidden_layers=4,
        num_attention_heads=4,
        num_key_value_heads=4,
        max_position_embeddings=CONTEXT * 4,
        tie_word_embeddings=False,
        bos_token_id=None,
        eos_token_id=None,
        pad_token_id=None,
    )
    return LlamaForCausalLM(cfg)


def batches(data, batch, gen):
    starts = torch.randint(0, data.numel() - CONTEXT - 1, (batch,), generator=gen)
    return torch.stack([data[s : s + CONTEXT] for s in starts.tolist()])


def train(model, data, seconds, log):
    gen = torch.Generator().manual_seed(0)
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, betas=(0.9, 0.95), weight_decay=0.05)
    model.train()
    start, step = time.perf_counter(), 0
    while time.perf_counter() - start < seconds:
        frac = (time.perf_counter() - start) / seconds
        lr = 3e-3 * min(1.0, (step + 1) / 30) * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * frac)))
        for group in opt.param_groups:
            group["lr"] = lr
        x = batches(data, 16, gen)
        loss = model(input_ids=x, labels=x).loss
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 50 == 0:
            log(f"  step {step}, {time.perf_counter() - start:.0f} s, loss {loss.item():.3f}")
    model.eval()
    return step


@torch.no_grad()
def perplexity(model, data, sequences=96):
    """exp(mean next-byte loss) over evenly spaced held-out windows."""
    stride = (data.numel() - CONTEXT - 1) // sequences
    x = torch.stack([data[i * stride : i * stride + CONTEXT] for i in range(sequences)])
    total = 0.0
    for chunk in x.split(16):
        total += model(input_ids=chunk, labels=chunk).loss.item() * chunk.shape[0]
    return math.exp(total / sequences)


@torch.no_grad()
def tokens_per_second(model, prompt, new_tokens=64, repeats=2):
    best = 0.0
    for _ in range(repeats):
        t = time.perf_counter()
        out = model.generate(
            prompt, max_new_tokens=new_tokens, min_new_tokens=new_tokens, do_sample=False
        )
        dt = time.perf_counter() - t
        best = max(best, (out.shape[1] - prompt.shape[1]) / dt)
    return best


def linear_bytes(model):
    """Bytes of the linear layers' weights as stored (packed words or floats)."""
    total = 0
    for mod in model.modules():
        if isinstance(mod, wzr.TrellisLinear):
            total += mod.packed.numel() * 2 + (
                mod.packed2.numel() * 2 if mod.packed2 is not None else 0
            )
            total += (mod.sv.numel() + mod.su.numel()) * 4
        elif type(mod) is torch.nn.Linear:
            total += mod.weight.numel() * mod.weight.element_size()
    return total


def run_small(args):
    torch.manual_seed(0)
    train_data, held = corpus()
    print(f"corpus: {train_data.numel() / 1e6:.1f} MB train, {held.numel() / 1e6:.2f} MB held out")
    model = make_model()
    params = sum(p.numel() for p in model.parameters())
    if args.cache and os.path.exists(args.cache):
        model.load_state_dict(torch.load(args.cache, weights_only=True))
        model.eval()
        print(f"model: {params / 1e6:.2f} M parameters, loaded from {args.cache}")
    else:
        print(f"model: {params / 1e6:.2f} M parameters, training for {args.train_seconds:.0f} s")
        steps = train(model, train_data, args.train_seconds, print)
        print(f"  {steps} steps")
        if args.cache:
            torch.save(model.state_dict(), args.cache)
    float_state = {k: v.clone() for k, v in model.state_dict().items()}
    gen = torch.Generator().manual_seed(1)
    calib = [batches(train_data, 4, gen) for _ in range(8)]  # 32 sequences
    prompt = held[:32].unsqueeze(0)

    rows = []
    ppl_float = perplexity(model, held)
    rows.append(
        ("float", "-", ppl_float, linear_bytes(model), tokens_per_second(model, prompt), 0.0)
    )
    print(f"  float: perplexity {ppl_float:.3f}, {rows[-1][4]:.1f} tokens/s", flush=True)
    for R, R2, use_cal in parse_variants(args.variants):
        q = make_model()
        q.load_state_dict(float_state)
        q.eval()
        t = time.perf_counter()
        report = wzr.quantize_model(
            q, R, R2=R2, calibration=calib if use_cal else None, seed=0, progress=False
        )
        secs = time.perf_counter() - t
        name = f"R={R}" + (f"+{R2}" if R2 else "")
        rows.append(
            (
                name,
                "yes" if use_cal else "no",
                perplexity(q, held),
                linear_bytes(q),
                tokens_per_second(q, prompt),
                secs,
            )
        )
        print(
            f"  {name} calibration={use_cal}: {len(report.layers)} layers, {secs:.1f} s, "
            f"perplexity {rows[-1][2]:.3f}, {rows[-1][4]:.1f} tokens/s",
            flush=True,
        )

    print()
    print(
        "| weights | calibration | held-out perplexity | vs float | linear layers | tokens/s | quantize s |"
    )
    print("|---|---|---|---|---|---|---|")
    for name, cal, ppl, size, tps, secs in rows:
        print(
            f"| {name} | {cal} | {ppl:.3f} | {100 * (ppl / ppl_float - 1):+.1f}% | "
            f"{size / 1024:.0f} KiB | {tps:.1f} | {secs:.0f} |"
        )


def parse_variants(text):
    """ "4,3c,2+1c" -> [(4, None, False), (3, None, True), (2, 1, True)]."""
    out = []
    for item in text.split(","):
        item = item.strip()
        use_cal = item.endswith("c")
        r, _, r2 = item.rstrip("c").partition("+")
        out.append((int(r), int(r2) if r2 else None, use_cal))
    return out


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_large(args):
    cfg = LlamaConfig(
        vocab_size=32000,
        hidden_size=768,
        intermediate_size=2048,
        num_hidden_layers=12,
        num_attention_heads=12,
        num_key_value_heads=12,
        max_position_embeddings=1024,
        tie_word_embeddings=True,
        bos_token_id=None,
        eos_token_id=None,
        pad_token_id=None,
    )
    torch.manual_seed(0)
    model = LlamaForCausalLM(cfg).eval()
    linear = sum(m.weight.numel() for m in model.modules() if type(m) is torch.nn.Linear)
    total = sum(p.numel() for p in model.parameters())
    print(
        f"model: {total / 1e6:.1f} M parameters, {linear / 1e6:.1f} M in linear layers (the tied head included); "
        f"peak RSS so far {peak_rss_mib():.0f} MiB"
    )
    prompt = torch.randint(0, 32000, (1, 16), generator=torch.Generator().manual_seed(0))
    tps_float = tokens_per_second(model, prompt, new_tokens=32)
    print(f"float: {tps_float:.1f} tokens/s")
    t = time.perf_counter()
    if args.speed_only:
        # Generation speed does not depend on the code words: random ones
        # show it without waiting for the quantiser.
        for name, mod in list(model.named_modules()):
            if type(mod) is torch.nn.Linear and name != "lm_head":
                m, n = mod.out_features, mod.in_features
                packed = torch.randint(
                    -(2**15), 2**15, ((m // 16) * (n // 16), 16 * args.R), dtype=torch.int32
                ).to(torch.int16)
                sv, su = wzr.quantizer.sign_vectors(n, m, 0)
                layer = wzr.TrellisLinear.from_quantized(packed, sv, su, 0.02 / 3)
                parent, _, child = name.rpartition(".")
                setattr(model.get_submodule(parent), child, layer)
        print(f"random R={args.R} codes in place of the linear layers")
    else:
        report = wzr.quantize_model(model, args.R, exclude=["lm_head"], progress=True)
        secs = time.perf_counter() - t
        print(
            f"quantize_model R={args.R}: {len(report.layers)} layers, {secs:.1f} s, "
            f"peak RSS {peak_rss_mib():.0f} MiB"
        )
    tps_q = tokens_per_second(model, prompt, new_tokens=32)
    print(f"compressed: {tps_q:.1f} tokens/s ({tps_q / tps_float:.2f} x float)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--train-seconds", type=float, default=240.0)
    parser.add_argument("--cache", help="save the trained float model here, or load it if present")
    parser.add_argument(
        "--variants",
        default="4,4c,3,3c,2,2c,2+1c",
        help="comma list of R[+R2][c] (c: with calibration)",
    )
    parser.add_argument("--large", action="store_true", help="time a ~100 M-weight model instead")
    parser.add_argument("--R", type=int, default=2, help="bits per weight with --large")
    parser.add_argument(
        "--speed-only",
        action="store_true",
        help="with --large: random code words instead of quantising (speed only)",
    )
    args = parser.parse_args()
    if args.large:
        run_large(args)
    else:
        run_small(args)


if __name__ == "__main__":
    main()
