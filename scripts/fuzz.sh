#!/usr/bin/env bash
# Runs each libFuzzer target for a while from its corpus (fuzz/corpus/<target>/).
#   scripts/fuzz.sh [seconds per target]     (default 15; TAMREL_FUZZ_SECONDS too)
# The corpus is only read: new inputs go to a scratch directory. An input
# that fails is kept under build/fuzz/ and the script fails. The normal test
# binary replays the corpus without libFuzzer.
# Needs clang with libFuzzer (scripts/install-deps.sh --fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${TAMREL_FUZZ_SECONDS:-15}}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in switches text message_base message_base_undo; do
  scratch="$(mktemp -d)"
  if ! build/fuzz/fuzz_"$target" -max_total_time="$seconds" -max_len=12000 \
    -artifact_prefix="build/fuzz/$target-" "$scratch" "fuzz/corpus/$target" \
    >"$scratch.log" 2>&1; then
    tail -n 30 "$scratch.log" >&2
    rm -rf "$scratch" "$scratch.log"
    echo "fuzz_$target found a failing input (kept in build/fuzz/)" >&2
    exit 1
  fi
  echo "fuzz_$target: $(grep -E '^Done' "$scratch.log")"
  rm -rf "$scratch" "$scratch.log"
done
