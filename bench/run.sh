#!/usr/bin/env bash
# Builds the release binaries and runs the purge benchmark.
#   bench/run.sh [--reps N] [--sizes 25000,50000,100000] [--work DIR] [--format-limit]
#                [--no-strace] [--callgrind]
# Results: a table on standard output, bench/results/bench.csv and bench.svg,
# and the system calls per purged user in bench/results/syscalls.csv.
set -euo pipefail
cd "$(dirname "$0")/.."
build_log=$(mktemp)
cmake --workflow --preset release >"$build_log" 2>&1 || { cat "$build_log"; exit 1; }
rm -f "$build_log"
mkdir -p build/bench
c++ -O2 -o build/bench/spawn bench/spawn.cc
# strace counts the system calls; without it (and no way to install it
# here) the bench runs without the counts.
if ! command -v strace >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y -qq strace >/dev/null 2>&1 || echo "strace could not be installed; no system call counts"
  else
    echo "strace is not installed; no system call counts"
  fi
fi
exec python3 bench/bench.py "$@"
