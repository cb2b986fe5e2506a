/*
 * Counts the user file's records into an AgeTable and prints it as text on the console.
 * ShowAgeTable drives it: WalkForTable reads the records in blocks, asks WouldPurge about each and
 * passes the answer to CountUser, and AgeTableLines lays out the finished counts. The table passed
 * by pointer is the state they share; WouldPurge adds only to to_warn, CountUser to the other
 * counts. A walk that fails part way leaves partial counts, so no table is shown then.
 */
#include "run/age_table.h"

#include <algorithm>
#include <optional>

#include "board/flags.h"
#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/user_file.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"
#include "run/select_users.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

constexpr const char* kBandNames[] = {"0-30", "31-90", "91-180", "181-365", "366-730", "over 730"};
// The last day of each band, inclusive. The sixth band has no end, so there is one entry fewer
// than in kBandNames; both must keep the order of AgeTable's arrays.
constexpr int32_t kBandEnds[] = {30, 90, 180, 365, 730};
// Label, users and selected columns take 27 characters with their blanks;
// the bar fills at most this many of the 80 after them.
constexpr int64_t kBarWidth = 50;
constexpr int32_t kRecordsPerRead = 256;

// Headings, dashes and bands all pass through here, which keeps the columns in line.
std::string Row(std::string_view label, std::string_view users, std::string_view selected) {
  return PadText(label, 9, " ", "PAD_RIGHT", true) + " " +
         PadText(users, 7, " ", "PAD_LEFT", true) + " " +
         PadText(selected, 8, " ", "PAD_LEFT", true);
}

// A band's bar: its share of the largest band, at least one '#' for a band
// that holds anybody.
std::string Bar(int64_t users, int64_t largest) {
  // Also keeps the division from a largest of 0: with users above 0, largest is at least as much.
  // With a largest band of 400, 200 users give 25 characters; 3 give 0, raised to 1.
  if (users <= 0) return "";
  int64_t width = std::max<int64_t>(1, users * kBarWidth / largest);
  return std::string(static_cast<size_t>(width), '#');
}

// Whether the purge would remove a user the criteria select now or within
// /WARN's days; counts the user to be warned when /WARN would warn.
bool WouldPurge(const RunSettings& settings, const WarningList& warnings, int32_t n,
                const uint8_t* bytes, const UserFacts& facts, std::string_view flags, int64_t now,
                int32_t zone, AgeTable* table) {
  const bool selected = IsSelected(settings, facts, flags);
  // A deleted record is never counted as to be warned.
  if (settings.warn_days <= 0 || GetInt16(bytes, user_layout::kDeleted) != 0) return selected;
  UserFacts later = facts;
  // Added in 64 bits and capped, so a huge day count can't wrap to a negative one.
  later.days =
      static_cast<int32_t>(std::min<int64_t>(int64_t{facts.days} + settings.warn_days, INT32_MAX));
  if (!selected && !IsSelected(settings, later, flags)) return false;
  if (settings.exemptions.Keeps(n, flags)) return selected;  // counted as exempt
  const Warning* standing = warnings.Standing(n, GetInt32(bytes, user_layout::kLastCall));
  // Stays empty when no warning stands, which differs from a warning given 0 days ago.
  std::optional<int32_t> warned_days;
  if (standing != nullptr) warned_days = DaysBetween(standing->warned_at, now, zone);
  // The true holds because whoever is selected neither now nor within the warning days has already
  // left above.
  const WarnStep step = StepFor(selected, true, warned_days, settings.warn_days);
  if (step == WarnStep::kWarn) ++table->to_warn;
  return step == WarnStep::kPurge;
}

bool WalkForTable(Env& env, const RunSettings& settings, const WarningList& warnings,
                  const std::string& path, AgeTable* table) {
  std::string err;
  auto file = env.OpenFile(path, OpenMode::kRead, &err);
  // A size of -1 stands for any failure up to the check below: opening, sizing or the time zone.
  int64_t size = file ? file->Size(&err) : -1;
  int32_t zone = 0;
  if (size >= 0 && !StrictInt32(TimeZoneText(env), &zone)) {
    err = "The system's time zone cannot be determined";
    size = -1;
  }
  if (size < 0) {
    LogFailure("ShowAgeTable", "modStartup", path + ": " + err);
    return false;
  }
  const auto record_size = static_cast<int64_t>(user_layout::kSize);
  // Rounds down, so an incomplete record at the end is left out. Records appended during the walk
  // are not counted either.
  const int64_t count = size / record_size;
  const int64_t now = env.NowUnix();
  std::vector<uint8_t> chunk(static_cast<size_t>(kRecordsPerRead) * user_layout::kSize);
  for (int64_t first = 0; first < count; first += kRecordsPerRead) {
    size_t got = 0;
    if (!file->ReadAt(first * record_size, chunk.data(), chunk.size(), &got, &err)) {
      LogFailure("ShowAgeTable", "modStartup", path + ": " + err);
      return false;
    }
    // The last block may reach past count: with 300 records the second read starts at 256 and at
    // most 44 are taken.
    const int64_t records =
        std::min<int64_t>(static_cast<int64_t>(got / user_layout::kSize), count - first);
    if (records == 0) break;  // the file shrank under us
    for (int64_t i = 0; i < records; ++i) {
      const uint8_t* bytes = chunk.data() + static_cast<size_t>(i) * user_layout::kSize;
      const int32_t days = DaysBetween(GetInt32(bytes, user_layout::kLastCall), now, zone);
      std::string_view flags(reinterpret_cast<const char*>(bytes) + user_layout::kFlags.offset,
                             user_layout::kFlags.width);
      // User numbers start at 1: the first record of the second block is user 257.
      const auto n = static_cast<int32_t>(first + i + 1);
      const bool selected =
          WouldPurge(settings, warnings, n, bytes, FactsOf(bytes, days), flags, now, zone, table);
      // Judged by today's days alone: a kept user who would be selected only within the warning
      // days counts as neither exempt nor selected.
      const bool exempt =
          IsSelected(settings, FactsOf(bytes, days), flags) && settings.exemptions.Keeps(n, flags);
      CountUser(GetInt16(bytes, user_layout::kDeleted) != 0, days, selected, exempt, table);
    }
  }
  return true;
}

}  // namespace

// Day 30 gives band 0, 31 gives 1 and 731 gives 5; a negative count falls in band 0.
size_t AgeBand(int32_t days) {
  size_t band = 0;
  while (band < std::size(kBandEnds) && days > kBandEnds[band]) ++band;
  return band;
}

// Exempt wins over selected, so no user is in both counts, though an exempt one still counts in
// the band's users. Records equal the deleted plus the users of all bands.
void CountUser(bool deleted, int32_t days, bool selected, bool exempt, AgeTable* table) {
  ++table->records;
  if (deleted) {
    ++table->deleted;
    return;
  }
  const size_t band = AgeBand(days);
  ++table->users[band];
  if (exempt) {
    ++table->exempt;
  } else if (selected) {
    ++table->selected[band];
  }
}

std::vector<std::string> AgeTableLines(const AgeTable& t) {
  std::vector<std::string> lines = {
      "Users not deleted, by days since their last call",
      "",
      Row("Days", "Users", "Selected"),
      Row("---------", "-------", "--------"),
  };
  const int64_t largest = *std::max_element(t.users.begin(), t.users.end());
  int64_t selected = 0;
  for (size_t band = 0; band < t.users.size(); ++band) {
    selected += t.selected[band];
    std::string line =
        Row(kBandNames[band], DecimalText(t.users[band]), DecimalText(t.selected[band]));
    std::string bar = Bar(t.users[band], largest);
    lines.push_back(bar.empty() ? line : line + "  " + bar);
  }
  lines.push_back("");
  lines.push_back("Records: " + DecimalText(t.records) + "  Deleted: " + DecimalText(t.deleted) +
                  "  Selected: " + DecimalText(selected) + "  Exempt: " + DecimalText(t.exempt));
  if (t.warn) lines.push_back("To be warned: " + DecimalText(t.to_warn));
  return lines;
}

void ShowAgeTable(Env& env, const RunSettings& settings) {
  AgeTable table;
  table.warn = settings.warn_days > 0;
  WarningList warnings;
  std::string fault;
  if (table.warn && !LoadWarnings(env, &warnings, &fault)) {
    // A look at the board writes nothing: the purge logs it.
    ConWrite(fault, true);
  }
  const std::string path = UserFilePath();
  if (FileExists(env, path) && !WalkForTable(env, settings, warnings, path, &table)) {
    ConWrite("An error has occurred.", true);
    return;
  }
  for (const std::string& line : AgeTableLines(table)) ConWrite(line, true);
}

}  // namespace tamrel
