#!/usr/bin/env python3
"""Throughput of wzr's trellis products against torch's dense products.

Every case is measured in the same run for this library and for torch with
dense fp32 and bf16 weights of the same shape, so that the ratios compare
like with like on whatever machine and load the run sees.

What is timed, for an m x k weight matrix (shape written m x k, i.e.
out_features x in_features) and a batch of B input rows:

  B = 1       wzr_decode_matvec_trellis_3inst_cpu   vs torch.mv
  B = 2..8    wzr_decode_matmul_trellis_3inst_cpu   vs torch.nn.functional.linear
  B > 8       wzr_fused_linear_trellis_3inst_cpu    vs torch.nn.functional.linear
              (the layer's decode-GEMM paths: slices of W decoded into cache and
              multiplied with every row; the two block-diagonal Hadamard
              transforms are included).  Also timed: the same call for the
              highest tier under torch.set_float32_matmul_precision("medium")
              (impl "medium": bfloat16 products where the processor multiplies
              bfloat16 natively, else the float32 ones), to compare with torch
              bf16, and, where large batches run on the matrix units (AMX), the
              highest tier with them switched off (impl "vector").
              Which call a batch takes, and the 'op' column (the path's name),
              come from the library's own path choice, torch.ops.wzr.layer_path.
              The scalar tier runs only up to --scalar-batch-max (it is slow).

Modes:
  hot   one layer called again and again (weights stay in cache as far as
        they fit);
  cold  a rotating set of layers, each call on the next one, with enough
        layers that the bytes each contender actually streams (packed words
        for wzr, fp32 or bf16 weights for torch) exceed --cold-gb, so that
        nothing is served from the caches.

Each case runs --reps repetitions; a repetition times enough back-to-back
calls to last at least --min-rep-ms, and reports the mean time per call.
Min, median and max over the repetitions are kept; the ratios and rates
printed use the medians.  The dense baselines are timed right beside each
(R, threads, B) group of tiers, so a ratio never spans a change of load
much longer than one group.

Also measured: the whole single-stage fused layer at B = 1 against its
matvec alone (hot), i.e. the overhead of the sign vectors and transforms;
since that difference drowns easily in load noise, the sign vectors and
transforms are also timed on their own and shown as a share of the matvec.

Results go to bench/results/bench-<stamp>.json and a plot
bench/results/bench-<stamp>-<shape>-<mode>.png (weights per second against
batch size, one line per tier and one per dense baseline).  The plot needs
matplotlib, the optional extra `pip install .[bench]` (`make bench` installs
it into the project's environment); without it the plot is skipped.

    python3 bench/bench.py             # --quick: 4096x4096, R 2 and 4, hot
    python3 bench/bench.py --full      # every shape, R 2..4, hot and cold
    python3 bench/bench.py --tiers avx2,avx512 --batches 1,8 --threads 1
"""

import argparse
import datetime
import gc
import json
import os
import platform
import signal
import statistics
import sys
import time

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

try:
    import wzr
except ImportError:
    sys.path.insert(0, REPO)
    import wzr
from wzr import _C_cpu

ALL_TIERS = list(wzr.ISA_NAMES)
ALL_SHAPES = ["4096x4096", "4096x11008", "11008x4096"]
ALL_BITS = [2, 3, 4]
ALL_BATCHES = [1, 2, 4, 8, 16, 32, 64, 128, 512]


# ---------------------------------------------------------------------------
# Arguments


def int_list(text):
    return [int(t) for t in text.split(",") if t.strip()]


def str_list(text):
    return [t.strip() for t in text.split(",") if t.strip()]


def parse_shape(text):
    m, k = text.lower().split("x")
    return int(m), int(k)


def parse_args(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    size = p.add_mutually_exclusive_group()
    size.add_argument(
        "--quick",
        action="store_true",
        help="4096x4096, R 2 and 4, hot only, 5 repetitions (the default)",
    )
    size.add_argument(
        "--full", action="store_true", help="all shapes, R 2..4, hot and cold, 7 repetitions"
    )
    p.add_argument(
        "--tiers", type=str_list, help="comma list of %s (default: all)" % ",".join(ALL_TIERS)
    )
    p.add_argument("--shapes", type=str_list, help="comma list of MxK, e.g. 4096x11008")
    p.add_argument("--bits", type=int_list, help="comma list of R values (2..4)")
    p.add_argument(
        "--batches",
        type=int_list,
        help="comma list of batch sizes (default 1,2,4,8,16,32,64,128,512)",
    )
    p.add_argument(
        "--scalar-batch-max",
        type=int,
        default=16,
        help="largest batch timed on the scalar tier (default 16)",
    )
    p.add_argument("--threads", type=int_list, help="comma list of thread counts (default 1,2)")
    p.add_argument("--modes", type=str_list, help="comma list of hot,cold")
    p.add_argument("--reps", type=int, help="repetitions per case")
    p.add_argument(
        "--min-rep-ms",
        type=float,
        default=20.0,
        help="shortest repetition; calls are repeated until it is reached (default 20)",
    )
    p.add_argument(
        "--cold-gb",
        type=float,
        default=1.5,
        help="bytes streamed by each contender's cold set, in GB (default 1.5)",
    )
    p.add_argument(
        "--variant",
        default="auto",
        choices=["auto", "arith", "lut"],
        help="decode variant for the vector tiers (default auto)",
    )
    p.add_argument(
        "--no-fused-overhead", action="store_true", help="skip the fused layer vs matvec comparison"
    )
    p.add_argument("--no-plot", action="store_true", help="do not write the PNG plot")
    p.add_argument("--out-dir", default=os.path.join(HERE, "results"))
    a = p.parse_args(argv)

    full = a.full
    a.mode_name = "full" if full else "quick"
    if a.shapes is None:
        a.shapes = ALL_SHAPES if full else ["4096x4096"]
    if a.bits is None:
        a.bits = ALL_BITS if full else [2, 4]
    if a.batches is None:
        a.batches = ALL_BATCHES
    if a.threads is None:
        a.threads = [1, 2]
    if a.modes is None:
        a.modes = ["hot", "cold"] if full else ["hot"]
    if a.reps is None:
        a.reps = 7 if full else 5
    if a.tiers is None:
        a.tiers = ALL_TIERS
    for t in a.tiers:
        if t not in ALL_TIERS:
            p.error("unknown tier %r (want %s)" % (t, ",".join(ALL_TIERS)))
    for md in a.modes:
        if md not in ("hot", "cold"):
            p.error("unknown mode %r (want hot,cold)" % md)
    for r in a.bits:
        if not 2 <= r <= 4:
            p.error("R must be 2..4, got %d" % r)
    for b in a.batches:
        if b < 1:
            p.error("batch sizes must be positive")
    a.shape_list = []
    for s in a.shapes:
        m, k = parse_shape(s)
        if m % 32 or k % 64:
            p.error("shape %s: m must be a multiple of 32 and k of 64" % s)
        a.shape_list.append((m, k))
    if a.reps < 1:
        p.error("--reps must be at least 1")
    return a


# ---------------------------------------------------------------------------
# Timing


def time_case(fn, nlayers, reps, min_rep_s):
    """Times fn(i) for a rotating layer index i.

    Returns per-call seconds for each repetition.  The first calls warm up
    (and, for a rotating set, walk through every layer once) and size the
    number of calls per repetition.
    """
    t0 = time.perf_counter()
    fn(0)
    first = time.perf_counter() - t0
    # Warm-up: one more call in hot mode; over a cold set, a short walk
    # (its pages are already touched by the copies that made it).
    warm = max(1, min(nlayers, int(0.3 / max(first, 1e-6)))) if nlayers > 1 else 1
    for i in range(1, warm + 1):
        fn(i % nlayers)
    t0 = time.perf_counter()
    fn((warm + 1) % nlayers)
    one = max(time.perf_counter() - t0, 1e-7)
    inner = max(1, int(min_rep_s / one + 0.999))
    idx = warm + 2
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn(idx % nlayers)
            idx += 1
        out.append((time.perf_counter() - t0) / inner)
    return out


def summary(times):
    return {
        "min_s": min(times),
        "median_s": statistics.median(times),
        "max_s": max(times),
        "reps_s": times,
    }


# ---------------------------------------------------------------------------
# Layers


def random_packed(m, k, R, gen):
    return torch.randint(
        -32768, 32768, ((m // 16) * (k // 16), 16 * R), dtype=torch.int16, generator=gen
    )


def block_table(n):
    """Power-of-two blocks covering n, largest first: int32 (nblocks, 4)."""
    rows, off = [], 0
    while off < n:
        bs = 1 << ((n - off).bit_length() - 1)
        rows.append([off, bs, bs.bit_length() - 1, 0])
        off += bs
    return torch.tensor(rows, dtype=torch.int32)


def rotating_count(bytes_per_layer, cold_bytes):
    return max(2, int(cold_bytes // bytes_per_layer) + 1)


def replicate(base, count):
    """count distinct copies of base (distinct memory, same contents)."""
    return [base.clone() for _ in range(count)]


# ---------------------------------------------------------------------------
# Calls


def is_fused(B):
    """Whether a layer call of B rows decodes on the fly (no decode-GEMM path)."""
    return torch.ops.wzr.layer_path(B) in ("matvec", "matmul")


def wzr_call(m, k, B, packed_set, x, fused_args):
    """The call a layer of B rows makes, and the name of its path (the active
    tier, precision and matrix-unit switch decide it)."""
    path = torch.ops.wzr.layer_path(B)
    if path == "matvec":
        xv = x.reshape(k)

        def fn(i):
            _C_cpu.wzr_decode_matvec_trellis_3inst_cpu(xv, packed_set[i], m, k)

        return fn, path
    if path == "matmul":

        def fn(i):
            _C_cpu.wzr_decode_matmul_trellis_3inst_cpu(x, packed_set[i], m, k)

        return fn, path
    sv, su, meta_n, meta_m = fused_args

    def fn(i):
        _C_cpu.wzr_fused_linear_trellis_3inst_cpu(
            x, sv, su, packed_set[i], meta_n, meta_m, 1.0, k, m, k, m
        )

    return fn, path


def dense_call(B, w_set, x):
    if B == 1:
        xv = x.reshape(-1)

        def fn(i):
            torch.mv(w_set[i], xv)

        return fn, "mv"

    def fn(i):
        F.linear(x, w_set[i])

    return fn, "linear"


# ---------------------------------------------------------------------------
# Runner


class Runner:
    def __init__(self, args):
        self.a = args
        self.min_rep_s = args.min_rep_ms / 1000.0
        self.cold_bytes = args.cold_gb * 1e9
        self.results = []
        self.fused_overhead = []
        self.gen = torch.Generator().manual_seed(1234)
        self.tiers = []
        self.skipped_tiers = []
        for t in args.tiers:
            if _C_cpu.wzr_cpu_isa_available(t):
                self.tiers.append(t)
            else:
                self.skipped_tiers.append(t)
                print("note: tier %s is not available on this build/processor; skipped" % t)
        if not self.tiers:
            print("note: no requested tier is available; only the dense baselines run")
        # Large batches on the 512-bit tiers run on the matrix units where
        # there are some; impl "vector" then times them with the units off.
        self.matrix_units = bool(torch.ops.wzr.matrix_units())
        print("matrix units (AMX) for large batches: %s" % ("yes" if self.matrix_units else "no"))

    def log(self, text):
        print(text, flush=True)

    def record(self, **kw):
        self.results.append(kw)
        s = kw["stats"]
        self.log(
            "  %-5s t%d B=%-2d %-11s %-4s %-17s med %8.3f ms  (min %8.3f, max %8.3f)"
            % (
                kw["mode"],
                kw["threads"],
                kw["batch"],
                kw["impl"],
                "R%d" % kw["bits"],
                kw["op"],
                s["median_s"] * 1e3,
                s["min_s"] * 1e3,
                s["max_s"] * 1e3,
            )
        )

    def inputs(self, B, k, dtype=torch.float32):
        return torch.randn(B, k, generator=self.gen).to(dtype)

    def run(self):
        a = self.a
        _C_cpu.wzr_cpu_set_decode_variant(a.variant)
        for m, k in a.shape_list:
            shape = "%dx%d" % (m, k)
            for mode in a.modes:
                self.log("== %s, %s" % (shape, mode))
                dense = self.dense_sets(m, k, mode)
                for R in a.bits:
                    self.run_pair(m, k, R, shape, mode, dense)
                del dense
                gc.collect()
            if not a.no_fused_overhead:
                for R in a.bits:
                    self.run_fused_overhead(m, k, R, shape)
        _C_cpu.wzr_cpu_set_isa("auto")
        _C_cpu.wzr_cpu_set_decode_variant("auto")

    def dense_sets(self, m, k, mode):
        """{name: (dtype, layers)} for the two dense baselines."""
        out = {}
        for dtype, name in ((torch.float32, "torch-fp32"), (torch.bfloat16, "torch-bf16")):
            base = torch.randn(m, k, generator=self.gen).to(dtype)
            esize = base.element_size()
            count = 1 if mode == "hot" else rotating_count(m * k * esize, self.cold_bytes)
            out[name] = (dtype, [base] if count == 1 else replicate(base, count))
            if mode == "cold":
                self.log(
                    "  %s cold set: %d layers, %.2f GB" % (name, count, count * m * k * esize / 1e9)
                )
        return out

    def run_pair(self, m, k, R, shape, mode, dense):
        """Every tier at R, with the dense baselines timed right beside it
        (same thread count and batch), so that each ratio compares numbers
        taken under the same load."""
        a = self.a
        base = random_packed(m, k, R, self.gen)
        pbytes = base.numel() * 2
        count = 1 if mode == "hot" else rotating_count(pbytes, self.cold_bytes)
        p_set = [base] if count == 1 else replicate(base, count)
        if mode == "cold":
            self.log(
                "  wzr R%d cold set: %d layers, %.2f GB packed (%.2f GB as dense fp32)"
                % (R, count, count * pbytes / 1e9, count * m * k * 4 / 1e9)
            )
        sv = torch.randn(k, generator=self.gen).sign()
        su = torch.randn(m, generator=self.gen).sign()
        fused_args = (sv, su, block_table(k), block_table(m))
        for th in a.threads:
            torch.set_num_threads(th)
            for B in a.batches:
                common = dict(shape=shape, m=m, k=k, mode=mode, threads=th, batch=B, bits=R)
                for name, (dtype, w_set) in dense.items():
                    x = self.inputs(B, k, dtype)
                    fn, op = dense_call(B, w_set, x)
                    with torch.inference_mode():
                        t = time_case(fn, len(w_set), a.reps, self.min_rep_s)
                    self.record(
                        impl=name, dense=True, op=op, layers=len(w_set), stats=summary(t), **common
                    )
                x = self.inputs(B, k)
                runs = [
                    (t, t, "highest", True)
                    for t in self.tiers
                    if t != "scalar" or B <= a.scalar_batch_max
                ]
                if self.tiers and not is_fused(B):
                    if self.matrix_units:
                        runs.append(("vector", self.tiers[-1], "highest", False))
                    runs.append(("medium", self.tiers[-1], "medium", True))
                for impl, tier, precision, units in runs:
                    try:
                        _C_cpu.wzr_cpu_set_isa(tier)
                        torch.set_float32_matmul_precision(precision)
                        torch.ops.wzr.set_matrix_units(units)
                        fn, op = wzr_call(m, k, B, p_set, x, fused_args)
                        t = time_case(fn, count, a.reps, self.min_rep_s)
                    except RuntimeError as e:
                        self.log("note: %s R%d B=%d failed, case skipped: %s" % (impl, R, B, e))
                        continue
                    finally:
                        torch.set_float32_matmul_precision("highest")
                        torch.ops.wzr.set_matrix_units(True)
                    self.record(
                        impl=impl,
                        dense=False,
                        tier=tier,
                        precision=precision,
                        op=op,
                        layers=count,
                        stats=summary(t),
                        **common,
                    )
        del p_set, base
        gc.collect()

    def run_fused_overhead(self, m, k, R, shape):
        a = self.a
        packed = random_packed(m, k, R, self.gen)
        sv = torch.randn(k, generator=self.gen).sign()
        su = torch.randn(m, generator=self.gen).sign()
        meta_n, meta_m = block_table(k), block_table(m)
        x = self.inputs(1, k)
        xv = x.reshape(k)

        def fused(_):
            _C_cpu.wzr_fused_linear_trellis_3inst_cpu(
                x, sv, su, packed, meta_n, meta_m, 1.0, k, m, k, m
            )

        def matvec(_):
            _C_cpu.wzr_decode_matvec_trellis_3inst_cpu(xv, packed, m, k)

        # The layer's work around the product, timed on its own: sign
        # vector and transform on the input, transform and sign vector on an
        # output row.  It lasts microseconds, so many calls fit in one
        # repetition and load affects it far less than the difference of
        # two noisy millisecond timings.
        y1 = torch.randn(1, m, generator=self.gen)

        def around(_):
            xr = _C_cpu.wzr_blockdiag_fht_cpu(x * sv, meta_n)
            _C_cpu.wzr_blockdiag_fht_cpu(y1, meta_m).mul_(su)
            return xr

        ta = time_case(around, 1, a.reps, self.min_rep_s)
        sa = summary(ta)

        for tier in self.tiers:
            for th in a.threads:
                torch.set_num_threads(th)
                # Interleave the two so that load changes hit both alike.
                tf, tm = [], []
                try:
                    _C_cpu.wzr_cpu_set_isa(tier)
                    for _ in range(2 * a.reps):
                        tf += time_case(fused, 1, 1, self.min_rep_s)
                        tm += time_case(matvec, 1, 1, self.min_rep_s)
                except RuntimeError as e:
                    self.log("note: fused layer on %s R%d failed, skipped: %s" % (tier, R, e))
                    continue
                sf, sm = summary(tf), summary(tm)
                ovh = (sf["median_s"] / sm["median_s"] - 1.0) * 100.0
                ovh_min = (sf["min_s"] / sm["min_s"] - 1.0) * 100.0
                ovh_around = sa["min_s"] / sm["min_s"] * 100.0
                self.fused_overhead.append(
                    dict(
                        shape=shape,
                        m=m,
                        k=k,
                        bits=R,
                        tier=tier,
                        threads=th,
                        fused=sf,
                        matvec=sm,
                        around=sa,
                        overhead_pct=ovh,
                        overhead_min_pct=ovh_min,
                        around_pct=ovh_around,
                    )
                )
                self.log(
                    "  fused B=1 %s R%d t%d: layer %.3f ms, matvec %.3f ms, overhead %+.1f%%"
                    " (from the minima %+.1f%%; transforms alone %.3f ms, %.1f%%)"
                    % (
                        tier,
                        R,
                        th,
                        sf["median_s"] * 1e3,
                        sm["median_s"] * 1e3,
                        ovh,
                        ovh_min,
                        sa["min_s"] * 1e3,
                        ovh_around,
                    )
                )


# ---------------------------------------------------------------------------
# Report


def fmt_ratio(num, den):
    if num is None or den is None or den <= 0:
        return "-"
    return "%.2fx" % (num / den)


def impl_rank(impl):
    return ALL_TIERS.index(impl) if impl in ALL_TIERS else len(ALL_TIERS)


def print_tables(runner):
    a = runner.a
    res = runner.results
    print()
    print(
        "Times per call in ms: min / median / max over %d repetitions.  Gw/s/core: weights" % a.reps
    )
    print("(m*k) per second per thread, from the median.  'vs fp32', 'vs bf16': torch's dense")
    print("median divided by this row's median, both timed side by side (above 1: wzr faster).")
    for m, k in a.shape_list:
        shape = "%dx%d" % (m, k)
        for mode in a.modes:
            for th in a.threads:
                for R in a.bits:
                    rows = [
                        r
                        for r in res
                        if r["shape"] == shape
                        and r["mode"] == mode
                        and r["threads"] == th
                        and r["bits"] == R
                    ]
                    if not rows:
                        continue
                    print()
                    print(
                        "%s  %s  threads=%d  R=%d%s"
                        % (
                            shape,
                            mode,
                            th,
                            R,
                            "" if mode == "hot" else "  (rotating sets, see 'layers' in the JSON)",
                        )
                    )
                    hdr = "%3s  %-11s %-17s %9s %9s %9s %10s %8s %8s" % (
                        "B",
                        "impl",
                        "op",
                        "min",
                        "median",
                        "max",
                        "Gw/s/core",
                        "vs fp32",
                        "vs bf16",
                    )
                    print(hdr)
                    print("-" * len(hdr))
                    for B in a.batches:
                        here = [r for r in rows if r["batch"] == B]
                        dense = {r["impl"]: r["stats"]["median_s"] for r in here if r["dense"]}
                        here.sort(
                            key=lambda r: (
                                not r["dense"],
                                r["impl"] if r["dense"] else impl_rank(r["impl"]),
                            )
                        )
                        for r in here:
                            st = r["stats"]
                            med = st["median_s"]
                            print(
                                "%3d  %-11s %-17s %9.3f %9.3f %9.3f %10.2f %8s %8s"
                                % (
                                    B,
                                    r["impl"],
                                    r["op"],
                                    st["min_s"] * 1e3,
                                    med * 1e3,
                                    st["max_s"] * 1e3,
                                    m * k / med / th / 1e9,
                                    "-" if r["dense"] else fmt_ratio(dense.get("torch-fp32"), med),
                                    "-" if r["dense"] else fmt_ratio(dense.get("torch-bf16"), med),
                                )
                            )
    if runner.fused_overhead:
        print()
        print("Fused single-stage layer at B=1 against its matvec alone (hot; ms).  'ovh med'")
        print("and 'ovh min': layer/matvec - 1 from the medians and from the minima; 'around':")
        print("the sign vectors and transforms timed alone (min), as a share of the matvec min.")
        hdr = "%-11s %-3s %-11s %-4s %9s %9s %9s %9s %9s %9s %8s" % (
            "shape",
            "R",
            "tier",
            "thr",
            "layer med",
            "mv med",
            "ovh med",
            "layer min",
            "mv min",
            "ovh min",
            "around",
        )
        print(hdr)
        print("-" * len(hdr))
        for f in runner.fused_overhead:
            print(
                "%-11s %-3d %-11s %-4d %9.3f %9.3f %8.1f%% %9.3f %9.3f %8.1f%% %7.2f%%"
                % (
                    f["shape"],
                    f["bits"],
                    f["tier"],
                    f["threads"],
                    f["fused"]["median_s"] * 1e3,
                    f["matvec"]["median_s"] * 1e3,
                    f["overhead_pct"],
                    f["fused"]["min_s"] * 1e3,
                    f["matvec"]["min_s"] * 1e3,
                    f["overhead_min_pct"],
                    f["around_pct"],
                )
            )
    if runner.skipped_tiers:
        print()
        print("Tiers not available and skipped: %s" % ", ".join(runner.skipped_tiers))


def load_pyplot():
    """pyplot, or None (with a note) when the optional extra is not installed."""
    try:
        import matplotlib
    except ImportError:
        print(
            "plot skipped: matplotlib is not installed (it is the optional extra "
            "`pip install .[bench]`, or `pip install matplotlib`); the JSON results are written"
        )
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def write_plots(runner, stamp):
    plt = load_pyplot()
    if plt is None:
        return []
    a = runner.a
    res = runner.results
    paths = []
    for m, k in a.shape_list:
        shape = "%dx%d" % (m, k)
        for mode in a.modes:
            nt, nb = len(a.threads), len(a.bits)
            fig, axes = plt.subplots(
                nt, nb, figsize=(5.0 * nb, 3.8 * nt), squeeze=False, sharex=True
            )
            for i, th in enumerate(a.threads):
                for j, R in enumerate(a.bits):
                    ax = axes[i][j]
                    for impl in runner.tiers + ["vector", "medium", "torch-fp32", "torch-bf16"]:
                        pts = sorted(
                            (r["batch"], m * k / r["stats"]["median_s"] / 1e9)
                            for r in res
                            if r["shape"] == shape
                            and r["mode"] == mode
                            and r["threads"] == th
                            and r["impl"] == impl
                            and r["bits"] == R
                        )
                        if not pts:
                            continue
                        style = "--" if impl.startswith("torch") else "-"
                        ax.plot(
                            [p[0] for p in pts], [p[1] for p in pts], style, marker="o", label=impl
                        )
                    ax.set_xscale("log", base=2)
                    ax.set_yscale("log")
                    ax.set_xticks(a.batches)
                    ax.set_xticklabels([str(b) for b in a.batches])
                    ax.set_title(
                        "%s %s, R=%d, %d thread%s" % (shape, mode, R, th, "" if th == 1 else "s")
                    )
                    ax.set_xlabel("batch size B")
                    ax.set_ylabel("weights/s (G, m*k per call)")
                    ax.grid(True, which="both", alpha=0.3)
                    ax.legend(fontsize=8)
            fig.tight_layout()
            path = os.path.join(a.out_dir, "bench-%s-%s-%s.png" % (stamp, shape, mode))
            fig.savefig(path, dpi=90)
            plt.close(fig)
            paths.append(path)
    return paths


def cpu_model():
    """The processor's model name from /proc/cpuinfo (platform's guess elsewhere)."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def machine_info(threads):
    """What the results depend on: the processor, the library's tiers and
    matrix units on it, the thread counts, and the load when the run starts
    (main adds the load when it ends)."""
    return {
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "tiers_available": wzr.available_isas(),
        "matrix_units": wzr.matrix_units(),
        "torch_threads": torch.get_num_threads(),
        "threads_timed": list(threads),
        "python": platform.python_version(),
        "torch": torch.__version__,
        "platform": platform.platform(),
        "load_avg_at_start": os.getloadavg(),
    }


def print_machine(info):
    print(
        "cpu: %s (%d logical), tiers %s, matrix units %s, torch %s, %d torch threads, "
        "timed with %s"
        % (
            info["cpu"],
            info["logical_cpus"],
            ",".join(info["tiers_available"]),
            "yes" if info["matrix_units"] else "no",
            info["torch"],
            info["torch_threads"],
            ",".join(map(str, info["threads_timed"])),
        )
    )
    print("load average at start %.2f %.2f %.2f" % tuple(info["load_avg_at_start"]))


def main(argv=None):
    a = parse_args(argv)
    os.makedirs(a.out_dir, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    info = machine_info(a.threads)
    print(
        "wzr bench (%s): shapes %s, R %s, B %s, threads %s, modes %s, %d reps, variant %s"
        % (
            a.mode_name,
            ",".join(a.shapes),
            a.bits,
            a.batches,
            a.threads,
            ",".join(a.modes),
            a.reps,
            a.variant,
        )
    )
    print_machine(info)
    runner = Runner(a)
    threads0 = torch.get_num_threads()
    t0 = time.time()
    # An interrupted run (Ctrl-C, or SIGTERM from a time limit) still prints
    # and saves what it has measured.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    interrupted = False
    try:
        runner.run()
    except KeyboardInterrupt:
        interrupted = True
        print("\ninterrupted: reporting the cases measured so far")
    finally:
        torch.set_num_threads(threads0)
    elapsed = time.time() - t0
    info["load_avg_at_end"] = os.getloadavg()
    print_tables(runner)
    print()
    print(
        "load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f"
        % (*info["load_avg_at_start"], *info["load_avg_at_end"])
    )

    out = {
        "args": {k: v for k, v in vars(a).items() if k != "shape_list"},
        "machine": info,
        "tiers_run": runner.tiers,
        "tiers_skipped": runner.skipped_tiers,
        "elapsed_s": elapsed,
        "interrupted": interrupted,
        "results": runner.results,
        "fused_overhead": runner.fused_overhead,
    }
    jpath = os.path.join(a.out_dir, "bench-%s.json" % stamp)
    with open(jpath, "w") as f:
        json.dump(out, f, indent=1)
    print()
    print("wrote %s" % jpath)
    if not a.no_plot:
        for p in write_plots(runner, stamp):
            print("wrote %s" % p)
    print("elapsed %.1f s" % elapsed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
