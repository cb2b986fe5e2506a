/*
 * Holds CounterText to the result of the general PadText on both sides of the six-column limit, up
 * to the largest int32_t.
 */
#include "run/progress.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace tamrel {
namespace {

TEST(PurgeReportTest, CounterIsTheNumberPaddedOrCutToSixColumns) {
  for (int32_t n : {1, 9, 10, 12345, 99999, 100000, 999999, 1000000, 1234567, 2147483647}) {
    EXPECT_EQ(CounterText(n), PadText(DecimalText(n), 6, " ", "PAD_LEFT", true)) << n;
  }
  EXPECT_EQ(CounterText(42), "    42");
  EXPECT_EQ(CounterText(1234567), "123456");
}

}  // namespace
}  // namespace tamrel
