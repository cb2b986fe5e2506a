#!/usr/bin/env bash
# Runs each libFuzzer target from its corpus (fuzz/corpus/<target>/).
#   scripts/fuzz.sh                  a fixed number of runs from a fixed seed
#                                    per target: the same inputs on every
#                                    machine, so a green run here is green in CI
#   scripts/fuzz.sh --explore [s]    s seconds per target (default 120) from a
#                                    random seed, to look for new failures
# The corpus is only read: new inputs go to a scratch directory. An input
# that fails is kept under build/fuzz/ and the script fails; add it to the
# corpus once mended. The normal test binary replays the corpus without
# libFuzzer.
# Needs clang with libFuzzer (scripts/install-deps.sh --fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

explore=""
if [[ "${1:-}" == "--explore" ]]; then
  explore="${2:-120}"
fi

# Runs of each target in the fixed mode (about 15 s each here).
declare -A runs=([switches]=100000 [text]=100000 [message_base]=3000 [message_base_undo]=2000)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in switches text message_base message_base_undo; do
  if [[ -n "$explore" ]]; then
    limit=(-max_total_time="$explore" -seed="$((RANDOM * 32768 + RANDOM + 1))")
  else
    limit=(-runs="${runs[$target]}" -seed=1)
  fi
  scratch="$(mktemp -d)"
  if ! build/fuzz/fuzz_"$target" "${limit[@]}" -max_len=12000 \
    -artifact_prefix="build/fuzz/$target-" "$scratch" "fuzz/corpus/$target" \
    >"$scratch.log" 2>&1; then
    tail -n 30 "$scratch.log" >&2
    rm -rf "$scratch" "$scratch.log"
    echo "fuzz_$target found a failing input (kept in build/fuzz/; ${limit[*]})" >&2
    exit 1
  fi
  echo "fuzz_$target: $(grep -E '^Done' "$scratch.log") (${limit[*]})"
  rm -rf "$scratch" "$scratch.log"
done
