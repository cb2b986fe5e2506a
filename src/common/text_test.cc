/*
 * Checks the text helpers against tables of inputs and expected results, then runs WordWrap over
 * generated texts. The loops use EXPECT macros, so a failing row is reported and the rows after it
 * still run. Where a helper writes through a pointer, the test first puts a marker there, which
 * shows whether a failed call left it alone or a successful one replaced it. Shown and Codes
 * translate control characters for the messages and the tables.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tamrel {
namespace {

// Shows control characters so that failure messages stay readable.
std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\x03') {
      out += "^C";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes colour codes readably: every "^" becomes the code character 3.
std::string Codes(std::string_view text) {
  // In a C++ literal the escape \x03 takes in any hex digits that follow, so "\x031ab" would not
  // be code 3 plus "1ab"; writing "^" in the tables avoids that. A text that needs a real "^"
  // cannot go through here.
  std::string out(text);
  for (char& c : out) {
    if (c == '^') c = '\x03';
  }
  return out;
}

// Limit and padding are tried alone and together. With both at 2, "abc" has nothing to cut and is
// padded with one empty element; "a,b,c" with min_count 2 keeps its three pieces, since padding
// does not shorten.
TEST(TextTest, SplitToArrayPiecesAndPadding) {
  struct Case {
    const char* delimiter;
    const char* text;
    int32_t limit;
    int32_t min_count;
    std::vector<std::string> expected;
  } cases[] = {
      {",", "", 0, 0, {"", ""}},
      {",", "", 0, 2, {"", "", ""}},
      {",", "a,b,c", 0, 0, {"", "a", "b", "c"}},
      {",", "a,,b,", 0, 0, {"", "a", "", "b", ""}},
      {",", "a,b,c", 2, 0, {"", "a", "b,c"}},
      {",", "a,b,c", 1, 0, {"", "a,b,c"}},
      {",", "a,b,c", -1, 0, {"", "a", "b", "c"}},
      {",", "abc", 2, 2, {"", "abc", ""}},
      {",", "a", 0, 4, {"", "a", "", "", ""}},
      {",", "a,b,c", 0, 2, {"", "a", "b", "c"}},
      {"", "a,b", 0, 0, {"", "a,b"}},
      {"::", "x::y:z::", 0, 0, {"", "x", "y:z", ""}},
      {"AB", "xaby", 0, 0, {"", "xaby"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> result = {"stale"};
    EXPECT_TRUE(SplitToArray(c.delimiter, c.text, &result, c.limit, c.min_count));
    EXPECT_EQ(result, c.expected) << "delimiter '" << c.delimiter << "' text '" << c.text
                                  << "' limit " << c.limit << " min " << c.min_count;
  }
}

// Starts are 1-based: in "abcabc" a search for "abc" from 4 finds the second one, from 5 nothing.
// Starts 4 and 100 in "abc" lie past the end and give 0. "aAaA" shows that letter case matters.
TEST(TextTest, CountTextCountsOverlappingFromStart) {
  struct Case {
    const char* text;
    const char* find;
    int32_t start;
    int32_t expected;
  } cases[] = {
      {"aaa", "aa", 1, 2},    {"aaa", "aa", 0, 2},     {"aaa", "aa", 2, 1},     {"aaa", "aa", 3, 0},
      {"abcabc", "bc", 1, 2}, {"abcabc", "abc", 4, 1}, {"abcabc", "abc", 5, 0}, {"abc", "a", 4, 0},
      {"abc", "a", 100, 0},   {"abc", "a", -1, 0},     {"abc", "", 1, 0},       {"", "a", 1, 0},
      {"abc", "abcd", 1, 0},  {"aAaA", "a", 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountText(c.text, c.find, c.start), c.expected)
        << "'" << c.text << "' find '" << c.find << "' from " << c.start;
  }
}

// Zero and negative counts both replace without limit, and a count above the number of hits is no
// error. In "aaa" the search resumes after the first "aa", so the last "a" stays and gives "xa".
TEST(TextTest, ReplaceTextLeftToRightWithoutOverlap) {
  struct Case {
    const char* text;
    const char* find;
    const char* replacement;
    int32_t count;
    const char* expected;
  } cases[] = {
      {"a-b-c", "-", "+", 0, "a+b+c"},
      {"a-b-c", "-", "+", -3, "a+b+c"},
      {"a-b-c", "-", "+", 1, "a+b-c"},
      {"a-b-c", "-", "+", 2, "a+b+c"},
      {"a-b-c", "-", "+", 9, "a+b+c"},
      {"aaa", "aa", "x", 0, "xa"},
      {"aXa", "a", "aa", 0, "aaXaa"},  // the replacements are not searched again
      {"a\r\nb\r\n", "\r\n", "\n", 0, "a\nb\n"},
      {"abc", "b", "", 0, "ac"},
      {"abc", "", "x", 0, "abc"},
      {"abc", "z", "x", 0, "abc"},
      {"abc", "b", "b", 0, "abc"},
      {"abc", "B", "x", 0, "abc"},
      {"", "a", "b", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceText(c.text, c.find, c.replacement, c.count), c.expected)
        << "'" << Shown(c.text) << "' '" << c.find << "' -> '" << c.replacement << "' x" << c.count;
  }
}

// Suffix and spaces come off in turns from the right, so text with spaces between its CR LF pairs
// shrinks to "abc". Without trimming, the final spaces hide the suffix and nothing goes. A lone CR
// or LF does not match CR LF.
TEST(TextTest, StripTrailingRemovesRepeatedSuffixAndSpaces) {
  struct Case {
    const char* text;
    const char* suffix;
    bool trim_spaces;
    const char* expected;
  } cases[] = {
      {"abc\r\n\r\n", "\r\n", false, "abc"},
      {"abc\r\n \r\n  ", "\r\n", true, "abc"},
      {"abc\r\n \r\n  ", "\r\n", false, "abc\r\n \r\n  "},
      {"abc \r\n", "\r\n", false, "abc "},
      {"abc \r\n", "\r\n", true, "abc"},
      {"abc\r", "\r\n", true, "abc\r"},
      {"abc\r\n\r", "\r\n", true, "abc\r\n\r"},
      {"abc\n ", "\r\n", true, "abc\n"},
      {"x--", "-", false, "x"},
      {"--", "-", false, ""},
      {"ab  ", "", true, "ab"},  // an empty suffix strips nothing and ends
      {"ab  ", "", false, "ab  "},
      {"", "\r\n", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripTrailing(c.text, c.suffix, c.trim_spaces), c.expected)
        << "'" << Shown(c.text) << "' suffix '" << Shown(c.suffix) << "' trim " << c.trim_spaces;
  }
  EXPECT_EQ(StripTrailingCrLf("line \r\n  \r\n", true), "line");
  EXPECT_EQ(StripTrailingCrLf("line \r\n  \r\n", false), "line \r\n  ");
  EXPECT_EQ(StripTrailingCrLf("line\r\n\r\n", false), "line");
}

// The expected texts pass through Codes before the comparison. A blank text gives no code at all,
// not a bare code 3.
TEST(TextTest, ColorCodeIsCode3AndUpperCasedFirstCharacter) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {{"6", "^6"}, {" a ", "^A"}, {"xyz", "^X"}, {"", ""}, {"   ", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(ColorCode(c.text), Codes(c.expected)) << "'" << c.text << "'";
  }
}

// Text that is neither a false word nor a strict number counts as true. That includes "0x", "0 0"
// and "&H0", which the lenient reader would take as 0, and "1e999", which StrictNumber refuses as
// too large.
TEST(TextTest, ParseBoolFalseWordsAndZero) {
  const char* falses[] = {"",    "   ", "false", "FALSE", "n",   "N",  "no", " No ",
                          "off", "OFF", "0",     " 0 ",   "0.0", "-0", "+0", "0e5"};
  for (const char* text : falses) EXPECT_FALSE(ParseBool(text)) << "'" << text << "'";
  const char* trues[] = {"1",  "on",  "yes",  "2",     "-1", "true",  "abc",
                         "0x", "0 0", "nope", "0.001", "y",  "1e999", "&H0"};
  for (const char* text : trues) EXPECT_TRUE(ParseBool(text)) << "'" << text << "'";
}

// The range is symmetric, so the lowest int32 value is not returned: "-2147483648" gives
// -2147483647. "2147483646.5" lies below the upper bound, so it reaches the rounding step and goes
// to the even neighbour 2147483646.
TEST(TextTest, ClampToLongBoundsAndRoundsHalfToEven) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"99999999999", kMax},
      {"1e400", kMax},
      {"-2147483647", -kMax},
      {"-2147483648", -kMax},
      {"-1e400", -kMax},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"0.5", 0},
      {"abc", 0},
      {"", 0},
      {"12abc", 12},
      {"1 2", 12},
      {"2147483646.5", 2147483646},
      {"&H10", 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampToLong(c.text), c.expected) << "'" << c.text << "'";
  }
}

// CR is not among the skipped characters, so "1\r2" gives 1 while "1\n2" gives 12. "0x10" ends at
// the "x" and gives 0. Overflow is judged on the whole number: "0.0001e400" is 1e396 and so
// infinite.
TEST(TextTest, LeadingNumberReadsLeniently) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"10 20", 1020},
      {"abc", 0},
      {"", 0},
      {"  42", 42},
      {"\t-7", -7},
      {"+3", 3},
      {"- 3", -3},
      {"1\n2", 12},
      {"1\r2", 1},
      {"1.5e2", 150},
      {"1.5E+2", 150},
      {"2e-1", 0.2},
      {"1 e 2", 100},
      {"1e", 1},
      {"1e+", 1},
      {"1ex", 1},
      {"1.2.3", 1.2},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5},
      {".", 0},
      {"-", 0},
      {"12,5", 12},
      {"1_000", 1},
      {"0x10", 0},
      {"inf", 0},
      {"nan", 0},
      {"&H1F", 31},
      {"&hff", 255},
      {"&O17", 15},
      {"&o8", 0},
      {"&H", 0},
      {"&X1", 0},
      {" &H 1 0", 16},
      {"&H1G", 1},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"0.0001e400", kInf},
      {"123456789012", 123456789012.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingNumber(c.text), c.expected) << "'" << Shown(c.text) << "'";
  }
}

// The edges depend on rounding before the range test: 2147483647.4 and -2147483648.5 round into
// range, while 2147483647.5 goes to the even 2147483648 and is refused.
TEST(TextTest, RoundToInt32HalfToEvenWithinRange) {
  struct Case {
    double value;
    bool ok;
    int32_t expected;
  } cases[] = {
      {2.5, true, 2},
      {3.5, true, 4},
      {-2.5, true, -2},
      {-3.5, true, -4},
      {0.5, true, 0},
      {1.5, true, 2},
      {2.4, true, 2},
      {2.6, true, 3},
      {-0.4, true, 0},
      {2147483647.4, true, 2147483647},
      {-2147483648.0, true, std::numeric_limits<int32_t>::min()},
      {-2147483648.5, true, std::numeric_limits<int32_t>::min()},
      {2147483647.5, false, 0},
      {2147483648.0, false, 0},
      {-2147483649.0, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {-std::numeric_limits<double>::infinity(), false, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
  };
  for (const Case& c : cases) {
    int32_t out = 77;
    EXPECT_EQ(RoundToInt32(c.value, &out), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.expected : 77) << c.value;
  }
}

// The rejected texts fail at different points: "1 2", "1.5." and "1e" leave characters unread, "+"
// and "." have no digit, "\t1" keeps its tab because only spaces are trimmed, and "1e400" scans
// but is too large to convert.
TEST(TextTest, StrictNumberAcceptsOnlyPlainDecimals) {
  struct Case {
    const char* text;
    double expected;
  } good[] = {
      {"1", 1},      {" 1.5 ", 1.5},  {"+2", 2},         {"-2", -2},    {".5", 0.5},   {"5.", 5},
      {"1e3", 1000}, {"1E-3", 0.001}, {"-1.5e+2", -150}, {"0200", 200}, {"1e-400", 0},
  };
  for (const Case& c : good) {
    double out = -99;
    EXPECT_TRUE(StrictNumber(c.text, &out)) << "'" << c.text << "'";
    EXPECT_EQ(out, c.expected) << "'" << c.text << "'";
  }
  const char* bad[] = {"",         " ",     "abc",  "1 2", "1,5", "1.5.", "inf", "nan",
                       "infinity", "0x10",  "&H10", "1e",  "1e+", "+",    "-",   ".",
                       "e5",       "1e400", "\t1",  "1\n", "++1", "1d3",  "- 1"};
  for (const char* text : bad) {
    // A refused text must leave -99 in place, even "1e400", where the conversion produces an
    // infinity on the way.
    double out = -99;
    EXPECT_FALSE(StrictNumber(text, &out)) << "'" << Shown(text) << "'";
    EXPECT_EQ(out, -99) << "'" << Shown(text) << "'";
  }
}

// The limit is that of float, whose largest value is about 3.4028e38: "3.4e38" passes and "3.5e38"
// fails, though a double could hold it. Underflow is no failure, so "1e-50" gives 0.
TEST(TextTest, StrictSingleRejectsSinglePrecisionOverflow) {
  struct Case {
    const char* text;
    bool ok;
    float expected;
  } cases[] = {
      {"0.5", true, 0.5f},       {"0.1", true, 0.1f},
      {"3.4e38", true, 3.4e38f}, {"-3.4e38", true, -3.4e38f},
      {"1e-50", true, 0.0f},     {"3.5e38", false, 0},
      {"-3.5e38", false, 0},     {"1e39", false, 0},
      {"abc", false, 0},         {"", false, 0},
  };
  for (const Case& c : cases) {
    float out = -99;
    EXPECT_EQ(StrictSingle(c.text, &out), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.expected : -99) << "'" << c.text << "'";
  }
}

// A value qualifies by being whole, not by its spelling, so "2.0" and "1e3" pass. Leading zeros do
// not mean octal: "+0200" is 200. Both ends of the int32 range are accepted.
TEST(TextTest, StrictInt32WholeNumbersWithinRange) {
  struct Case {
    const char* text;
    bool ok;
    int32_t expected;
  } cases[] = {
      {"+0200", true, 200},
      {"-0500", true, -500},
      {" 12 ", true, 12},
      {"2.0", true, 2},
      {"1e3", true, 1000},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"2147483648", false, 0},
      {"1e10", false, 0},
      {"2.5", false, 0},
      {"abc", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int32_t out = 77;
    EXPECT_EQ(StrictInt32(c.text, &out), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.expected : 77) << "'" << c.text << "'";
  }
}

// A longer text loses its right end whatever the mode, so "PAD_LEFT" at width 3 still cuts
// "abcdefgh" to "abc". Width -1 counts as shorter than the text: empty with cut, the text itself
// without.
TEST(TextTest, PadTextAlignsFillsAndCuts) {
  struct Case {
    const char* text;
    int32_t width;
    const char* fill;
    const char* mode;
    bool cut;
    const char* expected;
  } cases[] = {
      {"abc", 6, " ", "PAD_LEFT", true, "   abc"},
      {"abc", 6, " ", "PAD_RIGHT", true, "abc   "},
      {"abc", 6, " ", "PAD_CENTER", true, " abc  "},  // the odd blank goes right
      {"abc", 7, " ", "PAD_CENTER", true, "  abc  "},
      {"abc", 6, "*x", "PAD_LEFT", true, "***abc"},
      {"abc", 6, "", "PAD_LEFT", true, "   abc"},
      {"abc", 6, " ", " pad_left ", true, "   abc"},
      {"abc", 6, " ", "bogus", true, "abc   "},
      {"abc", 6, " ", "", true, "abc   "},
      {"abc", 3, " ", "PAD_LEFT", true, "abc"},
      {"abcdefgh", 3, " ", "PAD_LEFT", true, "abc"},
      {"abcdefgh", 3, " ", "PAD_LEFT", false, "abcdefgh"},
      {"abc", 0, " ", "PAD_RIGHT", true, ""},
      {"", 6, " ", "PAD_RIGHT", true, "      "},
      {"abc", -1, " ", "PAD_LEFT", true, ""},
      {"abc", -1, " ", "PAD_LEFT", false, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PadText(c.text, c.width, c.fill, c.mode, c.cut), c.expected)
        << "'" << c.text << "' width " << c.width << " fill '" << c.fill << "' mode '" << c.mode
        << "' cut " << c.cut;
  }
}

// A space or hyphen stays at the end of its line, so a break loses no character. In the two-code
// row at width 10, both codes lie in the first 10 characters and widen the window to 14, which
// reaches the line feed; without the flag the line breaks after "^1ab ".
TEST(TextTest, WordWrapBreaksAtLastSpaceOrHyphen) {
  struct Case {
    const char* text;
    int32_t width;
    bool ignore_color_codes;
    const char* expected;
  } cases[] = {
      {"hello world", 8, false, "hello \r\nworld"},
      {"ab cd", 5, false, "ab \r\ncd"},  // exactly width long, broken at its space
      {"a\rb", 10, false, "a\rb"},       // shorter than width: line ends untouched
      {"hello world", 0, false, "hello world"},
      {"hello world", -1, false, "hello world"},
      {"well-known fact", 8, false, "well-\r\nknown \r\nfact"},
      {"abcdefghij", 4, false, "abcd\r\nefgh\r\nij"},
      {"ab\r\ncd ef gh", 6, false, "ab\r\ncd ef \r\ngh"},
      {"ab\rcd\nef gh", 6, false, "ab\r\ncd\r\nef gh"},
      // The window ends just before the line break: the line, an empty line, the rest.
      {"abcd\r\nef", 4, false, "abcd\r\n\r\nef"},
      {"abcd", 4, false, "abcd\r\n"},
      // Codes inside the window widen it, so the line and its break fit.
      {"^1ab cd^2ef\r\nmore", 10, true, "^1ab cd^2ef\r\nmore"},
      {"^1ab cd^2ef\r\nmore", 10, false, "^1ab \r\ncd^2ef\r\nmore"},
      {"^1^2^3 abcdef", 4, true, "^1^2^3 \r\nabcd\r\nef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WordWrap(Codes(c.text), c.width, c.ignore_color_codes), Codes(c.expected))
        << "'" << Shown(c.text) << "' width " << c.width << " codes " << c.ignore_color_codes;
  }
}

// Any text and width: the wrap ends, loses or repeats no character, and
// (without colour codes) keeps every line within width.
TEST(TextTest, WordWrapSurvivesHostileInput) {
  std::vector<std::string> texts;
  for (const char* text : {"", "^", "^^^^", "a^", "^1^2^3", "    ", "----", "\r\n\r\n", "\r\r\r",
                           "\n", "a b c d e f", "x^", "- - -", "^ ^-^\n"}) {
    texts.push_back(Codes(text));
  }
  // The alphabet is rich in break characters, line ends and code 3, on which the wrap bases its
  // decisions. It is a char array without a terminator, so its sizeof is the number of characters,
  // 8.
  const char alphabet[] = {'a', 'b', ' ', '-', '\r', '\n', '\x03', '1'};
  // A fixed seed and uint32_t arithmetic, which wraps modulo 2^32, give the same texts on each
  // run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat in short cycles.
    // Lengths run from 0 to 39.
    size_t length = (seed >> 16) % 40;
    for (size_t k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % sizeof(alphabet)];
    }
    texts.push_back(text);
  }
  // WordWrap adds line ends and rewrites a single CR or LF as CR LF, so these are the characters
  // that may differ between input and result.
  auto without_line_ends = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '\r' && c != '\n') out += c;
    }
    return out;
  };
  for (const std::string& text : texts) {
    for (int32_t width : {-5, 0, 1, 2, 3, 7}) {
      for (bool codes : {false, true}) {
        std::string wrapped = WordWrap(text, width, codes);
        EXPECT_EQ(without_line_ends(wrapped), without_line_ends(text))
            << "'" << Shown(text) << "' width " << width << " codes " << codes;
        // With codes set the window may hold more than width characters, and a text shorter than
        // width comes back unwrapped, so neither is measured.
        if (codes || width < 1 || text.size() < static_cast<size_t>(width)) continue;
        std::vector<std::string> lines;
        SplitToArray(kCrLf, wrapped, &lines, 0, 0);
        // Starts at 1 because element 0 of a split is the empty filler.
        for (size_t n = 1; n < lines.size(); ++n) {
          EXPECT_LE(lines[n].size(), static_cast<size_t>(width))
              << "'" << Shown(text) << "' width " << width << " line " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tamrel
