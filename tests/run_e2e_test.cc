// End-to-end runs of the built tamrel executable on boards made in a temp dir.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "board/layouts.h"
#include "board_builder.h"
#include "board_state.h"
#include "child_program.h"
#include "common/app_version.h"
#include "common/dates.h"
#include "run/exit_status.h"
#include "tamrel_run.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::ReadFileBytes;
using test::WriteFileBytes;

using test::kConsoleNewline;

const std::string kBanner = test::Banner();
const std::string kColumns = "User # Handle                           SL  L Call";
const std::string kRuler = "------ -------------------------------- --- ------";
// The report's header on the console and in the purge log (always CR LF).
const std::string kHeader = kColumns + kConsoleNewline + kRuler + kConsoleNewline;
const std::string kLogHeader = kColumns + "\r\n" + kRuler + "\r\n";

// Runs tamrel in dir with the arguments, output to a pipe. On POSIX its zone
// is fixed to UTC; a Windows program takes the machine's zone (Wine's is the
// one it was started in) whatever its environment says.
test::TamrelRun RunTamrel(const std::string& dir, const std::string& args,
                          test::TamrelRunOptions options = {}) {
  options.utc = true;
  return test::RunBuiltTamrel(dir, args, options);
}

// The offset of tamrel's local time from UTC, in seconds.
int64_t TamrelZoneOffset() {
#ifdef _WIN32
  return ZoneOffsetSeconds(std::stoi(TimeZoneText(*PlatformEnv())));
#else
  return 0;
#endif
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }
constexpr int64_t kDay = 86400;

// Noon, in tamrel's local time, of the day that lies days before today.
int32_t NoonDaysAgo(int64_t days) {
  const int64_t offset = TamrelZoneOffset();
  int64_t local_today = (Now() + offset) / kDay * kDay;
  return static_cast<int32_t>(local_today - days * kDay + kDay / 2 - offset);
}

class RunE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { board_.WriteSysPathsCfg(); }

  int32_t AddUser(const std::string& handle, int16_t level, int32_t last_call) {
    UserRecord u = BoardBuilder::User(handle, handle + " Real");
    u.security_level = level;
    u.last_call = last_call;
    u.flags = std::string(26, ' ');
    return board_.AddUser(u);
  }

  std::string Log() const { return ReadFileBytes(board_.DataFile("TAMREL.LOG")); }

  // The name of the one archive of the board (empty when there is none).
  std::string OnlyArchive() const {
    std::string name;
    const std::filesystem::path root = std::filesystem::path(board_.DataFile("TAMREL.ARC"));
    if (!std::filesystem::is_directory(root)) return name;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      EXPECT_TRUE(name.empty()) << "more than one archive";
      name = entry.path().filename().string();
    }
    return name;
  }

  // The line after the banner that names the board, and the empty line after it.
  std::string BoardLine(int records) const {
    return "Board: " + board_.paths().main_dir + ", " + std::to_string(records) +
           " user record(s)" + kConsoleNewline + kConsoleNewline;
  }

  BoardBuilder board_;
};

TEST_F(RunE2eTest, HelpAndVersionPrintBannerThenAnswer) {
  test::TamrelRun help = RunTamrel(board_.paths().main_dir, "/?");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, kBanner.size()), kBanner);
  // The switches, then the exit statuses as the last line.
  EXPECT_NE(help.out.find(std::string("/HELP or /? or --help or -h - Help") + kConsoleNewline +
                          "Exit status: 0 done, 1 done with problems"),
            std::string::npos)
      << help.out;
  EXPECT_TRUE(help.out.ends_with(std::string("77 board not writable") + kConsoleNewline));
  EXPECT_EQ(help.out.find("Help\r\n/"), std::string::npos);
  EXPECT_EQ(help.out.find("User #"), std::string::npos);
  for (const char* same : {"--help", "-h", "/help"}) {
    EXPECT_EQ(RunTamrel(board_.paths().main_dir, same).out, help.out) << same;
  }

  test::TamrelRun version = RunTamrel(board_.paths().main_dir, "/VER");
  EXPECT_EQ(version.out, kBanner + kAppVersion + kConsoleNewline);
  EXPECT_EQ(RunTamrel(board_.paths().main_dir, "--version").out, version.out);
  // A name is never abbreviated: /VERS is no switch at all.
  test::TamrelRun vers = RunTamrel(board_.paths().main_dir, "/VERS");
  EXPECT_EQ(vers.status, kExitUsage);
  EXPECT_EQ(vers.out.find(std::string(kAppVersion) + kConsoleNewline, kBanner.size()),
            std::string::npos);
}

TEST_F(RunE2eTest, WithoutPathConfigurationTheRunEndsAfterTheBanner) {
  test::TempDir empty;
  test::TamrelRunOptions merged;
  merged.merge_stderr = true;
  test::TamrelRun r = RunTamrel(empty.path(), "/NOTCALLED=0", merged);
  EXPECT_EQ(r.status, kExitNoBoard);
  // Nothing on the console but the banner; the reason for a scheduler.
  EXPECT_EQ(r.out, kBanner +
                       "No board: there is no SYSPATHS.CFG in the directory tamrel was started "
                       "in, or it is empty." +
                       kConsoleNewline);
  EXPECT_FALSE(test::PathExists(empty.Sub("NLKERROR.LOG")));
}

TEST_F(RunE2eTest, InvalidMainDirectoryIsReportedAndNothingIsPurged) {
  SystemPaths paths = board_.paths();
  std::string missing = board_.root() + "/GONE";
  std::string cfg(sys_paths_layout::kSize, ' ');
  PutText(reinterpret_cast<uint8_t*>(cfg.data()), sys_paths_layout::kMainDir, missing);
  PutText(reinterpret_cast<uint8_t*>(cfg.data()), sys_paths_layout::kDataDir, paths.data_dir);
  WriteFileBytes(board_.MainFile("SYSPATHS.CFG"), cfg);
  AddUser("Gone Soon", 10, 0);
  test::TamrelRunOptions merged;
  merged.merge_stderr = true;
  test::TamrelRun r = test::RunBuiltTamrel(board_.paths().main_dir, "/NOTCALLED=0", merged);
  EXPECT_EQ(r.status, kExitNoBoard);
  EXPECT_NE(r.out.find(missing + " is an invalid directory! Check your path settings in Nalkset."),
            std::string::npos);
  EXPECT_EQ(r.out.find("User #"), std::string::npos);
#ifndef _WIN32
  // Standard output and standard error alike end their lines in LF.
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
#endif
  EXPECT_FALSE(test::PathExists(board_.DataFile("TAMREL.LOG")));
}

TEST_F(RunE2eTest, ReportsSelectedUsersOnConsoleAndInThePurgeLog) {
  AddUser("Recent Caller", 10, NoonDaysAgo(29));
  AddUser("Exactly Thirty", 10, NoonDaysAgo(30));
  AddUser(std::string(40, 'L'), 10, NoonDaysAgo(400));
  AddUser("The Sysop", 255, 0);
  AddUser("Level Zero", 0, 0);

  test::TamrelRun r = RunTamrel(board_.paths().main_dir, "/NOTCALLED=30");
  EXPECT_EQ(r.status, 0);
  const std::string line2 = "     2 Exactly Thirty                    10     30";
  const std::string line3 = "     3 " + std::string(32, 'L') + "  10    400";
  const std::string archive = OnlyArchive();
  const std::string closing =
      "2 user(s) purged; archive " + archive + " (tamrel /UNDO puts them back).";
#ifdef _WIN32
  // Into a pipe nothing returns the cursor: the counters run together and each
  // report line follows them on the same line.
  EXPECT_EQ(r.out, kBanner + BoardLine(5) + kHeader + "     1     2" + line2 + "\r\n     3" +
                       line3 + "\r\n     4     5      \r\n" + closing + "\r\n");
#else
  // A pipe gets the report without the counters.
  EXPECT_EQ(r.out, kBanner + BoardLine(5) + kHeader + line2 + "\n" + line3 + "\n" + closing + "\n");
#endif
  std::string log = Log();
  EXPECT_EQ(log.substr(0, 20), std::string("Tamrel v") + kAppVersion + "\r\n");
  const std::string tail = kLogHeader + line2 + "\r\n" + line3 + "\r\n" + closing + "\r\n";
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  EXPECT_NE(log.find("Created @ "), std::string::npos);
}

// Where the output goes decides its form. A file or a pipe: on Windows every
// count as a 6-character field and CR LF, as the console has it; on POSIX the
// banner, the report and the closing lines once each, ending in LF, as a
// scheduler's log wants them. A terminal (POSIX) shows the counts in place.
TEST_F(RunE2eTest, OutputFollowsThePlatformsHabitsForFilesPipesAndTerminals) {
  AddUser("Recent Caller", 10, NoonDaysAgo(29));
  AddUser("Old Timer", 10, NoonDaysAgo(400));
  AddUser("Still Here", 10, NoonDaysAgo(1));
  const std::string line2 = "     2 Old Timer                         10    400";
  struct Case {
    const char* name;
    test::Output output;
    std::string want;  // empty: checked below by its parts
  } cases[] = {
#ifdef _WIN32
      {"pipe", test::Output::kPipe,
       kBanner + BoardLine(3) + kHeader + "     1     2" + line2 + "\r\n     3      \r\n" +
           "1 user(s) would be purged.\r\n"},
      {"file", test::Output::kFile,
       kBanner + BoardLine(3) + kHeader + "     1     2" + line2 + "\r\n     3      \r\n" +
           "1 user(s) would be purged.\r\n"},
#else
      {"pipe", test::Output::kPipe,
       kBanner + BoardLine(3) + kHeader + line2 + "\n1 user(s) would be purged.\n"},
      {"file", test::Output::kFile,
       kBanner + BoardLine(3) + kHeader + line2 + "\n1 user(s) would be purged.\n"},
      {"terminal", test::Output::kTerminal, ""},
#endif
  };
  for (const Case& c : cases) {
    test::TamrelRunOptions options;
    options.output = c.output;
    test::TamrelRun r = RunTamrel(board_.paths().main_dir, "/NOTCALLED=30 /DRYRUN", options);
    EXPECT_EQ(r.status, 0) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.out, c.want) << c.name;
      continue;
    }
    // On the terminal each count returns to column 0 and the report line
    // overwrites it; the lines still end in LF alone.
    EXPECT_EQ(r.out, kBanner + BoardLine(3) + kHeader + "\r     1\r     2\r" + line2 +
                         "\n\r     3\r      \n" + "1 user(s) would be purged.\n")
        << c.name;
  }
}

TEST_F(RunE2eTest, SecurityRangeDefaultsLeaveOutLevelsZeroAndMaximum) {
  AddUser("Level Zero", 0, 0);
  AddUser("Level Max", 255, 0);
  AddUser("Level Ten", 10, 0);
  EXPECT_EQ(RunTamrel(board_.paths().main_dir, "/NOTCALLED=0").out.find("Level Zero"),
            std::string::npos);
  std::string wide = RunTamrel(board_.paths().main_dir, "/NOTCALLED=0 /MINSEC=0 /MAXSEC=255").out;
  EXPECT_NE(wide.find("     1 Level Zero"), std::string::npos);
  EXPECT_NE(wide.find("     2 Level Max"), std::string::npos);
  EXPECT_NE(wide.find("     3 Level Ten"), std::string::npos);
  std::string range_only = RunTamrel(board_.paths().main_dir, "/MINSEC=0 /MAXSEC=255").out;
  EXPECT_EQ(range_only.find("Level"), std::string::npos);
}

// No user file is no board: the run says so and touches nothing. An empty
// one is a board without users.
TEST_F(RunE2eTest, MissingAndEmptyUserFiles) {
  const test::BoardFiles before = test::ReadBoard(board_.root());
  test::TamrelRunOptions merged;
  merged.merge_stderr = true;
  test::TamrelRun missing = RunTamrel(board_.paths().main_dir, "/NOTCALLED=0", merged);
  EXPECT_EQ(missing.status, kExitNoBoard);
  EXPECT_EQ(missing.out, kBanner + "No board: there is no USERFILE.DAT in " +
                             board_.paths().data_dir + "." + kConsoleNewline);
  EXPECT_EQ(test::DifferingFiles(before, test::ReadBoard(board_.root())),
            std::vector<std::string>{});

  WriteFileBytes(board_.DataFile("USERFILE.DAT"), "");
  test::TamrelRun empty = RunTamrel(board_.paths().main_dir, "/NOTCALLED=0");
  EXPECT_EQ(empty.status, 0);
#ifdef _WIN32
  // The walk's blanked counter.
  EXPECT_EQ(empty.out, kBanner + BoardLine(0) + kHeader + "      \r\n0 user(s) purged.\r\n");
#else
  EXPECT_EQ(empty.out, kBanner + BoardLine(0) + kHeader + "0 user(s) purged.\n");
#endif
}

TEST_F(RunE2eTest, EachRunRewritesThePurgeLog) {
  AddUser("First", 10, NoonDaysAgo(100));
  AddUser("Second", 10, NoonDaysAgo(10));
  RunTamrel(board_.paths().main_dir, "/NOTCALLED=50");
  ASSERT_NE(Log().find("First"), std::string::npos);
  // The one user left would be all of the board: /FORCE passes the guard.
  RunTamrel(board_.paths().main_dir, "/NOTCALLED=5 /ULK=1000000 /FORCE");
  std::string log = Log();
  EXPECT_EQ(log.find("Tamrel v"), log.rfind("Tamrel v"));
  EXPECT_NE(log.find("Second"), std::string::npos);
}

// A command line with anything the tool does not take is refused before a
// file of the board is read or written: status 64, the reason and the hint
// on standard error (and the console), every file as it was, the data stamp
// included. The accepted forms purge as before.
TEST_F(RunE2eTest, ACommandLineItCanNotTakeIsRefusedBeforeAnythingIsTouched) {
  AddUser("Old Timer", 10, NoonDaysAgo(400));
  AddUser("Recent Caller", 10, NoonDaysAgo(1));
  AddUser("Another Old", 10, NoonDaysAgo(500));
  for (int i = 0; i < 3; ++i) AddUser("Stays " + std::to_string(i), 10, NoonDaysAgo(2));
  WriteFileBytes(board_.MainFile("NLKDATA.DAT"), std::string(nlk_data_layout::kSize, 'x'));
  const test::BoardFiles before = test::ReadBoard(board_.root());
  const struct {
    const char* args;
    const char* reason;
  } cases[] = {
      {"/NOTCALLED=365 /DRY-RUN", "Unknown switch /DRY-RUN"},
      {"/NOTCALLED=365 --dryrun", "Unknown switch --dryrun"},
      {"/NOTCALLED=365 -x", "Unknown switch -x"},
      {"BOGUS /NOTCALLED=365", "Unknown switch BOGUS"},
      {"/NOTCALLED /MAXSEC=20", "/NOTCALLED: no value given"},
      {"/NOTCALLED =365", "/NOTCALLED =365: a blank before = leaves /NOTCALLED without its value"},
      {"/FLAG /NOTCALLED=365", "/FLAG: no value given"},
      {"/NOTCALLED=abc /MAXSEC=20", "/NOTCALLED=abc: not a number of days"},
      {"/NOTCALLED=3,65", "/NOTCALLED=3,65: not a number of days"},
      {"/NOTCALLED=10 20", "/NOTCALLED=10 20: not a number of days"},
      {"/NOTCALLED=-5", "/NOTCALLED=-5: not a number of days from 0 to 2147483647"},
      {"/MAXSEC=256 /NOTCALLED=5", "/MAXSEC=256: not a security level from 0 to 255"},
      {"/ULK=2147483648", "/ULK=2147483648: not a number of KB from 0 to 2147483647"},
      {"/PCR=abc /NOTCALLED=0", "/PCR=abc: not a post:call ratio"},
      {"/KEEP=5-2 /NOTCALLED=365",
       "/KEEP=5-2: not a list of user numbers and ranges such as 1,5,10-20"},
      {"/UNDO /NOTCALLED=365",
       "/NOTCALLED=365: not with /UNDO, which puts back a purge and takes only /DRYRUN and /USER"},
      {"/USER=1", "/USER=1: only with /UNDO=<archive> or /ARCHIVES"},
      {"/UNDO /USER=1",
       "/USER=1: needs the archive named, /UNDO=<archive> (tamrel /ARCHIVES /USER=1 finds it)"},
      {"/UNDO=20250101-000000 /USER=3-1",
       "/USER=3-1: not a list of user numbers and ranges such as 1,5,10-20"},
  };
  const std::string hint = "Nothing was changed; tamrel /? lists the switches.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    test::TamrelRun r = RunTamrel(board_.paths().main_dir, c.args);
    EXPECT_EQ(r.status, kExitUsage);
#ifdef _WIN32
    EXPECT_TRUE(r.out.starts_with(kBanner + c.reason + kConsoleNewline + hint + kConsoleNewline))
        << r.out;
#else
    EXPECT_EQ(r.out, kBanner + c.reason + "\n" + hint + "\n");
    EXPECT_EQ(r.err, std::string(c.reason) + "\n" + hint + "\n");
#endif
    EXPECT_EQ(test::DifferingFiles(before, test::ReadBoard(board_.root())),
              std::vector<std::string>{});
  }
  // Where standard output and standard error are one, the lines show once.
  test::TamrelRunOptions merged;
  merged.merge_stderr = true;
  test::TamrelRun once = RunTamrel(board_.paths().main_dir, "/NOTCALLED=365 /DRY-RUN", merged);
#ifndef _WIN32
  EXPECT_EQ(once.out, kBanner + "Unknown switch /DRY-RUN\n" + hint + "\n");
  test::TamrelRunOptions terminal;
  terminal.output = test::Output::kTerminal;
  once = RunTamrel(board_.paths().main_dir, "/NOTCALLED=365 /DRY-RUN", terminal);
  EXPECT_EQ(once.status, kExitUsage);
  EXPECT_EQ(once.out, kBanner + "Unknown switch /DRY-RUN\n" + hint + "\n");
#endif
  EXPECT_EQ(test::DifferingFiles(before, test::ReadBoard(board_.root())),
            std::vector<std::string>{});
  // The forms it takes: --dry-run is /DRYRUN, and a decimal point rounds.
  for (const char* args : {"/NOTCALLED=365 --dry-run", "/NOTCALLED= 365.4 /DRYRUN",
                           "/notcalled=\"365\" /MAXSEC=20.5 /DRYRUN=YES"}) {
    test::TamrelRun r = RunTamrel(board_.paths().main_dir, args);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(test::ReportedUsers(r.out), (std::set<int32_t>{1, 3})) << args << r.out;
    EXPECT_NE(r.out.find("2 user(s) would be purged."), std::string::npos) << args;
  }
}

// /UNDO=<archive> /USER=<handle> with the built tamrel: a handle no user of
// the purge has is refused (status 64) with the users still in the archive,
// on standard output and, its first line, on standard error, and nothing of
// the board touched, not even the data stamp; the right one, in other
// letters, puts back that user alone, and /ARCHIVES tells where each is.
TEST_F(RunE2eTest, AUserPutBackByHandleAloneAndAHandleOfNobodyRefused) {
  AddUser("Old Timer", 10, NoonDaysAgo(400));
  AddUser("Another Old", 10, NoonDaysAgo(500));
  for (int i = 0; i < 3; ++i) AddUser("Stays " + std::to_string(i), 10, NoonDaysAgo(2));
  const std::string main = board_.paths().main_dir;
  ASSERT_EQ(RunTamrel(main, "/NOTCALLED=365").status, 0);
  const std::string archive = OnlyArchive();
  ASSERT_FALSE(archive.empty());
  const test::BoardFiles purged = test::ReadBoard(board_.root());

  test::TamrelRun r = RunTamrel(main, "/UNDO=" + archive + " /USER=Old Tim");
  EXPECT_EQ(r.status, kExitUsage) << r.out << r.err;
  const std::string refusal =
      "/USER=Old Tim: no user of the purge " + archive + " has that handle; the users still in it:";
  EXPECT_EQ(r.out, kBanner + BoardLine(5) + refusal + kConsoleNewline + kHeader +
                       "     1 Old Timer                         10    400" + kConsoleNewline +
                       "     2 Another Old                       10    500" + kConsoleNewline +
                       "Nothing was changed." + kConsoleNewline);
#ifndef _WIN32
  EXPECT_EQ(r.err, refusal + "\n");
#endif
  EXPECT_EQ(test::DifferingFiles(purged, test::ReadBoard(board_.root())),
            std::vector<std::string>{});

  r = RunTamrel(main, "/UNDO=" + archive + " /USER=OLD TIMER");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Putting back user 1 of the purge " + archive + "." +
                              kConsoleNewline + kHeader +
                              "     1 Old Timer                         10    400" +
                              kConsoleNewline + "1 user(s) restored." + kConsoleNewline))
      << r.out;
  r = RunTamrel(main, "/ARCHIVES /USER=old timer");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("User 1 (Old Timer) was in the archive " + archive +
                              " and is put back." + kConsoleNewline))
      << r.out;
  r = RunTamrel(main, "/ARCHIVES /USER=2");
  EXPECT_TRUE(r.out.ends_with("User 2 (Another Old) is in the archive " + archive +
                              ": tamrel /UNDO=" + archive + " /USER=2 puts them back." +
                              kConsoleNewline))
      << r.out;
  EXPECT_TRUE(board_.ErrorLog().empty());
}

// /STATS on a small board: the exact table, and not a byte of the board
// written.
TEST_F(RunE2eTest, StatsShowsTheBoardsAgesAndChangesNothing) {
  for (int64_t days : {5, 45, 45, 100, 200, 400, 800, 800}) {
    AddUser("User " + std::to_string(days), 10, NoonDaysAgo(days));
  }
  UserRecord gone = BoardBuilder::User("Gone", "Gone Real");
  gone.security_level = 10;
  gone.last_call = NoonDaysAgo(1000);
  gone.deleted = 1;
  board_.AddUser(gone);
  const test::BoardFiles before = test::ReadBoard(board_.paths().main_dir);

  test::TamrelRun r = RunTamrel(board_.paths().main_dir, "/STATS /NOTCALLED=365 /KEEP=7");
  EXPECT_EQ(r.status, 0);
  std::string want = kBanner + BoardLine(9);
  for (const char* line : {
           "Users not deleted, by days since their last call",
           "",
           "Days        Users Selected",
           "--------- ------- --------",
           "0-30            1        0  #########################",
           "31-90           2        0  ##################################################",
           "91-180          1        0  #########################",
           "181-365         1        0  #########################",
           "366-730         1        1  #########################",
           "over 730        2        1  ##################################################",
           "",
           "Records: 9  Deleted: 1  Selected: 2  Exempt: 1",
       }) {
    want += std::string(line) + kConsoleNewline;
  }
  EXPECT_EQ(r.out, want);
  test::BoardFiles after = test::ReadBoard(board_.paths().main_dir);
  after.erase("SYSPATHS.BAK");  // every start refreshes it
  test::BoardFiles kept = before;
  kept.erase("SYSPATHS.BAK");
  EXPECT_EQ(test::DifferingFiles(kept, after), std::vector<std::string>{});
}

TEST_F(RunE2eTest, DataStampKeepsOtherProgramsSlots) {
  AddUser("Anyone", 10, NoonDaysAgo(1));
  std::string before(nlk_data_layout::kSize, '\0');
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('A' + i % 26);
  WriteFileBytes(board_.MainFile("NLKDATA.DAT"), before);
  RunTamrel(board_.paths().main_dir, "");
  std::string after = ReadFileBytes(board_.MainFile("NLKDATA.DAT"));
  std::string want = before;
  want.replace(216, 15, std::string(kAppVersion) + "     ");
  EXPECT_EQ(after, want);
}

// A board where /NOTCALLED=30 selects users 1 to 4 and 7, and the
// exemptions of kExemptions keep 2 (by number), 3 (by flag) and 4 (by both,
// counted once); 5 and 6 are exempt too, but nothing selects them.
class RunExemptionsE2eTest : public RunE2eTest {
 protected:
  static constexpr char kExemptions[] = "/KEEP=2, 4-5 /KEEPFLAG=s,c";

  void SetUp() override {
    RunE2eTest::SetUp();
    AddFlaggedUser("Old One", NoonDaysAgo(400), "");
    AddFlaggedUser("Kept By Number", NoonDaysAgo(400), "");
    AddFlaggedUser("Kept By Flag", NoonDaysAgo(400), "  S");
    AddFlaggedUser("Kept By Both", NoonDaysAgo(400), "C");
    AddFlaggedUser("Recent In Range", NoonDaysAgo(1), "");
    AddFlaggedUser("Recent With Flag", NoonDaysAgo(1), "S");
    AddFlaggedUser("Old Two", NoonDaysAgo(400), "AB");
  }

  void AddFlaggedUser(const std::string& handle, int32_t last_call, const std::string& flags) {
    UserRecord u = BoardBuilder::User(handle, handle + " Real");
    u.security_level = 10;
    u.last_call = last_call;
    u.flags = flags + std::string(26 - flags.size(), ' ');
    board_.AddUser(u);
  }

  // The bytes of user n's record and index entry.
  std::string UserBytes(int32_t n) const {
    std::string records = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    std::string index = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
    return records.substr(static_cast<size_t>(n - 1) * user_layout::kSize, user_layout::kSize) +
           index.substr(static_cast<size_t>(n - 1) * user_index_layout::kSize,
                        user_index_layout::kSize);
  }
};

TEST_F(RunExemptionsE2eTest, ADryRunCountsTheExemptAndChangesNothing) {
  test::BoardFiles before = test::ReadBoard(board_.root());
  test::TamrelRun r =
      RunTamrel(board_.paths().main_dir, std::string("/NOTCALLED=30 /DRYRUN ") + kExemptions);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::ReportedUsers(r.out), (std::set<int32_t>{1, 7})) << r.out;
  const std::string nl = kConsoleNewline;
  const std::string closing =
      nl + "2 user(s) would be purged." + nl + "3 user(s) kept by /KEEP or /KEEPFLAG." + nl;
  ASSERT_GE(r.out.size(), closing.size());
  EXPECT_EQ(r.out.substr(r.out.size() - closing.size()), closing) << r.out;
  test::BoardFiles after = test::ReadBoard(board_.root());
  EXPECT_EQ(after.erase("main/SYSPATHS.BAK"), 1u);
  EXPECT_EQ(after, before);
}

TEST_F(RunExemptionsE2eTest, ExemptUsersStayAsTheyWereAndTheReportCountsThem) {
  std::map<int32_t, std::string> kept;
  for (int32_t n = 2; n <= 6; ++n) kept[n] = UserBytes(n);
  test::TamrelRun r =
      RunTamrel(board_.paths().main_dir, std::string("/NOTCALLED=30 ") + kExemptions);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::ReportedUsers(r.out), (std::set<int32_t>{1, 7})) << r.out;
  const std::string line1 = "     1 Old One                           10    400";
  const std::string line7 = "     7 Old Two                           10    400";
  const std::string note = "3 user(s) kept by /KEEP or /KEEPFLAG.";
  const std::string purged =
      "2 user(s) purged; archive " + OnlyArchive() + " (tamrel /UNDO puts them back).";
  EXPECT_TRUE(r.out.ends_with(note + kConsoleNewline + purged + kConsoleNewline)) << r.out;
  const std::string log_tail =
      kLogHeader + line1 + "\r\n" + line7 + "\r\n" + note + "\r\n" + purged + "\r\n";
  std::string log = Log();
  ASSERT_GE(log.size(), log_tail.size());
  EXPECT_EQ(log.substr(log.size() - log_tail.size()), log_tail);
  for (const auto& [n, bytes] : kept) EXPECT_EQ(UserBytes(n), bytes) << "user " << n;
  for (int32_t n : {1, 7}) {
    std::string bytes = UserBytes(n);
    EXPECT_EQ(DecodeUserRecord(reinterpret_cast<const uint8_t*>(bytes.data())).deleted, 1) << n;
    EXPECT_EQ(bytes.substr(user_layout::kSize + 40, 15), kDeletedMarker) << n;
  }
  EXPECT_TRUE(board_.ErrorLog().empty());
}

// Like a bad /MINSEC: refused with the command line, the switch and the
// value named, and nothing touched.
TEST_F(RunExemptionsE2eTest, AnUnreadableValueIsRefused) {
  for (const char* value : {"/KEEP=5-2", "/KEEPFLAG=123"}) {
    SCOPED_TRACE(value);
    test::BoardFiles before = test::ReadBoard(board_.root());
    test::TamrelRun r =
        RunTamrel(board_.paths().main_dir, std::string("/NOTCALLED=30 ") + value + " /EMS");
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_TRUE(r.out.starts_with(kBanner + value + ": ")) << r.out;
    EXPECT_EQ(test::ReadBoard(board_.root()), before);
  }
}

// The exit statuses not proved by the cases above (0 by most, 64 and 66 and
// 75 by their own): each with its line on standard error.
TEST_F(RunE2eTest, EveryExitStatusSaysWhyOnStandardError) {
  for (int n = 0; n < 4; ++n) AddUser("Old " + std::to_string(n), 10, NoonDaysAgo(400));
  for (int n = 0; n < 6; ++n) AddUser("New " + std::to_string(n), 10, NoonDaysAgo(1));
  const std::string main = board_.paths().main_dir;
  test::TamrelRunOptions options;
  options.merge_stderr = true;  // one stream to look at on either platform
  options.utc = true;

  // 1: the purge went through, but a problem was logged (the data stamp is
  // a directory here).
  std::filesystem::create_directory(board_.MainFile("NLKDATA.DAT"));
  test::TamrelRun problems = test::RunBuiltTamrel(main, "/NOTCALLED=365", options);
  EXPECT_EQ(problems.status, kExitProblems) << problems.out;
  EXPECT_TRUE(problems.out.ends_with("4 user(s) purged; archive " + OnlyArchive() +
                                     " (tamrel /UNDO puts them back)." + kConsoleNewline +
                                     "1 problem(s) logged in NLKERROR.LOG." + kConsoleNewline))
      << problems.out;
  EXPECT_EQ(board_.ErrorLog().size(), 1u);
  std::filesystem::remove(board_.MainFile("NLKDATA.DAT"));

  // 2: the run-away guard, with its line.
  test::TamrelRun refused = test::RunBuiltTamrel(main, "/NOTCALLED=0", options);
  EXPECT_EQ(refused.status, kExitRefused) << refused.out;
  EXPECT_NE(refused.out.find("Refused: this purge would remove 6 of 6 users"), std::string::npos)
      << refused.out;

  // 77: the account may not write the board, found before a user is
  // reported, and nothing changed. 70: "An error has occurred." (an
  // archive /UNDO can't read), and why.
  const std::string archive = OnlyArchive();
  const std::string users =
      (std::filesystem::path(board_.DataFile("TAMREL.ARC")) / archive / "USERS").string();
  const test::BoardFiles before = test::ReadBoard(board_.root());
#ifdef _WIN32
  std::filesystem::permissions(board_.DataFile("USERFILE.DAT"), std::filesystem::perms(0444));
  test::TamrelRun denied = test::RunBuiltTamrel(main, "/NOTCALLED=365 /FORCE", options);
  std::filesystem::permissions(board_.DataFile("USERFILE.DAT"), std::filesystem::perms(0666));
  const std::string not_writable = board_.DataFile("USERFILE.DAT");
  const test::BoardFiles after_denied = test::ReadBoard(board_.root());
  // Held by another program that shares nothing, the archive can't be read.
  HANDLE held = ::CreateFileA(users.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  test::TamrelRun failed = test::RunBuiltTamrel(main, "/UNDO", options);
  ::CloseHandle(held);
#else
  // As root, the run takes another account, whose board it is not (its
  // files stay root's); else the file without write permission, which the
  // account's own rights then deny.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(board_.root().c_str(), 0755), 0);
    options.uid = 4242;
    options.gid = 4242;
  }
  ::chmod(board_.DataFile("USERFILE.DAT").c_str(), 0444);
  test::TamrelRun denied = test::RunBuiltTamrel(main, "/NOTCALLED=365 /FORCE", options);
  ::chmod(board_.DataFile("USERFILE.DAT").c_str(), 0644);
  const std::string not_writable = root ? main : board_.DataFile("USERFILE.DAT");
  const test::BoardFiles after_denied = test::ReadBoard(board_.root());
  // The board that account's (as root), the archive's users file not
  // readable by it.
  if (root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(board_.root())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 4242, 4242), 0) << e.path();
    }
    ASSERT_EQ(::lchown(users.c_str(), 0, 0), 0);
  }
  ::chmod(users.c_str(), 0);
  test::TamrelRun failed = test::RunBuiltTamrel(main, "/UNDO", options);
  ::chmod(users.c_str(), 0644);
#endif
  EXPECT_EQ(denied.status, kExitNoWrite) << denied.out;
  EXPECT_EQ(denied.out, kBanner + "This account may not write " + not_writable +
                            " of the board; nothing was changed." + kConsoleNewline);
  EXPECT_EQ(test::DifferingFiles(before, after_denied), std::vector<std::string>{});
  EXPECT_EQ(failed.status, kExitFailure) << failed.out;
  EXPECT_NE(failed.out.find(std::string("An error has occurred.") + kConsoleNewline +
                            "An error has occurred: can't read "),
            std::string::npos)
      << failed.out;
}

const test::TamrelRunOptions kRefused{test::Output::kPipe, true, false, true};

#ifdef _WIN32
TEST_F(RunE2eTest, SecondCopyEndsSilentlyAfterTheBanner) {
  AddUser("Would Go", 10, 0);
  // A first copy's lock: the mutex of that name (EnvWindowsTest checks that
  // AcquireNamedLock makes it).
  HANDLE holder = ::CreateMutexA(nullptr, TRUE, "Tamrel");
  ASSERT_NE(holder, nullptr);
  bool fresh = ::GetLastError() != ERROR_ALREADY_EXISTS;
  bool seen = test::RunLockHeld();
  test::TamrelRunOptions merged = kRefused;
  merged.merge_stderr = true;  // the reason goes to standard error
  test::TamrelRun r = RunTamrel(board_.paths().main_dir, "/? /NOTCALLED=0", merged);
  ::CloseHandle(holder);
  ASSERT_TRUE(fresh) << "another copy of tamrel runs";
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.status, kExitBusy);
  EXPECT_EQ(r.out, kBanner + "Another copy of tamrel is running; nothing was done.\r\n");
  EXPECT_FALSE(test::PathExists(board_.DataFile("TAMREL.LOG")));
  // The lock went with the holder's handle.
  EXPECT_NE(RunTamrel(board_.paths().main_dir, "/NOTCALLED=0").out.find("Would Go"),
            std::string::npos);
}
#else
// A first copy of tamrel: takes the run lock, writes '1' (or '0' when it
// could not) to standard output and holds the lock until it is killed.
const test::ChildProgram kLockHolder("run-lock-holder", [](const std::vector<std::string>&) {
  char ok = PlatformEnv()->AcquireNamedLock("Tamrel") ? '1' : '0';
  if (::write(STDOUT_FILENO, &ok, 1) != 1) return 1;
  for (;;) ::pause();
});

TEST_F(RunE2eTest, SecondCopyEndsSilentlyAfterTheBanner) {
  AddUser("Would Go", 10, 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::string err;
  pid_t holder = kLockHolder.Start({}, &err, ready[1]);
  ::close(ready[1]);
  ASSERT_GT(holder, 0) << err;
  char ok = '0';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  bool seen = test::RunLockHeld();
  test::TamrelRun r = RunTamrel(board_.paths().main_dir, "/? /NOTCALLED=0", kRefused);
  ::kill(holder, SIGKILL);
  test::WaitForExit(holder);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1') << "another copy of tamrel runs";
  // The end-to-end helper tells a refused run by this look at the lock.
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.status, kExitBusy);
  // The console stays silent; a scheduler hears why.
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "Another copy of tamrel is running; nothing was done.\n");
  EXPECT_FALSE(test::PathExists(board_.DataFile("TAMREL.LOG")));
  // The lock went with the killed holder.
  EXPECT_NE(RunTamrel(board_.paths().main_dir, "/NOTCALLED=0").out.find("Would Go"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace tamrel
