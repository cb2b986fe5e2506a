#!/usr/bin/env bash
# Builds the release binaries and runs the purge benchmark.
#   bench/run.sh [--reps N] [--sizes 25000,50000,100000] [--work DIR] [--callgrind]
# Results: a table on standard output, bench/results/bench.csv and bench.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
build_log=$(mktemp)
cmake --workflow --preset release >"$build_log" 2>&1 || { cat "$build_log"; exit 1; }
rm -f "$build_log"
mkdir -p build/bench
c++ -O2 -o build/bench/spawn bench/spawn.cc
exec python3 bench/bench.py "$@"
