#!/usr/bin/env bash
# tamrel.exe under Wine purging a generated 2,000-user board while a Windows
# board program (build/windows/win_board_writer.exe) stores e-mails and
# handle-list lines into it the way the board does, then an /UNDO the same
# way. After each run the native checker (build/debug/live_board_check) reads
# the board: every stored e-mail exactly once with its own text, the texts in
# header order without gaps, every stored handle line once, each selected
# user gone with every trace or not marked with everything it had; then a
# rerun with the board program stopped must finish every user. Last, a purge
# undone in two steps while the board program stores: its user with the most
# e-mail put back alone (/UNDO=<archive> /USER=<n>), which must put that user
# back whole, every message at its old place, and leave every other user
# purged with no trace; then the rest (/UNDO=<archive>), which must put back
# everything.
#
# The board program's modes:
#   pace      a store every 2 ms
#   pause     the same, with 5 ms between taking EMAIL.DAT's length and
#             writing the header
#   b2b       back to back, no moment between stores
#   hold-bin  a store every 2 ms while MSGS\EMAIL.BIN is held open (shared
#             for reading and writing, not for deletion) across the purge
#   hold-dat  the same with MSGS\EMAIL.DAT held
#
#   TAMREL_LIVE_RUNS=N    purges and /UNDOs of each mode (default 2)
#   TAMREL_LIVE_MODES="…" the modes to run (default all)
#                         The two-step /UNDO runs once, in mode pause, when
#                         neither is set; with either set, in every run of
#                         each mode.
#   TAMREL_LIVE_KEEP=1    keep the directory of each failed run (its path is
#                         printed)
#   TAMREL_LIVE_UNGATED="…" modes whose failed runs are printed and counted
#                         but do not fail the script (known faults, named in
#                         docs/RELIABILITY.md)
#   TAMREL_LIVE_STRICT=1  a text or line out of order fails its run too; by
#                         default such a run (every e-mail and line there once,
#                         each header on its own text) is counted in the
#                         table's out_of_order column and printed, not failed
# Prints each run's counts and problems, then a table per mode; exit status 1
# when any run had a problem.
# Called by scripts/test-windows.sh; needs build/windows (tamrel.exe,
# win_board_writer.exe) and build/debug (make_board, live_board_check).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${TAMREL_LIVE_RUNS:-2}
modes=${TAMREL_LIVE_MODES:-"pace pause b2b hold-bin hold-dat"}
# The two-step /UNDO: once in CI, where neither is set (it costs a minute).
if [ -z "${TAMREL_LIVE_RUNS:-}" ] && [ -z "${TAMREL_LIVE_MODES:-}" ]; then
  putback_modes=" pause "
  putback_runs=1
else
  putback_modes=" $modes "
  putback_runs=$runs
fi
keep=${TAMREL_LIVE_KEEP:-0}
strict=${TAMREL_LIVE_STRICT:-0}
ungated=" ${TAMREL_LIVE_UNGATED:-} "
tamrel_exe=$root/build/windows/tamrel.exe
writer_exe=$root/build/windows/win_board_writer.exe
make_board=$root/build/debug/make_board
check=$root/build/debug/live_board_check
for program in "$tamrel_exe" "$writer_exe" "$make_board" "$check"; do
  [ -x "$program" ] || { echo "test-windows-live: $program is not built" >&2; exit 2; }
done

export WINEPREFIX="$root/build/wine"
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
work_root=""
writer_pid=""
finish() {
  if [ -n "$writer_pid" ]; then kill "$writer_pid" 2>/dev/null || true; fi
  if [ -n "$work_root" ]; then rm -rf "$work_root"; fi
  wineserver -k >/dev/null 2>&1 || true
}
trap finish EXIT
wineserver -p 2>/dev/null || true
wine wineboot --init >/dev/null 2>&1

# Wine shows / as drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

writer_options() {
  case "$1" in
    pace) echo "--pace-us 2000" ;;
    pause) echo "--pace-us 2000 --header-pause-us 5000" ;;
    b2b) echo "--pace-us 0" ;;
    hold-bin) echo "--pace-us 2000 --hold EMAIL.BIN" ;;
    hold-dat) echo "--pace-us 2000 --hold EMAIL.DAT" ;;
    *) echo "test-windows-live: unknown mode $1" >&2; return 1 ;;
  esac
}

# tamrel.exe in the board with these arguments; its output (CR LF made LF)
# into a file; answers its status. Wine now and then fails to start a program
# at all (a failed exit without a line of output; tamrel.exe prints its list
# before it changes anything): such a start is tried once more, and noted.
tamrel() {
  local out=$1
  shift
  local status attempt
  for attempt in 1 2; do
    status=0
    (cd "$work/b" && wine "$tamrel_exe" "$@" </dev/null >"$out.raw" 2>&1) || status=$?
    if [ "$status" -eq 0 ] || [ -s "$out.raw" ] || [ "$attempt" -eq 2 ]; then break; fi
    echo "  Wine did not start tamrel.exe (status $status, no output); started again"
  done
  tr -d '\r' <"$out.raw" >"$out"
  return $status
}

new_board() {
  "$make_board" --dir "$work/b" --users 2000 --seed "$1" --windows-paths >/dev/null
  # The clean-up batch runs once per purged user, a second of cmd.exe each
  # under Wine: no part of what is measured here.
  rm -f "$work/b/ACTCLNUP.BAT"
}

# The board program in this mode; first_k (default 1) numbers its first
# store, so that a second one on the same board stores past the first's.
start_writer() {
  local mode=$1 seed=$2 first_k=${3:-1}
  rm -f "$work/stop" "$work/ready" "$work/writer.log"
  # shellcheck disable=SC2046  # the options are words
  (cd "$work/b" && exec wine "$writer_exe" --main "$(winpath "$work/b")" --users 2000 \
    --selected "$(winpath "$work/selected.txt")" --log "$(winpath "$work/writer.log")" \
    --stop "$(winpath "$work/stop")" --ready "$(winpath "$work/ready")" --seed "$seed" \
    --first-k "$first_k" $(writer_options "$mode") >"$work/writer.out" 2>&1) &
  writer_pid=$!
  # Ready within two minutes at most, however loaded the machine.
  for _ in $(seq 2400); do
    [ -e "$work/ready" ] && return 0
    kill -0 "$writer_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the board program never got going: $(cat "$work/writer.out")"
  return 1
}

stop_writer() {
  touch "$work/stop"
  local status=0
  wait "$writer_pid" || status=$?
  writer_pid=""
  tr -d '\r' <"$work/writer.out"
  return $status
}

# Runs the checker with these arguments into a file; fails when it found a
# problem, or (unless strict) a problem that is not of order alone.
judge() {
  local out=$1
  shift
  "$check" "$@" >"$out" && return 0
  [ "$strict" = 1 ] && return 1
  local result
  result=$(grep '^result:' "$out") || return 1
  local problems order
  problems=$(sed -n 's/.* problems=\([0-9]*\).*/\1/p' <<<"$result")
  order=$(sed -n 's/.* order_only=\([0-9]*\).*/\1/p' <<<"$result")
  [ -n "$problems" ] && [ "$problems" = "$order" ]
}

# Appends "mode kind fields..." of a checker's result line to the tally.
tally() {
  local mode=$1 kind=$2 file=$3 failed=$4
  local result
  result=$(grep '^result:' "$file" || echo "result: problems=1")
  echo "$mode $kind failed=$failed ${result#result: }" >>"$work_root/tally"
}

report_run() {
  local label=$1 file=$2
  sed "s/^/  [$label] /" "$file"
}

keep_failed() {
  if [ "$keep" = 1 ]; then
    local kept
    kept=$(mktemp -d /tmp/tamrel-live-failed.XXXXXX)
    cp -a "$work"/. "$kept"/
    echo "  kept in $kept"
  fi
}

work_root=$(mktemp -d /tmp/twl.XXXXXX)
failures=0
known=0
count_failure() {
  if [[ "$ungated" == *" $1 "* ]]; then
    known=$((known + 1))
    echo "  (a known fault of mode $1, not gated: see docs/RELIABILITY.md)"
  else
    failures=$((failures + 1))
  fi
}

# A run that did what was asked (0), or did it with problems it logged (1).
ok_status() {
  [ "$1" -eq 0 ] || { [ "$1" -eq 1 ] && [ -s "$work/b/NLKERROR.LOG" ]; }
}

purge_run() {
  local mode=$1 i=$2 seed=$3
  work=$work_root/w
  rm -rf "$work"
  mkdir -p "$work"
  new_board "$seed"
  tamrel "$work/dry.txt" /NOTCALLED=365 /DRYRUN
  "$check" selected "$work/dry.txt" >"$work/selected.txt"
  cp -a "$work/b" "$work/before"
  local failed=0 status=0
  start_writer "$mode" "$seed" || failed=1
  tamrel "$work/run.txt" /NOTCALLED=365 || status=$?
  stop_writer >"$work/writer.txt" || failed=1
  # 1: done, with users kept for the next run (a base held across the run)
  # and the reason logged.
  ok_status "$status" || { echo "tamrel.exe ended with status $status" >>"$work/writer.txt"; failed=1; }
  judge "$work/check.txt" purge "$work/before" "$work/b" "$work/writer.log" \
    "$work/selected.txt" || failed=1
  tamrel "$work/rerun.txt" /NOTCALLED=365 || echo "the rerun ended with status $?" >>"$work/check.txt"
  local refailed=0
  judge "$work/recheck.txt" purge "$work/before" "$work/b" "$work/writer.log" \
    "$work/selected.txt" --final || refailed=1
  tally "$mode" purge "$work/check.txt" "$failed"
  tally "$mode" purge-rerun "$work/recheck.txt" "$refailed"
  echo "$mode purge $i: $(grep '^win_board_writer:' "$work/writer.txt" | cut -c19-)"
  echo "  $(head -1 "$work/check.txt")"
  if [ "$failed" = 1 ] || [ "$refailed" = 1 ]; then
    count_failure "$mode"
    grep -v '^win_board_writer:' "$work/writer.txt" | sed 's/^/  /' || true
    report_run purge "$work/check.txt"
    report_run rerun "$work/recheck.txt"
    [ ! -s "$work/b/NLKERROR.LOG" ] || report_run NLKERROR.LOG <(tr -d '\r' <"$work/b/NLKERROR.LOG" | head -5)
    keep_failed
  else
    # Findings of order alone (counted in the table): the first few.
    grep -h 'instead of\|lies before a line' "$work/check.txt" | head -3 | sed 's/^ */  order: /' ||
      true
  fi
}

# A fresh board in $work/b, kept as it was in $work/before, then purged while
# quiet; the users it selected in $work/selected.txt.
quietly_purged_board() {
  local seed=$1
  work=$work_root/w
  rm -rf "$work"
  mkdir -p "$work"
  new_board "$seed"
  cp -a "$work/b" "$work/before"
  tamrel "$work/purge.txt" /NOTCALLED=365
  "$check" selected "$work/purge.txt" >"$work/selected.txt"
}

undo_run() {
  local mode=$1 i=$2 seed=$3
  quietly_purged_board "$seed"
  local failed=0 status=0
  start_writer "$mode" "$seed" || failed=1
  tamrel "$work/run.txt" /UNDO || status=$?
  stop_writer >"$work/writer.txt" || failed=1
  ok_status "$status" || { echo "tamrel.exe /UNDO ended with status $status" >>"$work/writer.txt"; failed=1; }
  judge "$work/check.txt" undo "$work/before" "$work/b" "$work/writer.log" \
    "$work/selected.txt" || failed=1
  # An archive undone whole gives nothing a second time; one undone in part
  # is finished.
  tamrel "$work/rerun.txt" /UNDO || true
  local refailed=0
  judge "$work/recheck.txt" undo "$work/before" "$work/b" "$work/writer.log" \
    "$work/selected.txt" --final || refailed=1
  tally "$mode" undo "$work/check.txt" "$failed"
  tally "$mode" undo-rerun "$work/recheck.txt" "$refailed"
  echo "$mode /UNDO $i: $(grep '^win_board_writer:' "$work/writer.txt" | cut -c19-)"
  echo "  $(head -1 "$work/check.txt")"
  if [ "$failed" = 1 ] || [ "$refailed" = 1 ]; then
    count_failure "$mode"
    grep -v '^win_board_writer:' "$work/writer.txt" | sed 's/^/  /' || true
    report_run undo "$work/check.txt"
    report_run rerun "$work/recheck.txt"
    [ ! -s "$work/b/NLKERROR.LOG" ] || report_run NLKERROR.LOG <(tr -d '\r' <"$work/b/NLKERROR.LOG" | head -5)
    keep_failed
  else
    # Findings of order alone (counted in the table): the first few.
    grep -h 'instead of\|lies before a line' "$work/check.txt" | head -3 | sed 's/^ */  order: /' ||
      true
  fi
}

# One step of a two-step /UNDO while the board program stores from first_k
# on: tamrel.exe with these arguments must end with status 0 saying that it
# restored so many users, or with status 1 and its problems logged and then
# end with 0 run again; the board program's stores are added to
# $work/stores.log (the log of both steps). Appends to $work/writer.txt.
putback_step() {
  local mode=$1 seed=$2 first_k=$3 restored=$4 out=$5
  shift 5
  local status=0 failed=0
  start_writer "$mode" "$seed" "$first_k" || failed=1
  tamrel "$out" "$@" || status=$?
  stop_writer >>"$work/writer.txt" || failed=1
  cat "$work/writer.log" >>"$work/stores.log" 2>/dev/null || true
  if [ "$status" -eq 1 ] && ok_status "$status"; then
    # A base a board program held is left in the archive, logged, for the
    # next /UNDO of the same users: that one, with the board program
    # stopped, finishes the step.
    status=0
    tamrel "$out.rerun" "$@" || status=$?
    [ "$status" -eq 0 ] || { echo "tamrel.exe $* ended with status $status on its rerun" >>"$work/writer.txt"; failed=1; }
  elif [ "$status" -ne 0 ]; then
    echo "tamrel.exe $* ended with status $status" >>"$work/writer.txt"
    failed=1
  elif ! grep -qF "$restored user(s) restored." "$out"; then
    echo "tamrel.exe $* did not say \"$restored user(s) restored.\"" >>"$work/writer.txt"
    failed=1
  fi
  return $failed
}

# A quiet purge, then its user with the most e-mail put back alone while the
# board program stores, then the rest while it stores: checked after each
# step (live_board_check undo --still, then --final).
putback_run() {
  local mode=$1 i=$2 seed=$3
  quietly_purged_board "$seed"
  : >"$work/writer.txt"
  : >"$work/stores.log"
  echo "result: problems=1 (not checked)" >"$work/check.txt"
  cp "$work/check.txt" "$work/recheck.txt"
  local failed=0 refailed=0 one archive count
  one=$("$check" busiest "$work/before" "$work/selected.txt") || failed=1
  archive=$(ls "$work/b/DATA/TAMREL.ARC" 2>&1) || true
  [ "$(wc -l <<<"$archive")" -eq 1 ] || { echo "archives: $archive" >>"$work/writer.txt"; failed=1; }
  grep -vx "$one" "$work/selected.txt" >"$work/still.txt" || true
  count=$(wc -l <"$work/selected.txt")
  if [ "$failed" = 0 ]; then
    putback_step "$mode" "$seed" 1 1 "$work/one.txt" "/UNDO=$archive" "/USER=$one" || failed=1
    judge "$work/check.txt" undo "$work/before" "$work/b" "$work/stores.log" \
      "$work/selected.txt" --still "$work/still.txt" || failed=1
    # The rest while the board stores past the first step's stores.
    putback_step "$mode" "$((seed + 1))" 1000000 "$((count - 1))" "$work/rest.txt" \
      "/UNDO=$archive" || refailed=1
    judge "$work/recheck.txt" undo "$work/before" "$work/b" "$work/stores.log" \
      "$work/selected.txt" --final || refailed=1
  fi
  tally "$mode" put-back "$work/check.txt" "$failed"
  tally "$mode" the-rest "$work/recheck.txt" "$refailed"
  echo "$mode put-back $i (user $one of $count): $(grep '^win_board_writer:' "$work/writer.txt" |
    cut -c19- | paste -sd';')"
  echo "  $(head -1 "$work/check.txt")"
  echo "  $(head -1 "$work/recheck.txt")"
  if [ "$failed" = 1 ] || [ "$refailed" = 1 ]; then
    count_failure "$mode"
    grep -v '^win_board_writer:' "$work/writer.txt" | sed 's/^/  /' || true
    report_run put-back "$work/check.txt"
    report_run the-rest "$work/recheck.txt"
    [ ! -s "$work/b/NLKERROR.LOG" ] || report_run NLKERROR.LOG <(tr -d '\r' <"$work/b/NLKERROR.LOG" | head -5)
    keep_failed
  fi
}

echo "Live purges under Wine: $runs of each mode ($modes)"
: >"$work_root/tally"
seed=100
for mode in $modes; do
  writer_options "$mode" >/dev/null
  for i in $(seq "$runs"); do
    seed=$((seed + 1))
    purge_run "$mode" "$i" "$seed"
    undo_run "$mode" "$i" "$seed"
    if [[ "$putback_modes" == *" $mode "* ]] && [ "$i" -le "$putback_runs" ]; then
      putback_run "$mode" "$i" "$seed"
    fi
  done
done

echo
echo "Per mode, summed over the runs (failed: runs with any problem; left: users"
echo "the run did not finish, for the rerun to do):"
awk '
  {
    key = $1 " " $2
    if (!(key in runs)) order[n++] = key
    runs[key]++
    for (i = 3; i <= NF; i++) {
      split($i, kv, "=")
      sum[key, kv[1]] += kv[2]
    }
  }
  END {
    printf "%-9s %-11s %4s %6s %6s %6s %11s %10s %12s %6s %10s %4s\n", "mode", "run", "runs",
      "failed", "mails", "lost", "misdirected", "duplicated", "out_of_order", "lines",
      "lines_lost", "left"
    for (j = 0; j < n; j++) {
      k = order[j]
      split(k, mk, " ")
      printf "%-9s %-11s %4d %6d %6d %6d %11d %10d %12d %6d %10d %4d\n", mk[1], mk[2], runs[k],
        sum[k, "failed"], sum[k, "mails"], sum[k, "lost"], sum[k, "misdirected"],
        sum[k, "duplicated"], sum[k, "out_of_order"], sum[k, "lines"], sum[k, "lines_lost"],
        sum[k, "left"]
    }
  }' "$work_root/tally"
if [ "$known" -gt 0 ]; then
  echo "Live purges under Wine: $known run(s) of ungated modes ($ungated) with problems"
fi
if [ "$failures" -gt 0 ]; then
  echo "Live purges under Wine: $failures run(s) with problems" >&2
  exit 1
fi
echo "Live purges under Wine: every stored e-mail and line kept, every user finished"
