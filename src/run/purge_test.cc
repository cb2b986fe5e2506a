/*
 * Pins the selection rules at their boundaries, the ratio arithmetic behind two of them, and the
 * layout of a report line. Each selection case pairs settings, made by With from the defaults,
 * with the facts of one user, and IsSelected must give the expected answer. Most rows change just
 * the values under test, so a failure points at one rule.
 */
#include "run/purge.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// A user in the default security range that no criterion alone would pick.
UserFacts Facts(int32_t days = 10, int32_t upload_kb = 500, int32_t download_kb = 50,
                float pcr = 1.0f, float udr = 1.0f, int32_t level = 20) {
  // The default values stay clear of the limits used in the table: 500 uploaded is above the ulk
  // limits, 50 downloaded is below the dlk limit of 100, and ratios of 1.0 are above 0.5 and 0.1.
  UserFacts f;
  f.security_level = level;
  f.days = days;
  f.upload_kb = upload_kb;
  f.download_kb = download_kb;
  f.post_call_ratio = pcr;
  f.upload_download_ratio = udr;
  return f;
}

struct SelectCase {
  const char* name;
  RunSettings settings;
  UserFacts facts;
  std::string flags;
  bool selected;
};

// Takes a plain function pointer, so the lambdas passed in can't capture anything; each case
// spells out its own values.
RunSettings With(void (*change)(RunSettings*)) {
  RunSettings s;
  change(&s);
  return s;
}

TEST(PurgeSelectTest, CriteriaAndTheirEqualityCases) {
  const std::string no_flags(26, ' ');
  // Limits include equality: 10 days meet not_called 10 but not 11. Zero is a given limit, while a
  // negative ulk_limit counts as none, and a security range alone selects nobody. Given criteria
  // are joined by "and": 40 days pass 30, yet 20 uploaded fails a ulk_limit of 10, so the user
  // stays. The default range leaves out levels 0 and 255. Flags match by letter in either case,
  // wherever the letter stands in the field, and one match is enough.
  const SelectCase cases[] = {
      {"no criterion given", RunSettings{}, Facts(), no_flags, false},
      {"only the range given", With([](RunSettings* s) { s->min_sec = 0; s->max_sec = 255; }),
       Facts(), no_flags, false},
      {"days equal", With([](RunSettings* s) { s->not_called = 10; }), Facts(10), no_flags, true},
      {"days one short", With([](RunSettings* s) { s->not_called = 11; }), Facts(10), no_flags,
       false},
      {"notcalled zero takes everyone called up to today",
       With([](RunSettings* s) { s->not_called = 0; }), Facts(0), no_flags, true},
      {"last call in the future", With([](RunSettings* s) { s->not_called = 0; }), Facts(-1),
       no_flags, false},
      {"ulk equal", With([](RunSettings* s) { s->ulk_limit = 100; }), Facts(10, 100), no_flags,
       true},
      {"ulk above", With([](RunSettings* s) { s->ulk_limit = 100; }), Facts(10, 101), no_flags,
       false},
      {"dlk equal", With([](RunSettings* s) { s->dlk_limit = 100; }), Facts(10, 0, 100),
       no_flags, true},
      {"dlk below", With([](RunSettings* s) { s->dlk_limit = 100; }), Facts(10, 0, 99), no_flags,
       false},
      {"pcr equal", With([](RunSettings* s) { s->pcr_limit = 0.5f; }),
       Facts(10, 0, 0, RatioOf(5, 10)), no_flags, true},
      {"pcr above", With([](RunSettings* s) { s->pcr_limit = 0.5f; }),
       Facts(10, 0, 0, RatioOf(6, 10)), no_flags, false},
      {"pcr with no calls", With([](RunSettings* s) { s->pcr_limit = 0.5f; }),
       Facts(10, 0, 0, RatioOf(7, 0)), no_flags, true},
      {"udr equal in single precision", With([](RunSettings* s) { s->udr_limit = 0.1f; }),
       Facts(10, 0, 0, 1, RatioOf(1, 10)), no_flags, true},
      {"udr above", With([](RunSettings* s) { s->udr_limit = 0.1f; }),
       Facts(10, 0, 0, 1, RatioOf(2, 10)), no_flags, false},
      {"flag held", With([](RunSettings* s) { s->flag_filter = "a, c"; }), Facts(),
       "X        C               ", true},
      {"flag not held", With([](RunSettings* s) { s->flag_filter = "A,C"; }), Facts(),
       " B D                      ", false},
      {"every given criterion must hold",
       With([](RunSettings* s) { s->not_called = 30; s->ulk_limit = 10; }), Facts(40, 20),
       no_flags, false},
      {"both hold", With([](RunSettings* s) { s->not_called = 30; s->ulk_limit = 10; }),
       Facts(40, 10), no_flags, true},
      {"level 255 out of the default range", With([](RunSettings* s) { s->not_called = 0; }),
       Facts(10, 0, 0, 1, 1, 255), no_flags, false},
      {"level 255 with maxsec 255",
       With([](RunSettings* s) { s->not_called = 0; s->max_sec = 255; }),
       Facts(10, 0, 0, 1, 1, 255), no_flags, true},
      {"level 0 out of the default range", With([](RunSettings* s) { s->not_called = 0; }),
       Facts(10, 0, 0, 1, 1, 0), no_flags, false},
      {"level 0 with minsec 0", With([](RunSettings* s) { s->not_called = 0; s->min_sec = 0; }),
       Facts(10, 0, 0, 1, 1, 0), no_flags, true},
      {"negative ulk is not given", With([](RunSettings* s) { s->ulk_limit = -5; }), Facts(),
       no_flags, false},
  };
  for (const auto& c : cases) {
    // All rows share this line, so the name is what tells which one failed.
    EXPECT_EQ(IsSelected(c.settings, c.facts, c.flags), c.selected) << c.name;
  }
}

TEST(PurgeSelectTest, RatiosAreSinglePrecisionQuotients) {
  EXPECT_EQ(RatioOf(5, 10), 0.5f);
  // The expected value is rounded to float; a quotient returned in double precision would not
  // compare equal to it.
  EXPECT_EQ(RatioOf(1, 3), static_cast<float>(1.0 / 3.0));
  // A zero or negative divisor gives 0 instead of a division. That is why the user with no calls
  // in the table above falls under a pcr_limit of 0.5.
  EXPECT_EQ(RatioOf(3, 0), 0.0f);
  EXPECT_EQ(RatioOf(3, -4), 0.0f);
}

// Cutting keeps the front of a value: level 1000 prints as 100, and 1234567 as 123456 in both the
// user and the days column. A negative day count is padded like the others.
TEST(PurgeReportTest, ColumnsAreCutAndPadded) {
  struct Case {
    int32_t user;
    std::string handle;
    int32_t level;
    int32_t days;
    std::string line;
  } cases[] = {
      {7, "  Jane Doe  ", 20, 41,
       "     7 Jane Doe                          20     41"},
      {123456, std::string(40, 'x'), 255, -3,
       "123456 " + std::string(32, 'x') + " 255     -3"},
      {1234567, "A", 1000, 1234567, "123456 A                                100 123456"},
  };
  for (const auto& c : cases) {
    std::string line = ReportLine(c.user, c.handle, c.level, c.days);
    EXPECT_EQ(line, c.line) << c.handle;
    EXPECT_EQ(line.size(), 50u);
  }
}

}  // namespace
}  // namespace tamrel
