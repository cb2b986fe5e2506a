#include "removal/append_wait.h"

#include <chrono>
#include <thread>

namespace tamrel {

AppendWait& AppendWaitSettings() {
  static AppendWait settings;
  return settings;
}

void PauseForWriter(int64_t ms) {
  const AppendWait& wait = AppendWaitSettings();
  if (wait.pause) {
    wait.pause();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void GraceForWriter() {
  const AppendWait& wait = AppendWaitSettings();
  if (wait.grace) {
    wait.grace();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tamrel
