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

}  // namespace tamrel
