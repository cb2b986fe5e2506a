// A purge: the walk selects the users, the run-away guard weighs them, /WARN
// warns those it must, the purge log is written and the removal takes the
// users, their archive made first.
#pragma once

#include <cstdint>

#include "run/settings.h"

namespace tamrel {

class Env;

// Rewrites TAMREL.LOG, walks the user file, prints and logs a line for each
// selected user that settings.exemptions does not keep and hands them all,
// in record order, to the removal. A dry run prints the lines and how many
// would go, and changes nothing. The closing lines count the problems
// logged since the count stood at logged_before (LoggedLineCount).
RunFindings PurgeUsers(Env& env, const RunSettings& settings, int64_t logged_before);

}  // namespace tamrel
