// /WARN's part in a purge: who the walk warns or keeps waiting, the
// warnings sent and remembered, and the section of the report that lists
// the users kept for now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "removal/kept_users.h"
#include "run/select_users.h"
#include "run/settings.h"
#include "run/warnings.h"

namespace tamrel {

class Env;

// /WARN's part in the walk for a user the criteria select now or within
// the warning's days (bytes: the user record; standing: the user's warning
// that still stands, if any): true when the user is to be purged now, false
// when the user is kept (warned now or waiting, and so added to the
// selection's to_warn or waiting).
bool PurgeAfterWarning(const RunSettings& settings, int32_t n, const uint8_t* bytes, int32_t days,
                       bool selected, const Warning* standing, int64_t now, int32_t zone,
                       Selection* selection);

// Tells the sysop the warnings file could not be trusted; a dry run only
// prints it (to_log false).
void ReportDamagedWarnings(const std::string& fault, bool to_log);

// Sends the warnings the walk found due, remembers those stored (a warning
// whose e-mail could not be stored is not) and writes the warnings file
// when it changed: the standing warnings, those given now, and those of
// users the walk did not reach. loaded is the file as read; damaged, that
// it could not be trusted (its bytes are kept for the sysop first).
// Leaves in selection->to_warn the users warned and answers how many could
// not be.
size_t GiveWarnings(Env& env, const WarningList& loaded, bool damaged, Selection* selection);

// The section of the users /WARN keeps, in record order, each with the date
// from which the user can be purged, and its closing lines; none when
// nobody is kept. failed: the users that could not be warned; today: the
// local day; dry_run: the users to warn are told as to be warned.
std::vector<std::string> WarnedSection(const Selection& selection, size_t failed, int64_t today,
                                       int32_t warn_days, bool dry_run);

// A purged user's warning is spent: a user put back by /UNDO is warned
// anew before another purge. Users a failing file kept keep theirs.
void ForgetPurgedWarnings(Env& env, const std::vector<int32_t>& purged, const KeptUsers& kept,
                          const WarningList& standing);

}  // namespace tamrel
