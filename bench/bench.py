#!/usr/bin/env python3
"""The purge benchmark: how a purge compares with copying the board once.

For each board size it generates a sample board with make_board and then runs,
alternating and repeated:

  copy     cp -r of the whole board, then sync -f (syncfs) of the copy
  purge10  tamrel /NOTCALLED=x selecting about 10% of the users
  purge20  tamrel /NOTCALLED=y selecting about 20% of the users
  noarch10 purge10 with /ARCHIVE=NO: without the archive /UNDO needs
  warn10   purge10 with /WARN=14, on a board whose TAMREL.WRN holds a warning
           of 30 days before for every user within 14 days of purge10's
           selection: the same users go, the others wait (no e-mail is sent)
  walk     tamrel /NOTCALLED=z selecting nobody (the walk alone)
  cat      cat USERFILE.DAT > /dev/null, the single read the walk is held to
  rm       rm -f of the personal files (MM*, AB*, IRC*) of the users that
           purge20 takes beyond purge10: no target, it shows how much of the
           step from 10% to 20% the file system's deletions alone take

Besides, when strace is there, purge10 runs once more under strace -c -f on
each board (outside the timed runs) and the system calls it makes are given
per purged user, with the calls that make up most of them.

The targets: purge10 <= 0.35 x copy, purge20 <= 1.5 x purge10, purge10 <= 1.15
x noarch10, warn10 <= 1.1 x purge10 and walk <= 3 x cat on the largest board; the step from purge10 to purge20 per extra user on
the largest board <= 1.3 x the same on the smallest (flat across sizes); at
most 64 MiB of resident memory in every run; at most 10 system calls per
purged user on the largest board (when strace is there).

--format-limit adds the board at the format's limits: 32,767 users (the
most the user index can hold) and about 2.8 million e-mails, some 3 GB; it
needs about 10 GB free in the work directory (the board kept aside, and the
copy each run works on). On it purge10 is held to 0.5 x copy instead, and the
system calls per purged user are shown but not checked (its message bases are
nearly the whole board: reading and writing them takes most of the calls).

Every tamrel run works on a fresh copy of the board, made (and flushed)
outside the timed region, without ACTCLNUP.BAT, with its output going to a
file as in a scheduled run. Wall time and peak resident memory come from a
small runner (bench/spawn.cc) around each child. Started by bench/run.sh
after the build.
"""

import argparse
import csv
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE = os.path.join(ROOT, "build", "release")
TAMREL = os.path.join(RELEASE, "tamrel")
MAKE_BOARD = os.path.join(RELEASE, "make_board")
SPAWN = os.path.join(ROOT, "build", "bench", "spawn")  # built by bench/run.sh
RESULTS = os.path.join(ROOT, "bench", "results")

USER_RECORD = 1048
SECURITY_LEVEL_AT = 373  # int16
LAST_CALL_AT = 914  # int32, Unix seconds
DELETED_AT = 381  # int16
WARN_DAYS = 14
MIN_SEC, MAX_SEC = 1, 254  # tamrel's defaults
PATH_FIELD = 40  # SYSPATHS.CFG holds each directory in 40 characters

RUNS = ["copy", "purge10", "noarch10", "warn10", "purge20", "walk", "cat", "rm"]
TARGET_RSS_MIB = 64.0
TARGET_CALLS_PER_USER = 10.0
FORMAT_LIMIT_USERS = 32767  # the most the user index holds
FORMAT_LIMIT_FREE_BYTES = 10 * 2**30


class Board:
    def __init__(self, users, emails=None, sntemail=None):
        self.users = users
        self.emails = 3 * users if emails is None else emails
        self.sntemail = users if sntemail is None else sntemail
        self.oneline = users // 5
        self.archive_bytes = 0  # what purge10's archive holds
        self.votes = 5
        self.pristine = None
        self.bytes = 0
        self.files = 0
        self.not_called = {}  # run -> /NOTCALLED value
        self.expected = {}  # run -> users the walk should select
        self.extra_users = set()  # selected by purge20, not by purge10
        self.warnings = b""  # TAMREL.WRN for warn10
        self.syscalls = None  # (total, {name: calls}) of purge10 under strace
        self.format_limit = False  # the board at the format's limits


def format_limit_board():
    """The board at the format's limits: the most users the index holds and
    2.8 million e-mails (received and sent), about 3 GB."""
    board = Board(FORMAT_LIMIT_USERS, emails=2100000, sntemail=700000)
    board.format_limit = True
    return board


def log(text):
    print(text, flush=True)


def local_day(unix_time):
    t = time.localtime(unix_time)
    return time.mktime((t.tm_year, t.tm_mon, t.tm_mday, 12, 0, 0, 0, 0, -1)) // 86400


def user_records(user_file):
    """(user number, security level, deleted mark, last call) of each whole
    record of the user file."""
    with open(user_file, "rb") as f:
        number = 0
        while True:
            record = f.read(USER_RECORD)
            if len(record) < USER_RECORD:
                return
            number += 1
            (level,) = struct.unpack_from("<h", record, SECURITY_LEVEL_AT)
            (deleted,) = struct.unpack_from("<h", record, DELETED_AT)
            (last_call,) = struct.unpack_from("<i", record, LAST_CALL_AT)
            yield number, level, deleted, last_call


def days_since_last_call(user_file):
    """(user number, calendar days since the last call) of each user the walk
    looks at, as tamrel counts them."""
    today = local_day(time.time())
    return [(number, int(today - local_day(last_call)))
            for number, level, _, last_call in user_records(user_file)
            if MIN_SEC <= level <= MAX_SEC]


def warnings_file(user_file, from_days):
    """TAMREL.WRN warning every user not deleted, in the security range and
    away from_days or more, 30 days ago."""
    today = local_day(time.time())
    warned_at = int(time.time()) - 30 * 86400
    lines = [b"Tamrel warnings"]
    for number, level, deleted, last_call in user_records(user_file):
        if deleted == 0 and MIN_SEC <= level <= MAX_SEC and \
                today - local_day(last_call) >= from_days:
            lines.append(b"%d %d %d" % (number, last_call, warned_at))
    lines.append(b"End %d" % (len(lines) - 1))
    return b"\r\n".join(lines) + b"\r\n"


def choose_thresholds(board, user_file):
    users = days_since_last_call(user_file)
    days = sorted((d for _, d in users), reverse=True)
    selected = {}
    for run, share in (("purge10", 0.10), ("purge20", 0.20)):
        wanted = max(1, round(board.users * share))
        x = days[min(wanted, len(days)) - 1]
        board.not_called[run] = x
        selected[run] = {u for u, d in users if d >= x}
        board.expected[run] = len(selected[run])
    board.not_called["noarch10"] = board.not_called["purge10"]
    board.expected["noarch10"] = board.expected["purge10"]
    board.not_called["warn10"] = board.not_called["purge10"]
    board.expected["warn10"] = board.expected["purge10"]
    board.warnings = warnings_file(user_file, board.not_called["purge10"] - WARN_DAYS)
    board.not_called["walk"] = max(days) + 1
    board.expected["walk"] = 0
    board.extra_users = selected["purge20"] - selected["purge10"]


def make_board(board, work):
    target = os.path.join(work, "board")
    board.pristine = os.path.join(work, "pristine-%d" % board.users)
    for d in (target, board.pristine):
        shutil.rmtree(d, ignore_errors=True)
    subprocess.run([MAKE_BOARD, "--dir", target, "--users", str(board.users),
                    "--emails", str(board.emails), "--sntemail", str(board.sntemail),
                    "--oneline", str(board.oneline), "--votes", str(board.votes),
                    "--seed", "7"], check=True, stdout=subprocess.DEVNULL)
    choose_thresholds(board, os.path.join(target, "DATA", "USERFILE.DAT"))
    # The board's paths name the work directory: it is generated there and kept
    # aside, and every run copies it back to the same place.
    os.rename(target, board.pristine)
    for dirpath, _, names in os.walk(board.pristine):
        for name in names:
            board.files += 1
            board.bytes += os.path.getsize(os.path.join(dirpath, name))


def spawn(argv, cwd="/", stdout=os.devnull):
    """Runs argv to its end through the small runner; answers (wall seconds,
    peak RSS in MiB, exit status)."""
    result = subprocess.run([SPAWN, stdout, cwd] + argv, check=True, capture_output=True,
                            text=True)
    wall, rss_kib, status = result.stdout.split()
    return float(wall), int(rss_kib) / 1024.0, int(status)


def other_tamrel_running():
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() in ("tamrel", "tamrel_tests"):
                    return True
        except OSError:
            pass
    return False


def fresh_copy(board, work, warnings=False):
    target = os.path.join(work, "board")
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-r", board.pristine, target], check=True)
    os.remove(os.path.join(target, "ACTCLNUP.BAT"))
    if warnings:
        with open(os.path.join(target, "DATA", "TAMREL.WRN"), "wb") as f:
            f.write(board.warnings)
    os.sync()
    return target


def run_until_admitted(argv, cwd, out, prepare=None):
    """Runs tamrel; runs it again when another copy held the system-wide lock
    (the second copy ends silently after its banner). prepare() makes the
    board ready before each try."""
    for _ in range(30):
        while other_tamrel_running():
            time.sleep(2)
        if prepare:
            prepare()
        result = spawn(argv, cwd=cwd, stdout=out)
        with open(out, "rb") as f:
            if b"User # Handle" in f.read():
                return result
        log("  tamrel was refused (another copy ran?); trying again")
        time.sleep(5)
    sys.exit("tamrel could not run: another copy kept the lock")


def run_tamrel(board, work, run):
    """One tamrel run on a fresh copy of the board."""
    target = os.path.join(work, "board")
    argv = [TAMREL, "/NOTCALLED=%d" % board.not_called[run]]
    if run == "noarch10":
        argv.append("/ARCHIVE=NO")
    if run == "warn10":
        argv.append("/WARN=%d" % WARN_DAYS)
    wall, rss, _ = run_until_admitted(argv, target, os.path.join(work, "tamrel.out"),
                                      lambda: fresh_copy(board, work, run == "warn10"))
    if run == "purge10":
        board.archive_bytes = sum(
            os.path.getsize(os.path.join(d, n))
            for d, _, names in os.walk(os.path.join(target, "DATA", "TAMREL.ARC")) for n in names)
    with open(os.path.join(target, "DATA", "TAMREL.LOG"), "rb") as f:
        # The report lines follow the five header lines, up to an empty line
        # (before the warned users) or the end; the closing lines ("N user(s)
        # purged; ...") come after them. A report line is 50 characters, the
        # user number right-aligned in the first six.
        lines = f.read().split(b"\r\n")[5:]
        selected = sum(1 for line in lines[:lines.index(b"")]
                       if len(line) == 50 and line[:6].strip().isdigit() and line[6:7] == b" ")
    if selected != board.expected[run]:
        sys.exit("tamrel %s selected %d users, expected %d" % (run, selected, board.expected[run]))
    return wall, rss, selected


def parse_strace_summary(path):
    """(total calls, {syscall: calls}) from the table strace -c writes."""
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(parts) >= 5 and parts[3].isdigit() and parts[-1] != "total":
                try:
                    float(parts[0])
                except ValueError:
                    continue
                calls[parts[-1]] = calls.get(parts[-1], 0) + int(parts[3])
    return sum(calls.values()), calls


def run_under_tool(tool, board, work, run, output):
    """tamrel with the switches of run, under tool (its command line up to
    the program), on a fresh copy of the board; its output into output."""
    run_until_admitted(tool + [TAMREL, "/NOTCALLED=%d" % board.not_called[run]],
                       os.path.join(work, "board"), os.path.join(work, output),
                       lambda: fresh_copy(board, work))


def count_syscalls(board, work):
    """purge10 once more under strace -c -f, outside the timed runs."""
    strace = shutil.which("strace")
    if not strace:
        log("  strace is not installed: no system call counts")
        return
    summary = os.path.join(work, "strace.txt")
    run_under_tool([strace, "-c", "-f", "-o", summary], board, work, "purge10", "tamrel.out")
    board.syscalls = parse_strace_summary(summary)
    total, calls = board.syscalls
    log("  %7d users  purge10 under strace: %d system calls, %.1f per purged user" % (
        board.users, total, total / max(1, board.expected["purge10"])))


def run_copy(board, work):
    target = os.path.join(work, "copy")
    shutil.rmtree(target, ignore_errors=True)
    os.sync()
    wall_cp, rss_cp, status = spawn(["/bin/cp", "-r", board.pristine, target])
    wall_sync, rss_sync, status2 = spawn(["/bin/sync", "-f", target])
    if status or status2:
        sys.exit("copy baseline failed")
    shutil.rmtree(target, ignore_errors=True)
    return wall_cp + wall_sync, max(rss_cp, rss_sync), 0


def personal_file_user(name):
    """The user number of a personal file name (MM<u>.<n>, AB<u>.DAT,
    IRC<u>.DAT), or None."""
    upper = name.upper()
    for prefix, ends in (("MM", "."), ("AB", ".DAT"), ("IRC", ".DAT")):
        if upper.startswith(prefix):
            digits = upper[len(prefix):].split(".", 1)[0]
            rest = upper[len(prefix) + len(digits):]
            if digits.isdigit() and rest.startswith(ends):
                return int(digits)
    return None


def run_rm(board, work):
    target = fresh_copy(board, work)
    data = os.path.join(target, "DATA")
    names = [n for n in os.listdir(data) if personal_file_user(n) in board.extra_users]
    wall, rss, status = spawn(["/bin/rm", "-f", "--"] + names, cwd=data)
    if status:
        sys.exit("rm failed")
    return wall, rss, len(names)


def run_cat(board):
    user_file = os.path.join(board.pristine, "DATA", "USERFILE.DAT")
    wall, rss, status = spawn(["/bin/cat", user_file])
    if status:
        sys.exit("cat failed")
    return wall, rss, 0


def measure(boards, work, reps):
    samples = {(b.users, r): [] for b in boards for r in RUNS}
    for rep in range(reps):
        log("round %d of %d" % (rep + 1, reps))
        for board in boards:
            # Alternate the order from round to round.
            order = RUNS if rep % 2 == 0 else list(reversed(RUNS))
            for run in order:
                if run == "copy":
                    result = run_copy(board, work)
                elif run == "cat":
                    result = run_cat(board)
                elif run == "rm":
                    result = run_rm(board, work)
                else:
                    result = run_tamrel(board, work, run)
                samples[(board.users, run)].append(result)
                log("  %7d users  %-8s %8.3f s  %6.1f MiB" % (board.users, run, result[0],
                                                              result[1]))
    return samples


def summarize(boards, samples):
    rows = []
    for board in boards:
        for run in RUNS:
            walls = [s[0] for s in samples[(board.users, run)]]
            rows.append({
                "users": board.users,
                "emails": board.emails,
                "sntemail": board.sntemail,
                "oneline": board.oneline,
                "board_mib": round(board.bytes / 2**20, 1),
                "files": board.files,
                "run": run,
                "not_called": board.not_called.get(run, ""),
                # users selected; for rm, files deleted
                "selected": samples[(board.users, run)][0][2] if run != "cat" and run != "copy"
                            else "",
                "reps": len(walls),
                "min_s": round(min(walls), 4),
                "median_s": round(statistics.median(walls), 4),
                "peak_rss_mib": round(max(s[1] for s in samples[(board.users, run)]), 1),
            })
    return rows


def row_of(rows, users, run):
    return next(r for r in rows if r["users"] == users and r["run"] == run)


def print_table(boards, rows):
    ratio_base = {"purge10": "copy", "noarch10": "copy", "warn10": "purge10", "purge20": "purge10",
                  "walk": "cat"}
    log("")
    log("%8s %9s %-8s %8s %9s %9s %8s %8s %9s" % ("users", "board", "run", "count", "min s",
                                                   "median s", "ratio", "of", "peak RSS"))
    for board in boards:
        for run in RUNS:
            r = row_of(rows, board.users, run)
            ratio, of = "", ""
            if run in ratio_base:
                base = row_of(rows, board.users, ratio_base[run])
                ratio = "%.2f" % (r["median_s"] / base["median_s"])
                of = ratio_base[run]
            log("%8d %7.0fM  %-8s %8s %9.3f %9.3f %8s %8s %6.1f MiB" % (
                board.users, r["board_mib"], run, r["selected"], r["min_s"], r["median_s"],
                ratio, of, r["peak_rss_mib"]))
        log("")
    log("count: users selected (purge, walk), files deleted (rm)")
    log("")


def step_per_extra_user(rows, users):
    """What one user that purge20 takes beyond purge10 costs on the board of
    that size (seconds, medians), or None when purge20 takes nobody more."""
    p10, p20 = row_of(rows, users, "purge10"), row_of(rows, users, "purge20")
    extra = p20["selected"] - p10["selected"]
    if extra <= 0:
        return None
    return (p20["median_s"] - p10["median_s"]) / extra


def boards_by_users(boards):
    return {b.users: b for b in boards}


def print_syscalls(boards):
    """The system calls of purge10 per purged user, by call, for each board."""
    counted = [b for b in boards if b.syscalls]
    if not counted:
        return
    log("system calls of purge10 per purged user (strace -c -f):")
    for board in counted:
        total, calls = board.syscalls
        selected = max(1, board.expected["purge10"])
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
        log("  %7d users: %6.1f in all; %s" % (board.users, total / selected, ", ".join(
            "%s %.2f" % (name, n / selected) for name, n in top)))
    log("")


def write_syscalls_csv(boards, path):
    counted = [b for b in boards if b.syscalls]
    if not counted:
        return
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["users", "purged", "syscall", "calls", "per_purged_user"])
        for board in counted:
            total, calls = board.syscalls
            selected = max(1, board.expected["purge10"])
            for name, n in sorted(calls.items(), key=lambda kv: -kv[1]) + [("total", total)]:
                w.writerow([board.users, board.expected["purge10"], name, n,
                            round(n / selected, 3)])


def check_targets(boards, rows):
    """PASS/FAIL per target on the largest board (medians); memory on every
    run; the step from 10% to 20% per extra user across the board sizes."""
    limit_board = next((b for b in boards if b.format_limit), None)
    sized = [b for b in boards if not b.format_limit] or boards
    sizes = sorted(b.users for b in sized)
    big, small = sizes[-1], sizes[0]
    get = lambda run: row_of(rows, big, run)
    checks = []
    if limit_board is not None:
        at = lambda run: row_of(rows, limit_board.users, run)
        checks.append(("purge of 10%% <= 0.5 x copy (format-limit board, %d users)"
                       % limit_board.users,
                       at("purge10")["median_s"] / at("copy")["median_s"], 0.5))
        if limit_board.syscalls:
            total, _ = limit_board.syscalls
            log("info  format-limit board: %.1f system calls per purged user (not checked)"
                % (total / max(1, at("purge10")["selected"])))
    if limit_board is not None and sized == [limit_board]:
        # Only the format-limit board: its own targets and memory.
        checks.append(("peak resident memory <= 64 MiB (every run)",
                       max(r["peak_rss_mib"] for r in rows), TARGET_RSS_MIB))
        return report_checks(checks, boards, rows, sizes, get)
    checks += [
        ("purge of 10%% <= 0.35 x copy (%d users)" % big,
         get("purge10")["median_s"] / get("copy")["median_s"], 0.35),
        ("purge of 10%% with its archive <= 1.15 x without (%d users)" % big,
         get("purge10")["median_s"] / get("noarch10")["median_s"], 1.15),
        ("purge of 10%% with /WARN <= 1.1 x without (%d users)" % big,
         get("warn10")["median_s"] / get("purge10")["median_s"], 1.1),
        ("purge of 20%% <= 1.5 x purge of 10%% (%d users)" % big,
         get("purge20")["median_s"] / get("purge10")["median_s"], 1.5),
        ("walk selecting nobody <= 3 x cat USERFILE.DAT (%d users)" % big,
         get("walk")["median_s"] / get("cat")["median_s"], 3.0),
        ("peak resident memory <= 64 MiB (every run)",
         max(r["peak_rss_mib"] for r in rows), TARGET_RSS_MIB),
    ]
    big_board = next(b for b in sized if b.users == big)
    if big_board.syscalls:
        total, _ = big_board.syscalls
        checks.append(("system calls per purged user <= %d (purge10, %d users)"
                       % (TARGET_CALLS_PER_USER, big),
                       total / max(1, get("purge10")["selected"]), TARGET_CALLS_PER_USER))
    # The cost of each user the step from 10% to 20% adds must not grow with
    # the board: the step on the largest board per extra user against the
    # smallest. It needs two sizes and a step on both.
    step_big, step_small = step_per_extra_user(rows, big), step_per_extra_user(rows, small)
    if big == small:
        log("info  one board size: the step per extra user is not compared across sizes")
    elif step_big is None or step_small is None or step_small <= 0:
        checks.append(("step 10%% -> 20%% per extra user: %d users <= 1.3 x %d users "
                       "(no step to compare)" % (big, small), float("inf"), 1.3))
    else:
        checks.append(("step 10%% -> 20%% per extra user: %d users <= 1.3 x %d users"
                       % (big, small), step_big / step_small, 1.3))
    return report_checks(checks, boards, rows, sizes, get)


def report_checks(checks, boards, rows, sizes, get):
    """Prints the checks and what the runs tell beside them; True when every
    check passed."""
    passed = True
    for name, value, limit in checks:
        ok = value <= limit
        passed = passed and ok
        log("%s  %-66s %7.2f (limit %.2f)" % ("PASS" if ok else "FAIL", name, value, limit))
    for board in boards:
        log("info  %6d users: purge10's archive holds %.1f MiB (the board %.0f MiB)" % (
            board.users, board.archive_bytes / 2**20, board.bytes / 2**20))
    rm, purge10 = get("rm"), get("purge10")
    log("info  deleting the %s personal files of the users purge20 takes beyond purge10 takes"
        % rm["selected"])
    log("      %.3f s by itself (rm -f); purge10 plus that is %.2f x purge10" % (
        rm["median_s"], (purge10["median_s"] + rm["median_s"]) / purge10["median_s"]))
    # The step per extra user by board size, with and without the deletion
    # of their personal files.
    for users in sizes:
        step = step_per_extra_user(rows, users)
        if step is None:
            continue
        p10, p20, rm_row = (row_of(rows, users, run) for run in ("purge10", "purge20", "rm"))
        extra = p20["selected"] - p10["selected"]
        log("info  %6d users: purge20 - purge10 = %.3f s, %.0f us per extra user, "
            "%.0f us without rm" % (users, step * extra, step * 1e6,
                                    (step * extra - rm_row["median_s"]) / extra * 1e6))
    return passed


def write_csv(rows, path):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)


def write_svg(boards, rows, path):
    colors = {"copy": "#444444", "purge10": "#d62728", "noarch10": "#e377c2", "warn10": "#9467bd",
              "purge20": "#ff7f0e",
              "walk": "#1f77b4", "cat": "#2ca02c", "rm": "#8c564b"}
    labels = {"copy": "copy + sync", "purge10": "purge 10%", "noarch10": "purge 10%, no archive",
              "warn10": "purge 10%, /WARN=14",
              "purge20": "purge 20%",
              "walk": "walk, nobody selected", "cat": "cat USERFILE.DAT",
              "rm": "rm files of 20% - 10%"}
    width, height = 640, 400
    left, right, top, bottom = 60, 190, 30, 50
    xs = [b.users for b in boards]
    y_max = max(r["median_s"] for r in rows) * 1.1 or 1.0
    x_min, x_max = 0, max(xs) * 1.05

    def px(x):
        return left + (x - x_min) / (x_max - x_min) * (width - left - right)

    def py(y):
        return height - bottom - y / y_max * (height - top - bottom)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="14">tamrel: median wall time vs. board size</text>'
           % left]
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' %
               (left, height - bottom, width - right, height - bottom))
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' %
               (left, top, left, height - bottom))
    for i in range(6):
        y = y_max * i / 5
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#dddddd"/>' %
                   (left, py(y), width - right, py(y)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%.1f</text>' % (left - 6, py(y) + 4, y))
    for x in xs:
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' %
                   (px(x), height - bottom + 18, x))
    out.append('<text x="%d" y="%d" text-anchor="middle">users (e-mails 3x, sent 1x, '
               'oneliners 0.2x)</text>' % ((left + width - right) // 2, height - 10))
    out.append('<text x="14" y="%d" transform="rotate(-90 14 %d)" text-anchor="middle">'
               'seconds</text>' % ((top + height - bottom) // 2, (top + height - bottom) // 2))
    for i, run in enumerate(RUNS):
        points = " ".join("%.1f,%.1f" % (px(b.users), py(row_of(rows, b.users, run)["median_s"]))
                          for b in boards)
        out.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>' %
                   (colors[run], points))
        for b in boards:
            out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' %
                       (px(b.users), py(row_of(rows, b.users, run)["median_s"]), colors[run]))
        ly = top + 10 + i * 20
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"/>' %
                   (width - right + 15, ly, width - right + 35, ly, colors[run]))
        out.append('<text x="%d" y="%d">%s</text>' % (width - right + 40, ly + 4, labels[run]))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def callgrind_walk(board, work):
    """Instructions of the walk that selects nobody, under callgrind."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        log("callgrind: valgrind is not installed")
        return
    out_file = os.path.join(work, "callgrind.out")
    run_under_tool([valgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file], board, work,
                   "walk", "callgrind.log")
    with open(out_file) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                ir = int(line.split()[1])
                log("callgrind: walk of %d users: %d instructions, %.0f per record" %
                    (board.users, ir, ir / board.users))
                return
    log("callgrind: no totals found in " + out_file)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--reps", type=int, default=5, help="rounds of every run (default 5)")
    p.add_argument("--sizes", default="25000,50000,100000",
                   help="board sizes in users, comma-separated (default 25000,50000,100000)")
    p.add_argument("--work", default="/tmp/tamrel-bench",
                   help="work directory; short, as the board's paths must fit 40 characters")
    p.add_argument("--format-limit", action="store_true",
                   help="also the board at the format's limits (32,767 users, about 2.8 million "
                        "e-mails, some 3 GB; needs about 10 GB free)")
    p.add_argument("--no-strace", action="store_true",
                   help="leave out the system call counts")
    p.add_argument("--callgrind", action="store_true",
                   help="also count the walk's instructions with valgrind --tool=callgrind")
    args = p.parse_args()

    work = os.path.abspath(args.work)
    if len(os.path.join(work, "board", "BACKUP")) > PATH_FIELD:
        sys.exit("--work %s is too long for the board's 40-character paths" % work)
    os.makedirs(work, exist_ok=True)
    os.makedirs(RESULTS, exist_ok=True)
    boards = [Board(int(s)) for s in args.sizes.split(",") if s]
    if args.format_limit:
        free = shutil.disk_usage(work).free
        if free < FORMAT_LIMIT_FREE_BYTES:
            sys.exit("--format-limit needs about %.0f GiB free in %s; %.1f GiB are" % (
                FORMAT_LIMIT_FREE_BYTES / 2**30, work, free / 2**30))
        boards.append(format_limit_board())
    boards.sort(key=lambda b: b.users)
    if not boards:
        sys.exit("no board sizes given")
    for board in boards:
        log("generating a board of %d users" % board.users)
        make_board(board, work)
        log("  %.0f MiB in %d files; /NOTCALLED=%d selects %d, =%d selects %d" % (
            board.bytes / 2**20, board.files, board.not_called["purge10"],
            board.expected["purge10"], board.not_called["purge20"], board.expected["purge20"]))

    if not args.no_strace:
        for board in boards:
            count_syscalls(board, work)
    samples = measure(boards, work, args.reps)
    rows = summarize(boards, samples)
    print_table(boards, rows)
    print_syscalls(boards)
    write_syscalls_csv(boards, os.path.join(RESULTS, "syscalls.csv"))
    passed = check_targets(boards, rows)
    write_csv(rows, os.path.join(RESULTS, "bench.csv"))
    write_svg(boards, rows, os.path.join(RESULTS, "bench.svg"))
    log("wrote %s and %s" % (os.path.join(RESULTS, "bench.csv"),
                             os.path.join(RESULTS, "bench.svg")))
    if args.callgrind:
        callgrind_walk(max(boards, key=lambda b: b.users), work)
    for board in boards:
        shutil.rmtree(board.pristine, ignore_errors=True)
    shutil.rmtree(os.path.join(work, "board"), ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
