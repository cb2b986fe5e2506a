// The purge walk over USERFILE.DAT: the criteria, the exemptions and /WARN
// deciding user by user whom the purge takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/records.h"
#include "run/runaway_guard.h"
#include "run/settings.h"
#include "run/warnings.h"

namespace tamrel {

class Env;

// What the criteria look at, worked out for one user.
struct UserFacts {
  int32_t security_level = 0;
  int32_t days = 0;  // calendar days since the last call
  int32_t upload_kb = 0;
  int32_t download_kb = 0;
  float post_call_ratio = 0;
  float upload_download_ratio = 0;
};

UserFacts FactsOf(const UserRecord& user, int32_t days);
// The same, read straight from the bytes of a user record.
UserFacts FactsOf(const uint8_t* record, int32_t days);
// Posts over calls in double precision, rounded to single; 0 without calls.
float RatioOf(int32_t numerator, int32_t divisor);
// The security range holds, at least one other criterion is given, and every
// given criterion holds. user_flags is the Flags field as stored.
bool IsSelected(const RunSettings& settings, const UserFacts& facts, std::string_view user_flags);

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

// Walks the user file, when there is one, with the progress counter on the
// console and a report line for each user the purge takes; warnings are
// the warnings file as loaded (with /WARN). A failure that stops the walk
// early is logged: the users selected before it are still selected.
Selection SelectUsers(Env& env, const RunSettings& settings, const WarningList& warnings);

}  // namespace tamrel
