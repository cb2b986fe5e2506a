/*
 * Converts between Unix seconds, day numbers counted from 1970-01-01 and calendar dates. The
 * conversions meet at the day number: UnixToDate splits the seconds into a local day and a second
 * of that day, then turns the day into a date, while DateToUnix turns the date into a day and
 * subtracts the zone. Divisions that may meet negative values round down, so moments before 1970
 * take the same path. LocalNow reads the system's zone text back as a number.
 */
#include "common/dates.h"

#include <cstdio>
#include <limits>

#include "platform/env.h"

namespace tamrel {
namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// The board's 32-bit fields keep clear of INT32_MIN.
constexpr int64_t kLongLimit = 2147483647;

// Plain division would put second -1 on day 0. This gives day -1, and FloorMod gives 86399, the
// last second of that day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

int64_t Bound(int64_t value, int64_t low, int64_t high) {
  return value < low ? low : (value > high ? high : value);
}

// The day numbers whose year still fits the 32-bit year of CivilTime.
int64_t FirstDay() { return DaysFromCivil(kInt32Min, 1, 1); }
int64_t LastDay() { return DaysFromCivil(kInt32Max, 12, 31); }

// The zone text read as a number: an optional sign and decimal digits only.
bool ZoneNumberOf(const std::string& text, int32_t* zone) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // Rejects empty text as well as a lone sign; LocalNow relies on this to fall back to zone 0.
  if (pos == text.size()) return false;
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the next multiplication by 10 cannot overflow 64 bits.
    if (value > kInt32Max) return false;
  }
  *zone = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// The local day number and seconds since local midnight of a Unix moment.
// Split before the zone is added so that no sum can overflow.
void LocalDayAndSecond(int64_t seconds, int32_t zone, int64_t* day, int64_t* second) {
  // Second 82800 in zone 200 gives 82800 + 7200 = 90000, which carries one day and leaves 3600,
  // 01:00 on the next day.
  int64_t in_day = FloorMod(seconds, kSecondsPerDay) + ZoneOffsetSeconds(zone);
  *day = FloorDiv(seconds, kSecondsPerDay) + FloorDiv(in_day, kSecondsPerDay);
  *second = FloorMod(in_day, kSecondsPerDay);
}

}  // namespace

std::string ZoneTextOf(const ZoneInfo& zone) {
  int64_t bias = zone.bias_minutes;
  if (zone.state == ZoneInfo::State::kStandard) bias += zone.standard_bias_minutes;
  if (zone.state == ZoneInfo::State::kDaylight) bias += zone.daylight_bias_minutes;
  // A positive bias lies west of UTC, so the sign is reversed: 300 becomes -0500.
  const char sign = bias > 0 ? '-' : '+';
  int64_t minutes = bias < 0 ? -bias : bias;
  // Hours that do not fit two digits are no zone the board could name.
  if (minutes >= 100 * 60) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%c%02d%02d", sign, static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return text;
}

std::string TimeZoneText(Env& env) {
  ZoneInfo zone;
  if (!env.LocalZone(&zone)) return std::string();
  return ZoneTextOf(zone);
}

int64_t ZoneOffsetSeconds(int32_t zone) {
  // Widened before negating, since INT32_MIN has no positive counterpart in int32.
  int64_t magnitude = zone < 0 ? -static_cast<int64_t>(zone) : zone;
  int64_t offset = (magnitude / 100) * 3600 + (magnitude % 100) * 60;
  return zone < 0 ? -offset : offset;
}

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Bounded first: within int32 every step below stays far from overflow.
  year = Bound(year, kInt32Min, kInt32Max);
  month = Bound(month, kInt32Min, kInt32Max);
  day = Bound(day, kInt32Min, kInt32Max);
  // A month beyond 1..12 rolls into the neighbouring years.
  year += FloorDiv(month - 1, 12);
  // Month 13 of 2013 becomes month 1 of 2014, and month 0 becomes month 12 of 2012.
  month = FloorMod(month - 1, 12) + 1;
  // Years counted from March, so that the leap day ends the year.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  // Counting March as 0, (153 * m + 2) / 5 gives the days before each month: 0, 31, 61, 92.
  // January 1 is day 306.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int32_t* year, int32_t* month, int32_t* day) {
  // Must precede the addition below, which would overflow near INT64_MAX.
  if (days < FirstDay() || days > LastDay()) {
    CivilTime zero;
    *year = zero.year;
    *month = zero.month;
    *day = zero.day;
    return;
  }
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the leap day
  // that ends the era, in year 399 instead of 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int64_t m = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  *year = static_cast<int32_t>(year_of_era + era * 400 + (m <= 2 ? 1 : 0));
  *month = static_cast<int32_t>(m);
  *day = static_cast<int32_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
}

CivilTime UnixToDate(int64_t seconds, int32_t zone) {
  int64_t day = 0;
  int64_t second = 0;
  LocalDayAndSecond(seconds, zone, &day, &second);
  CivilTime t;
  // CivilFromDays would give the zero date by itself, but the time of day would then still be
  // filled in.
  if (day < FirstDay() || day > LastDay()) return t;
  CivilFromDays(day, &t.year, &t.month, &t.day);
  t.hour = static_cast<int32_t>(second / 3600);
  t.minute = static_cast<int32_t>(second / 60 % 60);
  t.second = static_cast<int32_t>(second % 60);
  return t;
}

int64_t DateToUnix(Env& env, int32_t zone, bool keep_wide, int32_t month, int32_t day, int32_t year,
                   int32_t seconds_of_day) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || year == 0 || seconds_of_day < 0) {
    // One reading serves all replaced fields, so they cannot come from two sides of midnight.
    const CivilTime now = LocalNow(env);
    if (month < 1 || month > 12) month = now.month;
    if (day < 1 || day > 31) day = now.day;
    if (year == 0) year = now.year;
    if (seconds_of_day < 0) seconds_of_day = now.hour * 3600 + now.minute * 60 + now.second;
  }
  const int64_t unix_time =
      DaysFromCivil(year, month, day) * kSecondsPerDay + seconds_of_day - ZoneOffsetSeconds(zone);
  return keep_wide ? unix_time : Bound(unix_time, -kLongLimit, kLongLimit);
}

int32_t DaysBetween(int64_t then_unix, int64_t now_unix, int32_t zone) {
  int64_t then_day = 0;
  int64_t now_day = 0;
  int64_t unused = 0;
  LocalDayAndSecond(then_unix, zone, &then_day, &unused);
  LocalDayAndSecond(now_unix, zone, &now_day, &unused);
  // Extreme moments lie more days apart than int32 holds; bounding keeps the sign right.
  return static_cast<int32_t>(Bound(now_day - then_day, kInt32Min, kInt32Max));
}

// Day 0 gives index 4, Thu. FloorMod keeps the index within 0 to 6 before 1970 too.
const char* WeekdayName(const CivilTime& t) {
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // 1970-01-01 was a Thursday.
  return kNames[FloorMod(DaysFromCivil(t.year, t.month, t.day) + 4, 7)];
}

const char* MonthName(int32_t month) {
  static constexpr const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : "";
}

CivilTime LocalNow(Env& env) {
  int32_t zone = 0;
  if (!ZoneNumberOf(TimeZoneText(env), &zone)) zone = 0;
  return UnixToDate(env.NowUnix(), zone);
}

}  // namespace tamrel
