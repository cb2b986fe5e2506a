// How long a rewrite waits for a board program that is in the middle of
// storing into the file being rewritten.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tamrel {

class Env;

class File;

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
void PauseForWriter(Env& env, int64_t ms = 50);
// Gives a board program that opened a file just replaced the moment (10 ms)
// to finish its write there.
void GraceForWriter(Env& env);

// Whether the system tells that no program has any of these files (this
// program's own read-only handles on files just replaced) open for writing.
// Nothing more can come into them then, their names being the new files':
// a look taken after this answer is the last one needed, and no grace is
// due. False where the system can't tell.
bool NobodyWrites(Env& env, std::initializer_list<File*> replaced);

// Waiting for the board while a message base is rewritten: short pauses (a
// board program leaves a moment of a millisecond or so between two stores,
// and the rewrite has to see it), bounded by the time the board shows no
// progress at all (idle_ms), and by a longer time in all (busy_ms: a board
// that stores without end never leaves a moment free).
class WriterWait {
 public:
  explicit WriterWait(Env& env);
  // Takes a pause; false (and no pause) once a bound is reached.
  bool Pause();
  // The board was seen to store something since the last look.
  void Progress() { idle_ms_ = 0; }
  // The board showed no progress for the idle bound: what it had under way
  // was left unfinished (a program that died), not a store still going on.
  bool Idle() const;

 private:
  static constexpr int64_t kPauseMs = 1;
  Env& env_;
  int64_t idle_ms_ = 0;
  int64_t total_ms_ = 0;
  int64_t start_us_;
};

}  // namespace tamrel
