#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian/Ubuntu).
#   scripts/install-deps.sh [--windows] [--fuzz] [--lint]
# --windows adds the MinGW-w64 cross compiler, GoogleTest's sources and Wine
# for the Windows build and its tests; --fuzz adds clang and libFuzzer;
# --lint adds clang-format and clang-tidy.
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v groff >/dev/null 2>&1 || need+=(groff-base)  # renders the manual page
command -v faketime >/dev/null 2>&1 || need+=(faketime)  # runs at later dates in the end-to-end tests
[ -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -d /usr/lib/cmake/GTest ] ||
  [ -n "$(find /usr/lib* -maxdepth 3 -name GTestConfig.cmake 2>/dev/null | head -1)" ] ||
  need+=(libgtest-dev)

for option in "$@"; do
  case "$option" in
    --windows)
      command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64)
      [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
      command -v wine >/dev/null 2>&1 || need+=(wine)
      [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || need+=(wine64)
      ;;
    --fuzz)
      command -v clang++ >/dev/null 2>&1 || need+=(clang)
      # libFuzzer and the sanitizer runtimes of the default clang
      [ -n "$(find /usr/lib/llvm-* -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null | head -1)" ] ||
        need+=(libclang-rt-dev)
      ;;
    --lint)
      command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
      command -v clang-tidy >/dev/null 2>&1 || need+=(clang-tidy)
      ;;
    *)
      echo "unknown option: $option" >&2
      exit 2
      ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
