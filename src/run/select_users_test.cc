/*
 * Checks the purge criteria and the facts they rest on, without a user file or a walk. The first
 * test runs a table of settings and facts through IsSelected, with the values at and just beyond
 * each limit; the second pins down the rounding and the zero cases of RatioOf. The last holds the
 * two FactsOf overloads to each other, so that reading the raw bytes cannot drift from decoding
 * the record.
 */
#include "run/select_users.h"

#include <gtest/gtest.h>

#include <array>

#include "board/layouts.h"
#include "common/text.h"

namespace tamrel {
namespace {

// A user in the default security range that no criterion alone would pick.
UserFacts Facts(int32_t days = 10, int32_t upload_kb = 500, int32_t download_kb = 50,
                float pcr = 1.0f, float udr = 1.0f, int32_t level = 20) {
  // The arguments go by position, so a row fills in the earlier ones to reach a later one:
  // Facts(10, 0, 0, 1, 1, 255) is there for its level of 255.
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

// Starts from the defaults, so a row shows only the settings it changes. The lambdas passed in
// must capture nothing, or they would not convert to this plain function pointer.
RunSettings With(void (*change)(RunSettings*)) {
  RunSettings s;
  change(&s);
  return s;
}

TEST(PurgeSelectTest, CriteriaAndTheirEqualityCases) {
  const std::string no_flags(26, ' ');
  const SelectCase cases[] = {
      {"no criterion given", RunSettings{}, Facts(), no_flags, false},
      {"only the range given", With([](RunSettings* s) {
         // This range admits the user, level 20, yet the row expects false: the range does not
         // count as a criterion.
         s->min_sec = 0;
         s->max_sec = 255;
       }),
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
      {"dlk equal", With([](RunSettings* s) { s->dlk_limit = 100; }), Facts(10, 0, 100), no_flags,
       true},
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
      {"every given criterion must hold", With([](RunSettings* s) {
         // 40 days meet the 30 asked for, but 20 KB uploaded is over the limit of 10, and one miss
         // is enough.
         s->not_called = 30;
         s->ulk_limit = 10;
       }),
       Facts(40, 20), no_flags, false},
      {"both hold", With([](RunSettings* s) {
         s->not_called = 30;
         s->ulk_limit = 10;
       }),
       Facts(40, 10), no_flags, true},
      {"level 255 out of the default range", With([](RunSettings* s) { s->not_called = 0; }),
       Facts(10, 0, 0, 1, 1, 255), no_flags, false},
      {"level 255 with maxsec 255", With([](RunSettings* s) {
         // The default maximum is 254, so level 255 is reached only when the setting is raised.
         s->not_called = 0;
         s->max_sec = 255;
       }),
       Facts(10, 0, 0, 1, 1, 255), no_flags, true},
      {"level 0 out of the default range", With([](RunSettings* s) { s->not_called = 0; }),
       Facts(10, 0, 0, 1, 1, 0), no_flags, false},
      {"level 0 with minsec 0", With([](RunSettings* s) {
         // The default minimum is 1, so level 0 has to be let in the same way.
         s->not_called = 0;
         s->min_sec = 0;
       }),
       Facts(10, 0, 0, 1, 1, 0), no_flags, true},
      {"negative ulk is not given", With([](RunSettings* s) { s->ulk_limit = -5; }), Facts(),
       no_flags, false},
  };
  for (const auto& c : cases) {
    // The name tells which row failed; the loop goes on to the others.
    EXPECT_EQ(IsSelected(c.settings, c.facts, c.flags), c.selected) << c.name;
  }
}

TEST(PurgeSelectTest, RatiosAreSinglePrecisionQuotients) {
  EXPECT_EQ(RatioOf(5, 10), 0.5f);
  EXPECT_EQ(RatioOf(1, 3), static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(RatioOf(3, 0), 0.0f);
  // A plain quotient would be -0.75; a divisor below zero is treated like zero.
  EXPECT_EQ(RatioOf(3, -4), 0.0f);
}

TEST(PurgeFactsTest, RecordBytesGiveTheFactsOfTheDecodedRecord) {
  // Every byte set, and the counted fields at their extremes.
  std::array<uint8_t, user_layout::kSize> bytes;
  // Neighbouring bytes differ (11, 48, 85 and so on), so a field read from the wrong place is
  // likely to show as a wrong value.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // The smallest value is written as a subtraction because 2147483648 does not fit an int before
  // the minus sign is applied.
  const int32_t values[] = {0, 1, -1, 7, 2147483647, -2147483647 - 1};
  for (int32_t a : values) {
    for (int32_t b : values) {
      // a and b change sides between the two ratios: posts over calls is a / b, uploads over
      // downloads is b / a. Each pair thus tries both as divisor, including 0 and negative ones.
      PutInt32(bytes.data(), user_layout::kPosts, a);
      PutInt32(bytes.data(), user_layout::kCalls, b);
      PutInt32(bytes.data(), user_layout::kUploads, b);
      PutInt32(bytes.data(), user_layout::kDownloads, a);
      PutInt32(bytes.data(), user_layout::kUploadKb, a);
      PutInt32(bytes.data(), user_layout::kDownloadKb, b);
      // The cast keeps the low 16 bits, so 2147483647 is stored as level -1 and the smallest value
      // as 0.
      PutInt16(bytes.data(), user_layout::kSecurityLevel, static_cast<int16_t>(a));
      UserFacts want = FactsOf(DecodeUserRecord(bytes.data()), 12);
      UserFacts got = FactsOf(bytes.data(), 12);
      // Names the pair in a failure message, since the same checks run for all 36 pairs.
      SCOPED_TRACE(std::to_string(a) + " / " + std::to_string(b));
      EXPECT_EQ(got.security_level, want.security_level);
      EXPECT_EQ(got.days, want.days);
      EXPECT_EQ(got.upload_kb, want.upload_kb);
      EXPECT_EQ(got.download_kb, want.download_kb);
      // Exact equality is right for these floats, as both overloads must round the same quotient
      // in the same way.
      EXPECT_EQ(got.post_call_ratio, want.post_call_ratio);
      EXPECT_EQ(got.upload_download_ratio, want.upload_download_ratio);
    }
  }
}

}  // namespace
}  // namespace tamrel
