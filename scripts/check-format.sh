#!/usr/bin/env bash
# Fails, naming the files, when a C++ source differs from .clang-format.
# Fix with: git ls-files '*.cc' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h')
else
  mapfile -t files < <(find src tests testing fuzz bench tools -name '*.cc' -o -name '*.h' 2>/dev/null)
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "The sources above differ from .clang-format; run clang-format -i on them." >&2
  exit 1
fi
echo "Format: ${#files[@]} files as .clang-format wants them."
