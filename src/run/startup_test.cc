/*
 * Checks how a command line turns into RunSettings, and that the help list keeps its order and
 * agrees with the manual page. A CommandLineEnv put in place by ScopedEnv supplies the text that
 * ReadPurgeSwitches reads through GetSwitch. SettingsOf serves the lines that must be accepted,
 * ExpectRefused those that must fail with a telling reason. Main is not called, so no purge runs
 * here.
 */
#include "run/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/app_version.h"
#include "platform/env.h"

namespace tamrel {
namespace {

// Wraps the platform's environment and replaces the command line with a fixed text, so the test
// program's own arguments play no part.
class CommandLineEnv : public EnvWrapper {
 public:
  explicit CommandLineEnv(std::string line) : EnvWrapper(PlatformEnv()), line_(std::move(line)) {}
  std::string CommandLine() override { return line_; }

 private:
  std::string line_;
};

// The settings a command line gives; a line that can't be read fails the
// test.
RunSettings SettingsOf(const std::string& command_line) {
  CommandLineEnv env(command_line);
  // Declared after env, so it is destroyed first, while the environment it was given still exists.
  ScopedEnv scoped(&env);
  RunSettings s;
  std::string error;
  // A fatal ASSERT can't be used in a function that returns a value; after a failure the settings
  // read so far are still returned.
  EXPECT_TRUE(ReadPurgeSwitches(&s, &error)) << command_line << ": " << error;
  return s;
}

// One command line and the settings expected from it, in the order the rows list them. Switches
// not given must show the defaults of RunSettings.
struct SwitchCase {
  const char* command_line;
  int32_t max_sec, min_sec, not_called, ulk, dlk;
  float pcr, udr;
  const char* flag;
  bool email_sysop;
};

TEST(StartupSwitchesTest, ReadsEverySettingAsTheCommandLineSays) {
  // A bare switch keeps the default, and so does "/MAXSEC =10", where the blank ends the name.
  // "/NOTCALLED=x" is different: it has a value, read as 0, which counts as given because only
  // numbers below 0 mean absent. With "/EMS=NO /EMAILSYSOP" the second name reads "1", and either
  // one being true is enough.
  const SwitchCase cases[] = {
      {"", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"/maxsec=10", 10, 1, -1, 0, 0, 0, 0, "", false},
      {"/MAXSEC", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"/MAXSEC=", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"/MAXSEC =10", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"/MAXSEC=5 /MAXSEC=9", 5, 1, -1, 0, 0, 0, 0, "", false},
      {"/MAX=5", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"/NOTCALLED=2.5", 254, 1, 2, 0, 0, 0, 0, "", false},
      {"/NOTCALLED=3.5", 254, 1, 4, 0, 0, 0, 0, "", false},
      {"/NOTCALLED=10 20", 254, 1, 1020, 0, 0, 0, 0, "", false},
      {"/NOTCALLED=x", 254, 1, 0, 0, 0, 0, 0, "", false},
      {"/ULK=100 /DLK=200 /MINSEC=0", 254, 0, -1, 100, 200, 0, 0, "", false},
      {"/PCR=0.5 /UDR= 2 ", 254, 1, -1, 0, 0, 0.5f, 2.0f, "", false},
      {"/FLAG=\"A B\"", 254, 1, -1, 0, 0, 0, 0, "A B", false},
      {"/FLAG=A B /EMS", 254, 1, -1, 0, 0, 0, 0, "A B", true},
      {"/EMS=NO /EMAILSYSOP", 254, 1, -1, 0, 0, 0, 0, "", true},
      {"/EMS=NO", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"EMS", 254, 1, -1, 0, 0, 0, 0, "", true},
  };
  for (const auto& c : cases) {
    const RunSettings s = SettingsOf(c.command_line);
    EXPECT_EQ(s.max_sec, c.max_sec) << c.command_line;
    EXPECT_EQ(s.min_sec, c.min_sec) << c.command_line;
    EXPECT_EQ(s.not_called, c.not_called) << c.command_line;
    EXPECT_EQ(s.ulk_limit, c.ulk) << c.command_line;
    EXPECT_EQ(s.dlk_limit, c.dlk) << c.command_line;
    // Exact comparison of floats works here because 0.5 and 2 have exact binary forms.
    EXPECT_EQ(s.pcr_limit, c.pcr) << c.command_line;
    EXPECT_EQ(s.udr_limit, c.udr) << c.command_line;
    EXPECT_EQ(s.flag_filter, c.flag) << c.command_line;
    EXPECT_EQ(s.email_sysop, c.email_sysop) << c.command_line;
  }
}

TEST(StartupSwitchesTest, UnusableValuesTakeTheFailurePath) {
  // The whole-number switches fail only on range: -2147483649 is one below the int32 minimum. The
  // ratios also fail on text that is no decimal number, such as "1,5" and "inf", and on 1e60,
  // which is too large for single precision.
  for (const char* line : {"/MINSEC=3000000000", "/NOTCALLED=-2147483649", "/PCR=abc", "/UDR=1,5",
                           "/PCR=1e60", "/UDR=inf"}) {
    CommandLineEnv env(line);
    ScopedEnv scoped(&env);
    RunSettings s;
    std::string error;
    EXPECT_FALSE(ReadPurgeSwitches(&s, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

// A command line that takes the start-up failure path, the reason naming
// what it was given.
void ExpectRefused(const char* command_line, const char* named) {
  CommandLineEnv env(command_line);
  ScopedEnv scoped(&env);
  RunSettings s;
  std::string error;
  EXPECT_FALSE(ReadPurgeSwitches(&s, &error)) << command_line;
  // Looks for a part of the message, so a case can pin the switch and its value without repeating
  // the full wording.
  EXPECT_NE(error.find(named), std::string::npos) << command_line << ": " << error;
}

// /WARN comes with /NOTCALLED and fewer days, in either order; anything
// else stops the run before it changes anything, the reason named.
TEST(StartupSwitchesTest, ReadsWarnOnlyBesideALongerNotCalled) {
  // 15 against 14 is the closest pair allowed. With two /WARN switches the first decides, so the
  // "x" of the second is never read as a number.
  const struct {
    const char* command_line;
    int32_t warn_days;
  } good[] = {
      {"/NOTCALLED=365", 0},
      {"/NOTCALLED=365 /WARN=14", 14},
      {"/warn=14 /NOTCALLED=365", 14},
      {"/NOTCALLED=15 /WARN=14", 14},
      {"/NOTCALLED=400 /WARN=365", 365},
      {"/NOTCALLED=30 /WARN=1 /WARN=x", 1},
      {"/NOTCALLED=30 /WARN= 7 ", 7},
  };
  for (const auto& c : good) {
    EXPECT_EQ(SettingsOf(c.command_line).warn_days, c.warn_days) << c.command_line;
  }
  // The value is checked before /NOTCALLED is looked at. A bare /WARN fails with "()", since it is
  // asked for with empty_when_bare, unlike a bare /KEEP, which is ignored. Without /NOTCALLED the
  // setting is still -1 and the message says "needs"; /NOTCALLED=0 counts as given, so 1 is "not
  // below" it. Equal days are refused too.
  const struct {
    const char* command_line;
    const char* named;
  } bad[] = {
      {"/NOTCALLED=365 /WARN", "/WARN ()"},
      {"/NOTCALLED=365 /WARN=", "/WARN ()"},
      {"/NOTCALLED=365 /WARN=0", "/WARN (0)"},
      {"/NOTCALLED=400 /WARN=366", "/WARN (366)"},
      {"/NOTCALLED=365 /WARN=-3", "/WARN (-3)"},
      {"/NOTCALLED=365 /WARN=2.5", "/WARN (2.5)"},
      {"/NOTCALLED=365 /WARN=abc", "/WARN (abc)"},
      {"/NOTCALLED=365 /WARN=14x", "/WARN (14x)"},
      {"/NOTCALLED=365 /WARN=99999999999", "/WARN (99999999999)"},
      {"/WARN=14", "needs /NOTCALLED"},
      {"/WARN=14 /ULK=10", "needs /NOTCALLED"},
      {"/NOTCALLED=14 /WARN=14", "is not below /NOTCALLED=14"},
      {"/NOTCALLED=10 /WARN=14", "is not below /NOTCALLED=10"},
      {"/NOTCALLED=0 /WARN=1", "is not below /NOTCALLED=0"},
  };
  for (const auto& c : bad) ExpectRefused(c.command_line, c.named);
}

TEST(StartupSwitchesTest, ReadsTheExemptions) {
  using Ranges = std::vector<std::pair<int32_t, int32_t>>;
  // Neighbouring numbers join into one range: 3 and 4 become {3, 4}. Flags come back in upper case
  // and alphabetical order, with blanks between letters that are not neighbours.
  const struct {
    const char* command_line;
    Ranges users;
    const char* flags;
  } cases[] = {
      {"/NOTCALLED=30", {}, ""},
      {"/KEEP=1,5, 10-20 /NOTCALLED=30", {{1, 1}, {5, 5}, {10, 20}}, ""},
      {"/keep=\"3, 4\"", {{3, 4}}, ""},
      {"/KEEPFLAG=s, c /KEEP=7", {{7, 7}}, "C               S"},
      {"/KEEPFLAG=\"A B\"", {}, "AB"},
      // Given bare, they keep nobody, as the other switches given bare set nothing.
      {"/KEEP /KEEPFLAG", {}, ""},
      {"/KEEP= /KEEPFLAG=", {}, ""},
      {"/KEEP =5", {}, ""},
      // The first occurrence wins; a name is never abbreviated.
      {"/KEEP=5 /KEEP=x", {{5, 5}}, ""},
      {"/KEEPF=A /KEE=1", {}, ""},
  };
  for (const auto& c : cases) {
    const RunSettings s = SettingsOf(c.command_line);
    EXPECT_EQ(s.exemptions.users.ranges(), c.users) << c.command_line;
    EXPECT_EQ(s.exemptions.flags, c.flags) << c.command_line;
  }
}

// The log line names the switch and the value as given.
TEST(StartupSwitchesTest, UnreadableExemptionsTakeTheFailurePath) {
  // One bad entry spoils the whole list: 2147483648 is one above the int32 maximum, so the 1
  // before it doesn't help. In the last case /KEEP is read without trouble and /KEEPFLAG fails;
  // its message shows the value without the quotes, which GetSwitch has already dropped.
  const struct {
    const char* command_line;
    const char* named;
  } cases[] = {
      {"/KEEP=1- /NOTCALLED=0", "/KEEP (1-)"},
      {"/KEEP=x", "/KEEP (x)"},
      {"/KEEP=5-2", "/KEEP (5-2)"},
      {"/KEEP=,", "/KEEP (,)"},
      {"/KEEP=0", "/KEEP (0)"},
      {"/KEEP=1, 2147483648", "/KEEP (1, 2147483648)"},
      {"/KEEPFLAG=123", "/KEEPFLAG (123)"},
      {"/KEEP=3 /KEEPFLAG=\"*-*\"", "/KEEPFLAG (*-*)"},
  };
  for (const auto& c : cases) ExpectRefused(c.command_line, c.named);
}

// /HELP stays last; the others go by name.
TEST(StartupHelpTest, SwitchesAreListedInAlphabeticalOrder) {
  const std::vector<std::string>& lines = HelpLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "/HELP or /? - Help");
  // The bound leaves out the last line, /HELP. The text up to the first blank is compared, so
  // "/KEEP=x" comes before "/KEEPFLAG=x" because "=" sorts before "F". The strict comparison also
  // fails on a switch listed twice in a row.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_LT(lines[i - 1].substr(0, lines[i - 1].find(' ')),
              lines[i].substr(0, lines[i].find(' ')))
        << lines[i];
  }
  for (const char* line : {"/KEEP=x - Never purge these user numbers (e.g. 1,5,10-20)",
                           "/KEEPFLAG=x - Never purge users who have any of these flags",
                           "/WARN=x - Warn users by e-mail x days before they are purged"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
}

// The manual page names every switch the help lists, and the version.
TEST(StartupHelpTest, TheManualPageNamesEverySwitchOfTheHelp) {
  std::ifstream in(TAMREL_MAN_PAGE, std::ios::binary);
  ASSERT_TRUE(in) << TAMREL_MAN_PAGE;
  std::stringstream page;
  page << in.rdbuf();
  const std::string roff = page.str();
  // The closing quote is part of the search, so a longer version that merely begins with this one
  // doesn't match.
  EXPECT_NE(roff.find(std::string("\"Tamrel ") + kAppVersion + "\""), std::string::npos)
      << "the page's title line names another version";
  // With an empty list the loop below would check nothing and pass.
  ASSERT_FALSE(HelpLines().empty());
  for (const std::string& line : HelpLines()) {
    // "/FLAG=x - ...", "/EMAILSYSOP or /EMS - ...": each name up to its value.
    std::istringstream words(line.substr(0, line.find(" - ")));
    std::string word;
    while (words >> word) {
      if (word == "or") continue;
      // "/FLAG=x" is cut to "/FLAG=", so the page must show the name with its "="; "/DRYRUN" has
      // none and stays whole. The npos case needs its own branch, as npos + 1 wraps to 0 and would
      // give an empty name, which is found in any text.
      std::string name =
          word.substr(0, word.find('=') == std::string::npos ? word.size() : word.find('=') + 1);
      EXPECT_NE(roff.find(name), std::string::npos) << name << " (" << line << ")";
    }
  }
}

}  // namespace
}  // namespace tamrel
