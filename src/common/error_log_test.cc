#include "common/error_log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "common/app_version.h"
#include "fake_clock_env.h"
#include "platform/env.h"
#include "test_util.h"
#include "testing/run_output.h"

namespace tamrel {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// 2013-06-28 16:47:06 UTC, a Friday.
constexpr int64_t kFriday = 1372438026;

// A fixed clock at kFriday in a zone of +0200 and a temp dir that is the
// current directory for the test's length.
class ErrorLogTest : public testing::Test {
 protected:
  ErrorLogTest() : saved_dir_(std::filesystem::current_path()) {
    env_.now = kFriday;
    env_.SetFixedZone(120);
    std::string err;
    EXPECT_TRUE(env_.SetCurrentDir(dir_.path(), &err)) << err;
  }
  // Leaves the temporary directory before dir_ is destroyed: members go after this body has run,
  // and a directory that is still current can't be removed on some systems.
  ~ErrorLogTest() override { std::filesystem::current_path(saved_dir_); }

  std::string Native(const std::string& name) const { return dir_.Sub(name); }
  // Gives the path with backslashes, as JoinPath builds them: /tmp/x and E.LOG become
  // \tmp\x\E.LOG. The environment has to resolve it to the file that Native names, or the read
  // back finds nothing.
  std::string Board(const std::string& name) const {
    std::string path = dir_.path() + "/" + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  std::filesystem::path saved_dir_;
  TempDir dir_;
  test::FakeClockEnv env_;
  test::ScopedRunOutput output_{&env_};
};

TEST_F(ErrorLogTest, WritesOneLineInTheBoardsFormat) {
  ASSERT_TRUE(LogError("WriteLog", "1.1.130628", "modTamrel", "Permission denied", Board("E.LOG")));
  EXPECT_EQ(ReadFileBytes(Native("E.LOG")),
            "Fri 2013-06-28 18:47:06 Tamrel v1.1.130628  modTamrel WriteLog - Permission denied"
            "\r\n");
}

TEST_F(ErrorLogTest, TrimsAllButTheVersion) {
  struct Case {
    const char* program;
    const char* procedure;
    // The version goes in untrimmed: " 1.1 " gives "v 1.1 " and then the two fixed blanks, three
    // in a row. With module and procedure both empty, the separators alone remain, so four blanks
    // stand between "v1" and the dash.
    const char* version;
    const char* module;
    const char* description;
    const char* tail;  // the line after the time stamp and its blank
  } cases[] = {
      {" Tamrel ", "  GetUser ", "1.1.130628", " modNalk  ", "  Disk full  ",
       "Tamrel v1.1.130628  modNalk GetUser - Disk full"},
      {"Tamrel", "GetUser", " 1.1 ", "modNalk", "x", "Tamrel v 1.1   modNalk GetUser - x"},
      {"Tamrel", "GetUser", "", "modNalk", "", "Tamrel v  modNalk GetUser - "},
      {"Tamrel", "", "1", "", "   ", "Tamrel v1    - "},
      {"tamrel_tests", "Main", "1", "modStartup", "a  b",
       "tamrel_tests v1  modStartup Main - a  b"},
  };
  for (const Case& c : cases) {
    // The logger appends, so the previous row's line has to go before the whole file can be
    // compared. On the first pass there is no file, which remove accepts.
    std::filesystem::remove(Native("E.LOG"));
    env_.program = c.program;
    ASSERT_TRUE(LogError(c.procedure, c.version, c.module, c.description, Board("E.LOG")));
    EXPECT_EQ(ReadFileBytes(Native("E.LOG")),
              std::string("Fri 2013-06-28 18:47:06 ") + c.tail + "\r\n")
        << "[" << c.program << "][" << c.procedure << "][" << c.version << "][" << c.module << "]["
        << c.description << "]";
  }
}

TEST_F(ErrorLogTest, StampIsTheLocalTimeNow) {
  struct Case {
    int64_t now;
    // Minutes east of UTC, negative to the west. 16:47:06 UTC less 1020 minutes (17 hours) is
    // 23:47:06 of the day before, so weekday and date must move along with the hour.
    int32_t east_minutes;
    const char* stamp;
  } cases[] = {
      {kFriday, 120, "Fri 2013-06-28 18:47:06"},
      {kFriday, -300, "Fri 2013-06-28 11:47:06"},
      {kFriday + 6 * 3600, 120, "Sat 2013-06-29 00:47:06"},
      {kFriday, -1020, "Thu 2013-06-27 23:47:06"},
      {949374245, 0, "Tue 2000-02-01 03:04:05"},
      {0, -300, "Wed 1969-12-31 19:00:00"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Native("E.LOG"));
    env_.now = c.now;
    env_.SetFixedZone(c.east_minutes);
    ASSERT_TRUE(LogError("P", "1", "M", "D", Board("E.LOG")));
    EXPECT_EQ(ReadFileBytes(Native("E.LOG")), std::string(c.stamp) + " Tamrel v1  M P - D\r\n")
        << c.now << " east " << c.east_minutes;
  }
  // A system that cannot tell its zone: the stamp is in UTC.
  std::filesystem::remove(Native("E.LOG"));
  env_.now = kFriday;
  // The zone of the last row, -300, is still set and would give 11:47:06; the expected 16:47:06
  // shows that it is not applied.
  env_.zone_known = false;
  ASSERT_TRUE(LogError("P", "1", "M", "D", Board("E.LOG")));
  EXPECT_EQ(ReadFileBytes(Native("E.LOG")), "Fri 2013-06-28 16:47:06 Tamrel v1  M P - D\r\n");
}

TEST_F(ErrorLogTest, BlankLogNameAppendsToNlkErrorLogHere) {
  WriteFileBytes(Native("NLKERROR.LOG"), "earlier line\r\n");
  ASSERT_TRUE(LogError("A", "1", "M", "first", ""));
  // Blanks alone are trimmed to an empty name and so reach the same default log as the line
  // before.
  ASSERT_TRUE(LogError("B", "1", "M", "second", "   "));
  EXPECT_EQ(ReadFileBytes(Native("NLKERROR.LOG")),
            "earlier line\r\n"
            "Fri 2013-06-28 18:47:06 Tamrel v1  M A - first\r\n"
            "Fri 2013-06-28 18:47:06 Tamrel v1  M B - second\r\n");
}

TEST_F(ErrorLogTest, MissingLogIsCreated) {
  ASSERT_FALSE(PathExists(Native("NLKERROR.LOG")));
  ASSERT_TRUE(LogError("A", "1", "M", "first", "  NLKERROR.LOG "));
  EXPECT_EQ(ReadFileBytes(Native("NLKERROR.LOG")),
            "Fri 2013-06-28 18:47:06 Tamrel v1  M A - first\r\n");
}

TEST_F(ErrorLogTest, LogFailureWritesThisVersionToNlkErrorLog) {
  ASSERT_TRUE(LogFailure("UpdateNlkDat", "modTamrel", "open(NLKDATA.DAT): No such file"));
  EXPECT_EQ(ReadFileBytes(Native("NLKERROR.LOG")),
            std::string("Fri 2013-06-28 18:47:06 Tamrel v") + kAppVersion +
                "  modTamrel UpdateNlkDat - open(NLKDATA.DAT): No such file\r\n");
}

TEST_F(ErrorLogTest, UnwritableLogAnswersFalseAndGoesToStandardError) {
  // A directory in the log's place makes the open fail, whatever rights the user has.
  std::filesystem::create_directory(Native("LOGDIR"));
  // Standard error's lines end as the console's do: CR LF on Windows, LF on
  // POSIX.
  for (const char* line_end : {"\r\n", "\n"}) {
    env_.line_end = line_end;
    // The captured text accumulates over calls, so the second pass would otherwise still hold the
    // first one's lines.
    env_.stderr_text.clear();
    EXPECT_FALSE(LogError("A", "1", "M", "D", Board("LOGDIR")));
    EXPECT_FALSE(LogError("B", "1", "M", " E ", Board("nodir\\E.LOG")));
    // A missing parent directory is not created on the way to the failure.
    EXPECT_FALSE(PathExists(Native("nodir")));
    EXPECT_EQ(env_.stderr_text, std::string("Error: Fri 2013-06-28 18:47:06 Tamrel v1  M A - D") +
                                    line_end + "Error: Fri 2013-06-28 18:47:06 Tamrel v1  M B - E" +
                                    line_end);
  }
}

TEST_F(ErrorLogTest, AnAppendedLineLeavesStandardErrorAlone) {
  ASSERT_TRUE(LogFailure("WriteLog", "modTamrel", "D"));
  ASSERT_TRUE(LogError("A", "1", "M", "D", ""));
  EXPECT_EQ(env_.stderr_text, "");
}

TEST_F(ErrorLogTest, LogThatRefusesWritesAnswersFalse) {
  // The system refuses every write open, as for a read-only file.
  class ReadOnlyFiles : public test::FakeClockEnv {
   public:
    std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                   std::string* err) override {
      if (mode == OpenMode::kRead) return FakeClockEnv::OpenFile(path, mode, err);
      *err = "open(" + path + "): Permission denied";
      return nullptr;
    }
  } env;
  test::ScopedRunOutput output(&env);
  env.now = kFriday;
  env.SetFixedZone(120);
  WriteFileBytes(Native("NLKERROR.LOG"), "old\r\n");
  EXPECT_FALSE(LogFailure("DeleteUser", "modNalk", "user 17 is not deleted"));
  EXPECT_EQ(ReadFileBytes(Native("NLKERROR.LOG")), "old\r\n");
  EXPECT_EQ(env.stderr_text, std::string("Error: Fri 2013-06-28 18:47:06 Tamrel v") + kAppVersion +
                                 "  modNalk DeleteUser - user 17 is not deleted\r\n");
}

TEST_F(ErrorLogTest, ReadOnlyLogFileAnswersFalse) {
#ifndef _WIN32
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
#endif
  WriteFileBytes(Native("NLKERROR.LOG"), "old\r\n");
  // Replaces the whole permission set: the owner may still read, which the comparison below needs,
  // but nobody may write.
  std::filesystem::permissions(Native("NLKERROR.LOG"), std::filesystem::perms::owner_read);
#ifdef _WIN32
  // Wine run by root maps the read-only flag to permissions that root passes.
  if (std::ofstream(Native("NLKERROR.LOG"), std::ios::app)) {
    GTEST_SKIP() << "this system lets us write to read-only files";
  }
#endif
  EXPECT_FALSE(LogError("A", "1", "M", "D", ""));
  EXPECT_EQ(ReadFileBytes(Native("NLKERROR.LOG")), "old\r\n");
  // The fake environment's line end was not changed here and is CR LF on every platform, so the
  // expected text needs no POSIX variant.
  EXPECT_EQ(env_.stderr_text, "Error: Fri 2013-06-28 18:47:06 Tamrel v1  M A - D\r\n");
}

}  // namespace
}  // namespace tamrel
