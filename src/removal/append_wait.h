// How long a rewrite waits for a board program that is in the middle of
// appending to the file being rewritten.
#pragma once

#include <functional>

namespace tamrel {

struct AppendWait {
  int retries = 40;             // pauses before giving up (about two seconds)
  std::function<void()> pause;  // empty: sleep 50 ms (tests put their own)
  // After a file was replaced, the moment given to a board program that
  // opened the old file just before to finish its write there.
  std::function<void()> grace;  // empty: sleep 10 ms
};

// The settings in force.
AppendWait& AppendWaitSettings();
// Takes one pause.
void PauseForWriter();
// Gives a writer of a file just replaced its moment.
void GraceForWriter();

}  // namespace tamrel
