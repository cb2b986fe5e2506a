// Putting the previous header file back while the board stores: a rewrite
// that failed between its two switches still holds the previous and the new
// header file, and a board program that opened either before goes on
// writing into it. What it writes is carried into the file to put back up to
// the moment it goes in place, and followed for a short while after (until
// the board shows no more progress there). The next run's recovery, with
// nothing held, is base_replacement.h's.
#pragma once

#include <memory>
#include <string>

#include "removal/base_replacement.h"
#include "removal/header_file_back.h"
#include "removal/live_switch.h"

namespace tamrel {

class Env;

// Brings a replacement whose header file went in place (and whose text file
// did not) back to the base as it was, following the board through the held
// files; skip names the rewrite's own copies in the new header file. The
// steps and what each leaves for the next run are SettleReplacement's. *done
// says what happened; false with *err when a step failed (the record then
// stays).
bool PutBackFollowingTheBoard(Env& env, const BaseFiles& f, const HeldHeaderFiles& held,
                              const SkipHeader& skip, std::string* done, std::string* err);

// The follower of the put-back's switch, on its own: its look and last look
// always pass, and its moment is the put-back's first look, which appends
// to f.dat the headers the board wrote into either held file past seen
// (leaving out those skip names) and the copies written over since. *err
// says why that look failed.
std::unique_ptr<SwitchFollower> PutBackMomentFollower(Env& env, const BaseFiles& f,
                                                      const HeldHeaderFiles& held, PutBackSeen seen,
                                                      const SkipHeader& skip, std::string* err);

}  // namespace tamrel
