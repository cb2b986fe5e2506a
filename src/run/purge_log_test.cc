/*
 * Checks that ReportLine keeps its fixed layout whatever the length of its values: handles are
 * trimmed, then padded or cut to 32 characters, and overlong numbers lose their last digits.
 */
#include "run/purge_log.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrel {
namespace {

TEST(PurgeReportTest, ColumnsAreCutAndPadded) {
  struct Case {
    int32_t user;
    std::string handle;
    int32_t level;
    int32_t days;
    std::string line;
  } cases[] = {
      {7, "  Jane Doe  ", 20, 41, "     7 Jane Doe                          20     41"},
      {123456, std::string(40, 'x'), 255, -3, "123456 " + std::string(32, 'x') + " 255     -3"},
      {1234567, "A", 1000, 1234567, "123456 A                                100 123456"},
  };
  for (const auto& c : cases) {
    std::string line = ReportLine(c.user, c.handle, c.level, c.days);
    EXPECT_EQ(line, c.line) << c.handle;
    // 6 + 32 + 3 + 6 columns and three blanks between them.
    EXPECT_EQ(line.size(), 50u);
  }
}

}  // namespace
}  // namespace tamrel
