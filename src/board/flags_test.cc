/*
 * Runs tables of texts through the flag functions, with mixed case, repeats, separators and bytes
 * that are no ASCII letter. The rows also fix the difference between text of nothing but spaces,
 * which gives 26 spaces, and text with other characters but no letter, which gives an empty
 * string.
 */
#include "board/flags.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrel {
namespace {

std::string Spaces(size_t n) { return std::string(n, ' '); }

// In the row "ACZ" the 22 spaces stand for D to Y, which puts Z at index 25, the last of the 26
// places.
TEST(FlagsTest, MakeFlagsPlacesEachLetterAtItsPosition) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ca", "A C"},
      {"B,b;2", "B"},
      {"C", "C"},
      {"ACZ", "A C" + Spaces(22) + "Z"},
      {"z a", "A" + Spaces(24) + "Z"},
      {"A" + Spaces(24) + "Z", "A" + Spaces(24) + "Z"},
      {"ZYXWVUTSRQPONMLKJIHGFEDCBA", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"qq", "Q"},
      {"", Spaces(26)},
      {Spaces(3), Spaces(26)},
      {Spaces(26), Spaces(26)},
      // Something is left after removing spaces, but no letter: trimmed empty.
      {"123", ""},
      {"\t", ""},
      {"\xC9\xE9", ""},
      {"@[`{", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeFlags(c.text), c.want) << '"' << c.text << '"';
  }
}

// Wanted text without a letter, such as "***", must give false even for a user with all 26 flags.
// The user "Q" is set against every letter but Q, so a match on anything but the same letter would
// show.
TEST(FlagsTest, CompareFlagsWantsAnyCommonLetter) {
  struct Case {
    std::string user, wanted;
    bool want;
  } cases[] = {
      {"A", "a", true},
      {"a", "A", true},
      {"CX", "A, C", true},
      {"B D", "A, C", false},
      {"BD", "A C", false},
      {"ZA", "z", true},
      {"AZ", "Z", true},
      {"A" + Spaces(24) + "Z", "za", true},
      {"Q", "ABCDEFGHIJKLMNOPRSTUVWXYZ", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "123", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "***", false},
      {Spaces(26), "A", false},
      {Spaces(26), "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false},
      {"1", "1", false},
      {"\xC9", "\xC9", false},
      {"M" + Spaces(25), "  m  ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareFlags(c.user, c.wanted), c.want)
        << "user \"" << c.user << "\" wanted \"" << c.wanted << '"';
  }
}

}  // namespace
}  // namespace tamrel
