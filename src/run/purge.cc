#include "run/purge.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "board/flags.h"
#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "common/app_version.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"
#include "removal/cleanup_batches.h"
#include "removal/delete_user.h"
#include "removal/ended_purges.h"
#include "removal/kept_users.h"
#include "removal/purge_archive.h"
#include "removal/removal_context.h"
#include "removal/restore_users.h"
#include "run/command_line.h"
#include "run/exemptions.h"
#include "run/exit_status.h"
#include "run/runaway_guard.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modStartup";
constexpr char kColumnsLine[] = "User # Handle                           SL  L Call";
constexpr char kRulerLine[] = "------ -------------------------------- --- ------";
// Records read per system call during the walk.
constexpr int32_t kRecordsPerRead = 256;

// The progress counter. On a terminal each count overwrites the last one at
// once; into a file or pipe the counts and the report lines are gathered and
// written at least every 100 ms and before any other output, with the same
// bytes in the same order; where the platform keeps counts out of redirected
// output, there are none.
class ProgressCounter {
 public:
  ProgressCounter() : shown_(ConShowsProgress()), to_console_(GetEnv()->StdoutIsConsole()) {}
  ~ProgressCounter() { Flush(); }

  void Show(int32_t n) {
    if (!shown_) return;
    std::string text = CounterText(n);
    if (to_console_) {
      ConSetColumn(0);
      ConWrite(text, false);
      return;
    }
    pending_ += text;
    Gathered();
  }

  void Flush() {
    if (!pending_.empty()) ConWrite(pending_, false);
    pending_.clear();
    last_flush_ = GetEnv()->NowMicros();
  }

  // Prints a report line over the counter: on a terminal from column 0, at
  // once; into a file or pipe gathered with the counts, in their order (a
  // write for each line of a large purge would cost more than the line).
  void ShowLine(const std::string& line) {
    if (to_console_) {
      ConSetColumn(0);
      ConWrite(line, true);
      return;
    }
    pending_ += line;
    pending_ += GetEnv()->ConsoleLineEnd();
    Gathered();
  }

 private:
  // A count or line takes well under a microsecond: the clock is read every
  // few dozen of them. What is gathered goes out early when it fills a
  // buffer's worth, which keeps it in the processor's cache.
  void Gathered() {
    if (++unclocked_ < kCountsPerClockRead && pending_.size() < kMaxPending) return;
    unclocked_ = 0;
    int64_t now = GetEnv()->NowMicros();
    if (now - last_flush_ >= kFlushMicros || pending_.size() >= kMaxPending) {
      Flush();
    }
  }

  static constexpr int kCountsPerClockRead = 64;
  static constexpr int64_t kFlushMicros = 100 * 1000;
  static constexpr size_t kMaxPending = 32 * 1024;
  bool shown_;
  bool to_console_;
  std::string pending_;
  int unclocked_ = 0;
  int64_t last_flush_ = GetEnv()->NowMicros();
};

// The zone number for the walk's day counts. The system is asked again
// whenever the clock has moved on to another second, so that a change of
// daylight-saving time during a walk is seen as before, without asking once
// for every record.
class ZoneOfNow {
 public:
  // False when the system cannot tell its zone.
  bool Get(int64_t now, int32_t* zone) {
    if (!known_ || now != asked_at_) {
      asked_at_ = now;
      known_ = StrictInt32(TimeZoneText(), &zone_);
      if (!known_) return false;
    }
    *zone = zone_;
    return true;
  }

 private:
  bool known_ = false;
  int64_t asked_at_ = 0;
  int32_t zone_ = 0;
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

// A user /WARN keeps for now: warned this run or before.
struct WarnedUser {
  int32_t user = 0;
  std::string handle;
  std::string line;  // the report line, without the date
  int32_t last_call = 0;
  int64_t purge_from = 0;  // the local day from which the user can be purged
};

// What the walk found: the users to purge, in record order, their report
// lines (CR LF each) for the purge log, how many more the criteria selected
// but an exemption kept, and what the run-away guard weighs. With /WARN also
// the users to warn, those warned before who wait for their day, and the
// warnings that still stand (of users up to last_visited).
struct Selection {
  std::vector<int32_t> users;
  std::string log_lines;
  int64_t exempted = 0;
  GuardFacts guard;
  std::vector<WarnedUser> to_warn;
  std::vector<WarnedUser> waiting;
  WarningList standing;
  int32_t last_visited = 0;
};

// The local day (days since 1970-01-01) of a Unix moment.
int64_t LocalDay(int64_t unix_seconds, int32_t zone) {
  CivilTime t = UnixToDate(unix_seconds, zone);
  return DaysFromCivil(t.year, t.month, t.day);
}

// /WARN's part in the walk for a user the criteria select now or within
// the warning's days: true when the user is to be purged now, false when
// the user is kept (warned now or waiting).
bool PurgeAfterWarning(const RunSettings& settings, int32_t n, const uint8_t* bytes, int32_t days,
                       bool selected, const Warning* standing, int64_t now, int32_t zone,
                       Selection* selection) {
  std::optional<int32_t> warned_days;
  if (standing != nullptr) warned_days = DaysBetween(standing->warned_at, now, zone);
  WarnStep step = StepFor(selected, true, warned_days, settings.warn_days);
  if (step == WarnStep::kPurge) return true;
  WarnedUser w;
  w.user = n;
  w.handle = Trim(GetText(bytes, user_layout::kHandle));
  w.line = ReportLine(n, w.handle, GetInt16(bytes, user_layout::kSecurityLevel), days);
  w.last_call = GetInt32(bytes, user_layout::kLastCall);
  const int64_t warned_day = standing ? LocalDay(standing->warned_at, zone) : LocalDay(now, zone);
  w.purge_from = PurgeFromDay(warned_day, LocalDay(w.last_call, zone), settings.warn_days,
                              settings.not_called);
  (step == WarnStep::kWarn ? selection->to_warn : selection->waiting).push_back(std::move(w));
  return false;
}

// The purge log anew: its header, then the walk's lines. Only a purge that
// goes ahead writes it, so a refused one leaves the last run's log alone.
// False (logged) when the header can't be written; a line that can't is
// logged and the purge goes on, as WriteLog has it.
bool WritePurgeLog(const std::string& path, const std::string& lines) {
  std::string err;
  auto log = GetEnv()->OpenFile(path, OpenMode::kTruncate, &err);
  std::string header = LogHeader();
  if (!log || !log->Append(header.data(), header.size(), &err)) {
    LogFailure("PurgeUsers", kModule, err);
    return false;
  }
  if (!lines.empty() && !AppendWhole(log.get(), lines, &err)) {
    LogFailure("WriteLog", "modTamrel", err);
  }
  return true;
}

// Counts a user not deleted for the guard, and keeps the newest last call.
void WeighForGuard(const uint8_t* bytes, int32_t n, int64_t now, int32_t zone, GuardFacts* g) {
  if (GetInt16(bytes, user_layout::kDeleted) != 0) return;
  ++g->live;
  int32_t last_call = GetInt32(bytes, user_layout::kLastCall);
  if (g->any_call && last_call <= g->newest_call) return;
  g->any_call = true;
  g->newest_call = last_call;
  g->newest_user = n;
  g->newest_days = DaysBetween(last_call, now, zone);
}

// The facts as they will be once days more have passed without a call.
UserFacts LaterFacts(UserFacts facts, int32_t days) {
  facts.days = static_cast<int32_t>(std::min<int64_t>(int64_t{facts.days} + days, INT32_MAX));
  return facts;
}

// Walks the user file; answers false when a failure stopped the walk early.
bool WalkUsers(const RunSettings& settings, const WarningList& warnings, const std::string& path,
               Selection* selection) {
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
  ZoneOfNow zone_of_now;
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
    const uint8_t* bytes = chunk.data() + static_cast<size_t>(n - chunk_first) * user_layout::kSize;
    int64_t now = GetEnv()->NowUnix();
    int32_t zone = 0;
    if (!zone_of_now.Get(now, &zone)) {
      progress.Flush();
      LogFailure("PurgeUsers", kModule, "The system's time zone cannot be determined");
      return false;
    }
    WeighForGuard(bytes, n, now, zone, &selection->guard);
    selection->last_visited = n;
    const bool deleted = GetInt16(bytes, user_layout::kDeleted) != 0;
    // A deleted user is warned of nothing: the record goes as before.
    const bool warn = settings.warn_days > 0 && !deleted;
    const Warning* standing =
        warn ? warnings.Standing(n, GetInt32(bytes, user_layout::kLastCall)) : nullptr;
    if (standing != nullptr) selection->standing.Add(*standing);
    int32_t level = GetInt16(bytes, user_layout::kSecurityLevel);
    if (level > settings.max_sec || level < settings.min_sec) continue;
    int32_t days = DaysBetween(GetInt32(bytes, user_layout::kLastCall), now, zone);
    std::string_view flags(reinterpret_cast<const char*>(bytes) + user_layout::kFlags.offset,
                           user_layout::kFlags.width);
    UserFacts facts = FactsOf(bytes, days);
    const bool selected = IsSelected(settings, facts, flags);
    if (!selected &&
        !(warn && IsSelected(settings, LaterFacts(facts, settings.warn_days), flags))) {
      continue;
    }
    // Exempt users are only counted: a report line would read as a purge.
    if (settings.exemptions.Keeps(n, flags)) {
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

constexpr char kWarnedTitle[] = "Warned, kept for now:";
constexpr char kWarnedColumns[] = "User # Handle                           SL  L Call Purge from";
constexpr char kWarnedRuler[] = "------ -------------------------------- --- ------ ----------";

// The section of the users /WARN keeps, in record order, each with the date
// from which the user can be purged, and its closing lines; none when
// nobody is kept. warned: the users warned now (in a dry run, to be warned).
std::vector<std::string> WarnedSection(const Selection& selection, size_t failed, int64_t today,
                                       int32_t warn_days, bool dry_run) {
  std::vector<std::string> lines;
  const auto& warned = selection.to_warn;
  const auto& waiting = selection.waiting;
  if (!warned.empty() || !waiting.empty()) {
    lines = {"", kWarnedTitle, kWarnedColumns, kWarnedRuler};
    size_t a = 0, b = 0;
    while (a < warned.size() || b < waiting.size()) {
      bool from_warned =
          b == waiting.size() || (a < warned.size() && warned[a].user < waiting[b].user);
      const WarnedUser& w = from_warned ? warned[a++] : waiting[b++];
      lines.push_back(w.line + " " + DayText(w.purge_from));
    }
  }
  const std::string count = DecimalText(static_cast<int64_t>(warned.size()));
  const std::string date = DayText(today + warn_days);
  if (!warned.empty()) {
    lines.push_back(dry_run ? count + " user(s) would be warned; they could be purged from " +
                                  date + "."
                            : count + " user(s) warned; they can be purged from " + date + ".");
  }
  if (!waiting.empty()) {
    lines.push_back(DecimalText(static_cast<int64_t>(waiting.size())) +
                    " user(s) warned before; each can be purged from the date shown.");
  }
  if (failed > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(failed)) +
                    " user(s) could not be warned; NLKERROR.LOG says why. The next run tries "
                    "again.");
  }
  return lines;
}

// Tells the sysop the warnings file could not be trusted; a dry run only
// prints it.
void ReportDamagedWarnings(const std::string& fault, bool to_log) {
  ConWrite("The warnings file " + std::string(kWarningsFileName) +
               " is damaged (NLKERROR.LOG says how): users are warned again.",
           true);
  if (to_log) LogFailure("PurgeUsers", kModule, fault);
}

// Sends the warnings the walk found due, remembers those stored (a warning
// whose e-mail could not be stored is not) and writes the warnings file
// when it changed: the standing warnings, those given now, and those of
// users the walk did not reach. Answers how many could not be sent.
size_t GiveWarnings(const WarningList& loaded, bool damaged, Selection* selection,
                    RunSettings* settings) {
  const int64_t now = GetEnv()->NowUnix();
  int32_t zone = 0;
  ZoneOfNow().Get(now, &zone);
  WarningList next = selection->standing;
  for (const auto& [user, w] : loaded.all()) {
    if (user > selection->last_visited) next.Add(w);
  }
  std::vector<WarnedUser> warned;
  size_t failed = 0;
  for (WarnedUser& w : selection->to_warn) {
    if (!SendWarning(w.user, w.handle, DayText(LocalDay(w.last_call, zone)),
                     DayText(w.purge_from))) {
      ++failed;
      continue;
    }
    next.Add(Warning{w.user, w.last_call, now});
    warned.push_back(std::move(w));
  }
  selection->to_warn = std::move(warned);
  settings->user_warned = !selection->to_warn.empty();
  if (damaged) KeepDamagedWarnings();
  if (damaged || !(next == loaded)) SaveWarnings("PurgeUsers", next);
  selection->standing = std::move(next);
  return failed;
}

// A purged user's warning is spent: a user put back by /UNDO is warned
// anew before another purge. Users a failing file kept keep theirs.
void ForgetPurgedWarnings(const std::vector<int32_t>& purged, const KeptUsers& kept,
                          const WarningList& standing) {
  WarningList after = standing;
  for (int32_t user : purged) {
    if (!kept.Contains(user)) after.Remove(user);
  }
  if (!(after == standing)) SaveWarnings("PurgeUsers", after);
}

// The closing lines, on the console and, with log, at the end of the purge
// log.
void ReportLines(const std::vector<std::string>& lines, bool log) {
  HeldFile purge_log(JoinPath(LoadedPaths().data_dir, kPurgeLogName), OpenMode::kWrite);
  for (const std::string& line : lines) {
    ConWrite(line, true);
    if (log) WriteLog(&purge_log, line);
  }
}

// The sysop sees that the criteria reached further than the report lists.
void AddExempted(int64_t count, std::vector<std::string>* lines) {
  if (count > 0) lines->push_back(DecimalText(count) + kExemptedNote);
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

std::string CounterText(int32_t n) {
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  auto length = static_cast<size_t>(end - digits);
  if (length >= 6) return std::string(digits, 6);
  std::string text(6 - length, ' ');
  text.append(digits, length);
  return text;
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
  HeldFile log(JoinPath(LoadedPaths().data_dir, kPurgeLogName), OpenMode::kWrite);
  WriteLog(&log, text);
}

void WriteLog(HeldFile* log, std::string_view text) {
  std::string err;
  std::string line = std::string(text) + kCrLf;
  File* file = log->Open(&err);
  if (file == nullptr || !AppendWhole(file, line, &err)) {
    LogFailure("WriteLog", "modTamrel", err);
  }
}

std::string ProblemsLine(int64_t logged_before) {
  const int64_t problems = LoggedLineCount() - logged_before;
  return problems > 0 ? DecimalText(problems) + kProblemsNote : std::string();
}

namespace {

// Archives are kept this many days; older ones go when the next purge
// starts.
constexpr int64_t kArchiveDays = 30;

// Removes an archive's folder with what it holds (its folders of personal
// files included; a link goes as a link); false when something stays.
bool RemoveArchive(const std::string& dir) {
  std::vector<std::string> names;
  std::string err;
  bool ok = GetEnv()->ListDir(dir, &names, &err);
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    bool folder = !GetEnv()->IsLink(path) && GetEnv()->IsDirectory(path);
    ok = (folder ? RemoveArchive(path) : KillFile(path)) && ok;
  }
  return ok && GetEnv()->RemoveDir(dir, &err);
}

// The local day (days since 1970-01-01) an archive's name gives.
int64_t DayOfArchive(const std::string& name) {
  return DaysFromCivil(std::stoi(name.substr(0, 4)), std::stoi(name.substr(4, 2)),
                       std::stoi(name.substr(6, 2)));
}

// Removes the archives of purges more than kArchiveDays days before today
// (their names carry their local dates), each with a line on the console
// and in the purge log.
void RemoveOldArchives(const std::string& root, const CivilTime& now) {
  const int64_t today = DaysFromCivil(now.year, now.month, now.day);
  std::vector<std::string> archives;
  if (!ListArchives(root, &archives)) {
    LogFailure("PurgeUsers", "modStartup", "can't list " + root + "; old archives left");
  }
  for (const std::string& name : archives) {
    if (today - DayOfArchive(name) <= kArchiveDays) continue;
    if (!RemoveArchive(JoinPath(root, name))) {
      LogFailure("PurgeUsers", "modStartup", "can't remove the old archive " + name);
      continue;
    }
    ReportLines(
        {"Archive " + name + " removed: it is older than " + DecimalText(kArchiveDays) + " days."},
        true);
  }
}

// Makes the archive of this purge, the old ones gone first; false (logged)
// when it can't be made. Without keep, the archive is only a mark that a
// purge kept nothing (/UNDO does not reach past it unasked); one that can't
// be made is logged and the purge goes on.
bool OpenArchive(bool keep, std::unique_ptr<PurgeArchive>* archive) {
  const std::string root = JoinPath(LoadedPaths().data_dir, kArchiveDirName);
  const CivilTime now = LocalNow();
  RemoveOldArchives(root, now);
  std::string err;
  *archive = PurgeArchive::Create(
      root, ArchiveStamp(now.year, now.month, now.day, now.hour, now.minute, now.second), &err);
  if (*archive && !keep) {
    if ((*archive)->SetState(kArchiveNotKept, &err)) return true;
  } else if (*archive) {
    // A purge that ended before it was complete is finished by this one:
    // the two are one purge to /UNDO.
    std::vector<std::string> ended;
    if (!EndedPurges(root, &ended)) {
      err = "can't list " + root;
    } else {
      std::erase(ended, (*archive)->Name());
      if (NoteContinued(archive->get(), ended, &err)) return true;
    }
    archive->reset();
  }
  if (!keep) {
    LogFailure("PurgeUsers", "modStartup",
               "can't note in " + root + " that this purge keeps no archive: " + err);
    return false;
  }
  LogFailure("PurgeUsers", "modStartup",
             "can't make the archive in " + root + ": " + err +
                 "; nobody purged (/ARCHIVE=NO purges without one)");
  return false;
}

// The guard's verdict on what the walk selected: true when the purge may go
// ahead. A refusal is reported (a dry run only shows it).
bool PassesGuard(RunSettings* settings, const Selection& selection) {
  if (settings->force || selection.users.empty()) return true;
  const GuardFacts& facts = selection.guard;
  const int64_t now = GetEnv()->NowUnix();
  int32_t zone = 0;
  ZoneOfNow().Get(now, &zone);
  std::string refusal = RefusalLine(facts, settings->max_purge_percent, now, zone);
  if (refusal.empty()) return true;
  settings->refused = true;
  ReportRefusal(refusal, settings->dry_run, settings->email_sysop);
  return false;
}

// "N user(s) purged; ..." for the purge that removed purged users.
std::string PurgedLine(int64_t purged, const PurgeArchive* archive, bool keep) {
  std::string line = DecimalText(purged) + kPurgedNote;
  if (purged == 0) return line + ".";
  if (!keep) return line + kNoArchiveNote;
  return line + "; archive " + (archive ? archive->Name() : std::string("-")) + kUndoHint;
}

// Deletes the selected users, their archive made first (or, without one,
// the mark that none was kept), and answers the closing lines.
std::vector<std::string> RemoveSelected(RunSettings* settings, const Selection& selection,
                                        CleanupBatches* batches) {
  const std::vector<int32_t>& selected = selection.users;
  KeptUsers kept;
  std::unique_ptr<PurgeArchive> archive;
  if (!selected.empty()) {
    if (!OpenArchive(settings->archive, &archive) && settings->archive) {
      // What /UNDO could not put back is not taken.
      kept.KeepAll(selected, JoinPath(LoadedPaths().data_dir, kArchiveDirName));
    } else {
      const RemovalContext context{.archive = settings->archive ? archive.get() : nullptr,
                                   .batches = batches};
      // Users selected before a failure stopped the walk are removed all the same.
      DeleteUser(context, selected, &kept);
      std::string err;
      const int64_t purged = static_cast<int64_t>(selected.size() - kept.size());
      const bool noted =
          !archive || (settings->archive
                           ? archive->SetState(kArchiveComplete, &err)
                           : archive->Add(kArchivedCount, {purged}, &err) && archive->Flush(&err));
      if (!noted) {
        LogFailure("PurgeUsers", "modStartup", "can't complete " + archive->dir() + ": " + err);
      }
    }
    if (settings->warn_days > 0) ForgetPurgedWarnings(selected, kept, selection.standing);
  }
  settings->kept = static_cast<int64_t>(kept.size());
  std::vector<std::string> lines;
  AddExempted(selection.exempted, &lines);
  lines.push_back(PurgedLine(static_cast<int64_t>(selected.size() - kept.size()), archive.get(),
                             settings->archive));
  if (!kept.empty()) lines.push_back(DecimalText(settings->kept) + kKeptUsersNote);
  if (batches->waiting() > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(batches->waiting())) + kWaitingBatchesNote);
  }
  std::string problems = ProblemsLine(settings->logged_before);
  if (!problems.empty()) lines.push_back(problems);
  return lines;
}

}  // namespace

void PurgeUsers(RunSettings* settings) {
  ConWrite(kColumnsLine, true);
  ConWrite(kRulerLine, true);
  const bool warn = settings->warn_days > 0;
  WarningList warnings;
  std::string fault;
  const bool damaged = warn && !LoadWarnings(&warnings, &fault);
  std::string user_path = UserFilePath();
  Selection selection;
  if (FileExists(user_path)) {
    bool walked = WalkUsers(*settings, warnings, user_path, &selection);
    // Blanks the last count; without counts there is nothing to blank.
    if (walked && ConShowsProgress()) {
      ConSetColumn(0);
      ConWrite(PadText("", 6, " ", "PAD_RIGHT", true), true);
    }
  }
  if (damaged) ReportDamagedWarnings(fault, !settings->dry_run);
  const int64_t now = GetEnv()->NowUnix();
  int32_t zone = 0;
  ZoneOfNow().Get(now, &zone);
  const int64_t today = LocalDay(now, zone);
  const std::vector<int32_t>& selected = selection.users;
  if (settings->dry_run) {
    std::vector<std::string> lines = {DecimalText(static_cast<int64_t>(selected.size())) +
                                      " user(s) would be purged."};
    for (std::string& line : WarnedSection(selection, 0, today, settings->warn_days, true)) {
      lines.push_back(std::move(line));
    }
    AddExempted(selection.exempted, &lines);
    ReportLines(lines, false);
    PassesGuard(settings, selection);
    return;
  }
  if (!PassesGuard(settings, selection)) return;
  // The batches an earlier run could not start go first.
  CleanupBatches batches;
  std::vector<std::string> left = batches.StartLeft({});
  ReportLines(left, false);
  // The warnings go out before the purge log is written, which names only
  // the users whose warning was stored.
  std::string log_lines = selection.log_lines;
  for (const std::string& line : left) log_lines += line + kCrLf;
  if (warn) {
    const size_t failed = GiveWarnings(warnings, damaged, &selection, settings);
    for (const std::string& line :
         WarnedSection(selection, failed, today, settings->warn_days, false)) {
      ConWrite(line, true);
      log_lines += line + kCrLf;
    }
  }
  if (!WritePurgeLog(JoinPath(LoadedPaths().data_dir, kPurgeLogName), log_lines)) {
    return;
  }
  settings->user_purged = !selected.empty();
  ReportLines(RemoveSelected(settings, selection, &batches), true);
}

namespace {

// The archive /UNDO works on.
struct UndoChoice {
  std::string name;     // the archive to put back; empty: none
  std::string blocked;  // a newer purge that kept no archive, which a plain /UNDO stops at
};

// The one named (when it is there), or the newest not restored yet: a plain
// /UNDO never reaches past a newer purge that kept no archive, whose users
// it could not put back; it names it, and the archive before it.
UndoChoice ArchiveToUndo(const std::string& root, const std::string& name) {
  UndoChoice choice;
  std::vector<std::string> archives;
  if (!ListArchives(root, &archives)) {
    LogFailure("UndoPurge", kModule, "can't list " + root);
    return choice;
  }
  if (!name.empty()) {
    if (std::find(archives.begin(), archives.end(), name) != archives.end()) choice.name = name;
    return choice;
  }
  for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
    const std::string state = PurgeArchive(JoinPath(root, *it)).State();
    if (state == kArchiveRestored) continue;
    if (state != kArchiveNotKept) {
      choice.name = *it;
      return choice;
    }
    if (choice.blocked.empty()) choice.blocked = *it;
  }
  return choice;
}

// A line for the console and, for a scheduler, for standard error.
void TellBoth(const std::string& line) {
  ConWrite(line, true);
  ConRepeatError(line);
}

std::string ArchivedHandle(const ArchivedUser& u) {
  if (u.entry.size() == user_index_layout::kSize) {
    return Trim(
        GetText(reinterpret_cast<const uint8_t*>(u.entry.data()), user_index_layout::kHandle));
  }
  return Trim(GetText(reinterpret_cast<const uint8_t*>(u.record.data()), user_layout::kHandle));
}

// The report line of an archived user, as the purge found the record.
std::string ArchivedUserLine(const ArchivedUser& u, int64_t now, int32_t zone) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(u.record.data());
  int32_t days = DaysBetween(GetInt32(bytes, user_layout::kLastCall), now, zone);
  return ReportLine(u.number, GetText(bytes, user_layout::kHandle),
                    GetInt16(bytes, user_layout::kSecurityLevel), days);
}

// The users shown, each with the report's line; with items, each user's
// items under it (a dry run of /USER).
void PrintArchivedUsers(const std::vector<ArchivedUser>& users, const std::set<int32_t>& shown,
                        const std::vector<PutBackItem>* items = nullptr) {
  ConWrite(kColumnsLine, true);
  ConWrite(kRulerLine, true);
  ZoneOfNow zone_of_now;
  const int64_t now = GetEnv()->NowUnix();
  int32_t zone = 0;
  zone_of_now.Get(now, &zone);
  for (const ArchivedUser& u : users) {
    if (shown.count(u.number) == 0) continue;
    ConWrite(ArchivedUserLine(u, now, zone), true);
    if (items == nullptr) continue;
    for (const PutBackItem& item : *items) {
      if (item.user != u.number) continue;
      ConWrite(
          "       " + item.what + (item.why_not.empty() ? "" : ": not put back: " + item.why_not),
          true);
    }
  }
}

// The failure path: the board's own line on the console, why on standard
// error (NLKERROR.LOG has it too).
int Failed(const std::string& why) {
  ConWrite("An error has occurred.", true);
  ConWriteError("An error has occurred: " + why);
  return kExitFailure;
}

// The archives that are one purge with the one named, oldest first, but
// for one that kept nothing.
std::vector<std::unique_ptr<PurgeArchive>> PurgeOf(const std::string& root,
                                                   const std::string& name) {
  std::vector<std::unique_ptr<PurgeArchive>> members;
  for (const std::string& member : OnePurge(root, name)) {
    auto archive = std::make_unique<PurgeArchive>(JoinPath(root, member));
    if (archive->State() != kArchiveNotKept) members.push_back(std::move(archive));
  }
  return members;
}

std::vector<PurgeArchive*> Pointers(const std::vector<std::unique_ptr<PurgeArchive>>& members) {
  std::vector<PurgeArchive*> purge;
  purge.reserve(members.size());
  for (const auto& m : members) purge.push_back(m.get());
  return purge;
}

// "user 5" or "users 5,17,200-210".
std::string UsersText(const std::set<int32_t>& users) {
  return (users.size() == 1 ? "user " : "users ") + UserListText(users);
}

// The purge's users /USER's value names: a list's numbers, or the handle's.
std::set<int32_t> NamedUsers(const std::vector<ArchivedUser>& users, const std::string& value) {
  std::set<int32_t> named;
  KeepList list;
  const bool numbers = IsUserList(value) && KeepList::Parse(value, &list);
  const std::string handle = ToLower(Trim(value));
  for (const ArchivedUser& u : users) {
    if (numbers ? list.Contains(u.number) : ToLower(ArchivedHandle(u)) == handle) {
      named.insert(u.number);
    }
  }
  return named;
}

std::vector<std::string> UserLines(const std::vector<ArchivedUser>& users,
                                   const std::set<int32_t>& shown) {
  ZoneOfNow zone_of_now;
  const int64_t now = GetEnv()->NowUnix();
  int32_t zone = 0;
  zone_of_now.Get(now, &zone);
  std::vector<std::string> lines = {kColumnsLine, kRulerLine};
  for (const ArchivedUser& u : users) {
    if (shown.count(u.number) != 0) lines.push_back(ArchivedUserLine(u, now, zone));
  }
  return lines;
}

}  // namespace

UserChoice ChooseUsers(const std::string& name, const std::string& value) {
  UserChoice choice;
  choice.value = value;
  const std::string root = JoinPath(LoadedPaths().data_dir, kArchiveDirName);
  if (!IsArchiveName(name) || !GetEnv()->IsDirectory(JoinPath(root, name))) return choice;
  const auto members = PurgeOf(root, name);
  std::vector<ArchivedUser> users;
  if (members.empty() || !UsersOfPurge(Pointers(members), &users)) return choice;
  choice.users = NamedUsers(users, value);
  const std::set<int32_t> returned = ReturnedUsers(Pointers(members));
  if (!IsUserList(value)) {
    // A handle: of those still in the archive, when any have it.
    std::set<int32_t> still_in;
    for (int32_t u : choice.users) {
      if (returned.count(u) == 0) still_in.insert(u);
    }
    if (!still_in.empty()) choice.users = still_in;
  }
  const std::string piece = "/USER=" + value;
  if (!IsUserList(value) && choice.users.size() > 1) {
    choice.refusal = {piece + ": " + DecimalText(static_cast<int64_t>(choice.users.size())) +
                      " users of the purge " + name +
                      " have that handle; /USER=<number> names one of them:"};
  } else if (choice.users.empty()) {
    choice.refusal = {piece + ": " +
                      (IsUserList(value) ? "no user of the purge " + name + " is on that list"
                                         : "no user of the purge " + name + " has that handle") +
                      "; the users still in it:"};
    for (const ArchivedUser& u : users) {
      if (returned.count(u.number) == 0) choice.users.insert(u.number);
    }
  }
  if (choice.refusal.empty()) return choice;
  for (std::string& line : UserLines(users, choice.users)) choice.refusal.push_back(line);
  choice.users.clear();
  return choice;
}

int UndoPurge(const std::string& name, const UserChoice* chosen, bool dry_run,
              int64_t logged_before) {
  const std::string root = JoinPath(LoadedPaths().data_dir, kArchiveDirName);
  const UndoChoice choice = ArchiveToUndo(root, name);
  if (!choice.blocked.empty()) {
    TellBoth("Nothing put back: the newest purge, " + choice.blocked + ", kept no archive; " +
             (choice.name.empty() ? "there is no older purge to undo."
                                  : "tamrel /UNDO=" + choice.name + " puts back the one before."));
    return kExitProblems;
  }
  if (choice.name.empty()) {
    if (name.empty()) {
      ConWrite("No purge to undo.", true);
      return kExitDone;
    }
    TellBoth("No purge " + name + " to undo; tamrel /ARCHIVES lists the archives.");
    return kExitNoBoard;
  }
  const std::string& chosen_name = choice.name;
  const std::string state = PurgeArchive(JoinPath(root, chosen_name)).State();
  if (state == kArchiveNotKept) {
    TellBoth("The purge " + chosen_name + " kept no archive; nothing can be put back.");
    return kExitNoBoard;
  }
  // A purge that ended before it was complete and the run that finished it
  // kept an archive each: they are one purge, the later run's places
  // counted in the file the earlier one left.
  const auto members = PurgeOf(root, chosen_name);
  const std::vector<PurgeArchive*> purge = Pointers(members);
  std::vector<std::string> with;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if ((*it)->Name() != chosen_name && (*it)->State() != kArchiveRestored) {
      with.push_back((*it)->Name());
    }
  }
  std::vector<ArchivedUser> users;
  if (!UsersOfPurge(purge, &users)) {
    LogFailure("UndoPurge", kModule, "can't read " + JoinPath(root, chosen_name));
    return Failed("can't read " + JoinPath(root, chosen_name));
  }
  // Whom this /UNDO puts back: those still in the archive (of those /USER
  // names).
  const std::set<int32_t> returned = ReturnedUsers(purge);
  std::set<int32_t> scope, before;
  for (const ArchivedUser& u : users) {
    const bool named = chosen == nullptr || chosen->users.count(u.number) != 0;
    if (named) (returned.count(u.number) != 0 ? before : scope).insert(u.number);
  }
  std::string err;
  if (scope.empty()) {
    if (chosen != nullptr) {
      ConWrite("The purge " + chosen_name + " put back " + UsersText(before) +
                   " before; nothing restored.",
               true);
      return kExitDone;
    }
    // Every user is back: an /UNDO that stopped before the archive said so.
    for (PurgeArchive* archive : purge) {
      if (archive->State() != kArchiveRestored && !dry_run &&
          !archive->SetState(kArchiveRestored, &err)) {
        LogFailure("UndoPurge", kModule, "can't mark " + archive->dir() + " restored: " + err);
      }
    }
    ConWrite("The purge " + chosen_name + " was undone before; nothing restored.", true);
    return kExitDone;
  }
  std::string named = chosen_name;
  for (const std::string& other : with) named += " with " + other;
  if (!with.empty()) named += " (one purge: a run that ended and the run that finished it)";
  if (chosen != nullptr) {
    named = UsersText(scope) + " of the purge " + named;
  } else {
    named = "the purge " + named;
    if (!returned.empty()) {
      named += " (the " + DecimalText(static_cast<int64_t>(scope.size())) + " user(s) still in it)";
    }
  }
  // The users whose records go back (a dry run: can go back); a record the
  // board gave to somebody else since leaves its user out.
  std::vector<int32_t> back_users;
  if (dry_run) {
    // Item by item for the users /USER names; who, for a whole purge.
    std::vector<PutBackItem> items;
    if (chosen == nullptr) {
      for (const ArchivedUser& u : users) {
        if (scope.count(u.number) != 0 && RecordCanGoBack(u)) back_users.push_back(u.number);
      }
    } else if (RestoreUsers(purge, scope, &back_users, &items) == Restored::kUnreadable) {
      return Failed("can't read " + JoinPath(root, chosen_name));
    }
    ConWrite("Would put back " + named + ":", true);
    PrintArchivedUsers(users, scope, chosen != nullptr ? &items : nullptr);
    ConWrite(DecimalText(static_cast<int64_t>(back_users.size())) + " user(s) would be restored.",
             true);
    return kExitDone;
  }
  ConWrite("Putting back " + named + ".", true);
  // The batches an earlier run left go first, but for these users: one put
  // back loses its batch, one that stays deleted gets it after.
  CleanupBatches batches;
  std::vector<std::string> lines = batches.StartLeft(scope);
  for (const std::string& line : lines) ConWrite(line, true);
  std::vector<PutBackItem> refused;
  const Restored restored =
      RestoreUsers(purge, scope, &back_users, nullptr, chosen != nullptr ? &refused : nullptr);
  if (restored == Restored::kUnreadable) return Failed("can't read " + JoinPath(root, chosen_name));
  const std::set<int32_t> back(back_users.begin(), back_users.end());
  const bool retry = restored == Restored::kRetry;
  if (retry) {
    // The archive stays open to the next /UNDO, which puts back the rest.
    LogFailure("UndoPurge", kModule,
               "not everything of " + JoinPath(root, chosen_name) + " went back; run /UNDO=" +
                   chosen_name + (chosen != nullptr ? " /USER=" + chosen->value : "") + " again");
  } else {
    // The users put back are no more in the archive; one whose every user
    // is back is restored.
    if (chosen != nullptr && !NoteReturned(purge, scope, &err)) {
      LogFailure("UndoPurge", kModule, "can't note in " + root + " who is put back: " + err);
    }
    std::set<int32_t> all_back = returned;
    all_back.insert(scope.begin(), scope.end());
    for (PurgeArchive* archive : purge) {
      std::vector<ArchivedUser> held;
      ArchivedUsers(*archive, &held);
      const bool done = std::all_of(held.begin(), held.end(), [&](const ArchivedUser& u) {
        return all_back.count(u.number) != 0;
      });
      if (!done || archive->State() == kArchiveRestored) continue;
      if (!archive->SetState(kArchiveRestored, &err)) {
        LogFailure("UndoPurge", kModule, "can't mark " + archive->dir() + " restored: " + err);
      }
    }
  }
  // Users the next /UNDO may still put back keep their batches waiting.
  lines = batches.StartLeft(retry ? scope : std::set<int32_t>{});
  PrintArchivedUsers(users, back);
  // What of the users /USER named did not go back, on the console too.
  for (const PutBackItem& item : refused) {
    ConWrite("Not put back: " + item.what + ": " + item.why_not, true);
  }
  const size_t missing = scope.size() - std::min(scope.size(), back.size());
  lines.insert(lines.begin(),
               DecimalText(static_cast<int64_t>(back.size())) + " user(s) restored.");
  if (missing > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(missing)) +
                    " user(s) could not be restored; NLKERROR.LOG says why.");
  }
  if (batches.waiting() > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(batches.waiting())) + kWaitingBatchesNote);
  }
  const std::string problems = ProblemsLine(logged_before);
  if (!problems.empty()) lines.push_back(problems);
  for (const std::string& line : lines) ConWrite(line, true);
  if (missing == 0 && problems.empty()) return kExitDone;
  ConRepeatError(problems.empty() ? lines.back() : problems);
  return kExitProblems;
}

namespace {

// The users of one archive (of a purge's archives) not put back yet.
std::set<int32_t> StillIn(const PurgeArchive& archive, const std::set<int32_t>& returned) {
  std::vector<ArchivedUser> archived;
  std::set<int32_t> in;
  ArchivedUsers(archive, &archived);
  for (const ArchivedUser& u : archived) {
    if (returned.count(u.number) == 0) in.insert(u.number);
  }
  return in;
}

// Where the users /USER names are, archive by archive.
void ShowArchivesOf(const std::string& root, const std::vector<std::string>& archives,
                    const std::string& value) {
  bool any = false;
  for (const std::string& name : archives) {
    const PurgeArchive archive(JoinPath(root, name));
    if (archive.State() == kArchiveNotKept) continue;
    std::vector<ArchivedUser> held;
    if (!ArchivedUsers(archive, &held)) continue;
    const std::set<int32_t> named = NamedUsers(held, value);
    if (named.empty()) continue;
    const auto members = PurgeOf(root, name);
    const std::set<int32_t> returned = ReturnedUsers(Pointers(members));
    std::set<int32_t> shown;  // a user the archive holds twice is named once
    for (const ArchivedUser& u : held) {
      if (named.count(u.number) == 0 || !shown.insert(u.number).second) continue;
      any = true;
      std::string line = "User " + DecimalText(u.number) + " (" + ArchivedHandle(u) + ") ";
      if (returned.count(u.number) != 0) {
        line += "was in the archive " + name + " and is put back.";
      } else {
        line += "is in the archive " + name + ": tamrel /UNDO=" + name;
        line += " /USER=" + DecimalText(u.number) + " puts them back.";
      }
      ConWrite(line, true);
    }
  }
  if (!any) ConWrite("No archive holds a user /USER=" + value + " names.", true);
}

}  // namespace

void ShowArchives(const std::string& users) {
  const std::string root = JoinPath(LoadedPaths().data_dir, kArchiveDirName);
  std::vector<std::string> archives;
  if (!ListArchives(root, &archives)) {
    LogFailure("ShowArchives", kModule, "can't list " + root);
  }
  if (!users.empty()) return ShowArchivesOf(root, archives, users);
  if (archives.empty()) {
    ConWrite("No archives.", true);
    return;
  }
  ConWrite("Archive            Users Undone     Removed from", true);
  ConWrite("----------------- ------ ---------- ------------", true);
  for (const std::string& name : archives) {
    const PurgeArchive archive(JoinPath(root, name));
    const std::string state = archive.State();
    std::string users_text = "?";
    std::string undone = state == kArchiveRestored ? "yes" : "no";
    std::set<int32_t> still_in;
    if (state == kArchiveNotKept) {
      undone = "not kept";
      std::vector<ArchiveEntry> count;
      std::string err;
      if (archive.Read(kArchivedCount, &count, &err) && !count.empty()) {
        users_text = DecimalText(count.back().Number(0));
      }
    } else {
      std::vector<ArchivedUser> archived;
      if (ArchivedUsers(archive, &archived)) {
        std::set<int32_t> numbers;
        for (const ArchivedUser& u : archived) numbers.insert(u.number);
        users_text = DecimalText(static_cast<int64_t>(numbers.size()));
        if (state != kArchiveRestored) {
          still_in = StillIn(archive, ReturnedUsers(Pointers(PurgeOf(root, name))));
          if (still_in.size() < numbers.size()) undone = "in part";
        }
      }
    }
    ConWrite(PadText(name, 17, " ", "PAD_RIGHT", false) + " " +
                 PadText(users_text, 6, " ", "PAD_LEFT", true) + " " +
                 PadText(undone, 10, " ", "PAD_RIGHT", true) + " " +
                 DayText(DayOfArchive(name) + kArchiveDays + 1),
             true);
    if (!still_in.empty()) ConWrite("  still in it: " + UserListText(still_in), true);
  }
}

}  // namespace tamrel
