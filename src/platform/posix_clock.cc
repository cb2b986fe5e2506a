// The clock and the zone on POSIX.
#include "platform/posix_clock.h"

#include <errno.h>
#include <time.h>

#include <ctime>

namespace tamrel::posix {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t NowMicros() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

void SleepForMicroseconds(int64_t micros) {
  if (micros <= 0) return;
  struct timespec left;
  left.tv_sec = static_cast<time_t>(micros / 1000000);
  left.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  // A signal the process catches cuts the sleep short: the rest is slept.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool LocalZone(ZoneInfo* zone) {
  time_t now = std::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return false;
  // tm_gmtoff already holds daylight saving when it is in effect.
  zone->bias_minutes = static_cast<int32_t>(-local.tm_gmtoff / 60);
  zone->standard_bias_minutes = 0;
  zone->daylight_bias_minutes = 0;
  zone->state = ZoneInfo::State::kNone;
  return true;
}

}  // namespace tamrel::posix
