#include "removal/append_wait.h"

#include "platform/env.h"

namespace tamrel {

AppendWait& AppendWaitSettings() {
  static AppendWait settings;
  return settings;
}

// The sleeps go through Env, so that a test's Env can count them or let no
// time pass.
void PauseForWriter(int64_t ms) {
  const AppendWait& wait = AppendWaitSettings();
  if (wait.pause) {
    wait.pause();
  } else {
    GetEnv()->SleepForMicroseconds(ms * 1000);
  }
}

void GraceForWriter() {
  const AppendWait& wait = AppendWaitSettings();
  if (wait.grace) {
    wait.grace();
  } else {
    GetEnv()->SleepForMicroseconds(10 * 1000);
  }
}

}  // namespace tamrel
