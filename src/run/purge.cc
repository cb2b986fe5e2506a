#include "run/purge.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "board/flags.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "common/app_version.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"
#include "removal/delete_user.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modStartup";
constexpr char kColumnsLine[] = "User # Handle                           SL  L Call";
constexpr char kRulerLine[] = "------ -------------------------------- --- ------";
// Records read per system call during the walk.
constexpr int32_t kRecordsPerRead = 256;

// The progress counter. On a terminal each count overwrites the last one at
// once; into a file or pipe the counts are gathered and written at least every
// 100 ms and before any other output, with the same bytes in the same order.
class ProgressCounter {
 public:
  ProgressCounter() : to_console_(GetEnv()->StdoutIsConsole()) {}
  ~ProgressCounter() { Flush(); }

  void Show(int32_t n) {
    std::string text = PadText(DecimalText(n), 6, " ", "PAD_LEFT", true);
    if (to_console_) {
      ConSetColumn(0);
      ConWrite(text, false);
      return;
    }
    pending_ += text;
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ >= std::chrono::milliseconds(100)) Flush();
  }

  void Flush() {
    if (!pending_.empty()) ConWrite(pending_, false);
    pending_.clear();
    last_flush_ = std::chrono::steady_clock::now();
  }

 private:
  bool to_console_;
  std::string pending_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

std::string LogHeader() {
  CivilTime now = LocalNow();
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

bool WriteLogHeader(const std::string& path) {
  std::string err;
  auto log = GetEnv()->OpenFile(path, OpenMode::kTruncate, &err);
  std::string header = LogHeader();
  if (!log || !log->Append(header.data(), header.size(), &err)) {
    LogFailure("PurgeUsers", kModule, err);
    return false;
  }
  return true;
}

// Walks the user file; answers false when a failure stopped the walk early.
bool WalkUsers(const RunSettings& settings, const std::string& path, std::vector<int32_t>* selected) {
  std::string err;
  auto file = GetEnv()->OpenFile(path, OpenMode::kRead, &err);
  int64_t size = file ? file->Size(&err) : -1;
  if (size < 0) {
    LogFailure("PurgeUsers", kModule, err);
    return false;
  }
  const auto record_size = static_cast<int64_t>(user_layout::kSize);
  const auto count = static_cast<int32_t>(std::min<int64_t>(size / record_size, INT32_MAX));
  std::vector<uint8_t> chunk(static_cast<size_t>(kRecordsPerRead) * user_layout::kSize);
  int32_t chunk_first = 1;
  int32_t chunk_records = 0;
  ProgressCounter progress;
  for (int32_t n = 1; n <= count; ++n) {
    progress.Show(n);
    if (n >= chunk_first + chunk_records) {
      chunk_first = n;
      size_t got = 0;
      if (!file->ReadAt((n - 1) * record_size, chunk.data(), chunk.size(), &got, &err)) {
        progress.Flush();
        LogFailure("PurgeUsers", kModule, err);
        return false;
      }
      chunk_records = static_cast<int32_t>(got / user_layout::kSize);
      if (chunk_records == 0) break;  // the file shrank under us: nothing more to visit
    }
    const uint8_t* bytes =
        chunk.data() + static_cast<size_t>(n - chunk_first) * user_layout::kSize;
    UserRecord user = DecodeUserRecord(bytes);
    if (user.security_level > settings.max_sec || user.security_level < settings.min_sec) {
      continue;
    }
    int32_t zone = 0;
    if (!StrictInt32(TimeZoneText(), &zone)) {
      progress.Flush();
      LogFailure("PurgeUsers", kModule, "The system's time zone cannot be determined");
      return false;
    }
    int32_t days = DaysBetween(user.last_call, GetEnv()->NowUnix(), zone);
    if (!IsSelected(settings, FactsOf(user, days), user.flags)) continue;
    std::string line = ReportLine(n, user.handle, user.security_level, days);
    progress.Flush();
    ConSetColumn(0);
    ConWrite(line, true);
    if (!settings.dry_run) WriteLog(line);
    selected->push_back(n);
  }
  progress.Flush();
  return true;
}

}  // namespace

float RatioOf(int32_t numerator, int32_t divisor) {
  if (divisor <= 0) return 0;
  return static_cast<float>(static_cast<double>(numerator) / static_cast<double>(divisor));
}

UserFacts FactsOf(const UserRecord& user, int32_t days) {
  UserFacts f;
  f.security_level = user.security_level;
  f.days = days;
  f.upload_kb = user.upload_kb;
  f.download_kb = user.download_kb;
  f.post_call_ratio = RatioOf(user.posts, user.calls);
  f.upload_download_ratio = RatioOf(user.uploads, user.downloads);
  return f;
}

bool IsSelected(const RunSettings& s, const UserFacts& f, std::string_view user_flags) {
  if (f.security_level > s.max_sec || f.security_level < s.min_sec) return false;
  bool given = false;
  if (s.not_called >= 0) {
    given = true;
    if (f.days < s.not_called) return false;
  }
  if (s.ulk_limit > 0) {
    given = true;
    if (f.upload_kb > s.ulk_limit) return false;
  }
  if (s.dlk_limit > 0) {
    given = true;
    if (f.download_kb < s.dlk_limit) return false;
  }
  if (s.pcr_limit > 0) {
    given = true;
    if (!(f.post_call_ratio <= s.pcr_limit)) return false;
  }
  if (s.udr_limit > 0) {
    given = true;
    if (!(f.upload_download_ratio <= s.udr_limit)) return false;
  }
  if (!s.flag_filter.empty()) {
    given = true;
    if (!CompareFlags(user_flags, s.flag_filter)) return false;
  }
  return given;
}

std::string ReportLine(int32_t user_number, std::string_view handle, int32_t security_level,
                       int32_t days) {
  std::string line = PadText(DecimalText(user_number), 6, " ", "PAD_LEFT", true);
  line += ' ';
  line += PadText(Trim(handle), 32, " ", "PAD_RIGHT", true);
  line += ' ';
  line += PadText(DecimalText(security_level), 3, " ", "PAD_LEFT", true);
  line += ' ';
  line += PadText(DecimalText(days), 6, " ", "PAD_LEFT", true);
  return line;
}

void WriteLog(std::string_view text) {
  std::string err;
  if (!AppendToFile(JoinPath(LoadedPaths().data_dir, kPurgeLogName), text, false, true, &err)) {
    LogFailure("WriteLog", "modTamrel", err);
  }
}

void PurgeUsers(RunSettings* settings) {
  if (!settings->dry_run && !WriteLogHeader(JoinPath(LoadedPaths().data_dir, kPurgeLogName))) {
    return;
  }
  ConWrite(kColumnsLine, true);
  ConWrite(kRulerLine, true);
  std::string user_path = UserFilePath();
  std::vector<int32_t> selected;
  if (FileExists(user_path)) {
    bool walked = WalkUsers(*settings, user_path, &selected);
    if (walked) {
      ConSetColumn(0);
      ConWrite(PadText("", 6, " ", "PAD_RIGHT", true), true);
    }
  }
  if (settings->dry_run) {
    ConWrite(DecimalText(static_cast<int64_t>(selected.size())) + " user(s) would be purged.",
             true);
    return;
  }
  settings->user_purged = !selected.empty();
  // Users selected before a failure stopped the walk are removed all the same.
  if (!selected.empty()) DeleteUser(selected);
}

}  // namespace tamrel
