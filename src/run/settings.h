// The run settings: set from the command line at start, read by the purge.
#pragma once

#include <cstdint>
#include <string>

#include "run/exemptions.h"
#include "run/runaway_guard.h"

namespace tamrel {

struct RunSettings {
  int32_t max_sec = 254;
  int32_t min_sec = 1;
  int32_t not_called = -1;  // below 0: not given
  int32_t ulk_limit = 0;    // 0 or less: not given
  int32_t dlk_limit = 0;
  float pcr_limit = 0;
  float udr_limit = 0;
  std::string flag_filter;  // empty: not given
  Exemptions exemptions;    // never purged, whatever selects them
  bool email_sysop = false;
  bool dry_run = false;  // select and report only; change nothing
  bool archive = true;   // keep what the purge removes for /UNDO
  bool force = false;    // purge even when the run-away guard refuses
  int32_t max_purge_percent = kDefaultMaxPurgePercent;
  // /WARN: days between a user's warning e-mail and the purge; 0: not given
  // (then nobody is warned and the criteria alone decide).
  int32_t warn_days = 0;
  // The count of lines logged (LoggedLineCount) when the run began: the
  // closing lines count the problems logged since.
  int64_t logged_before = 0;
  bool user_purged = false;  // set by the purge when it selects somebody
  int64_t kept = 0;          // set by the purge: selected users not deleted this time
  bool user_warned = false;  // set by the purge when it warns somebody
  bool refused = false;      // set by the purge when the run-away guard stopped it
};

}  // namespace tamrel
