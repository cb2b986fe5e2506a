// The clock and the zone on POSIX, as Env's operations of the same names.
#pragma once

#include <cstdint>

#include "platform/env.h"

namespace tamrel::posix {

int64_t NowUnix();
int64_t NowMicros();
void SleepForMicroseconds(int64_t micros);
bool LocalZone(ZoneInfo* zone);

}  // namespace tamrel::posix
