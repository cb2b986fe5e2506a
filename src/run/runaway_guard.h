// The run-away guard: before a purge changes anything, it refuses one that
// would take more of the board than the sysop allows, or one whose clock
// lies plainly before the board's own last calls.
#pragma once

#include <cstdint>
#include <string>

namespace tamrel {

class Env;

// The share of the users not deleted that a purge may take unless /MAXPURGE
// says otherwise, in percent.
inline constexpr int32_t kDefaultMaxPurgePercent = 50;

// What the walk saw that the guard weighs.
struct GuardFacts {
  int64_t to_purge = 0;     // users the purge would remove (exemptions and warnings applied)
  int64_t live = 0;         // users not deleted
  bool any_call = false;    // some user not deleted has a last call
  int32_t newest_call = 0;  // the newest last call of a user not deleted (Unix seconds)
  int32_t newest_user = 0;  // whose it is
  int32_t newest_days = 0;  // calendar days from that call to today (below 0: a later date)
};

// The refusal line, or an empty text when the purge may go ahead.
// max_percent is /MAXPURGE (1 to 100); zone is the time-zone number of the
// day counts, for the dates the line names.
std::string RefusalLine(const GuardFacts& facts, int32_t max_percent, int64_t now, int32_t zone);

// Tells the sysop a purge was refused: the line on the console and on
// standard error; unless dry_run, in NLKERROR.LOG and, with email_sysop, in
// an e-mail to user 1.
void ReportRefusal(Env& env, const std::string& line, bool dry_run, bool email_sysop);

// The subject of the sysop's e-mail about a refused purge.
inline constexpr char kRefusalSubject[] = "Tamrel: purge refused";

}  // namespace tamrel
