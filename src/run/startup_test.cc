/*
 * Turns literal command lines into RunSettings through ReadPurgeSwitches and compares the fields,
 * then holds the help text against the command-line check and the manual page. SettingsOf is the
 * shared path for lines that must be accepted; refused lines call ReadPurgeSwitches directly so
 * that the error text can be examined. The help tests take their names from HelpLines itself, so a
 * new help line is tested without a change here. Adding a switch therefore touches the help,
 * CommandLineProblem and the manual page together.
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
#include "run/command_line.h"
#include "testing/command_line_env.h"

namespace tamrel {
namespace {

// The settings a command line gives; a line that can't be read fails the
// test.
RunSettings SettingsOf(const std::string& command_line) {
  test::CommandLineEnv env(command_line);
  RunSettings s;
  std::string error;
  // EXPECT and not ASSERT, because a fatal gtest assertion can't stand in a function that returns
  // a value. After a refusal the settings still go back to the caller, whose own comparisons may
  // then fail as well.
  EXPECT_TRUE(ReadPurgeSwitches(env, &s, &error)) << command_line << ": " << error;
  return s;
}

// The rows below fill this by position, so a field moved or inserted here shifts the meaning of
// the columns. The row for the empty command line holds the defaults: 254, 1, -1, then zeros, no
// flag and no e-mail.
struct SwitchCase {
  const char* command_line;
  int32_t max_sec, min_sec, not_called, ulk, dlk;
  float pcr, udr;
  const char* flag;
  bool email_sysop;
};

TEST(StartupSwitchesTest, ReadsEverySettingAsTheCommandLineSays) {
  // Rows change one or a few settings and repeat the defaults elsewhere, so a switch that spilled
  // into another field would show. 2.5 gives 2 and 3.5 gives 4 because halves go to the even
  // neighbour. Plain EMS counts as a switch because the text before the first slash is a piece
  // too.
  const SwitchCase cases[] = {
      {"", 254, 1, -1, 0, 0, 0, 0, "", false},
      {"/maxsec=10", 10, 1, -1, 0, 0, 0, 0, "", false},
      {"/MAXSEC=5 /MAXSEC=9", 5, 1, -1, 0, 0, 0, 0, "", false},
      {"/NOTCALLED=2.5", 254, 1, 2, 0, 0, 0, 0, "", false},
      {"/NOTCALLED=3.5", 254, 1, 4, 0, 0, 0, 0, "", false},
      {"/NOTCALLED= 365 ", 254, 1, 365, 0, 0, 0, 0, "", false},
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
    // Exact comparison of floats works here because 0.5 and 2 have exact binary forms; a row with
    // a value such as 0.1 would need the f suffix to match.
    EXPECT_EQ(s.pcr_limit, c.pcr) << c.command_line;
    EXPECT_EQ(s.udr_limit, c.udr) << c.command_line;
    EXPECT_EQ(s.flag_filter, c.flag) << c.command_line;
    // The two names are joined by "or": with /EMS=NO /EMAILSYSOP the first reads as false, the
    // bare second reads as "1", and the setting ends up true.
    EXPECT_EQ(s.email_sysop, c.email_sysop) << c.command_line;
  }
}

// A command line the check refuses takes the failure path with its reason,
// should the reading ever be reached without the check before it.
TEST(StartupSwitchesTest, UnusableValuesTakeTheFailurePath) {
  // /NOTCALLED=10 20 is the telling case: LenientSwitchValue would take it as 1020, so its refusal
  // can only come from CommandLineProblem.
  for (const char* line : {"/MINSEC=3000000000", "/NOTCALLED=-2147483649", "/PCR=abc", "/UDR=1,5",
                           "/PCR=1e60", "/UDR=inf", "/KEEP=x", "/NOTCALLED=10 20"}) {
    test::CommandLineEnv env(line);
    RunSettings s;
    std::string error;
    EXPECT_FALSE(ReadPurgeSwitches(env, &s, &error)) << line;
    // The error must begin with the switch at fault, such as "/PCR=". The fallback message of
    // ReadPurgeSwitches begins with other words, so this also proves which of the two checks
    // refused.
    EXPECT_TRUE(error.starts_with(std::string(line).substr(0, std::string(line).find('=')) + "="))
        << line << ": " << error;
  }
}

// /WARN comes with /NOTCALLED and fewer days, in either order.
TEST(StartupSwitchesTest, ReadsWarnOnlyBesideALongerNotCalled) {
  // Without /WARN the setting keeps its default of 0. The pair 15 and 14 is the narrowest gap that
  // passes, and of two /WARN switches the first counts.
  const struct {
    const char* command_line;
    int32_t warn_days;
  } good[] = {
      {"/NOTCALLED=365", 0},
      {"/NOTCALLED=365 /WARN=14", 14},
      {"/warn=14 /NOTCALLED=365", 14},
      {"/NOTCALLED=15 /WARN=14", 14},
      {"/NOTCALLED=400 /WARN=365", 365},
      {"/NOTCALLED=30 /WARN=1 /WARN=2", 1},
      {"/NOTCALLED=30 /WARN= 7 ", 7},
  };
  for (const auto& c : good) {
    EXPECT_EQ(SettingsOf(c.command_line).warn_days, c.warn_days) << c.command_line;
  }
}

TEST(StartupSwitchesTest, ReadsTheExemptions) {
  using Ranges = std::vector<std::pair<int32_t, int32_t>>;
  // A single number becomes a range with equal ends, and the neighbours 3 and 4 merge into one
  // range. Flags come out in upper case and in alphabetical order, with blanks holding the places
  // of the letters between C and S; A and B adjoin, so they have none.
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
      // The first occurrence wins.
      {"/KEEP=5 /KEEP=6", {{5, 5}}, ""},
  };
  for (const auto& c : cases) {
    const RunSettings s = SettingsOf(c.command_line);
    EXPECT_EQ(s.exemptions.users.ranges(), c.users) << c.command_line;
    EXPECT_EQ(s.exemptions.flags, c.flags) << c.command_line;
  }
}

// /HELP stays last; the others go by name.
TEST(StartupHelpTest, SwitchesAreListedInAlphabeticalOrder) {
  const std::vector<std::string>& lines = HelpLines();
  // Fatal, since back() on an empty list would be undefined.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "/HELP or /? or --help or -h - Help");
  // The bound leaves out the last line, which is the /HELP exception. Keys run to the first blank
  // and include "=x", so /KEEP=x sorts before /KEEPFLAG=x because "=" precedes "F" in ASCII. The
  // strict comparison also rejects a repeated key.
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

// Every name the help lists is one the command line takes, and the other
// way round the check knows no name the help does not list.
TEST(StartupHelpTest, TheCommandLineTakesEveryNameOfTheHelp) {
  for (const std::string& line : HelpLines()) {
    // Cutting at " - " with its blanks leaves the hyphens inside --dry-run alone.
    std::istringstream words(line.substr(0, line.find(" - ")));
    std::string word;
    while (words >> word) {
      if (word == "or") continue;
      const std::string name = word.substr(0, word.find('='));
      // Only the "Unknown switch" answer counts as a failure: a bare name may be refused for
      // another reason, such as a missing value.
      EXPECT_FALSE(CommandLineProblem(name).starts_with("Unknown switch")) << name;
    }
  }
  // A near miss of both /DRYRUN and --dry-run must stay unknown; a check that accepted everything
  // would otherwise pass the loop above.
  EXPECT_TRUE(CommandLineProblem("/DRY-RUN").starts_with("Unknown switch"));
}

// The manual page names every switch the help lists, and the version.
TEST(StartupHelpTest, TheManualPageNamesEverySwitchOfTheHelp) {
  std::ifstream in(TAMREL_MAN_PAGE, std::ios::binary);
  ASSERT_TRUE(in) << TAMREL_MAN_PAGE;
  std::stringstream page;
  page << in.rdbuf();
  // "\-" is roff's hyphen.
  std::string roff = page.str();
  // Only the backslash is erased, so the search resumes at the hyphen left behind and finds the
  // next pair in "\-\-help", which becomes "--help".
  for (size_t at = roff.find("\\-"); at != std::string::npos; at = roff.find("\\-", at)) {
    roff.erase(at, 1);
  }
  // The closing quote is part of the search, so a longer version that merely begins with this one
  // does not match.
  EXPECT_NE(roff.find(std::string("\"Tamrel ") + kAppVersion + "\""), std::string::npos)
      << "the page's title line names another version";
  // An empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(HelpLines().empty());
  for (const std::string& line : HelpLines()) {
    // "/FLAG=x - ...", "/EMAILSYSOP or /EMS - ...": each name up to its value.
    std::istringstream words(line.substr(0, line.find(" - ")));
    std::string word;
    while (words >> word) {
      if (word == "or") continue;
      // Unlike the test above, this keeps the "=": "/ARCHIVE=" can't be satisfied by a page that
      // only mentions /ARCHIVES.
      std::string name =
          word.substr(0, word.find('=') == std::string::npos ? word.size() : word.find('=') + 1);
      EXPECT_NE(roff.find(name), std::string::npos) << name << " (" << line << ")";
    }
  }
}

}  // namespace
}  // namespace tamrel
