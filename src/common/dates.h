// Conversion between Unix time and local dates. Zones travel as numbers: the
// zone text "+0530" read as the integer 530, "-0500" as -500.
#pragma once

#include <cstdint>
#include <string>

namespace tamrel {

class Env;

struct CivilTime {
  int32_t year = 1899;
  int32_t month = 12;
  int32_t day = 30;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
};

// The current offset of local time from UTC as "+hhmm" / "-hhmm"; empty when
// the system cannot tell its zone.
std::string TimeZoneText(Env& env);
// The text of TimeZoneText for a zone as the system reports it; empty when
// its hours do not fit two digits.
struct ZoneInfo;
std::string ZoneTextOf(const ZoneInfo& zone);
int64_t ZoneOffsetSeconds(int32_t zone);
// Local date and time of a Unix moment; the zero moment 1899-12-30 00:00:00
// when its year does not fit 32 bits.
CivilTime UnixToDate(int64_t seconds, int32_t zone);
// Unix time of a local date and time of day. Out-of-range arguments take the
// current local values; keep_wide false bounds the result to 32 bits.
int64_t DateToUnix(Env& env, int32_t zone, bool keep_wide, int32_t month, int32_t day, int32_t year,
                   int32_t seconds_of_day);
// Days from 1970-01-01 to a proleptic Gregorian date, and back. Months and
// days beyond their range roll over into the neighbours (month 13 is January
// of the next year); each argument is first bounded to int32. CivilFromDays
// answers 1899-12-30 for a day whose year does not fit int32.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
void CivilFromDays(int64_t days, int32_t* year, int32_t* month, int32_t* day);
// Whole calendar days from the local date of then to that of now.
int32_t DaysBetween(int64_t then_unix, int64_t now_unix, int32_t zone);
// English abbreviations: "Fri", "Jun".
const char* WeekdayName(const CivilTime& t);
const char* MonthName(int32_t month);
// The current local time by the system's zone now (UTC when the system
// cannot tell its zone).
CivilTime LocalNow(Env& env);

}  // namespace tamrel
