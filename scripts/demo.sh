#!/usr/bin/env bash
# Builds tamrel, generates a sample board and runs a purge on it.
#   scripts/demo.sh [board directory]   (default: a new directory under /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build_log=$(mktemp)
cmake --workflow --preset release >"$build_log" 2>&1 || { cat "$build_log"; exit 1; }
rm -f "$build_log"
root=$PWD
board=${1:-$(mktemp -d /tmp/tamrel-demo.XXXXXX)}
mkdir -p "$board"
board=$(cd "$board" && pwd)
"$root/build/release/make_board" --dir "$board" --users 200
echo
echo "\$ cd $board && tamrel /NOTCALLED=365 /EMS"
status=0
(cd "$board" && "$root/build/release/tamrel" /NOTCALLED=365 /EMS) || status=$?
echo "(exit status $status)"
echo
echo "The same closing lines end the purge log, which the sysop got as e-mail:"
LC_ALL=C grep -E ' user\(s\) | batch\(es\) | problem\(s\) ' "$board/DATA/TAMREL.LOG" | tr -d '\r'
echo
echo "\$ tamrel /ARCHIVES"
(cd "$board" && "$root/build/release/tamrel" /ARCHIVES)
echo
echo "The board is in $board"
echo "Purge log: $board/DATA/TAMREL.LOG   Error log: $board/NLKERROR.LOG"
