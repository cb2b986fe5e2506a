// Runs of the built tamrel executable for the end-to-end tests: output into a
// pipe, a file or (POSIX) a pseudo-terminal, and a clear failure when the run
// was refused because another copy of tamrel on the machine held its lock.
#pragma once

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

enum class Output { kPipe, kFile, kTerminal };  // kTerminal: POSIX only

struct TamrelRunOptions {
  Output output = Output::kPipe;
  bool utc = false;           // POSIX: TZ=UTC (a Windows program takes the machine's zone)
  bool merge_stderr = false;  // standard error into the same output
  bool refusal_expected = false;
};

struct TamrelRun {
  int status = -1;
  std::string out;
};

// Runs tamrel (TAMREL_BINARY) in dir with the arguments and standard input
// empty. Unless refusal_expected, a run that printed only the banner while
// another process held the run lock fails the test with a sentence that says so.
TamrelRun RunBuiltTamrel(const std::string& dir, const std::string& args,
                         const TamrelRunOptions& options = {});

}  // namespace tamrel::test
