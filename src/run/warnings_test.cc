/*
 * Checks the warnings file format, the decision about a user, the purge date and the e-mail's
 * body, each through the public functions and without touching a file. Lists are built with ListOf
 * and compared whole, so a field lost in Text or Parse shows as a difference. Tables of cases
 * carry a short reason that is printed when a case fails.
 */
#include "run/warnings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/dates.h"

namespace tamrel {
namespace {

WarningList ListOf(std::initializer_list<Warning> warnings) {
  // Built through Add, so the order of the arguments does not matter and a repeated user would
  // keep the last warning given.
  WarningList list;
  for (const Warning& w : warnings) list.Add(w);
  return list;
}

TEST(WarningListTest, TextReadsBackAsTheSameList) {
  // Covers the empty list, a negative and a zero last call, the highest user number, and a moment
  // beyond 32 bits, which only the 64-bit warned_at can hold.
  const WarningList cases[] = {
      ListOf({}),
      ListOf({{7, 1700000000, 1750000000}}),
      ListOf({{3, -5, 0}, {12, 0, 1750000000}, {2147483647, 2147483647, 4102444800}}),
  };
  for (const WarningList& list : cases) {
    // Starts with a user that no case has, to show that Parse replaces the old content and does
    // not add to it.
    WarningList read = ListOf({{99, 1, 1}});
    std::string err;
    ASSERT_TRUE(WarningList::Parse(list.Text(), &read, &err)) << list.Text() << err;
    EXPECT_EQ(read, list) << list.Text();
  }
  // Users go in as 12, 3 and must come out ascending, as Parse would refuse its own file
  // otherwise.
  EXPECT_EQ(ListOf({{12, 0, 5}, {3, -5, 0}}).Text(),
            "Tamrel warnings\r\n3 -5 0\r\n12 0 5\r\nEnd 2\r\n");
}

TEST(WarningListTest, ADamagedTextIsRefusedAndLeavesTheListAlone) {
  struct Case {
    const char* why;
    std::string text;
  };
  // The last case gives its length, 35, because a string made from a plain literal would end at
  // the first zero byte and test a cut file instead.
  const Case cases[] = {
      {"empty", ""},
      {"another first line", "Tamrel warning\r\nEnd 0\r\n"},
      {"cut after the first line", "Tamrel warnings\r\n"},
      {"cut inside a line", "Tamrel warnings\r\n3 100 2"},
      {"cut before the end line", "Tamrel warnings\r\n3 100 200\r\n"},
      {"bare line feeds", "Tamrel warnings\n3 100 200\nEnd 1\n"},
      {"end line counts wrong", "Tamrel warnings\r\n3 100 200\r\nEnd 2\r\n"},
      {"end line without a number", "Tamrel warnings\r\nEnd \r\n"},
      {"text after the end", "Tamrel warnings\r\nEnd 0\r\n3 100 200\r\n"},
      {"two numbers", "Tamrel warnings\r\n3 100\r\nEnd 1\r\n"},
      {"four numbers", "Tamrel warnings\r\n3 100 200 4\r\nEnd 1\r\n"},
      {"a letter", "Tamrel warnings\r\n3 1x0 200\r\nEnd 1\r\n"},
      {"two blanks", "Tamrel warnings\r\n3  100 200\r\nEnd 1\r\n"},
      {"user 0", "Tamrel warnings\r\n0 100 200\r\nEnd 1\r\n"},
      {"user beyond int32", "Tamrel warnings\r\n2147483648 100 200\r\nEnd 1\r\n"},
      {"last call beyond int32", "Tamrel warnings\r\n3 2147483648 200\r\nEnd 1\r\n"},
      {"user twice", "Tamrel warnings\r\n3 100 200\r\n3 100 200\r\nEnd 2\r\n"},
      {"users out of order", "Tamrel warnings\r\n5 100 200\r\n3 100 200\r\nEnd 2\r\n"},
      {"zero bytes in a line", std::string("Tamrel warnings\r\n3 1\0\0 200\r\nEnd 1\r\n", 35)},
  };
  for (const Case& c : cases) {
    // The list begins with an entry, so that a Parse that cleared or half filled it before failing
    // would be noticed.
    WarningList list = ListOf({{9, 1, 1}});
    std::string err;
    EXPECT_FALSE(WarningList::Parse(c.text, &list, &err)) << c.why;
    EXPECT_FALSE(err.empty()) << c.why;
    EXPECT_EQ(list, ListOf({{9, 1, 1}})) << c.why;
  }
}

TEST(WarningListTest, AWarningStandsUntilTheUserCallsAgain) {
  WarningList list = ListOf({{4, 1000, 5000}});
  ASSERT_NE(list.Standing(4, 1000), nullptr);
  EXPECT_EQ(list.Standing(4, 1000)->warned_at, 5000);
  EXPECT_EQ(list.Standing(4, 6000), nullptr);  // called after the warning
  EXPECT_EQ(list.Standing(5, 1000), nullptr);
  // Add takes the place of the earlier warning, so the old last call finds nothing from here on.
  list.Add({4, 6000, 7000});
  EXPECT_EQ(list.Standing(4, 1000), nullptr);
  EXPECT_NE(list.Standing(4, 6000), nullptr);
  list.Remove(4);
  EXPECT_TRUE(list.empty());
}

TEST(WarnStepTest, WhatWarnDoesWithAUser) {
  struct Case {
    const char* why;
    bool selected_now;
    bool selected_later;
    std::optional<int32_t> warned_days;
    WarnStep step;
  };
  const Case cases[] = {
      {"out of reach", false, false, std::nullopt, WarnStep::kNone},
      {"out of reach though warned", false, false, 30, WarnStep::kNone},
      {"inside the days, not warned", false, true, std::nullopt, WarnStep::kWarn},
      {"selected, not warned", true, true, std::nullopt, WarnStep::kWarn},
      {"inside the days, warned long ago", false, true, 30, WarnStep::kWait},
      {"selected, warned a day short", true, true, 13, WarnStep::kWait},
      {"selected, warned today", true, true, 0, WarnStep::kWait},
      {"selected, warned exactly the days before", true, true, 14, WarnStep::kPurge},
      {"selected, warned longer before", true, true, 40, WarnStep::kPurge},
      {"selected, warning dated after today", true, true, -3, WarnStep::kWait},
  };
  for (const Case& c : cases) {
    // All cases use 14 days, which makes 13 and 14 the two sides of the limit.
    EXPECT_EQ(StepFor(c.selected_now, c.selected_later, c.warned_days, 14), c.step) << c.why;
  }
}

TEST(WarnDatesTest, PurgeDateIsTheLaterOfWarningAndAbsence) {
  // The first case compares today + 14 with today - 355 + 365 = today + 10, and the warning wins.
  // The second compares today - 26 with today + 65, and the absence wins: 65 days after 1 March is
  // 5 May.
  const int64_t today = DaysFromCivil(2026, 3, 1);
  // Away 355 days of /NOTCALLED=365 /WARN=14: the warning is the later.
  EXPECT_EQ(DayText(PurgeFromDay(today, today - 355, 14, 365)), "03-15-2026");
  // Warned before, away 300 days now: the day 365 days after the last call.
  EXPECT_EQ(DayText(PurgeFromDay(today - 40, today - 300, 14, 365)), "05-05-2026");
  EXPECT_EQ(DayText(DaysFromCivil(1999, 12, 31) + 1), "01-01-2000");
}

TEST(WarningBodyTest, NamesTheUserAndTheDates) {
  const std::string own = WarningBody("", "Old Timer", "02-20-2025", "03-15-2026");
  for (const char* part : {"Old Timer", "02-20-2025", "03-15-2026", "One call before then"}) {
    EXPECT_NE(own.find(part), std::string::npos) << part << "\n" << own;
  }
  // The built-in text has no percent sign outside its placeholders, so none left means that all
  // were filled.
  EXPECT_EQ(own.find('%'), std::string::npos) << own;

  EXPECT_EQ(WarningBody("Hi %HANDLE%! Last %LASTCALL%, gone %PURGEDATE% (%HANDLE%).\r\n", "Joe",
                        "01-02-2025", "03-04-2026"),
            "Hi Joe! Last 01-02-2025, gone 03-04-2026 (Joe).\r\n");
  // The sysop's text is all blanks: the tool's own is sent instead.
  EXPECT_EQ(WarningBody("  \r\n", "Joe", "a", "b"), WarningBody("", "Joe", "a", "b"));
  // A handle that reads like a placeholder is sent as it stands.
  EXPECT_EQ(WarningBody("%HANDLE% %LASTCALL%", "%LASTCALL%", "x", "y"), "%LASTCALL% x");
  // A percent sign alone and a name that is not known must pass through untouched.
  EXPECT_EQ(WarningBody("100% %UNKNOWN%", "Joe", "x", "y"), "100% %UNKNOWN%");
}

}  // namespace
}  // namespace tamrel
