/*
 * Pins down how a command line is cut into switches and how their text becomes numbers. The first
 * tests cover the lookup, on a given string and on an Env; the next two cover the lenient and
 * strict conversions alone; the last chains lookup and conversion. CommandLineProblem is not
 * called here, so values it would refuse, such as "10 20" for /NOTCALLED, still reach the
 * converters.
 */
#include "run/switches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/env.h"
#include "testing/command_line_env.h"

namespace tamrel {
namespace {

TEST(SwitchesTest, GetSwitchFromFindsNamesAndValues) {
  // An empty expected text stands for an absent switch as well as for an empty value. In "/MAXSEC
  // =10" the blank ends the name before the "=", so the switch counts as bare. /FLAG="" gives an
  // empty text and not "1", because the value still holds its two quotes when GetSwitchFrom tests
  // it for emptiness, and loses them only afterwards.
  struct Case {
    const char* command_line;
    const char* name;
    bool empty_when_bare;
    const char* expected;
  } cases[] = {
      {"/maxsec=10", "/MAXSEC", true, "10"},  // names ignore case
      {"/MAXSEC=10", "maxsec", false, "10"},  // the name's slash is optional
      {"/MAXSEC=10", "  /MaxSec ", false, "10"},
      {"  /MAXSEC=7  ", "/MAXSEC", true, "7"},
      {"/MAXSEC=  7  ", "/MAXSEC", true, "7"},
      // Present without a value: "1", or empty when asked.
      {"/MAXSEC", "/MAXSEC", true, ""},
      {"/MAXSEC", "/MAXSEC", false, "1"},
      {"/MAXSEC=", "/MAXSEC", true, ""},
      {"/MAXSEC=", "/MAXSEC", false, "1"},
      {"/MAXSEC =10", "/MAXSEC", true, ""},
      {"/MAXSEC =10", "/MAXSEC", false, "1"},
      {"/MAXSEC x=10", "/MAXSEC", false, "1"},
      // The first occurrence wins, even when it has no value.
      {"/MAXSEC=5 /MAXSEC=9", "/MAXSEC", true, "5"},
      {"/MAXSEC /MAXSEC=9", "/MAXSEC", true, ""},
      // Names are never abbreviated.
      {"/MAX=5", "/MAXSEC", false, ""},
      {"/MAXSEC=5", "/MAX", false, ""},
      {"/VERS", "/VER", false, ""},
      {"/VERS", "/VERSION", false, ""},
      {"/VERS", "/HELP", false, ""},
      {"", "/MAXSEC", false, ""},
      {"/?", "/?", false, "1"},
      // A value runs up to the next blank-and-slash pair.
      {"/NOTCALLED=10 20", "/NOTCALLED", true, "10 20"},
      {"/FLAG=A B", "/FLAG", false, "A B"},
      {"/FLAG=A B /MAXSEC=3", "/FLAG", false, "A B"},
      {"/FLAG=A B /MAXSEC=3", "/MAXSEC", false, "3"},
      {"/PATH=C:/DIR/FILE /MAXSEC=3", "/PATH", false, "C:/DIR/FILE"},
      {"/ULK=5/DLK=6", "/ULK", false, "5/DLK=6"},
      {"/ULK=5/DLK=6", "/DLK", false, ""},
      {"/A=x=y", "/A", false, "x=y"},
      // Double quotes around a value are dropped.
      {"/FLAG=\"A B\"", "/FLAG", false, "A B"},
      {"/FLAG=\"A B\"C", "/FLAG", false, "A B"},
      {"/FLAG=\"A B", "/FLAG", false, "A B"},
      {"/FLAG=\"\"", "/FLAG", false, ""},
      {"/FLAG=A\"B\"", "/FLAG", false, "A\"B\""},
      // The text before the first " /" is a piece like the others.
      {"EMS", "/EMS", false, "1"},
      {"ems /MAXSEC=5", "/EMS", false, "1"},
      {"x /MAXSEC=1", "/MAXSEC", false, "1"},
      {"foo EMS", "/EMS", false, ""},
      {"/EMS=NO /EMAILSYSOP", "/EMS", false, "NO"},
      {"/EMS=NO /EMAILSYSOP", "/EMAILSYSOP", false, "1"},
  };
  // The message repeats the row's inputs, since a failure would otherwise name only this one line
  // for the whole table.
  for (const Case& c : cases) {
    EXPECT_EQ(GetSwitchFrom(c.command_line, c.name, c.empty_when_bare), c.expected)
        << "command line '" << c.command_line << "' name '" << c.name << "' empty when bare "
        << c.empty_when_bare;
  }
}

TEST(SwitchesTest, GetSwitchReadsTheProcessCommandLine) {
  test::CommandLineEnv env("/MINSEC=3 /EMS");
  EXPECT_EQ(GetSwitch(env, "/MINSEC", true), "3");
  EXPECT_EQ(GetSwitch(env, "/EMS", false), "1");
  // With empty_when_bare set, a bare switch looks the same as an absent one. Callers that must
  // tell them apart pass false, as the line above does: "1" when present, empty when absent.
  EXPECT_EQ(GetSwitch(env, "/EMS", true), "");
  EXPECT_EQ(GetSwitch(env, "/MAXSEC", false), "");
}

// Text without a leading number counts as 0 and is no failure; the only failure is a result
// outside int32. The rows at 2147483647 and 2147483648 stand on either side of that limit, and
// 1e400 is beyond even a double.
TEST(SwitchesTest, LenientSwitchValueRoundsOrFails) {
  struct Case {
    const char* text;
    bool ok;
    int32_t expected;
  } cases[] = {
      {"10", true, 10},
      {"2.5", true, 2},
      {"3.5", true, 4},
      {"10 20", true, 1020},
      {"x", true, 0},
      {"", true, 0},
      {"-5", true, -5},
      {"12abc", true, 12},
      {"&HFF", true, 255},
      {"2147483647", true, std::numeric_limits<int32_t>::max()},
      {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"2147483648", false, 0},
      {"99999999999", false, 0},
      {"-2147483649", false, 0},
      {"1e400", false, 0},
  };
  for (const Case& c : cases) {
    // 77 is no row's expected value, so finding it afterwards proves that a failed conversion left
    // the output untouched. Callers can thus pass a setting that already holds its default.
    int32_t out = 77;
    EXPECT_EQ(LenientSwitchValue(c.text, &out), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.expected : 77) << "'" << c.text << "'";
  }
}

// The empty text and "10 20" fail here although the lenient reader takes them as 0 and 1020. 1e39
// would fit a double but exceeds the largest single-precision value, about 3.4e38.
TEST(SwitchesTest, StrictSwitchValueNeedsAWholeNumber) {
  struct Case {
    const char* text;
    bool ok;
    float expected;
  } cases[] = {
      {"0.5", true, 0.5f}, {" 1.25 ", true, 1.25f}, {"2", true, 2.0f}, {"-1e-2", true, -0.01f},
      {"abc", false, 0},   {"", false, 0},          {"1,5", false, 0}, {"0.5x", false, 0},
      {"1e39", false, 0},  {"10 20", false, 0},
  };
  for (const Case& c : cases) {
    // A marker that no row expects, so a write on failure would show.
    float out = -99;
    EXPECT_EQ(StrictSwitchValue(c.text, &out), c.ok) << "'" << c.text << "'";
    // The comparison is exact: "-1e-2" must round to the same float as the literal -0.01f.
    EXPECT_EQ(out, c.ok ? c.expected : -99) << "'" << c.text << "'";
  }
}

// The path a value takes from the command line into a run setting.
TEST(SwitchesTest, SwitchValuesFromACommandLine) {
  // Two values that convert and two that fail share one line, so a bad value must not disturb its
  // neighbours. The value of /NOTCALLED keeps its inner blank and ends before " /MINSEC".
  const char* line = "/NOTCALLED=10 20 /MINSEC=9999999999 /PCR=abc /UDR=0.25";
  int32_t days = 0;
  // Fatal on failure, because the next line compares the number this call stores.
  ASSERT_TRUE(LenientSwitchValue(GetSwitchFrom(line, "/NOTCALLED", false), &days));
  EXPECT_EQ(days, 1020);
  int32_t min_sec = 0;
  EXPECT_FALSE(LenientSwitchValue(GetSwitchFrom(line, "/MINSEC", false), &min_sec));
  float ratio = 0;
  EXPECT_FALSE(StrictSwitchValue(GetSwitchFrom(line, "/PCR", false), &ratio));
  // Reuses the variable of the failed /PCR reading; 0.25 is a power of two, so the comparison
  // below is exact.
  ASSERT_TRUE(StrictSwitchValue(GetSwitchFrom(line, "/UDR", false), &ratio));
  EXPECT_EQ(ratio, 0.25f);
}

}  // namespace
}  // namespace tamrel
