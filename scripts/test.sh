#!/usr/bin/env bash
# Builds and runs every test: the sources' format, the manual page and the Linux packages, the
# debug build, then the same tests under AddressSanitizer and UBSan, then a
# short run of each fuzzer, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows --fuzz --lint
scripts/check-format.sh
scripts/test-package.sh
time cmake --workflow --preset test
time cmake --workflow --preset asan
scripts/fuzz.sh
scripts/test-windows.sh
