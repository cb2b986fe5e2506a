/*
 * Runs RefusalLine on hand-made facts, so the tests need no board and no real clock. Board fills a
 * GuardFacts in which a last call exists; the tests vary the counts or the day of that call and
 * check the text that comes back, where an empty one lets the purge go ahead.
 */
#include "run/runaway_guard.h"

#include <gtest/gtest.h>

#include "common/dates.h"

namespace tamrel {
namespace {

// 2026-12-13 12:00 UTC.
constexpr int64_t kNow = 1797163200;

// newest_days: how many days after today the newest last call lies.
GuardFacts Board(int64_t to_purge, int64_t live, int32_t newest_days = 0) {
  GuardFacts f;
  f.to_purge = to_purge;
  f.live = live;
  f.any_call = true;
  f.newest_call = static_cast<int32_t>(kNow + 86400LL * newest_days);
  f.newest_user = 7;
  // The parameter counts forward from today, the field from the call to today, hence the sign: 2
  // gives -2, below -1 and so refused; 1 gives -1 and passes.
  f.newest_days = -newest_days;
  return f;
}

TEST(RunawayGuardTest, RefusesMoreThanTheBoundAndNoMore) {
  // 4501 of 9000 gives 500 tenths; 50 is not above the bound, so the decimal shows. 8123 gives 902
  // tenths and a plain 90%.
  struct Case {
    int64_t to_purge, live;
    int32_t percent;
    const char* want;  // empty: the purge goes ahead
  } cases[] = {
      {4500, 9000, 50, ""},
      {4501, 9000, 50,
       "Refused: this purge would remove 4501 of 9000 users (50.0%, more than 50%)."},
      {8123, 9000, 50, "Refused: this purge would remove 8123 of 9000 users (90%, more than 50%)."},
      {6, 10, 70, ""},
      {8, 10, 70, "Refused: this purge would remove 8 of 10 users (80%, more than 70%)."},
      {10, 10, 100, ""},
      {1, 1, 99, "Refused: this purge would remove 1 of 1 users (100%, more than 99%)."},
      {2, 200, 1, ""},
      {3, 200, 1, "Refused: this purge would remove 3 of 200 users (1.5%, more than 1%)."},
  };
  for (const Case& c : cases) {
    std::string line = RefusalLine(Board(c.to_purge, c.live), c.percent, kNow, 0);
    std::string want = c.want;
    if (!want.empty()) want += " Nothing was changed; run again with /FORCE to purge them.";
    EXPECT_EQ(line, want) << c.to_purge << " of " << c.live << " at " << c.percent << "%";
  }
}

TEST(RunawayGuardTest, RefusesAClockMoreThanADayBeforeTheNewestCall) {
  EXPECT_EQ(RefusalLine(Board(1, 100, 1), 50, kNow, 0), "");  // tomorrow: zones differ
  EXPECT_EQ(RefusalLine(Board(1, 100, 2), 50, kNow, 0),
            "Refused: today (12-13-2026) is more than a day before the last call of user 7 "
            "(12-15-2026); the clock looks wrong. Nothing was changed; run again with /FORCE "
            "to purge anyway.");
  // The dates are local ones: an hour east of UTC at 23:30 is the next day.
  GuardFacts late = Board(1, 100, 2);
  // newest_days is taken from the facts, not worked out from now, so the later hour still refuses.
  EXPECT_NE(RefusalLine(late, 50, kNow + 11 * 3600 + 1800, 100).find("today (12-14-2026)"),
            std::string::npos);
}

TEST(RunawayGuardTest, ABoardWithoutCallsIsWeighedByCountAlone) {
  // any_call stays false, which skips the clock check; then 100 <= 150 lets the count pass.
  GuardFacts f;
  f.to_purge = 1;
  f.live = 3;
  EXPECT_EQ(RefusalLine(f, 50, kNow, 0), "");
}

}  // namespace
}  // namespace tamrel
