// Runs of the built tamrel executable for the end-to-end tests: output into a
// pipe, a file or (POSIX) a pseudo-terminal, standard error kept apart or
// merged, as the test's own account or (POSIX) another one; a clear failure
// when the run was refused because another copy of tamrel on the machine
// held its lock; and reading a run's report.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tamrel::test {

// The line end of tamrel's console output on this platform.
#ifdef _WIN32
inline constexpr char kConsoleNewline[] = "\r\n";
#else
inline constexpr char kConsoleNewline[] = "\n";
#endif

// The banner every run prints first, with the given line end.
std::string Banner(const std::string& newline = kConsoleNewline);

// Whether a process holds tamrel's system-wide run lock now. Only looks: the
// lock is not taken.
bool RunLockHeld();

// The user numbers of the report lines in a run's standard output (with or
// without the progress counts before each line).
std::set<int32_t> ReportedUsers(const std::string& out);

enum class Output { kPipe, kFile, kTerminal };  // kTerminal: POSIX only

// POSIX: told of the run's process while it runs (to stop and continue it,
// say). Both calls come from the test's thread that waits for the run.
class RunWatcher {
 public:
  virtual ~RunWatcher() = default;
  // The process has started; it may not have reached tamrel yet.
  virtual void Started(int64_t pid) = 0;
  // The process has ended and is not yet reaped, so its id has not gone to
  // another process: the watcher must not touch it after this returns.
  virtual void Ended() = 0;
};

struct TamrelRunOptions {
  Output output = Output::kPipe;
  bool utc = false;           // POSIX: TZ=UTC (a Windows program takes the machine's zone)
  bool merge_stderr = false;  // standard error into the same output (a terminal always is)
  bool refusal_expected = false;
  // POSIX: with uid >= 0 the run takes that user and group, and no
  // supplementary groups (the test must be root).
  int64_t uid = -1;
  int64_t gid = -1;
  // POSIX, as root: the run gets a network namespace of its own, where its
  // run lock (an abstract socket name) meets no other copy's on the machine.
  // Elsewhere the run shares the machine's lock as usual.
  bool own_lock_namespace = false;
  // POSIX: the run's clock starts at this moment ("2026-03-01 12:00:00",
  // read in the run's zone) and runs on from there, through faketime (see
  // FakeTimeAvailable); empty: the machine's clock.
  std::string fake_time = std::string();
  // POSIX: told when the run's process starts and ends; nullptr for none.
  RunWatcher* watcher = nullptr;
};

struct TamrelRun {
  int status = -1;  // the exit status; -1 when the program did not end normally
  std::string out;  // standard output (and error when merged)
  std::string err;  // POSIX: standard error when not merged; empty on Windows
};

// Whether runs can be given a clock of their own (fake_time): faketime is
// installed (scripts/install-deps.sh installs it). Never on Windows.
bool FakeTimeAvailable();

// Runs tamrel (TAMREL_BINARY) in dir with the arguments (split at spaces)
// and standard input empty. Unless refusal_expected, a run that printed only
// the banner while another process held the run lock fails the test with a
// sentence that says so.
TamrelRun RunBuiltTamrel(const std::string& dir, const std::string& args,
                         const TamrelRunOptions& options = {});

}  // namespace tamrel::test
