// The local time zone as the purge counts days in it.
#pragma once

#include <cstdint>

namespace tamrel {

class Env;

// The zone number for the walk's day counts. The system is asked again
// whenever the clock has moved on to another second, so that a change of
// daylight-saving time during a walk is seen as before, without asking once
// for every record.
class ZoneOfNow {
 public:
  // False when the system cannot tell its zone.
  bool Get(Env& env, int64_t now, int32_t* zone);

 private:
  bool known_ = false;
  int64_t asked_at_ = 0;
  int32_t zone_ = 0;
};

// The zone number at the Unix moment now; 0 (UTC) when the system cannot
// tell its zone.
int32_t ZoneAt(Env& env, int64_t now);

// The local day (days since 1970-01-01) of a Unix moment.
int64_t LocalDay(int64_t unix_seconds, int32_t zone);

}  // namespace tamrel
