#include "run/runaway_guard.h"

#include <cstdio>

#include "common/dates.h"
#include "common/error_log.h"
#include "common/text.h"
#include "console/console.h"
#include "mail/email.h"

namespace tamrel {
namespace {

// "12-25-2026", as the purge log writes its dates.
std::string DateText(int64_t unix_seconds, int32_t zone) {
  CivilTime t = UnixToDate(unix_seconds, zone);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", t.month, t.day, t.year);
  return text;
}

// The share as a whole percent, rounded down; with one decimal when the
// whole number would not show it above the bound (50.4% against 50%).
std::string PercentText(int64_t part, int64_t whole, int32_t bound) {
  int64_t tenths = part * 1000 / whole;
  if (tenths / 10 > bound) return DecimalText(tenths / 10) + "%";
  return DecimalText(tenths / 10) + "." + DecimalText(tenths % 10) + "%";
}

}  // namespace

std::string RefusalLine(const GuardFacts& f, int32_t max_percent, int64_t now, int32_t zone) {
  // A clock far behind the board makes every day count wrong: nothing it
  // selects can be trusted, however few.
  if (f.any_call && f.newest_days < -1) {
    return "Refused: today (" + DateText(now, zone) +
           ") is more than a day before the last call of user " + DecimalText(f.newest_user) +
           " (" + DateText(f.newest_call, zone) +
           "); the clock looks wrong. Nothing was changed; run again with /FORCE to purge anyway.";
  }
  if (f.live <= 0 || f.to_purge * 100 <= static_cast<int64_t>(max_percent) * f.live) return "";
  return "Refused: this purge would remove " + DecimalText(f.to_purge) + " of " +
         DecimalText(f.live) + " users (" + PercentText(f.to_purge, f.live, max_percent) +
         ", more than " + DecimalText(max_percent) +
         "%). Nothing was changed; run again with /FORCE to purge them.";
}

void ReportRefusal(Env& env, const std::string& line, bool dry_run, bool email_sysop) {
  ConWrite(line, true);
  ConRepeatError(line);
  if (dry_run) return;
  LogFailure("PurgeUsers", "modStartup", line);
  // A scheduled run is otherwise silent: the sysop reads it in the mail.
  if (email_sysop) WriteEmail(env, 1, "1", kRefusalSubject, line, "", 0, 0, "");
}

}  // namespace tamrel
