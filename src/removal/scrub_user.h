// Removing deleted users' traces from the board's files other than the user
// file and its index.
#pragma once

#include <cstdint>
#include <vector>

#include "removal/kept_users.h"
#include "removal/removal_context.h"

namespace tamrel {

// For the users (sorted, no repeats), in one pass over each file: their mail
// in EMAIL, SNTEMAIL and ONELINE, their lines in HANDLES.UIP and in network
// 4's HANDLES.FID, their vote cells and their personal files. Every step runs
// for every user; a user that a file could not be rid of (a base, a handle
// list or the NET.4 that names one, a vote file, a personal file; whatever
// the failure, each logged) is added to *kept (not null) with that file.
// What goes is kept first in context's archive, when there is one.
// True when no user was kept.
bool ScrubUser(const RemovalContext& context, const std::vector<int32_t>& users, KeptUsers* kept);

// Puts right what an interrupted run left: settles the replacements and
// removes the work copies beside the files it rewrites (the message bases,
// both handle lists, the run's own lists in DataDir), then finishes the
// deletions a purge that ended had begun (FinishEndedPurges).
void RemoveInterruptedWork();

}  // namespace tamrel
