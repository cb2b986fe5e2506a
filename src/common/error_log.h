// The board's shared error log, NLKERROR.LOG: one line per failure,
//   Fri 2013-06-28 18:47:06 Tamrel v1.1.130628  modTamrel WriteLog - Permission denied
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class Env;

inline constexpr char kErrorLogName[] = "NLKERROR.LOG";

// The log is the run's, like its standard streams: its lines are written,
// and their stamps read, through the Env the run was started with (Main
// binds it), the platform's own until one is bound. Answers the previous
// one; nullptr restores the platform's.
Env* SetErrorLogEnv(Env* env);

// Appends one line; an empty log file name means NLKERROR.LOG in the current
// directory. True when the line was appended; otherwise the line, preceded
// by "Error: " and followed by the console's line end (Env::ConsoleLineEnd),
// goes to standard error instead.
bool LogError(std::string_view procedure, std::string_view version, std::string_view module,
              std::string_view description, std::string_view log_file);

// The form every routine of the tool uses: this version, NLKERROR.LOG.
bool LogFailure(std::string_view procedure, std::string_view module, std::string_view description);

// Several failures of one routine, one line each as LogFailure writes them,
// appended together in one write (a run that meets the same failure for
// thousands of users would otherwise open the log for each). True when the
// lines were appended; otherwise they go to standard error.
bool LogFailures(std::string_view procedure, std::string_view module,
                 const std::vector<std::string>& descriptions);

// How many lines the log calls of this process have written (into the log
// or, failing that, onto standard error): a run counts the problems it
// logged by the difference.
int64_t LoggedLineCount();

// The line LogError writes (without CR LF) for a given time stamp text.
std::string ErrorLogLine(std::string_view stamp, std::string_view program,
                         std::string_view procedure, std::string_view version,
                         std::string_view module, std::string_view description);

}  // namespace tamrel
