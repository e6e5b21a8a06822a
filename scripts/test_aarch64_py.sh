#!/usr/bin/env bash
# Runs the extension cross-compiled for aarch64 under qemu-aarch64 with
# Debian's arm64 Python (scripts/setup_aarch64_py.sh): a chosen set of the
# Python tests on two emulated cores at once, one with half-precision
# arithmetic (-cpu max) and one without (-cpu cortex-a57).  One pytest
# process per core (starting torch under emulation costs about 35 s of
# processor time): the automatic choice, the best tier, runs the whole set;
# the layer's tests run again on every other tier the build and the core
# offer (wzr.available_isas(), so tiers added to the build are picked up),
# forced in turn (--every-tier); the tier-parameterised tests switch
# through every tier themselves.
#
# Usage: test_aarch64_py.sh BUILD PYTHON [demo]
#   BUILD   the aarch64 build folder; its tree/ is a view of the checkout
#           whose wzr/ holds the aarch64 _C_cpu.so beside links to the
#           package's sources
#   PYTHON  the aarch64 interpreter (bin/python3.11 of the set-up folder)
#   demo    run examples/demo.py instead (once, -cpu max; several minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$1
PY=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
ROOT=$PWD
TREE=$BUILD/tree

# The tree: the package's sources and the test files as links, so that edits
# need no copy; links to removed sources go.
mkdir -p "$TREE/wzr"
find "$TREE/wzr" -maxdepth 1 -type l -delete
for f in wzr/*.py; do ln -sfn "$ROOT/$f" "$TREE/$f"; done
for d in tests examples scripts pyproject.toml; do ln -sfn "$ROOT/$d" "$TREE/$d"; done
cd "$TREE"

if [ "${3:-}" = demo ]; then
  exec env QEMU_CPU=max "$PY" examples/demo.py
fi

# The layer, the products, the quantiser, checkpoints and the tier controls,
# without the groups that start other processes or run for long (markers in
# pyproject.toml).  Interpreters cannot start one another under qemu-user
# without a binfmt handler; tests that need it skip.
# Left out as well: the tests that take seconds natively (large layers,
# whole quantiser runs), which take minutes under emulation.
TESTS=(tests/test_layer.py tests/test_multiply.py tests/test_quantize.py tests/test_checkpoint.py
  tests/test_decompress.py)
MARKS="not (qemu or fuzz or export or cluster or packaging or slow)"
HEAVY="bad_block_tables or any_shape_is_padded or layer_from_linear_matches or r2_quality"
HEAVY="$HEAVY or (close_to_float64_on_every_tier and 4096) or round_trip_bit_for_bit"
HEAVY="$HEAVY or outputs_agree_with_the_format_reference or every_dtype_saved_is_loaded"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_core() {
  echo "== qemu -cpu $1"
  QEMU_CPU=$1 "$PY" -m pytest -p no:cacheprovider -m "$MARKS" -k "not ($HEAVY)" \
    --every-tier tests/test_layer.py "${TESTS[@]}"
}
run_core max >"$logs/max" 2>&1 &
max=$!
run_core cortex-a57 >"$logs/a57" 2>&1 &
a57=$!
status=0
wait $max || status=1
wait $a57 || status=1
cat "$logs/max" "$logs/a57"
exit $status
