/*
 * Holds back users from a purge until they have been warned and have had time to call. During the
 * walk, PurgeAfterWarning files each user it keeps under to_warn or waiting in the Selection.
 * GiveWarnings then sends the e-mails, cuts to_warn down to the users really warned and saves the
 * list, so WarnedSection shows the outcome only when called after it; before that, to_warn still
 * means users due a warning.
 */
#include "run/purge_warnings.h"

#include <optional>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"
#include "run/local_day.h"
#include "run/purge_log.h"

namespace tamrel {
namespace {

constexpr char kWarnedTitle[] = "Warned, kept for now:";
constexpr char kWarnedColumns[] = "User # Handle                           SL  L Call Purge from";
constexpr char kWarnedRuler[] = "------ -------------------------------- --- ------ ----------";

}  // namespace

bool PurgeAfterWarning(const RunSettings& settings, int32_t n, const uint8_t* bytes, int32_t days,
                       bool selected, const Warning* standing, int64_t now, int32_t zone,
                       Selection* selection) {
  // Stays empty for a user without a standing warning, which is not the same as 0, a user warned
  // today.
  std::optional<int32_t> warned_days;
  if (standing != nullptr) warned_days = DaysBetween(standing->warned_at, now, zone);
  WarnStep step = StepFor(selected, true, warned_days, settings.warn_days);
  if (step == WarnStep::kPurge) return true;
  WarnedUser w;
  w.user = n;
  w.handle = Trim(GetText(bytes, user_layout::kHandle));
  w.line = ReportLine(n, w.handle, GetInt16(bytes, user_layout::kSecurityLevel), days);
  w.last_call = GetInt32(bytes, user_layout::kLastCall);
  // The wait counts from the day of the standing warning or, for a user without one, from today.
  const int64_t warned_day = standing ? LocalDay(standing->warned_at, zone) : LocalDay(now, zone);
  w.purge_from = PurgeFromDay(warned_day, LocalDay(w.last_call, zone), settings.warn_days,
                              settings.not_called);
  (step == WarnStep::kWarn ? selection->to_warn : selection->waiting).push_back(std::move(w));
  return false;
}

void ReportDamagedWarnings(const std::string& fault, bool to_log) {
  ConWrite("The warnings file " + std::string(kWarningsFileName) +
               " is damaged (NLKERROR.LOG says how): users are warned again.",
           true);
  if (to_log) LogFailure("PurgeUsers", "modStartup", fault);
}

size_t GiveWarnings(Env& env, const WarningList& loaded, bool damaged, Selection* selection) {
  const int64_t now = env.NowUnix();
  const int32_t zone = ZoneAt(env, now);
  WarningList next = selection->standing;
  // The walk filled standing only up to last_visited, so later entries must come from the file as
  // read. If the walk stopped after user 256, the entry of user 300 is carried over here, while
  // that of user 200 survives only if the walk found it standing.
  for (const auto& [user, w] : loaded.all()) {
    if (user > selection->last_visited) next.Add(w);
  }
  std::vector<WarnedUser> warned;
  size_t failed = 0;
  for (WarnedUser& w : selection->to_warn) {
    if (!SendWarning(env, w.user, w.handle, DayText(LocalDay(w.last_call, zone)),
                     DayText(w.purge_from))) {
      ++failed;
      continue;
    }
    next.Add(Warning{w.user, w.last_call, now});
    warned.push_back(std::move(w));
  }
  selection->to_warn = std::move(warned);
  if (damaged) KeepDamagedWarnings(env);
  // A damaged file forces the write: when both lists are equal, both empty for instance, the
  // comparison alone would save nothing.
  if (damaged || !(next == loaded)) SaveWarnings(env, "PurgeUsers", next);
  selection->standing = std::move(next);
  return failed;
}

std::vector<std::string> WarnedSection(const Selection& selection, size_t failed, int64_t today,
                                       int32_t warn_days, bool dry_run) {
  std::vector<std::string> lines;
  const auto& warned = selection.to_warn;
  const auto& waiting = selection.waiting;
  if (!warned.empty() || !waiting.empty()) {
    lines = {"", kWarnedTitle, kWarnedColumns, kWarnedRuler};
    size_t a = 0, b = 0;
    while (a < warned.size() || b < waiting.size()) {
      // Merges two lists that the walk filled in ascending user number: warned 3 and 9 with
      // waiting 5 gives 3, 5, 9. The size checks come first so that neither list is read past its
      // end.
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
  // Stands apart from the table: when all warnings failed and nobody is waiting, this line is the
  // whole section.
  if (failed > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(failed)) +
                    " user(s) could not be warned; NLKERROR.LOG says why. The next run tries "
                    "again.");
  }
  return lines;
}

void ForgetPurgedWarnings(Env& env, const std::vector<int32_t>& purged, const KeptUsers& kept,
                          const WarningList& standing) {
  WarningList after = standing;
  for (int32_t user : purged) {
    if (!kept.Contains(user)) after.Remove(user);
  }
  // Without a change the file is not written.
  if (!(after == standing)) SaveWarnings(env, "PurgeUsers", after);
}

}  // namespace tamrel
