#!/usr/bin/env bash
# Runs BACKGROUND (a shell command) at the lowest priority while FOREGROUND
# runs as usual, so that the background work takes only the processor time
# the foreground leaves idle (a test run's last, lone worker; waits on
# files); prints the background's output once both have ended.  Fails when
# either failed.
#
# Usage: alongside.sh BACKGROUND FOREGROUND [ARGS...]
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
BACKGROUND=$1
nice -n 19 bash -c "$BACKGROUND" >"$log" 2>&1 </dev/null &
bg=$!
shift
fg=0
"$@" || fg=$?
bgs=0
wait "$bg" || bgs=$?
echo "== ran alongside: $BACKGROUND"
cat "$log"
[ "$bgs" -eq 0 ] || echo "== failed (exit status $bgs)"
[ "$fg" -eq 0 ] && [ "$bgs" -eq 0 ]
