// How long a rewrite waits for a board program that is in the middle of
// appending to the file being rewritten.
#pragma once

#include <functional>

namespace tamrel {

struct AppendWait {
  int retries = 40;             // pauses before giving up (about two seconds)
  std::function<void()> pause;  // empty: sleep 50 ms (tests put their own)
};

// The settings in force.
AppendWait& AppendWaitSettings();
// Takes one pause.
void PauseForWriter();

}  // namespace tamrel
