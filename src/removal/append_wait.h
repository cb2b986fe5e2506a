// How long a rewrite waits for a board program that is in the middle of
// storing into the file being rewritten.
#pragma once

#include <cstdint>

namespace tamrel {

struct AppendWait {
  int retries = 40;  // pauses before a handle list gives up (about two seconds)
  // How long a message base waits for a store it sees under way (a text
  // without its header, a header without its text, a header part-way
  // written) while the board shows no progress at all.
  int64_t idle_ms = 3000;
  // How long it waits for a quiet moment in all while the board goes on
  // storing; past it the purge goes on and follows the stores under way.
  int64_t busy_ms = 30000;
};

// The settings in force.
AppendWait& AppendWaitSettings();
// Takes one pause of about ms milliseconds (50 when not given), through
// Env's sleep (a test's Env makes it take no time, or acts in it).
void PauseForWriter(int64_t ms = 50);
// Gives a board program that opened a file just replaced the moment (10 ms)
// to finish its write there.
void GraceForWriter();

}  // namespace tamrel
