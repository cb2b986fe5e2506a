#!/usr/bin/env bash
# Builds and runs every test: the debug build, then the same tests under
# AddressSanitizer and UBSan, then a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset test
cmake --workflow --preset asan

# The tests above replay the fuzz corpus (fuzz/corpus/<target>/). With clang
# and libFuzzer (installed here when missing) each fuzzer also runs for a
# while from that corpus; TAMREL_FUZZ_SECONDS=0 skips this step.
fuzz_seconds="${TAMREL_FUZZ_SECONDS:-15}"
can_fuzz() {
  local probe
  probe="$(mktemp -d)"
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$probe/probe.cc"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cc" -o "$probe/probe" \
    >/dev/null 2>&1
  local status=$?
  rm -rf "$probe"
  return $status
}
if [ "$fuzz_seconds" -gt 0 ]; then
  if ! can_fuzz; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing clang and libFuzzer"
    $sudo apt-get update -qq || true
    for pkg in clang libclang-rt-14-dev libfuzzer-14-dev; do
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$pkg" >/dev/null 2>&1 || true
    done
  fi
  if can_fuzz; then
    cmake --preset fuzz
    cmake --build --preset fuzz
    for target in switches text message_base; do
      scratch="$(mktemp -d)"
      # New inputs go to the scratch directory; the corpus is only read.
      if ! build/fuzz/fuzz_"$target" -max_total_time="$fuzz_seconds" -max_len=12000 \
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
  else
    echo "clang with libFuzzer is not available: the fuzzers were not run (the corpus was replayed)"
  fi
fi
