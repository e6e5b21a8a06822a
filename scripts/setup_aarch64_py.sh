#!/usr/bin/env bash
# Prepares an aarch64 Python for running the extension under qemu-aarch64 on
# an x86-64 Debian 12 machine (make test-aarch64-py), in one git-ignored
# folder, once:
#   sysroot/  Debian's arm64 Python 3.11 and the libraries it needs, unpacked
#             from the .deb files (nothing is installed system-wide for arm64)
#   site/     the aarch64 wheels of torch (pinned, the same release as the
#             project's), numpy, pytest and the rest the chosen tests import,
#             in the versions of the project's environment where it has them
#   stubs/    stand-ins for the GPU libraries PyPI's aarch64 torch names
#             (scripts/aarch64_cuda_stubs.py)
#   bin/python3.11  runs the aarch64 interpreter under qemu-aarch64 (QEMU_CPU
#             chooses the emulated processor)
# Later runs only check the stamp file (well under a second).  Needs the
# Debian packages of scripts/install_deps.sh (qemu-user, the cross compiler)
# and adds the arm64 architecture to dpkg's list so that apt can fetch arm64
# packages.
#
#   VENV=DIR                 the project's environment (default .venv)
#   WZR_AARCH64_PY_DIR=DIR   the folder (default .cache/aarch64-py)
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
DIR=${WZR_AARCH64_PY_DIR:-.cache/aarch64-py}
TORCH_VERSION=2.13.0
# Everything the chosen tests import besides the standard library.
WHEELS=(numpy pytest safetensors filelock typing_extensions sympy networkx jinja2 fsspec)
DEBS=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11-dev
  libc6 libgcc-s1 libstdc++6 zlib1g libexpat1 libssl3 libffi8 libbz2-1.0 liblzma5
  libsqlite3-0 libuuid1 libcrypt1 libncursesw6 libtinfo6)
STAMP="$DIR/.complete-torch$TORCH_VERSION-v2"
[ -f "$STAMP" ] && exit 0
# One set-up at a time (make test starts one in the background): a second
# waits for the first and then finds it done.
mkdir -p "$DIR"
exec 9>"$DIR.lock"
flock 9
[ -f "$STAMP" ] && exit 0

echo "setup_aarch64_py: preparing $DIR (downloads about 450 MB once)"
DIR=$(cd "$DIR" && pwd)
rm -rf "$DIR/sysroot" "$DIR/site" "$DIR/stubs" "$DIR/bin" "$DIR/downloads"
mkdir -p "$DIR/downloads/debs" "$DIR/downloads/wheels"

# ---- Debian's arm64 Python ---------------------------------------------------
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
fi
if ! apt-cache show python3.11-minimal:arm64 >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi
# apt-get download writes as the _apt user where it can; a folder of ours is
# fine either way.
(cd "$DIR/downloads/debs" && apt-get download -qq "${DEBS[@]/%/:arm64}" 2>&1 |
  grep -v "couldn't be accessed by user '_apt'" || true)
for deb in "$DIR"/downloads/debs/*.deb; do dpkg-deb -x "$deb" "$DIR/sysroot"; done
rm -f "$DIR"/sysroot/usr/lib/aarch64-linux-gnu/libpython3.11.a
# qemu-user shows the guest the host's /proc/cpuinfo (an x86 one); the ARM
# processor probe in torch's libraries reads it and fails on an x86 text.
# qemu looks paths up in the sysroot first, so an ARM text there takes its
# place (two cores, the count of this machine's shown to the guest).
mkdir -p "$DIR/sysroot/proc"
for i in 0 1; do
  printf 'processor\t: %d\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd cpuid\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd07\nCPU revision\t: 1\n\n' "$i"
done >"$DIR/sysroot/proc/cpuinfo"
# Likewise the main identification register the ARM code generator of
# torch's libraries reads from sysfs (a Cortex-A57's), which the host has not.
for i in 0 1; do
  mkdir -p "$DIR/sysroot/sys/devices/system/cpu/cpu$i/regs/identification"
  echo 0x00000000411fd070 >"$DIR/sysroot/sys/devices/system/cpu/cpu$i/regs/identification/midr_el1"
done

# ---- aarch64 wheels ------------------------------------------------------------
specs=("torch==$TORCH_VERSION")
for name in "${WHEELS[@]}"; do
  have=$("$VENV/bin/python" -c "import importlib.metadata as m, sys
try: print(m.version(sys.argv[1]))
except m.PackageNotFoundError: pass" "$name")
  specs+=("$name${have:+==$have}")
done
"$VENV/bin/python" -m pip download -q --no-deps --only-binary=:all: \
  --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 \
  --platform manylinux2014_aarch64 --python-version 3.11 --implementation cp --abi cp311 \
  -d "$DIR/downloads/wheels" "${specs[@]}" mpmath markupsafe iniconfig packaging pluggy pygments
for whl in "$DIR"/downloads/wheels/*.whl; do
  "$VENV/bin/python" -m zipfile -e "$whl" "$DIR/site"
done

# ---- stand-ins for the GPU libraries ------------------------------------------
"$VENV/bin/python" scripts/aarch64_cuda_stubs.py "$DIR/site/torch/lib" \
  "$DIR/sysroot/lib/aarch64-linux-gnu" "$DIR/sysroot/usr/lib/aarch64-linux-gnu" \
  --extra "$DIR/site/torch/_C.cpython-311-aarch64-linux-gnu.so" \
  --out "$DIR/stubs" --cc aarch64-linux-gnu-gcc >/dev/null

# ---- the interpreter ------------------------------------------------------------
mkdir -p "$DIR/bin"
cat >"$DIR/bin/python3.11" <<EOF
#!/bin/sh
# Debian's arm64 Python 3.11 under qemu-aarch64 (QEMU_CPU picks the processor).
export PYTHONPATH="$DIR/site\${PYTHONPATH:+:\$PYTHONPATH}"
exec qemu-aarch64 -L "$DIR/sysroot" -E LD_LIBRARY_PATH="$DIR/stubs" \\
  "$DIR/sysroot/usr/bin/python3.11" "\$@"
EOF
chmod +x "$DIR/bin/python3.11"
"$DIR/bin/python3.11" -c "import platform, numpy; assert platform.machine() == 'aarch64'"
rm -rf "$DIR/downloads"
touch "$STAMP"
echo "setup_aarch64_py: ready ($(du -sh "$DIR" | cut -f1))"
