// What a run is asked, set from the command line at start and read by the
// purge, and what the purge found, which decides how the run ends.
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
};

// What a purge found: whether the sysop hears of it by e-mail (somebody
// selected, or warned), and whether the run ends refused or with problems.
struct RunFindings {
  bool user_purged = false;  // somebody selected and handed to the removal
  int64_t kept = 0;          // selected users not deleted this time
  bool user_warned = false;  // somebody warned
  bool refused = false;      // the run-away guard stopped the purge
};

}  // namespace tamrel
