#!/usr/bin/env bash
# Runs each argument as a shell command, all at once (each emulated run keeps
# one core busy), and prints their outputs one after another, in the order
# given, once all have ended.  Fails when any of them failed.
#
# Usage: together.sh COMMAND...
set -uo pipefail
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for i in $(seq 1 $#); do
  bash -c "${!i}" >"$logs/$i" 2>&1 &
  pids+=($!)
done
status=0
for i in $(seq 1 $#); do
  rc=0
  wait "${pids[$((i - 1))]}" || rc=$?
  echo "== ${!i}"
  cat "$logs/$i"
  if [ "$rc" -ne 0 ]; then
    echo "== failed (exit status $rc)"
    status=1
  fi
done
exit $status
