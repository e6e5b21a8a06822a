#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and nothing that is
# already present.  Safe to run any number of times.
set -euo pipefail
PY=${PYTHON:-python3}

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
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

need_pip=()
# The CPU build of torch 2.13.0 is pinned: an unpinned torch would pull a
# multi-GB CUDA build.
$PY -c "import torch" >/dev/null 2>&1 || need_pip+=("torch==2.13.0")
$PY -c "import numpy" >/dev/null 2>&1 || need_pip+=(numpy)
$PY -c "import pytest" >/dev/null 2>&1 || need_pip+=(pytest)
if [ ${#need_pip[@]} -gt 0 ]; then
  $PY -m pip install -q "${need_pip[@]}"
fi
