// The clock and the zone on Windows, as Env's operations of the same names.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <cstdint>

#include "platform/env.h"

namespace tamrel::win {

int64_t NowUnix();
int64_t NowMicros();
void SleepForMicroseconds(int64_t micros);
bool LocalZone(ZoneInfo* zone);

}  // namespace tamrel::win
