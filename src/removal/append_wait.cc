#include "removal/append_wait.h"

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
