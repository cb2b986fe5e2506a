// The clock and the zone on Windows.
#include "platform/windows_clock.h"

#include <windows.h>

#include <algorithm>

namespace tamrel::win {
namespace {

// The performance counter's ticks per second, fixed at boot.
int64_t PerformanceFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  return frequency;
}

}  // namespace

int64_t NowUnix() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  // 100-nanosecond ticks since 1601-01-01 UTC.
  int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr int64_t kUnixEpoch = 116444736000000000;
  constexpr int64_t kPerSecond = 10000000;
  int64_t since = ticks - kUnixEpoch;
  return since >= 0 ? since / kPerSecond : -((-since + kPerSecond - 1) / kPerSecond);
}

int64_t NowMicros() {
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  // Split so that count * 1000000 cannot overflow on a fast counter.
  int64_t frequency = PerformanceFrequency();
  int64_t ticks = static_cast<int64_t>(count.QuadPart);
  return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

void SleepForMicroseconds(int64_t micros) {
  if (micros <= 0) return;
  // Sleep() counts whole milliseconds: round up so that no sleep is shorter
  // than asked.
  int64_t ms = (micros + 999) / 1000;
  constexpr int64_t kLongest = 0x7FFFFFFE;  // below INFINITE
  ::Sleep(static_cast<DWORD>(std::min(ms, kLongest)));
}

bool LocalZone(ZoneInfo* zone) {
  TIME_ZONE_INFORMATION tz;
  DWORD id = ::GetTimeZoneInformation(&tz);
  if (id == TIME_ZONE_ID_INVALID) return false;
  zone->bias_minutes = static_cast<int32_t>(tz.Bias);
  zone->standard_bias_minutes = static_cast<int32_t>(tz.StandardBias);
  zone->daylight_bias_minutes = static_cast<int32_t>(tz.DaylightBias);
  switch (id) {
    case TIME_ZONE_ID_STANDARD:
      zone->state = ZoneInfo::State::kStandard;
      break;
    case TIME_ZONE_ID_DAYLIGHT:
      zone->state = ZoneInfo::State::kDaylight;
      break;
    default:  // TIME_ZONE_ID_UNKNOWN: a zone without daylight-saving rules
      zone->state = ZoneInfo::State::kNone;
      break;
  }
  return true;
}

}  // namespace tamrel::win
