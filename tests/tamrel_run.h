// Running the built tamrel executable on a board from a test: as the test's
// own account or, on POSIX, as another account, with standard output and
// standard error kept apart; and reading a run's report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace tamrel::test {

// The user numbers of the report lines in a run's standard output.
std::set<int32_t> ReportedUsers(const std::string& out);

#ifndef _WIN32
struct RunResult {
  int status = -1;  // the exit status; -1 when the program did not end normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs TAMREL_BINARY with args (split at spaces) in dir, with TZ=UTC and
// standard input empty. With uid >= 0 the child takes that user and group
// (and no supplementary groups) before it starts the program.
RunResult RunTamrel(const std::string& tamrel, const std::string& dir, const std::string& args,
                    int64_t uid = -1, int64_t gid = -1);
#endif

}  // namespace tamrel::test
