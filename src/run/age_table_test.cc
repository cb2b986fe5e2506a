/*
 * Checks the banding, counting and layout of the table on AgeTable values built in memory, so no
 * user file or console is needed.
 */
#include "run/age_table.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Tries each limit and the day after it, plus -3, as a last call dated later than today would
// give.
TEST(AgeTableTest, BandsEndAtTheirLastDay) {
  struct Case {
    int32_t days;
    size_t band;
  } cases[] = {{-3, 0},  {0, 0},   {30, 0},  {31, 1},  {90, 1},  {91, 2},
               {180, 2}, {181, 3}, {365, 3}, {366, 4}, {730, 4}, {731, 5}};
  for (const Case& c : cases) EXPECT_EQ(AgeBand(c.days), c.band) << c.days << " days";
}

TEST(AgeTableTest, DeletedRecordsAreCountedApartAndExemptOnesAreNotSelected) {
  AgeTable t;
  CountUser(true, 900, true, false, &t);
  CountUser(false, 900, true, false, &t);
  // Exempt wins over selected: this user raises users[5] to 2 while selected[5] stays 1.
  CountUser(false, 900, true, true, &t);
  CountUser(false, 10, false, false, &t);
  EXPECT_EQ(t.records, 4);
  EXPECT_EQ(t.deleted, 1);
  EXPECT_EQ(t.exempt, 1);
  EXPECT_EQ(t.users[5], 2);
  EXPECT_EQ(t.selected[5], 1);
  EXPECT_EQ(t.users[0], 1);
  EXPECT_EQ(t.selected[0], 0);
}

TEST(AgeTableTest, BarsAreScaledToTheLargestBandAndFitEightyColumns) {
  AgeTable t;
  t.users = {1000000, 1, 0, 500000, 20000, 7};
  t.selected = {0, 0, 0, 12, 20000, 7};
  // The bands hold 1520008 users, and the 2 deleted make up the rest; the selected counts add up
  // to 12 + 20000 + 7 = 20019.
  t.records = 1520010;
  t.deleted = 2;
  t.exempt = 3;
  const std::vector<std::string> want = {
      "Users not deleted, by days since their last call",
      "",
      "Days        Users Selected",
      "--------- ------- --------",
      "0-30      1000000        0  ##################################################",
      "31-90           1        0  #",
      "91-180          0        0",
      "181-365    500000       12  #########################",
      "366-730     20000    20000  #",
      "over 730        7        7  #",
      "",
      "Records: 1520010  Deleted: 2  Selected: 20019  Exempt: 3",
  };
  const std::vector<std::string> got = AgeTableLines(t);
  EXPECT_EQ(got, want);
  for (const std::string& line : got) EXPECT_LE(line.size(), 80u) << line;
}

TEST(AgeTableTest, AnEmptyBoardShowsZerosWithoutBars) {
  std::vector<std::string> lines = AgeTableLines(AgeTable{});
  // Four heading lines, six bands, a blank and the totals; no line on warnings, since warn is
  // false by default.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[4], "0-30            0        0");
  EXPECT_EQ(lines[11], "Records: 0  Deleted: 0  Selected: 0  Exempt: 0");
}

}  // namespace
}  // namespace tamrel
