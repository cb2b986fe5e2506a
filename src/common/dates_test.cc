/*
 * Checks the date conversions against fixed dates, against each other and at the limits of their
 * integer types. Tables of known moments pin down single results, a round trip over many moments
 * ties UnixToDate to DateToUnix, and a day-by-day walk compares CivilFromDays with a separately
 * written calendar rule. Tests that depend on the current time or the system's zone use the fake
 * clock in DatesEnvTest; the others pass arguments for which the clock is not read.
 */
#include "common/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "fake_clock_env.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// 2013-06-28 16:47:06 UTC, a Friday.
constexpr int64_t kFriday = 1372438026;

// The width of %04d includes a minus sign, so year -4 prints as -004, which one row further down
// expects.
std::string Text(const CivilTime& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Joins the split time of day into the single number that DateToUnix takes.
int32_t SecondsOfDay(const CivilTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

// Biases are minutes to add to local time to reach UTC, so zones east of UTC have negative ones.
ZoneInfo Zone(int32_t bias, int32_t standard, int32_t daylight, ZoneInfo::State state) {
  ZoneInfo zone;
  zone.bias_minutes = bias;
  zone.standard_bias_minutes = standard;
  zone.daylight_bias_minutes = daylight;
  zone.state = state;
  return zone;
}

// The fixture is built anew for each test, so a clock or zone set in one does not reach the next.
class DatesEnvTest : public testing::Test {
 protected:
  test::FakeClockEnv env_;
};

TEST(DatesTest, ZoneTextFollowsBiasAndState) {
  using S = ZoneInfo::State;
  struct Case {
    ZoneInfo zone;
    const char* text;
  } cases[] = {
      {Zone(-120, 0, 0, S::kNone), "+0200"},
      {Zone(300, 0, 0, S::kNone), "-0500"},
      {Zone(-330, 0, 0, S::kNone), "+0530"},
      {Zone(0, 0, 0, S::kNone), "+0000"},
      {Zone(45, 0, 0, S::kNone), "-0045"},
      {Zone(-765, 0, 0, S::kNone), "+1245"},
      // Windows-style zones: US Eastern and Central European time.
      {Zone(300, 0, -60, S::kStandard), "-0500"},
      {Zone(300, 0, -60, S::kDaylight), "-0400"},
      {Zone(-60, 0, -60, S::kDaylight), "+0200"},
      {Zone(-60, 0, -60, S::kStandard), "+0100"},
      // The adjustment of the state not in effect is left out.
      {Zone(60, 30, -60, S::kStandard), "-0130"},
      {Zone(60, 30, -60, S::kNone), "-0100"},
      {Zone(60, -60, -60, S::kDaylight), "+0000"},
      // Hours that need more than two digits name no zone.
      {Zone(6000, 0, 0, S::kNone), ""},
      {Zone(kInt32Min, kInt32Min, 0, S::kStandard), ""},
  };
  // The daylight row with bias 300 sums to 300 - 60 = 240 minutes, -0400. Bias 60 with a standard
  // 30 gives 90 minutes, which must print as -0130. In the last row the two biases sum to -2^32;
  // in 32 bits that would wrap to 0 and pass for +0000.
  for (const Case& c : cases) {
    EXPECT_EQ(ZoneTextOf(c.zone), c.text)
        << "bias " << c.zone.bias_minutes << " standard " << c.zone.standard_bias_minutes
        << " daylight " << c.zone.daylight_bias_minutes << " state "
        << static_cast<int>(c.zone.state);
  }
}

TEST_F(DatesEnvTest, TimeZoneTextAsksTheSystem) {
  env_.zone = Zone(300, 0, -60, ZoneInfo::State::kDaylight);
  EXPECT_EQ(TimeZoneText(env_), "-0400");
  // The zone values stay set, so the empty text can only come from the failed query.
  env_.zone_known = false;
  EXPECT_EQ(TimeZoneText(env_), "");
}

// Zone 199 shows that the last two digits may exceed 59: they count as 99 minutes on top of one
// hour. INT32_MAX splits into 21474836 hours and 47 minutes, INT32_MIN into the same hours and 48
// minutes, negated.
TEST(DatesTest, ZoneOffsetSecondsReadsHoursAndMinutes) {
  struct Case {
    int32_t zone;
    int64_t seconds;
  } cases[] = {
      {0, 0},
      {200, 7200},
      {530, 19800},
      {-500, -18000},
      {-30, -1800},
      {1245, 45900},
      {199, 3600 + 99 * 60},
      {kInt32Max, 21474836 * 3600LL + 47 * 60},
      {kInt32Min, -(21474836 * 3600LL + 48 * 60)},
  };
  for (const Case& c : cases) EXPECT_EQ(ZoneOffsetSeconds(c.zone), c.seconds) << c.zone;
}

// At 16:47:06 UTC, zone -1700 leads back to 23:47:06 on the day before. The two rows of 1900 are
// 86400 seconds apart, from February 28 straight to March 1, while 2000 has a February 29. Second
// -2209161600 really is 1899-12-30 00:00:00, so that result alone does not prove that a moment was
// out of range.
TEST(DatesTest, UnixToDateAddsTheZone) {
  struct Case {
    int64_t seconds;
    int32_t zone;
    const char* date;
  } cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {0, 530, "1970-01-01 05:30:00"},
      {0, -500, "1969-12-31 19:00:00"},
      {kFriday, 200, "2013-06-28 18:47:06"},
      {kFriday, -1700, "2013-06-27 23:47:06"},
      {kFriday + 8 * 3600, 0, "2013-06-29 00:47:06"},
      {951782400, 0, "2000-02-29 00:00:00"},
      {951868800, 0, "2000-03-01 00:00:00"},
      {-2203891200, 0, "1900-03-01 00:00:00"},
      {-2203977600, 0, "1900-02-28 00:00:00"},
      {2147483647, 0, "2038-01-19 03:14:07"},
      {-2147483648LL, 0, "1901-12-13 20:45:52"},
      {-2209161600, 0, "1899-12-30 00:00:00"},
      {253402300799, 0, "9999-12-31 23:59:59"},
      {-62135596800, 0, "0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(UnixToDate(c.seconds, c.zone)), c.date) << c.seconds << " zone " << c.zone;
  }
}

// Seconds at the int64 limits meet zones at the int32 limits of both signs; adding the zone before
// splitting off the days would overflow for some of these pairs.
TEST(DatesTest, UnixToDateOutOfRangeGivesTheZeroMoment) {
  struct Case {
    int64_t seconds;
    int32_t zone;
  } cases[] = {
      {kInt64Min, 0},         {kInt64Max, 0},         {kInt64Min, kInt32Min},
      {kInt64Max, kInt32Max}, {kInt64Min, kInt32Max}, {kInt64Max, kInt32Min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(UnixToDate(c.seconds, c.zone)), "1899-12-30 00:00:00")
        << c.seconds << " zone " << c.zone;
  }
  // The last moment whose year still fits keeps its date.
  int64_t last = (DaysFromCivil(kInt32Max, 12, 31) + 1) * 86400 - 1;
  // The value is 23:59:59 on the final day, so a single second more reaches a day whose year no
  // longer fits.
  EXPECT_EQ(UnixToDate(last, 0).year, kInt32Max);
  EXPECT_EQ(Text(UnixToDate(last + 1, 0)), "1899-12-30 00:00:00");
}

// Midnight of 1970-01-02 in zone 100 is 23:00 UTC on January 1, hence 86400 - 3600. February 31 of
// 2013 comes out as March 3. All arguments are within range, so the real clock behind PlatformEnv
// is not consulted and the results do not depend on when the test runs.
TEST(DatesTest, DateToUnixSubtractsTheZone) {
  Env& env = *PlatformEnv();
  struct Case {
    int32_t zone;
    int32_t month, day, year, seconds_of_day;
    int64_t unix_time;
  } cases[] = {
      {0, 1, 2, 1970, 0, 86400},
      {100, 1, 2, 1970, 0, 86400 - 3600},
      {-500, 12, 31, 1969, 19 * 3600, 0},
      {530, 1, 1, 1970, 5 * 3600 + 30 * 60, 0},
      {200, 6, 28, 2013, 18 * 3600 + 47 * 60 + 6, kFriday},
      // Day 31 of a short month rolls over into the next, as the calendar counts.
      {0, 2, 31, 2013, 0, 1362268800},
      // A time of day beyond one day runs on into the next.
      {0, 1, 1, 1970, 86400 * 3, 86400 * 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateToUnix(env, c.zone, false, c.month, c.day, c.year, c.seconds_of_day), c.unix_time)
        << c.year << "-" << c.month << "-" << c.day << " +" << c.seconds_of_day << "s zone "
        << c.zone;
  }
}

// Converts each row twice, bounded and wide. The row of 1901 is -2147483648 when wide and
// -2147483647 when narrow, so the lower bound is one above INT32_MIN. The last two rows push year
// and zone in the same direction to reach the largest results of either sign.
TEST(DatesTest, DateToUnixKeepsNarrowResultsWithinLong) {
  Env& env = *PlatformEnv();
  struct Case {
    int32_t zone;
    int32_t month, day, year, seconds_of_day;
    int64_t narrow;
    int64_t wide;
  } cases[] = {
      {0, 1, 19, 2038, 3 * 3600 + 14 * 60 + 7, 2147483647, 2147483647},
      {0, 1, 19, 2038, 3 * 3600 + 14 * 60 + 8, 2147483647, 2147483648LL},
      {0, 12, 13, 1901, 20 * 3600 + 45 * 60 + 52, -2147483647, -2147483648LL},
      {0, 12, 31, 9999, 86399, 2147483647, 253402300799},
      {0, 1, 1, 1, 0, -2147483647, -62135596800},
      {kInt32Min, 12, 31, kInt32Max, kInt32Max, 2147483647,
       DaysFromCivil(kInt32Max, 12, 31) * 86400 + kInt32Max + 21474836 * 3600LL + 48 * 60},
      {kInt32Max, 1, 1, kInt32Min, 0, -2147483647,
       DaysFromCivil(kInt32Min, 1, 1) * 86400 - (21474836 * 3600LL + 47 * 60)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateToUnix(env, c.zone, false, c.month, c.day, c.year, c.seconds_of_day), c.narrow)
        << c.year << "-" << c.month << "-" << c.day << " zone " << c.zone;
    EXPECT_EQ(DateToUnix(env, c.zone, true, c.month, c.day, c.year, c.seconds_of_day), c.wide)
        << c.year << "-" << c.month << "-" << c.day << " zone " << c.zone;
  }
}

TEST(DatesTest, UnixToDateAndBackGivesTheSameSeconds) {
  Env& env = *PlatformEnv();
  // Includes zones with odd minutes and offsets on both sides, so many moments fall on another
  // date locally than in UTC.
  const int32_t zones[] = {0, 200, -500, 530, 1245, -1200, 1400};
  std::vector<int64_t> moments = {0,           1,         -1,        kFriday,     2147483647,
                                  -2147483647, 951782399, 951868800, -2209161600, 253402300799,
                                  -62135596800};
  // A spread of moments over several thousand years on either side.
  uint64_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves 38 bits, and subtracting 2^37 centres them on 0, which reaches about 4355
    // years each way.
    moments.push_back(static_cast<int64_t>(state >> 26) - (int64_t{1} << 37));
  }
  for (int64_t seconds : moments) {
    for (int32_t zone : zones) {
      CivilTime t = UnixToDate(seconds, zone);
      // Year 0 stands for "this year" in DateToUnix and cannot come back.
      if (t.year == 0) continue;
      // Needs keep_wide, since many of these moments lie outside 32 bits and would come back
      // bounded.
      EXPECT_EQ(DateToUnix(env, zone, true, t.month, t.day, t.year, SecondsOfDay(t)), seconds)
          << seconds << " zone " << zone << " -> " << Text(t);
    }
  }
}

TEST_F(DatesEnvTest, DateToUnixOutOfRangeTakesTheCurrentLocalValues) {
  env_.now = kFriday;
  env_.SetFixedZone(120);  // local time now: 2013-06-28 18:47:06
  struct Case {
    int32_t month, day, year, seconds_of_day;
    const char* local;
  } cases[] = {
      {0, 0, 0, -1, "2013-06-28 18:47:06"},    {13, 1, 2000, 0, "2000-06-01 00:00:00"},
      {-1, 1, 2000, 0, "2000-06-01 00:00:00"}, {1, 32, 2000, 0, "2000-01-28 00:00:00"},
      {1, 0, 2000, 0, "2000-01-28 00:00:00"},  {3, 15, 0, 0, "2013-03-15 00:00:00"},
      {1, 2, 2000, -7, "2000-01-02 18:47:06"}, {1, 2, -4, 0, "-004-01-02 00:00:00"},
  };
  // Only the argument that is out of range is replaced: month 13 becomes June while day 1 and year
  // 2000 stay, and day 32 becomes 28. Year -4 is a real year and is kept; just 0 asks for the
  // current one. Zone 200 is the fake clock's 120 minutes, so reading the result back in it shows
  // the local fields unchanged.
  for (const Case& c : cases) {
    int64_t got = DateToUnix(env_, 200, true, c.month, c.day, c.year, c.seconds_of_day);
    EXPECT_EQ(Text(UnixToDate(got, 200)), c.local)
        << c.year << "-" << c.month << "-" << c.day << " +" << c.seconds_of_day << "s";
  }
  // With all four values replaced, local 18:47:06 in zone 200 is the current moment again.
  EXPECT_EQ(DateToUnix(env_, 200, false, 0, 0, 0, -1), kFriday);
  // The current values are the system's local ones, whatever zone is passed.
  EXPECT_EQ(DateToUnix(env_, 0, false, 0, 0, 0, -1), kFriday + 7200);
}

TEST_F(DatesEnvTest, DateToUnixOfNowIsNowAcrossLocalMidnight) {
  // The second moment is 23:30:06 UTC, so 120 minutes east is already the next day while 300
  // minutes west is still the same one. Moment -1 does the same around 1970.
  const int64_t moments[] = {kFriday, kFriday + 6 * 3600 + 43 * 60, 0, -1, 2147483647};
  const int32_t east_minutes[] = {120, -300, 330, 0, -720, 840};
  for (int64_t now : moments) {
    for (int32_t east : east_minutes) {
      env_.now = now;
      env_.SetFixedZone(east);
      // Builds the hhmm number from the magnitude and then restores the sign: 330 gives 5 * 100 +
      // 30 = 530, and -300 gives -500.
      int32_t zone = (east < 0 ? -1 : 1) *
                     ((east < 0 ? -east : east) / 60 * 100 + (east < 0 ? -east : east) % 60);
      EXPECT_EQ(DateToUnix(env_, zone, true, 0, 0, 0, -1), now) << now << " east " << east;
    }
  }
}

// In the rows that roll over, month 13 of 2013 must equal January 2014, month 0 is December 2012
// and month -11 is January 2012. Day 0 of March is the last of February.
TEST(DatesTest, DaysFromCivilCountsTheProlepticCalendar) {
  struct Case {
    int64_t year, month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},
      {1970, 1, 2, 1},
      {1969, 12, 31, -1},
      {2000, 3, 1, 11017},
      {2000, 2, 29, 11016},
      {1899, 12, 30, -25569},
      {1, 1, 1, -719162},
      {0, 3, 1, -719468},
      {1900, 3, 1, -25508},
      {1900, 2, 28, -25509},
      // Months and days beyond their range roll over.
      {2013, 13, 1, 16071},
      {2014, 1, 1, 16071},
      {2013, 0, 1, 15675},
      {2013, 2, 31, 15767},
      {2013, 3, 0, 15764},
      {2013, -11, 1, 15340},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DatesTest, CivilFromDaysWalksDayByDay) {
  // Every day of four centuries around the epoch and around the int32 year
  // limits follows its predecessor by exactly one calendar day.
  const int64_t starts[] = {DaysFromCivil(1800, 1, 1), DaysFromCivil(-2, 1, 1),
                            DaysFromCivil(kInt32Max - 2, 1, 1), DaysFromCivil(kInt32Min, 1, 1)};
  const int32_t month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int64_t start : starts) {
    int32_t y = 0, m = 0, d = 0;
    CivilFromDays(start, &y, &m, &d);
    ASSERT_EQ(m, 1);
    ASSERT_EQ(d, 1);
    // None of the three years before the upper limit is a leap year, so the walk that starts there
    // ends exactly on the last day CivilFromDays accepts.
    for (int64_t days = start + 1; days < start + 3 * 365; ++days) {
      // The remainders are only compared with zero, so the rule also holds for negative years, and
      // year 0 counts as a leap year.
      bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      int32_t length = m == 2 && leap ? 29 : month_days[m - 1];
      int32_t ey = y, em = m, ed = d + 1;
      if (ed > length) {
        ed = 1;
        if (++em > 12) {
          em = 1;
          ++ey;
        }
      }
      // The expected date was formed from the old y, m and d, which this call now overwrites for
      // the next round.
      CivilFromDays(days, &y, &m, &d);
      // Stops at the first mismatch, because later expectations would build on a wrong date.
      ASSERT_TRUE(y == ey && m == em && d == ed) << days << ": " << y << "-" << m << "-" << d
                                                 << " expected " << ey << "-" << em << "-" << ed;
      ASSERT_EQ(DaysFromCivil(y, m, d), days);
    }
  }
}

TEST(DatesTest, CivilFromDaysBeyondInt32YearsGivesTheZeroMoment) {
  const int64_t cases[] = {kInt64Min, kInt64Max, DaysFromCivil(kInt32Max, 12, 31) + 1,
                           DaysFromCivil(kInt32Min, 1, 1) - 1};
  for (int64_t days : cases) {
    // Starting from zeros makes sure that outputs left untouched cannot pass.
    int32_t y = 0, m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    EXPECT_TRUE(y == 1899 && m == 12 && d == 30) << days << ": " << y << "-" << m << "-" << d;
  }
}

TEST(DatesTest, DaysBetweenCountsLocalCalendarDays) {
  // 2013-06-28 00:00:00 UTC.
  const int64_t midnight = 1372377600;
  struct Case {
    int64_t then_unix, now_unix;
    int32_t zone;
    int32_t days;
  } cases[] = {
      // Called at 23:59 yesterday, local time: one day at 00:01 today.
      {midnight - 60 - 7200, midnight + 60 - 7200, 200, 1},
      {midnight - 60 + 18000, midnight + 60 + 18000, -500, 1},
      // The same two moments seen from UTC fall on one day.
      {midnight - 60 - 7200, midnight + 60 - 7200, 0, 0},
      {midnight + 60, midnight + 86340, 0, 0},
      {midnight, midnight + 30 * 86400 - 1, 0, 29},
      {midnight + 30 * 86400, midnight, 0, -30},
      // A last call of 0 lies on 1969-12-31 west of UTC.
      {0, midnight + 18000, -500, 15885},
      {0, midnight - 7200, 200, 15884},
      {0, 18000, -500, 1},
      {0, 18000 - 1, -500, 0},
      {kInt64Min, kInt64Max, kInt32Max, kInt32Max},
      {kInt64Max, kInt64Min, kInt32Min, kInt32Min},
  };
  // In zone 200 local midnight lies 7200 seconds before UTC midnight, so 60 seconds on either side
  // are 23:59 and 00:01, one day apart. Seen from UTC both are near 22:00 on the same day. The
  // span of 30 * 86400 - 1 seconds counts 29, as the last second is missing. The rows from one
  // int64 limit to the other are bounded to int32.
  for (const Case& c : cases) {
    EXPECT_EQ(DaysBetween(c.then_unix, c.now_unix, c.zone), c.days)
        << c.then_unix << " -> " << c.now_unix << " zone " << c.zone;
  }
  // Supports the rows starting at moment 0: in zone -500 it is 19:00 on December 31, so the count
  // goes from 0 to 1 at second 18000.
  EXPECT_EQ(Text(UnixToDate(0, -500)).substr(0, 10), "1969-12-31");
}

TEST(DatesTest, WeekdayAndMonthNamesAreEnglish) {
  struct Case {
    int32_t year, month, day;
    const char* weekday;
  } cases[] = {
      {2013, 6, 28, "Fri"}, {1970, 1, 1, "Thu"},  {1899, 12, 30, "Sat"}, {2000, 2, 29, "Tue"},
      {1, 1, 1, "Mon"},     {2013, 6, 30, "Sun"}, {2013, 7, 1, "Mon"},   {-1, 12, 31, "Fri"},
  };
  for (const Case& c : cases) {
    // The time of day keeps its defaults, since WeekdayName reads only the date.
    CivilTime t;
    t.year = c.year;
    t.month = c.month;
    t.day = c.day;
    EXPECT_STREQ(WeekdayName(t), c.weekday) << c.year << "-" << c.month << "-" << c.day;
  }
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int32_t m = 1; m <= 12; ++m) EXPECT_STREQ(MonthName(m), months[m - 1]) << m;
  // Months just outside the range give an empty string and not a null pointer, so callers can
  // print the result directly.
  EXPECT_STREQ(MonthName(0), "");
  EXPECT_STREQ(MonthName(13), "");
}

// From 16:47:06 UTC, bias 300 with -60 for daylight time is four hours back, 12:47:06. The fixed
// zone of -330 minutes is five and a half hours back, 11:17:06, which shows that the minutes
// survive the way through the zone text.
TEST_F(DatesEnvTest, LocalNowUsesTheSystemZone) {
  env_.now = kFriday;
  env_.SetFixedZone(120);
  EXPECT_EQ(Text(LocalNow(env_)), "2013-06-28 18:47:06");
  env_.zone = Zone(300, 0, -60, ZoneInfo::State::kDaylight);
  EXPECT_EQ(Text(LocalNow(env_)), "2013-06-28 12:47:06");
  env_.SetFixedZone(-330);
  EXPECT_EQ(Text(LocalNow(env_)), "2013-06-28 11:17:06");
  // A system that cannot tell its zone: UTC.
  env_.zone_known = false;
  EXPECT_EQ(Text(LocalNow(env_)), "2013-06-28 16:47:06");
}

}  // namespace
}  // namespace tamrel
