// Putting a file in place while the board goes on writing into it: a base's
// header file and text file, a handle list, a header file put back. Written
// once here for all of them.
//
// A follower knows its file: how to look at what the board stored since the
// last look and carry it over, when the board is quiet enough for a try,
// what the last look before the switch checks, and what it carries in the
// moment of the switch (the board's programs that opened the previous file
// before still write there). The engine owns the rest: each try is made in
// a moment that the last look found as the look before (Env::ReplaceFileWhen),
// the board is waited for between tries, and the tries are bounded.
//
//   Prepare --kTry--> [moment: StillAsLooked? --yes--> switch, CarryInMoment]
//    | ^  \--kHeld--> miss                          \--no---> miss
//    | |   \--kLookAgain--> Prepare again (no try counted)
//    | +---- Missed (a pause where another program had the file) <-- miss,
//    |       until the tries are spent
//    \--kFailed (or a last look that failed) --> the switch ends
#pragma once

#include <string>

#include "removal/append_wait.h"

namespace tamrel {

class Env;

// Tries at the switch, each right after a look that found the file as the
// look before; past them the board is taken to leave no moment.
inline constexpr int kSwitchTries = 20;

// What a look before a try found.
enum class Prepared {
  kTry,        // quiet: the switch is tried now
  kHeld,       // a board program has the file open for writing (Windows): a try missed
  kLookAgain,  // look again first (counts no try)
  kFailed,     // the switch ends; the follower recorded why
};

class SwitchFollower {
 public:
  virtual ~SwitchFollower() = default;
  // Looks at the board, carries what it stored since the last look, and
  // tells whether to try the switch now.
  virtual Prepared Prepare(WriterWait* wait) = 0;
  // The last look, at the last moment before the switch: true when the
  // board is as Prepare left it. *failed when the look itself failed.
  virtual bool StillAsLooked(WriterWait* wait, bool* failed) = 0;
  // Right after the switch, before the board's next store can go into the
  // new file: what the board stored between the last look and the switch.
  virtual void CarryInMoment() = 0;
  // A try missed; another_program: a board program had the file open (the
  // board is given a moment). Releases what the try held.
  virtual void Missed(bool another_program, WriterWait* wait) {
    if (another_program) wait->Pause();
  }
};

enum class SwitchEnd {
  kSwitched,
  kFailed,         // the follower's failure, or a last look that failed
  kRefused,        // the system refused the switch: *why
  kHeldEveryTry,   // the tries are spent, the last missed for another program: *why
  kNoQuietMoment,  // the tries are spent, the last missed for a store since the look
};

// Puts work in the place of path, with follower's looks, within tries.
SwitchEnd RunLiveSwitch(Env& env, SwitchFollower* follower, const std::string& work,
                        const std::string& path, WriterWait* wait, std::string* why,
                        int tries = kSwitchTries);

}  // namespace tamrel
