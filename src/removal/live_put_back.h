// Putting the previous header file back while the board stores: a rewrite
// that failed between its two switches still holds the previous and the new
// header file, and a board program that opened either before goes on
// writing into it. What it writes is carried into the file to put back up to
// the moment it goes in place, and followed for a short while after (until
// the board shows no more progress there). The next run's recovery, with
// nothing held, is base_replacement.h's.
#pragma once

#include <string>

#include "removal/base_replacement.h"
#include "removal/header_file_back.h"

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

}  // namespace tamrel
