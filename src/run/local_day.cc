/*
 * Works out the local day of a Unix moment, with the time zone cached for the second it was asked
 * in.
 */
#include "run/local_day.h"

#include "common/dates.h"
#include "common/text.h"

namespace tamrel {

bool ZoneOfNow::Get(Env& env, int64_t now, int32_t* zone) {
  // A failed query leaves known_ false, so the next call asks again even within the same second.
  if (!known_ || now != asked_at_) {
    asked_at_ = now;
    known_ = StrictInt32(TimeZoneText(env), &zone_);
    if (!known_) return false;
  }
  *zone = zone_;
  return true;
}

int32_t ZoneAt(Env& env, int64_t now) {
  int32_t zone = 0;
  ZoneOfNow().Get(env, now, &zone);
  return zone;
}

int64_t LocalDay(int64_t unix_seconds, int32_t zone) {
  CivilTime t = UnixToDate(unix_seconds, zone);
  return DaysFromCivil(t.year, t.month, t.day);
}

}  // namespace tamrel
