/*
 * Decides which users a purge takes, in one pass over the user file. SelectUsers starts WalkUsers,
 * which reads records in blocks, weighs each for the guard, notes a warning that still stands, and
 * then tests the security range, the criteria, the exemptions and the warning, in that order. What
 * it learns gathers in one Selection, which stays filled up to the point of a failure. IsSelected
 * holds the criteria and works on the UserFacts that FactsOf draws from a record.
 */
#include "run/select_users.h"

#include <algorithm>

#include "board/flags.h"
#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/user_file.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "run/local_day.h"
#include "run/progress.h"
#include "run/purge_log.h"
#include "run/purge_warnings.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modStartup";
// Records read per system call during the walk.
constexpr int32_t kRecordsPerRead = 256;

// Counts a user not deleted for the guard, and keeps the newest last call.
void WeighForGuard(const uint8_t* bytes, int32_t n, int64_t now, int32_t zone, GuardFacts* g) {
  if (GetInt16(bytes, user_layout::kDeleted) != 0) return;
  ++g->live;
  int32_t last_call = GetInt32(bytes, user_layout::kLastCall);
  // The first user not deleted is taken whatever the last call holds; after that only a later call
  // replaces it, so of two equal calls the lower user number stays.
  if (g->any_call && last_call <= g->newest_call) return;
  g->any_call = true;
  g->newest_call = last_call;
  g->newest_user = n;
  g->newest_days = DaysBetween(last_call, now, zone);
}

// The facts as they will be once days more have passed without a call.
UserFacts LaterFacts(UserFacts facts, int32_t days) {
  // Added in 64 bits and capped, so a huge day count stays at INT32_MAX instead of wrapping below
  // zero.
  facts.days = static_cast<int32_t>(std::min<int64_t>(int64_t{facts.days} + days, INT32_MAX));
  return facts;
}

// Walks the user file; answers false when a failure stopped the walk early.
bool WalkUsers(Env& env, const RunSettings& settings, const WarningList& warnings,
               const std::string& path, Selection* selection) {
  std::string err;
  auto file = env.OpenFile(path, OpenMode::kRead, &err);
  int64_t size = file ? file->Size(&err) : -1;
  if (size < 0) {
    LogFailure("PurgeUsers", kModule, err);
    return false;
  }
  const auto record_size = static_cast<int64_t>(user_layout::kSize);
  // The division drops an incomplete record at the end of the file.
  const auto count = static_cast<int32_t>(std::min<int64_t>(size / record_size, INT32_MAX));
  std::vector<uint8_t> chunk(static_cast<size_t>(kRecordsPerRead) * user_layout::kSize);
  int32_t chunk_first = 1;
  int32_t chunk_records = 0;
  ProgressCounter progress(env);
  ZoneOfNow zone_of_now;
  for (int32_t n = 1; n <= count; ++n) {
    progress.Show(n);
    // True at user 1, as the block starts out empty, and again once the block is used up. After a
    // full block of 256 the next read starts at user 257; if a read brought only 100 records, it
    // starts at user 101.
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
    const uint8_t* bytes = chunk.data() + static_cast<size_t>(n - chunk_first) * user_layout::kSize;
    // Read anew for each record, so a walk that passes midnight counts the remaining users against
    // the new day.
    int64_t now = env.NowUnix();
    int32_t zone = 0;
    if (!zone_of_now.Get(env, now, &zone)) {
      progress.Flush();
      LogFailure("PurgeUsers", kModule, "The system's time zone cannot be determined");
      return false;
    }
    WeighForGuard(bytes, n, now, zone, &selection->guard);
    // Set before the checks below can skip the user: GiveWarnings takes old entries only from
    // beyond this number.
    selection->last_visited = n;
    const bool deleted = GetInt16(bytes, user_layout::kDeleted) != 0;
    // A deleted user is warned of nothing: the record goes as before.
    const bool warn = settings.warn_days > 0 && !deleted;
    const Warning* standing =
        warn ? warnings.Standing(n, GetInt32(bytes, user_layout::kLastCall)) : nullptr;
    // Noted before the range, the criteria and the exemptions are tested. A user whom those skip
    // today would otherwise lose a warning that still stands, as GiveWarnings starts its new list
    // from these.
    if (standing != nullptr) selection->standing.Add(*standing);
    int32_t level = GetInt16(bytes, user_layout::kSecurityLevel);
    if (level > settings.max_sec || level < settings.min_sec) continue;
    int32_t days = DaysBetween(GetInt32(bytes, user_layout::kLastCall), now, zone);
    std::string_view flags(reinterpret_cast<const char*>(bytes) + user_layout::kFlags.offset,
                           user_layout::kFlags.width);
    UserFacts facts = FactsOf(bytes, days);
    const bool selected = IsSelected(settings, facts, flags);
    // A user the criteria do not select yet goes on if they would within the warning's days. With
    // /NOTCALLED at 90 and 14 days of warning, a user at 80 days goes on (94), one at 70 does not
    // (84).
    if (!selected &&
        !(warn && IsSelected(settings, LaterFacts(facts, settings.warn_days), flags))) {
      continue;
    }
    // Exempt users are only counted: a report line would read as a purge.
    if (settings.exemptions.Keeps(n, flags)) {
      // Tested before the warning, so an exempt user gets no e-mail; one selected only by the
      // later day count is not counted either.
      if (selected) ++selection->exempted;
      continue;
    }
    if (warn &&
        !PurgeAfterWarning(settings, n, bytes, days, selected, standing, now, zone, selection)) {
      continue;
    }
    std::string line = ReportLine(n, GetText(bytes, user_layout::kHandle), level, days);
    progress.ShowLine(line);
    selection->log_lines += line + kCrLf;
    selection->users.push_back(n);
    // A record deleted before is walked as the others, but takes nobody away.
    if (GetInt16(bytes, user_layout::kDeleted) == 0) ++selection->guard.to_purge;
  }
  progress.Flush();
  return true;
}

}  // namespace

float RatioOf(int32_t numerator, int32_t divisor) {
  // Covers negative divisors too. The 0 lies within any limit above 0, so 7 posts without calls
  // pass a posts per call limit of 0.5.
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

// Must give the same facts as the overload above, field for field; a change to one belongs in
// both.
UserFacts FactsOf(const uint8_t* record, int32_t days) {
  namespace L = user_layout;
  UserFacts f;
  f.security_level = GetInt16(record, L::kSecurityLevel);
  f.days = days;
  f.upload_kb = GetInt32(record, L::kUploadKb);
  f.download_kb = GetInt32(record, L::kDownloadKb);
  f.post_call_ratio = RatioOf(GetInt32(record, L::kPosts), GetInt32(record, L::kCalls));
  f.upload_download_ratio = RatioOf(GetInt32(record, L::kUploads), GetInt32(record, L::kDownloads));
  return f;
}

bool IsSelected(const RunSettings& s, const UserFacts& f, std::string_view user_flags) {
  if (f.security_level > s.max_sec || f.security_level < s.min_sec) return false;
  bool given = false;
  // Unlike the limits below, 0 counts as given here: it takes users whose last call was today or
  // earlier, but not one dated tomorrow (-1 days).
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
  // Still false when only a security range was set, so a range alone selects nobody.
  return given;
}

Selection SelectUsers(Env& env, const RunSettings& settings, const WarningList& warnings) {
  Selection selection;
  const std::string user_path = UserFilePath();
  // Without a user file the selection stays empty and nothing is logged here.
  if (FileExists(env, user_path) && WalkUsers(env, settings, warnings, user_path, &selection)) {
    BlankCounter();
  }
  return selection;
}

}  // namespace tamrel
