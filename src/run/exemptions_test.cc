/*
 * Checks how /KEEP and /KEEPFLAG texts are read and whom they then keep. The parser tests compare
 * the merged ranges or the flags made, and check that a refused text leaves the earlier value
 * alone. The last test puts both parts into Exemptions and asks Keeps about single users.
 */
#include "run/exemptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {
namespace {

using Ranges = std::vector<std::pair<int32_t, int32_t>>;
// The merge looks one past a range's end, so this is where 32-bit arithmetic would overflow.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Parse sorts the ranges, then joins one that starts at most one past the end of the last. In
// 1-3,4-6,8 the 4 meets 3 + 1 and joins, while 8 is beyond 6 + 1 and stays apart.
TEST(KeepListTest, ReadsNumbersAndRangesIntoMergedRanges) {
  const struct {
    const char* text;
    Ranges ranges;
  } cases[] = {
      {"7", {{7, 7}}},
      {"1,5, 10-20", {{1, 1}, {5, 5}, {10, 20}}},
      {"  1 ,5 ,  10 - 20  ", {{1, 1}, {5, 5}, {10, 20}}},
      {"20-20", {{20, 20}}},
      {"007", {{7, 7}}},
      // Duplicates, overlaps and neighbours fold together, in any order.
      {"5,5,5", {{5, 5}}},
      {"10-20,15-30", {{10, 30}}},
      {"15-30,10-20,12", {{10, 30}}},
      {"3,1,2", {{1, 3}}},
      {"1-3,4-6,8", {{1, 6}, {8, 8}}},
      {"100-200,1-1000", {{1, 1000}}},
      // The whole 32-bit range, and its top without overflowing the merge.
      {"1-2147483647", {{1, kMax}}},
      {"2147483647", {{kMax, kMax}}},
      {"2147483647,2147483646-2147483647,1", {{1, 1}, {kMax - 1, kMax}}},
  };
  for (const auto& c : cases) {
    KeepList list;
    ASSERT_TRUE(KeepList::Parse(c.text, &list)) << "'" << c.text << "'";
    EXPECT_EQ(list.ranges(), c.ranges) << "'" << c.text << "'";
  }
}

// One bad item refuses the whole text. -5 fails because its low part is empty, 1-2-3 because its
// high part reads 2-3, and 2147483648 because it does not fit 32 bits.
TEST(KeepListTest, RefusesWhatItCannotRead) {
  for (const char* text : {
           "",
           " ",
           ",",
           "1,",
           ",1",
           "1,,2",
           "1-",
           "-5",
           "-",
           "5-2",
           "2147483647-1",
           "x",
           "1x",
           "1-x",
           "0",
           "0-3",
           "-1",
           "+5",
           "1.5",
           "1e3",
           "1 5",
           "1-2-3",
           "--1",
           "5;6",
           "1/2",
           "2147483648",
           "1-2147483648",
           "99999999999999999999999999",
           "\t5",
       }) {
    KeepList list;
    // Starts from a known list, so that a refused text that cleared or half filled it would show.
    ASSERT_TRUE(KeepList::Parse("99", &list));
    EXPECT_FALSE(KeepList::Parse(text, &list)) << "'" << text << "'";
    EXPECT_EQ(list.ranges(), (Ranges{{99, 99}})) << "'" << text << "' changed the list";
  }
}

// Contains looks at the last range starting at or below the user: for 21 that is 10-20, whose end
// is too low. Numbers below 1 come before every range here.
TEST(KeepListTest, ContainsExactlyTheListedUsers) {
  KeepList list;
  ASSERT_TRUE(KeepList::Parse("1,5,10-20,2147483647", &list));
  for (int32_t user : {1, 5, 10, 11, 19, 20, kMax}) {
    EXPECT_TRUE(list.Contains(user)) << user;
  }
  for (int32_t user : {std::numeric_limits<int32_t>::min(), -1, 0, 2, 4, 6, 9, 21, kMax - 1}) {
    EXPECT_FALSE(list.Contains(user)) << user;
  }
  EXPECT_FALSE(KeepList().Contains(1));
  EXPECT_TRUE(KeepList().empty());
}

// Each letter sits at its own place in the alphabet, so A and C have one blank between them, and A
// and Z have 24.
TEST(KeepFlagsTest, ReadsLettersAsTheFlagSwitchDoes) {
  const struct {
    const char* text;
    bool ok;
    std::string flags;
  } cases[] = {
      {"S", true, "S"},
      {"s", true, "S"},
      {"a, c", true, "A C"},
      {"B,b;2", true, "B"},
      {"zA", true, "A" + std::string(24, ' ') + "Z"},
      // No letter at all: a value that would keep nobody.
      {"123", false, ""},
      {"***", false, ""},
      {"  ", false, ""},
      {"", false, ""},
      {"\xC4\xE9", false, ""},  // accented letters are no flags
  };
  for (const auto& c : cases) {
    // No case expects this text from the parser, so a write on failure is noticed.
    std::string flags = "unchanged";
    EXPECT_EQ(ParseKeepFlags(c.text, &flags), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(flags, c.ok ? c.flags : "unchanged") << "'" << c.text << "'";
  }
}

TEST(ExemptionsTest, KeepsListedUsersAndHoldersOfAnyFlag) {
  Exemptions both;
  ASSERT_TRUE(KeepList::Parse("2,10-12", &both.users));
  ASSERT_TRUE(ParseKeepFlags("s,c", &both.flags));
  // Empty flags must match nobody, not even a user who holds every letter.
  const Exemptions nothing;
  Exemptions by_flag;
  // Only the flags are copied: user 2, listed in both, is kept here only when a flag matches.
  by_flag.flags = both.flags;
  const std::string none(26, ' ');
  const std::string holds_c = "X        C               ";
  const std::string holds_bd = " B D                      ";
  const std::string holds_all = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const struct {
    const char* name;
    const Exemptions& exemptions;
    int32_t user;
    std::string flags;
    bool kept;
  } cases[] = {
      {"nothing given keeps nobody", nothing, 2, holds_all, false},
      {"listed", both, 2, none, true},
      {"inside a range", both, 11, none, true},
      {"not listed, no flag", both, 3, holds_bd, false},
      {"a flag of the list, lower case given", both, 3, holds_c, true},
      {"listed and holding a flag", both, 10, holds_c, true},
      {"flags only: the number does not count", by_flag, 2, holds_bd, false},
      {"flags only: holder", by_flag, 2, holds_all, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exemptions.Keeps(c.user, c.flags), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace tamrel
