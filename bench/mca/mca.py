#!/usr/bin/env python3
"""Static throughput estimates of the ARM tiers' matvec and matmul (B = 8).

No ARM hardware is needed: the straight-line units of each tier's kernels
(bench/mca/loops_arm.cpp: one group's chunk extraction, one octet of matvec,
one octet of matmul with eight input rows) are compiled to assembly with the
cross compiler and handed to llvm-mca for several cores.  The same analysis of
the AVX2 tier's units (bench/mca/loops_x86.cpp) on -mcpu=znver3, held against
the measured Google Benchmark figure of this machine's build
(build/wzr_kernel_bench, matvec and matmul/avx2/R2/arith, 4096 x 4096), gives
the ratio measured/estimated by which the estimates are corrected.

The ARM tiers' decode-GEMM micro-kernel (arm/wzr_gemm_cpu_neon.cpp, one
source for both tiers) is estimated from its own compiled depth loop: the
loop of the 8 x 12 tile, 24 fused multiply-adds of 4 lanes a step, taken from
the assembly of that file (the loop whose body holds exactly those 24 FMLA
and touches no stack slot), in fused multiply-adds per cycle.

    python bench/mca/mca.py [--bench build/wzr_kernel_bench] [--clock 3.0]

Every figure it prints for an ARM core is an estimate, not a measurement.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
KERNELS = ROOT / "csrc" / "cpu" / "kernels"
COMMON = ["-std=c++17", "-O3", "-ffp-contract=off", "-S", f"-I{KERNELS}"]

# Tier: compiler, flags, llvm-mca triple and features.
TIERS = {
    "neon": (
        "aarch64-linux-gnu-g++",
        ["-march=armv8-a", "-DWZR_CPU_CAPABILITY=cap_neon", "-DWZR_CPU_TIER=neon"],
        "aarch64",
        "",
    ),
    "neonfp16": (
        "aarch64-linux-gnu-g++",
        [
            "-march=armv8.2-a+fp16",
            "-DWZR_MCA_FP16",
            "-DWZR_CPU_CAPABILITY=cap_neonfp16",
            "-DWZR_CPU_TIER=neonfp16",
        ],
        "aarch64",
        "+fullfp16",
    ),
    "avx2": (
        "g++",
        [
            "-march=x86-64",
            "-mavx2",
            "-mfma",
            "-mf16c",
            "-DWZR_CPU_CAPABILITY=cap_avx2",
            "-DWZR_CPU_TIER=avx2",
        ],
        "x86_64",
        "",
    ),
}
SOURCES = {"neon": "loops_arm.cpp", "neonfp16": "loops_arm.cpp", "avx2": "loops_x86.cpp"}

# How many times each unit runs per 32 x 32 group (1024 weights).
PER_GROUP = {
    "neon": {
        "matvec": {"chunks": 1, "matvec_octet": 8},
        "matmul": {"chunks": 1, "matmul_octet": 16},
    },
    "avx2": {
        "matvec": {"chunks": 1, "matvec_quarter": 16},
        "matmul": {"chunks": 1, "matmul_quarter": 16},
    },
}
PER_GROUP["neonfp16"] = PER_GROUP["neon"]

# Cores llvm-mca is asked about, with the scheduling model it uses for each:
# LLVM 14 (Debian's llvm-mca) knows the names but schedules neoverse-n1,
# neoverse-v1 and cortex-a76 with its Cortex-A57 model and apple-m1 with its
# Cyclone (Apple A7) model; LLVM 16 (llvm-mca-16, package llvm-16, used when
# installed) has a Neoverse N2 model.
ARM_CPUS = [
    ("llvm-mca", "apple-m1", "Cyclone"),
    ("llvm-mca", "neoverse-n1", "Cortex-A57"),
    ("llvm-mca", "neoverse-v1", "Cortex-A57"),
    ("llvm-mca", "cortex-a76", "Cortex-A57"),
    ("llvm-mca-16", "neoverse-n2", "Neoverse N2"),
]


def regions(asm: str) -> dict[str, str]:
    """The instructions between each LLVM-MCA-BEGIN name / LLVM-MCA-END pair."""
    out: dict[str, str] = {}
    name = None
    body: list[str] = []
    for line in asm.splitlines():
        m = re.search(r"LLVM-MCA-BEGIN\s+(\S+)", line)
        if m:
            name, body = m.group(1), []
            continue
        if "LLVM-MCA-END" in line and name:
            out[name] = "\n".join(body) + "\n"
            name = None
            continue
        if name is None:
            continue
        s = line.strip()
        # Instructions only: no directives, labels, comments or line markers.
        if not s or s[0] in "#/." or s.endswith(":") or s.startswith("//"):
            continue
        body.append("\t" + s)
    return out


def cycles(mca: str, triple: str, cpu: str, attrs: str, code: str) -> float:
    """Simulated cycles per iteration of code (a loop body run 500 times)."""
    cmd = [mca, f"-mtriple={triple}", f"-mcpu={cpu}", "-iterations=500"]
    if attrs:
        cmd.append(f"-mattr={attrs}")
    r = subprocess.run(cmd, input=code, capture_output=True, text=True, check=True)
    if "error" in r.stderr:
        raise RuntimeError(f"llvm-mca ({cpu}) rejected the code:\n{r.stderr[:2000]}")
    total = int(re.search(r"Total Cycles:\s+(\d+)", r.stdout).group(1))
    iters = int(re.search(r"Iterations:\s+(\d+)", r.stdout).group(1))
    return total / iters


def compile_units(tier: str, tmp: Path) -> dict[str, str]:
    cxx, flags, _, _ = TIERS[tier]
    out = tmp / f"{tier}.s"
    subprocess.run(
        [cxx, *COMMON, *flags, str(Path(__file__).with_name(SOURCES[tier])), "-o", str(out)],
        check=True,
    )
    return regions(out.read_text())


GEMM_SOURCE = KERNELS / "arm" / "wzr_gemm_cpu_neon.cpp"
GEMM_FMLA = 24  # vector multiply-adds per depth step of the 8 x 12 tile


def gemm_loop(tmp: Path) -> str:
    """The depth loop of the 8 x 12 micro-tile, as compiled for the neon tier."""
    cxx, flags, _, _ = TIERS["neon"]
    out = tmp / "gemm.s"
    subprocess.run([cxx, *COMMON, *flags, str(GEMM_SOURCE), "-o", str(out)], check=True)
    lines = out.read_text().splitlines()
    labels = {m.group(1): i for i, l in enumerate(lines) if (m := re.match(r"^(\.L\w+):", l))}
    for i, line in enumerate(lines):
        m = re.match(r"\s+b\.?\w*\s+(\.L\w+)$", line)
        if not m or labels.get(m.group(1), i) >= i:
            continue
        body = [
            l
            for l in lines[labels[m.group(1)] + 1 : i + 1]
            if l.strip() and l.strip()[0] not in "#/."
        ]
        if sum("fmla" in l for l in body) == GEMM_FMLA and not any("sp" in l for l in body):
            return "\n".join(body) + "\n"
    raise RuntimeError(f"no {GEMM_FMLA}-FMLA depth loop found in the assembly of {GEMM_SOURCE}")


def estimate(tier: str, cpu: str, mca: str, units: dict[str, str]) -> dict[str, float]:
    """Cycles per weight of matvec and matmul (B = 8) on cpu."""
    _, _, triple, attrs = TIERS[tier]
    per_unit = {name: cycles(mca, triple, cpu, attrs, code) for name, code in units.items()}
    return {
        op: sum(n * per_unit[u] for u, n in counts.items()) / 1024.0
        for op, counts in PER_GROUP[tier].items()
    }


def measured_avx2(bench: Path) -> dict[str, float]:
    """Weights per second of the AVX2 matvec and matmul on this machine."""
    r = subprocess.run(
        [
            str(bench),
            "--benchmark_filter=^(matvec|matmul)/avx2/R2/arith$",
            "--benchmark_format=json",
            "--benchmark_min_time=0.3",
            "--benchmark_repetitions=3",
            "--benchmark_report_aggregates_only=true",
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            op = b["run_name"].split("/")[0]
            # Weights per second of processor time (the benchmark's items),
            # which a machine shared with other work disturbs less than the
            # wall-clock rate.
            out[op] = float(b["items_per_second"])
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bench", type=Path, default=ROOT / "build" / "wzr_kernel_bench")
    ap.add_argument("--clock", type=float, default=3.0, help="GHz of the ARM cores (default 3.0)")
    ap.add_argument(
        "--x86-clock", type=float, default=None, help="GHz of this machine (default: /proc/cpuinfo)"
    )
    ap.add_argument("--mca", default=shutil.which("llvm-mca") or "llvm-mca")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        units = {t: compile_units(t, Path(d)) for t in TIERS}
        gemm = gemm_loop(Path(d))

    # Calibration: the AVX2 units on Zen 3 against the benchmark.
    est_x86 = estimate("avx2", "znver3", args.mca, units["avx2"])
    ghz = args.x86_clock
    if ghz is None:
        mhz = [
            float(m)
            for m in re.findall(r"cpu MHz\s*:\s*([\d.]+)", Path("/proc/cpuinfo").read_text())
        ]
        ghz = max(mhz) / 1000.0 if mhz else 3.0
    ratio = {}
    print(f"calibration: avx2 on znver3 at {ghz:.2f} GHz")
    if args.bench.exists():
        meas = measured_avx2(args.bench)
        for op in ("matvec", "matmul"):
            est_gws = ghz / est_x86[op]
            ratio[op] = meas[op] / 1e9 / est_gws
            print(
                f"  {op:7s} estimated {est_x86[op]:.3f} cycles/weight = {est_gws:.2f} Gw/s, "
                f"measured {meas[op] / 1e9:.2f} Gw/s, measured/estimated {ratio[op]:.2f}"
            )
    else:
        print(f"  ({args.bench} not built: estimates left uncorrected)")
        for op in ("matvec", "matmul"):
            print(
                f"  {op:7s} estimated {est_x86[op]:.3f} cycles/weight = {ghz / est_x86[op]:.2f} Gw/s"
            )

    print(
        f"\nARM estimates (llvm-mca, single core at {args.clock:.1f} GHz; corrected = x calibration ratio)"
    )
    print("| tier | -mcpu (model) | op | cycles/weight | Gw/s | corrected Gw/s |")
    print("|---|---|---|---|---|---|")
    for tier in ("neon", "neonfp16"):
        for tool, cpu, model in ARM_CPUS:
            mca = args.mca if tool == "llvm-mca" else shutil.which(tool)
            if mca is None:
                continue
            est = estimate(tier, cpu, mca, units[tier])
            for op in ("matvec", "matmul"):
                gws = args.clock / est[op]
                corr = f"{gws * ratio[op]:.2f}" if op in ratio else "-"
                label = op if op == "matvec" else "matmul B=8"
                print(
                    f"| {tier} | {cpu} ({model}) | {label} | {est[op]:.3f} | {gws:.2f} | {corr} |"
                )

    print(
        f"\nARM decode-GEMM micro-kernel (both tiers; llvm-mca, one core at {args.clock:.1f} GHz):"
        " ESTIMATES, uncorrected"
    )
    print("| -mcpu (model) | cycles per depth step | fp32 FMA/cycle | GFLOP/s |")
    print("|---|---|---|---|")
    for tool, cpu, model in ARM_CPUS:
        mca = args.mca if tool == "llvm-mca" else shutil.which(tool)
        if mca is None:
            continue
        c = cycles(mca, "aarch64", cpu, "", gemm)
        fma = 4 * GEMM_FMLA / c
        print(f"| {cpu} ({model}) | {c:.2f} | {fma:.1f} | {2 * fma * args.clock:.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
