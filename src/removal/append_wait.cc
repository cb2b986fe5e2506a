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
void PauseForWriter(int64_t ms) { GetEnv()->SleepForMicroseconds(ms * 1000); }

void GraceForWriter() { GetEnv()->SleepForMicroseconds(int64_t{10} * 1000); }

bool NobodyWrites(std::initializer_list<File*> replaced) {
  for (File* file : replaced) {
    // The fence goes again at once: only its answer is wanted.
    FenceState state = FenceState::kNone;
    std::unique_ptr<WriterFence> fence = GetEnv()->FenceWriters(file, &state);
    if (state != FenceState::kUp) return false;
  }
  return true;
}

WriterWait::WriterWait() : start_us_(GetEnv()->NowMicros()) {}

bool WriterWait::Pause() {
  const AppendWait& settings = AppendWaitSettings();
  // The time in all counts what the looks took as well: a board busy enough
  // makes them slow.
  int64_t spent_ms = (GetEnv()->NowMicros() - start_us_) / 1000;
  if (Idle() || total_ms_ >= settings.busy_ms || spent_ms > settings.busy_ms) return false;
  idle_ms_ += kPauseMs;
  total_ms_ += kPauseMs;
  PauseForWriter(kPauseMs);
  return true;
}

bool WriterWait::Idle() const { return idle_ms_ >= AppendWaitSettings().idle_ms; }

}  // namespace tamrel
