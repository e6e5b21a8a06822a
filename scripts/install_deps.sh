#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and nothing that is
# already present: Debian packages system-wide, Python packages into the
# project's virtual environment ($VENV, default .venv), which the Makefile
# uses for everything.  Safe to run any number of times; when everything is
# present it only checks (well under a second).
#
#   VENV=DIR              where the virtual environment lives (default .venv)
#   PYTHON_BASE=PYTHON    interpreter the environment is made from (default python3)
#   TORCH_INDEX_URL=URL   extra package index that holds the CPU build of torch
#                         (e.g. https://download.pytorch.org/whl/cpu), for
#                         machines whose index has only the CUDA build
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
BASE=${PYTHON_BASE:-python3}
VPY=$VENV/bin/python
# torch is pinned to the CPU build of one release: the extension is compiled
# against it, and an unpinned torch from the default index is a CUDA build of
# several GB.  On x86-64 the CPU build carries the local version tag +cpu
# (aarch64 builds are CPU-only and untagged).
TORCH_VERSION=2.13.0
if [ "$(uname -m)" = x86_64 ]; then TORCH_SPEC="torch==$TORCH_VERSION+cpu"; else TORCH_SPEC="torch==$TORCH_VERSION"; fi

venv_ok() { [ -x "$VPY" ] && "$VPY" -c "" >/dev/null 2>&1; }

# ---- Debian packages --------------------------------------------------------
need_apt=()
command -v cmake >/dev/null 2>&1 || need_apt+=(cmake)
command -v ninja >/dev/null 2>&1 || need_apt+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need_apt+=(libbenchmark-dev)
command -v qemu-x86_64 >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 ||
  need_apt+=(qemu-user)
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || need_apt+=(g++-aarch64-linux-gnu)
command -v objdump >/dev/null 2>&1 || need_apt+=(binutils)
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
# The clang builds of the kernel library (make test-clang).
command -v clang++ >/dev/null 2>&1 || need_apt+=(clang)
# Formatting check of the C++ sources (make lint).
command -v clang-format >/dev/null 2>&1 || need_apt+=(clang-format)
# The interpreter: venv and ensurepip to make the environment (Debian ships
# them apart as python3-venv), and Python.h for CMake's Python module.
if ! venv_ok; then
  if ! command -v "$BASE" >/dev/null 2>&1; then
    need_apt+=(python3 python3-venv python3-dev)
  elif ! "$BASE" -c "import ensurepip, venv" >/dev/null 2>&1; then
    need_apt+=(python3-venv)
  fi
fi
HEADER_CHECK='import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
if venv_ok; then HPY=$VPY; else HPY=$BASE; fi
if command -v "$HPY" >/dev/null 2>&1 && ! "$HPY" -c "$HEADER_CHECK" >/dev/null 2>&1; then
  need_apt+=(python3-dev)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "install_deps: please install (Debian names): ${need_apt[*]}" >&2
    exit 1
  fi
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

# ---- the virtual environment ------------------------------------------------
if ! venv_ok; then
  rm -rf "$VENV"
  opts=()
  # An interpreter that already has the pinned torch lends it (and whatever
  # else it has) to the environment instead of a second 700 MB copy.
  if "$BASE" -c "import importlib.metadata as md, sys
sys.exit(md.version('torch').split('+')[0] != '$TORCH_VERSION')" >/dev/null 2>&1; then
    opts+=(--system-site-packages)
  fi
  echo "install_deps: creating $VENV from $(command -v "$BASE") ${opts[*]}"
  "$BASE" -m venv "${opts[@]}" "$VENV"
fi

# ---- Python packages ---------------------------------------------------------
# Each line: distribution name, what to install when it is missing, and the
# version it must have (a prefix of the installed version, or >=N for a
# minimum major version).  Printed: the specs to install.
missing=$("$VPY" - "$TORCH_VERSION" "$TORCH_SPEC" <<'EOF'
import importlib.metadata as md
import sys

torch_version, torch_spec = sys.argv[1:3]
wanted = [
    ("torch", torch_spec, "=" + torch_version),
    ("numpy", "numpy", ""),
    ("pytest", "pytest", ""),
    # make test runs the Python tests on every core.
    ("pytest-xdist", "pytest-xdist", ""),
    ("hypothesis", "hypothesis", ""),
    ("safetensors", "safetensors", ""),
    ("tqdm", "tqdm", ""),
    ("transformers", "transformers", ""),
    ("distributed", "dask[distributed]", ""),
    # The real-model benchmark (bench/lm_bench.py) reads a GGUF file through transformers.
    ("gguf", "gguf", ""),
    ("accelerate", "accelerate", ""),
    # The Python formatting check (make lint); pinned, since formatting
    # changes between releases.
    ("ruff", "ruff==0.17.7", "=0.17.7"),
    # 77 writes the SPDX license expression of pyproject.toml.
    ("setuptools", "setuptools>=77", ">=77"),
]
for dist, spec, need in wanted:
    try:
        have = md.version(dist)
    except md.PackageNotFoundError:
        print(spec)
        continue
    if need.startswith("=") and have.split("+")[0] != need[1:]:
        print(spec)
    elif need.startswith(">=") and int(have.split(".")[0]) < int(need[2:]):
        print(spec)
EOF
)
if [ -n "$missing" ]; then
  mapfile -t specs <<<"$missing"
  torch_args=()
  for s in "${specs[@]}"; do
    if [ "$s" = "$TORCH_SPEC" ]; then
      torch_args=("$TORCH_SPEC")
      [ -z "${TORCH_INDEX_URL:-}" ] || torch_args+=(--extra-index-url "$TORCH_INDEX_URL")
    fi
  done
  if [ ${#torch_args[@]} -gt 0 ] && ! "$VPY" -m pip install -q "${torch_args[@]}"; then
    echo "install_deps: could not install $TORCH_SPEC (the CPU build of torch)." >&2
    echo "  If your package index has no CPU build, run again with" >&2
    echo "  TORCH_INDEX_URL=https://download.pytorch.org/whl/cpu" >&2
    exit 1
  fi
  others=()
  for s in "${specs[@]}"; do [ "$s" = "$TORCH_SPEC" ] || others+=("$s"); done
  if [ ${#others[@]} -gt 0 ]; then
    echo "install_deps: installing into $VENV: ${others[*]}"
    "$VPY" -m pip install -q "${others[@]}"
  fi
fi
