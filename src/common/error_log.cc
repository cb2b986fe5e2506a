#include "common/error_log.h"

#include <cstdio>

#include "common/app_version.h"
#include "common/dates.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {

std::string ErrorLogLine(std::string_view stamp, std::string_view program,
                         std::string_view procedure, std::string_view version,
                         std::string_view module, std::string_view description) {
  std::string line(stamp);
  line += ' ';
  line += Trim(program);
  line += " v";
  line += version;
  line += "  ";
  line += Trim(module);
  line += ' ';
  line += Trim(procedure);
  line += " - ";
  line += Trim(description);
  return line;
}

bool LogError(std::string_view procedure, std::string_view version, std::string_view module,
              std::string_view description, std::string_view log_file) {
  std::string file = Trim(log_file);
  if (file.empty()) file = kErrorLogName;
  CivilTime now = LocalNow();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s %04d-%02d-%02d %02d:%02d:%02d", WeekdayName(now), now.year,
                now.month, now.day, now.hour, now.minute, now.second);
  std::string line =
      ErrorLogLine(stamp, GetEnv()->ProgramName(), procedure, version, module, description);
  if (AppendToFile(file, line, false, true)) return true;
  // The log's directory or the file can't be written (or the disk is full):
  // a scheduled run's standard error ends up in the sysop's mail, so the
  // failure is not lost without a word.
  // Its line ends as the platform's console lines end (the file's stay CR LF).
  std::string shown = "Error: " + line + std::string(GetEnv()->ConsoleLineEnd());
  GetEnv()->StderrWrite(shown.data(), shown.size());
  return false;
}

bool LogFailure(std::string_view procedure, std::string_view module, std::string_view description) {
  return LogError(procedure, kAppVersion, module, description, kErrorLogName);
}

}  // namespace tamrel
