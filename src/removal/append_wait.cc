#include "removal/append_wait.h"

#include <thread>

namespace tamrel {

AppendWait& AppendWaitSettings() {
  static AppendWait settings;
  return settings;
}

void PauseForWriter() { std::this_thread::sleep_for(AppendWaitSettings().pause); }

}  // namespace tamrel
