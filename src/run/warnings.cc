/*
 * Remembers which users were warned, decides from that whether a user is warned, kept or purged,
 * and writes the warning e-mail. LoadWarnings fills a WarningList through Parse, and SaveWarnings
 * writes back what Text builds, so the two must agree on the form line for line. Standing finds
 * the warning that still counts for a user, and its age in days is what StepFor weighs.
 * PurgeFromDay and DayText yield a date of the kind SendWarning passes to WarningBody. A damaged
 * file has to be kept by KeepDamagedWarnings before SaveWarnings, since both work on the same
 * path.
 */
#include "run/warnings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "board/sys_paths.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "mail/email.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modTamrel";
constexpr char kFirstLine[] = "Tamrel warnings";
constexpr char kEndWord[] = "End ";

// A whole decimal number, a minus sign allowed, that fills the text.
template <typename Int>
bool WholeNumber(std::string_view text, Int* out) {
  // from_chars skips no blanks, takes no plus sign and reports a number too big for Int, so "+5"
  // and " 5" fail; the end check refuses "12x".
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// "<user> <last call> <warned at>" with single blanks.
bool ParseEntry(std::string_view line, Warning* w) {
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // A third blank ends up in the last field, where WholeNumber refuses it: "7 100 200" passes, "7
  // 100 200 " doesn't. On failure w may be half filled, so the caller must drop it.
  if (second == std::string_view::npos) return false;
  return WholeNumber(line.substr(0, first), &w->user) && w->user >= 1 &&
         WholeNumber(line.substr(first + 1, second - first - 1), &w->last_call) &&
         WholeNumber(line.substr(second + 1), &w->warned_at);
}

// The names between percent signs must match the placeholder constants letter for letter, or they
// are sent unfilled.
constexpr char kOwnText[] =
    "Dear %HANDLE%,\r\n"
    "\r\n"
    "your last call to this board was on %LASTCALL%. Accounts that have not\r\n"
    "called for a long time are removed, and yours will be removed from\r\n"
    "%PURGEDATE%.\r\n"
    "\r\n"
    "One call before then keeps your account.\r\n";

}  // namespace

// Entries collect in a local map that replaces the list's own only after the end line has been
// checked, so a fault found late leaves the list as it was.
bool WarningList::Parse(std::string_view text, WarningList* list, std::string* err) {
  std::map<int32_t, Warning> read;
  size_t at = 0;
  int64_t line_number = 0;
  bool ended = false;
  while (at < text.size()) {
    ++line_number;
    const std::string where = "line " + DecimalText(line_number) + ": ";
    // A lone LF ends no line: it stays inside the line and makes the checks below refuse it.
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) {
      *err = where + "no line end (the file is cut short)";
      return false;
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 2;
    if (ended) {
      *err = where + "text after the end line";
      return false;
    }
    if (line_number == 1) {
      if (line != kFirstLine) {
        *err = where + "not a warnings file (the first line is not \"" + kFirstLine + "\")";
        return false;
      }
      continue;
    }
    // An entry starts with a number, so it can't be mistaken for the end line.
    if (line.substr(0, 4) == kEndWord) {
      size_t count = 0;
      // The count shows up lost entries: two users above "End 3" are a fault.
      if (!WholeNumber(line.substr(4), &count) || count != read.size()) {
        *err = where + "the end line does not give the number of users above it";
        return false;
      }
      ended = true;
      continue;
    }
    Warning w;
    if (!ParseEntry(line, &w)) {
      *err = where + "not a user, a last call and a moment";
      return false;
    }
    // The map's last key is the highest user so far, so one comparison finds both faults: after
    // user 12, another 12 or a 9 is refused.
    if (!read.empty() && w.user <= read.rbegin()->first) {
      *err = where + "user " + DecimalText(w.user) + " out of order or twice";
      return false;
    }
    read.emplace(w.user, w);
  }
  // An empty text gets here without entering the loop, and is refused too.
  if (!ended) {
    *err = "no end line (the file is cut short)";
    return false;
  }
  list->warnings_ = std::move(read);
  return true;
}

// The map runs in ascending user order, which Parse insists on. An empty list still gets its first
// line and "End 0", and so reads back.
std::string WarningList::Text() const {
  std::string text = std::string(kFirstLine) + kCrLf;
  for (const auto& [user, w] : warnings_) {
    text +=
        DecimalText(user) + " " + DecimalText(w.last_call) + " " + DecimalText(w.warned_at) + kCrLf;
  }
  text += kEndWord + DecimalText(static_cast<int64_t>(warnings_.size())) + kCrLf;
  return text;
}

// Any difference in the last call makes the warning lapse, an earlier value as well as a later
// one.
const Warning* WarningList::Standing(int32_t user, int32_t last_call) const {
  auto it = warnings_.find(user);
  if (it == warnings_.end() || it->second.last_call != last_call) return nullptr;
  return &it->second;
}

void WarningList::Add(const Warning& warning) { warnings_[warning.user] = warning; }

void WarningList::Remove(int32_t user) { warnings_.erase(user); }

// With warn_days 14, a user selected today is purged when warned 14 days ago and waits at 13. One
// selected only later waits however old the warning is.
WarnStep StepFor(bool selected_now, bool selected_later, std::optional<int32_t> warned_days,
                 int32_t warn_days) {
  if (!selected_now && !selected_later) return WarnStep::kNone;
  if (!warned_days) return WarnStep::kWarn;
  if (selected_now && *warned_days >= warn_days) return WarnStep::kPurge;
  return WarnStep::kWait;
}

int64_t PurgeFromDay(int64_t warned_day, int64_t last_call_day, int32_t warn_days,
                     int32_t not_called) {
  // With warn_days 14 and not_called 90, a warning on day 20000 and a last call on day 19920 give
  // the later of 20014 and 20010: 20014.
  return std::max(warned_day + warn_days, last_call_day + not_called);
}

std::string DayText(int64_t day) {
  int32_t year = 0, month = 0, d = 0;
  CivilFromDays(day, &year, &month, &d);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", month, d, year);
  return text;
}

std::string WarningBody(std::string_view text_file, std::string_view handle,
                        std::string_view last_call_date, std::string_view purge_date) {
  // A file of blanks and empty lines says nothing: the tool's own text goes.
  const bool blank = text_file.find_first_not_of(" \t\r\n") == std::string_view::npos;
  const std::string_view text = blank ? std::string_view(kOwnText) : text_file;
  const std::pair<std::string_view, std::string_view> fills[] = {
      {kHandlePlaceholder, handle},
      {kLastCallPlaceholder, last_call_date},
      {kPurgeDatePlaceholder, purge_date},
  };
  // One pass, so a handle that reads like a placeholder is sent as it is.
  std::string body;
  size_t at = 0;
  while (at < text.size()) {
    bool filled = false;
    for (const auto& [name, value] : fills) {
      // Near the end of the text substr returns fewer characters, which simply don't match.
      if (text.substr(at, name.size()) != name) continue;
      body += value;
      at += name.size();
      filled = true;
      break;
    }
    // A percent sign that starts no placeholder is copied like any other character.
    if (!filled) body += text[at++];
  }
  return body;
}

std::string WarningsPath() { return JoinPath(LoadedPaths().data_dir, kWarningsFileName); }

// The list is emptied first, and a failed Parse doesn't touch it, so no earlier content survives a
// fault.
bool LoadWarnings(Env& env, WarningList* list, std::string* fault) {
  *list = WarningList();
  const std::string path = WarningsPath();
  if (!FileExists(env, path)) return true;
  std::string text;
  std::string err;
  if (!ReadWholeFile(env, path, &text)) {
    err = "can't be read";
  } else if (WarningList::Parse(text, list, &err)) {
    return true;
  }
  *fault = path + " is damaged (" + err +
           "); its warnings are not trusted: users are warned again and none is purged for an "
           "earlier warning";
  return false;
}

// A failed copy is only logged; the caller isn't told.
void KeepDamagedWarnings(Env& env) {
  const std::string kept = JoinPath(LoadedPaths().data_dir, kDamagedWarningsName);
  if (!CopyFiles(env, WarningsPath(), kept, false)) {
    LogFailure("PurgeUsers", kModule, "can't keep the damaged warnings file as " + kept);
  }
}

bool SaveWarnings(Env& env, std::string_view procedure, const WarningList& list) {
  const std::string path = WarningsPath();
  std::string err;
  if (ReplaceContent(env, path, list.Text(), &err)) return true;
  LogFailure(procedure, kModule, "can't write " + path + ": " + err);
  return false;
}

// The caller may add the user to the list only on true: a warning noted but not stored would let
// the waiting days run for a user who was never told.
bool SendWarning(Env& env, int32_t user, std::string_view handle, std::string_view last_call_date,
                 std::string_view purge_date) {
  const std::string text_path = JoinPath(LoadedPaths().text_dir, kWarningTextName);
  std::string own;
  if (FileExists(env, text_path) && !ReadWholeFile(env, text_path, &own)) {
    LogFailure("SendWarning", kModule, "can't read " + text_path + "; the tool's own text is sent");
  }
  const std::string body = WarningBody(own, handle, last_call_date, purge_date);
  if (WriteEmail(env, 1, DecimalText(user), kWarningSubject, body, "", false, 0, "")) return true;
  LogFailure("SendWarning", kModule,
             "the warning to user " + DecimalText(user) +
                 " could not be stored; the user is not counted as warned");
  return false;
}

}  // namespace tamrel
