// How long a rewrite waits for a board program that is in the middle of
// appending to the file being rewritten.
#pragma once

#include <chrono>

namespace tamrel {

struct AppendWait {
  int retries = 20;                      // pauses before giving up
  std::chrono::milliseconds pause{50};   // each pause
};

// The settings in force (tests shorten them).
AppendWait& AppendWaitSettings();
// Sleeps one pause.
void PauseForWriter();

}  // namespace tamrel
