// Removing deleted users' traces from the board's files other than the user
// file and its index.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "removal/kept_users.h"
#include "removal/removal_context.h"

namespace tamrel {

class Env;

// The message bases a deleted user's mail goes from, and whose it is there:
// the sender's (FromUserNo) or the recipient's (ToUserNo).
struct ScrubbedBase {
  const char* name;
  bool by_sender;
};
inline constexpr ScrubbedBase kScrubbedBases[] = {
    {"EMAIL", false}, {"SNTEMAIL", true}, {"ONELINE", false}};
// Whether the base named is one whose messages belong to their sender.
bool OwnedBySender(std::string_view base);

// The user whose personal file the name (without its directory) is:
// MM<user>.<n>, AB<user>.DAT or IRC<user>.DAT, letter case aside; 0 for any
// other name.
int32_t PersonalFileOwner(std::string_view name);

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
void RemoveInterruptedWork(Env& env);

}  // namespace tamrel
