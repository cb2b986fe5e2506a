#!/usr/bin/env bash
# Runs a test program under Wine for ctest: wine-test.sh WINE PROGRAM ARGS...
# Wine now and then fails to start a program at all (an exit within
# milliseconds, not a line of output); such a start is tried once more. A
# program that ran and failed is not: its output says why.
set -u
wine=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$wine" "$@" >"$out" 2>&1
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ]; then
    cat "$out"
    exit "$status"
  fi
  echo "wine-test: Wine did not start $1 (status $status, no output); trying again" >&2
done
