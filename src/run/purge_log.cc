/*
 * Formats the purge report and puts it on the console and into the purge log. WritePurgeLog
 * truncates the file and writes the header, so it has to run before anything is appended;
 * ReportLines and WriteLog then add lines at the end.
 */
#include "run/purge_log.h"

#include <cstdio>

#include "board/sys_paths.h"
#include "common/app_version.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"

namespace tamrel {
namespace {

std::string PurgeLogPath() { return JoinPath(LoadedPaths().data_dir, kPurgeLogName); }

std::string LogHeader(Env& env) {
  CivilTime now = LocalNow(env);
  char created[64];
  std::snprintf(created, sizeof created, "Created @ %02d:%02d:%02d on %02d-%02d-%04d", now.hour,
                now.minute, now.second, now.month, now.day, now.year);
  std::string header = std::string("Tamrel v") + kAppVersion + kCrLf;
  header += std::string(created) + kCrLf;
  header += kCrLf;
  header += std::string(kColumnsLine) + kCrLf;
  header += std::string(kRulerLine) + kCrLf;
  return header;
}

}  // namespace

std::string ProblemsLine(int64_t logged_before) {
  const int64_t problems = LoggedLineCount() - logged_before;
  return problems > 0 ? DecimalText(problems) + kProblemsNote : std::string();
}

std::string ReportLine(int32_t user_number, std::string_view handle, int32_t security_level,
                       int32_t days) {
  // The widths 6, 32, 3 and 6 with three blanks make 50 columns, matching kRulerLine. A longer
  // number keeps its leading digits, so 1234567 shows as 123456 and the columns stay aligned.
  std::string line = PadText(DecimalText(user_number), 6, " ", "PAD_LEFT", true);
  line += ' ';
  line += PadText(Trim(handle), 32, " ", "PAD_RIGHT", true);
  line += ' ';
  line += PadText(DecimalText(security_level), 3, " ", "PAD_LEFT", true);
  line += ' ';
  line += PadText(DecimalText(days), 6, " ", "PAD_LEFT", true);
  return line;
}

bool WritePurgeLog(Env& env, const std::string& lines) {
  std::string err;
  auto log = env.OpenFile(PurgeLogPath(), OpenMode::kTruncate, &err);
  std::string header = LogHeader(env);
  // PurgeUsers stops on this false before it removes anybody, so no user is deleted without a log
  // to name them.
  if (!log || !log->Append(header.data(), header.size(), &err)) {
    LogFailure("PurgeUsers", "modStartup", err);
    return false;
  }
  if (!lines.empty() && !AppendWhole(log.get(), lines, &err)) {
    LogFailure("WriteLog", "modTamrel", err);
  }
  return true;
}

void ReportLines(Env& env, const std::vector<std::string>& lines, bool log) {
  // One HeldFile serves the whole batch, so the lines share it instead of each making its own.
  HeldFile purge_log(env, PurgeLogPath(), OpenMode::kWrite);
  for (const std::string& line : lines) {
    ConWrite(line, true);
    if (log) WriteLog(&purge_log, line);
  }
}

void WriteLog(Env& env, std::string_view text) {
  HeldFile log(env, PurgeLogPath(), OpenMode::kWrite);
  WriteLog(&log, text);
}

void WriteLog(HeldFile* log, std::string_view text) {
  std::string err;
  // Text and line end are joined first so that they go out in a single append.
  std::string line = std::string(text) + kCrLf;
  File* file = log->Open(&err);
  // The caller gets no result: a line that can't be written costs an entry in the error log, not
  // the purge.
  if (file == nullptr || !AppendWhole(file, line, &err)) {
    LogFailure("WriteLog", "modTamrel", err);
  }
}

}  // namespace tamrel
