#!/usr/bin/env bash
# The Windows build: cross-compiles tamrel.exe, make_board.exe and
# tamrel_tests.exe with MinGW-w64, runs the tests under Wine (again in zones
# with daylight saving and half hours), then purges a sample board with
# tamrel.exe and checks the report, the purge log, the sysop's e-mail and the
# clean-up batch runs; last, purges and /UNDOs while a Windows board program
# stores into the board (scripts/test-windows-live.sh, TAMREL_LIVE_RUNS of
# each of its modes).
# Needs the native make_board and live_board_check (build/debug) and
# scripts/install-deps.sh --windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The same prefix as the windows test preset; one server for the whole run,
# so that each program start under Wine takes a fraction of a second.
export WINEPREFIX="$root/build/wine"
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
board=""
finish() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$board" ]; then rm -rf "$board"; fi
}
trap finish EXIT
wineserver -p 2>/dev/null || true  # (or the one already running)
wine wineboot --init >/dev/null 2>&1

cmake --workflow --preset windows

# Wine takes its zone from TZ.
for tz in America/New_York Asia/Kolkata Australia/Adelaide; do
  echo "Zone tests in $tz"
  TZ=$tz wine build/windows/tamrel_tests.exe --gtest_brief=1 \
    --gtest_filter='EnvWindowsZoneTest.*:RunE2eTest.Reports*'
done

fail() {
  echo "Windows end-to-end purge: $*" >&2
  exit 1
}

echo "Purging a sample board with tamrel.exe under Wine"
# Wine shows / as drive Z:; the board's paths must fit 40 characters.
board=$(mktemp -d /tmp/tamrel-wine.XXXXXX)
build/debug/make_board --dir "$board" --users 300 --seed 5 --windows-paths >/dev/null
out=$(cd "$board" && wine "$root/build/windows/tamrel.exe" /NOTCALLED=365 /EMS </dev/null |
  tr -d '\r') ||
  fail "tamrel.exe ended with status $?"

# Every report line of the purge log was printed, in the same order, each at
# the end of a console line (the progress counters run before it). A report
# line is 50 characters, the user number right-aligned in the first six.
report='^[ 0-9]{5}[0-9] .{43}$'
mapfile -t logged < <(tail -n +6 "$board/DATA/TAMREL.LOG" | tr -d '\r' | LC_ALL=C grep -E "$report")
mapfile -t printed < <(printf '%s\n' "$out" | LC_ALL=C sed -n '/^------ /,$p' | tail -n +2 |
  LC_ALL=C awk '{ print substr($0, length($0) - 49) }' | LC_ALL=C grep -E "$report")
[ "${#logged[@]}" -gt 0 ] || fail "nobody was purged"
[ "${logged[*]}" = "${printed[*]}" ] ||
  fail "console and TAMREL.LOG differ: ${#printed[@]} and ${#logged[@]} report lines"
[ ! -e "$board/NLKERROR.LOG" ] || fail "errors were logged: $(cat "$board/NLKERROR.LOG")"
# The closing line, on the console and at the end of the purge log.
closing="${#logged[@]} user(s) purged; archive "
printf '%s\n' "$out" | grep -qF "$closing" || fail "the console does not say \"$closing...\""
tail -n 1 "$board/DATA/TAMREL.LOG" | tr -d '\r' | grep -qF "$closing" ||
  fail "TAMREL.LOG does not end with \"$closing...\""

# The sysop's e-mail holds the purge log; like every e-mail it reached the spool.
log_size=$(stat -c %s "$board/DATA/TAMREL.LOG")
tail -c "$log_size" "$board/DATA/SPOOL.NET" | cmp -s - "$board/DATA/TAMREL.LOG" ||
  fail "SPOOL.NET does not end with the purge log"

# ACTCLNUP.BAT ran for each purged user: TEMP\CLEANUP.<user> holds the
# number it was given (the runs end in their own time; two minutes is the
# bound of a wait for them, far beyond what a loaded machine takes).
want=$(printf '%s\n' "${logged[@]}" | awk '{ print $1 }' | sort -n)
for _ in $(seq 600); do
  got=$(cat "$board"/TEMP/CLEANUP.* 2>/dev/null | tr -d '\r' | sort -n || true)
  [ "$got" = "$want" ] && break
  sleep 0.2
done
[ "$got" = "$want" ] || fail "the clean-up batch ran for $(printf '%s\n' "$got" | grep -c .) " \
  "of ${#logged[@]} users"

# The purged users' records were written: a second run finds nobody.
again=$(cd "$board" && wine "$root/build/windows/tamrel.exe" /NOTCALLED=365 </dev/null | tr -d '\r')
[ "$(tail -n +6 "$board/DATA/TAMREL.LOG" | tr -d '\r' | LC_ALL=C grep -cE "$report")" -eq 0 ] ||
  fail "a second run purged again: $again"
echo "Windows end-to-end purge: ${#logged[@]} users purged and cleaned up"

# The board's programs store while tamrel.exe purges and undoes: two purges
# and two /UNDOs of each of the board program's modes (TAMREL_LIVE_RUNS for
# more or fewer; TAMREL_WINDOWS_LIVE=0 skips it).
# Every mode is a gate, the back-to-back board's included.
if [ "${TAMREL_WINDOWS_LIVE:-1}" = 1 ]; then
  scripts/test-windows-live.sh
else
  echo "Windows live-board loop skipped (TAMREL_WINDOWS_LIVE=0)"
fi
