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

namespace {

int64_t g_logged_lines = 0;
Env* g_log_env = nullptr;

Env& LogEnv() { return g_log_env != nullptr ? *g_log_env : *PlatformEnv(); }

std::string StampOfNow() {
  CivilTime now = LocalNow(LogEnv());
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s %04d-%02d-%02d %02d:%02d:%02d", WeekdayName(now), now.year,
                now.month, now.day, now.hour, now.minute, now.second);
  return stamp;
}

// Appends the lines in one write, CR LF after each.
bool AppendLines(std::string_view log_file, const std::vector<std::string>& lines) {
  g_logged_lines += static_cast<int64_t>(lines.size());
  std::string file = Trim(log_file);
  if (file.empty()) file = kErrorLogName;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\r\n";
    joined += lines[i];
  }
  if (AppendToFile(LogEnv(), file, joined, false, true)) return true;
  // The log's directory or the file can't be written (or the disk is full):
  // a scheduled run's standard error ends up in the sysop's mail, so the
  // failure is not lost without a word.
  // Its lines end as the platform's console lines end (the file's stay CR LF).
  std::string shown;
  for (const std::string& line : lines) {
    shown += "Error: " + line + std::string(LogEnv().ConsoleLineEnd());
  }
  LogEnv().StderrWrite(shown.data(), shown.size());
  return false;
}

}  // namespace

Env* SetErrorLogEnv(Env* env) {
  Env* previous = g_log_env;
  g_log_env = env;
  return previous;
}

int64_t LoggedLineCount() { return g_logged_lines; }

bool LogError(std::string_view procedure, std::string_view version, std::string_view module,
              std::string_view description, std::string_view log_file) {
  return AppendLines(log_file, {ErrorLogLine(StampOfNow(), LogEnv().ProgramName(), procedure,
                                             version, module, description)});
}

bool LogFailures(std::string_view procedure, std::string_view module,
                 const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) return true;
  const std::string stamp = StampOfNow();
  const std::string program = LogEnv().ProgramName();
  std::vector<std::string> lines;
  for (const std::string& description : descriptions) {
    lines.push_back(ErrorLogLine(stamp, program, procedure, kAppVersion, module, description));
  }
  return AppendLines(kErrorLogName, lines);
}

bool LogFailure(std::string_view procedure, std::string_view module, std::string_view description) {
  return LogError(procedure, kAppVersion, module, description, kErrorLogName);
}

}  // namespace tamrel
