#include "removal/append_wait.h"

#include <memory>

#include "platform/env.h"

namespace tamrel {

AppendWait& AppendWaitSettings() {
  static AppendWait settings;
  return settings;
}

// The sleeps go through Env, so that a test's Env can count them or let no
// time pass.
void PauseForWriter(Env& env, int64_t ms) { env.SleepForMicroseconds(ms * 1000); }

void GraceForWriter(Env& env) { env.SleepForMicroseconds(int64_t{10} * 1000); }

bool NobodyWrites(Env& env, std::initializer_list<File*> replaced) {
  for (File* file : replaced) {
    // The fence goes again at once: only its answer is wanted.
    FenceState state = FenceState::kNone;
    std::unique_ptr<WriterFence> fence = env.FenceWriters(file, &state);
    if (state != FenceState::kUp) return false;
  }
  return true;
}

WriterWait::WriterWait(Env& env) : env_(env), start_us_(env.NowMicros()) {}

bool WriterWait::Pause() {
  const AppendWait& settings = AppendWaitSettings();
  // The time in all counts what the looks took as well: a board busy enough
  // makes them slow.
  int64_t spent_ms = (env_.NowMicros() - start_us_) / 1000;
  if (Idle() || total_ms_ >= settings.busy_ms || spent_ms > settings.busy_ms) return false;
  idle_ms_ += kPauseMs;
  total_ms_ += kPauseMs;
  PauseForWriter(env_, kPauseMs);
  return true;
}

bool WriterWait::Idle() const { return idle_ms_ >= AppendWaitSettings().idle_ms; }

}  // namespace tamrel
