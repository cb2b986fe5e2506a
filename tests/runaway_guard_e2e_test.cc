// The run-away guard end to end: the built executable on a generated board
// where most users would go, or whose clock lies before the board's calls.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_state.h"
#include "run/exit_status.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;

constexpr int64_t kDay = 86400;
constexpr char kPurge[] = "/NOTCALLED=365";

class RunawayGuardE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Sub("board");
    SampleBoardOptions options;
    options.dir = dir_;
    options.users = 60;
    options.emails = 120;
    options.sent_emails = 30;
    options.oneliners = 10;
    options.now = std::time(nullptr);
    SampleBoardSummary summary;
    std::string err;
    ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
    fs::remove(fs::path(dir_) / "ACTCLNUP.BAT");
  }

  std::string UserFile() const { return (fs::path(dir_) / "DATA" / "USERFILE.DAT").string(); }

  // Of the users not deleted, the first percent of them (rounded down) last
  // called in 1970, the others yesterday, one of them (the last) future_days
  // from now when that is not 0; all at level 10, so that the share set is
  // the share selected. Answers the old users; *live counts all.
  std::set<int32_t> AgeUsers(int percent, int64_t future_days, int32_t* live) {
    std::string bytes = ReadFileBytes(UserFile());
    auto* records = reinterpret_cast<uint8_t*>(bytes.data());
    const int32_t count = static_cast<int32_t>(bytes.size() / user_layout::kSize);
    std::set<int32_t> numbers;
    for (int32_t n = 1; n <= count; ++n) {
      if (GetInt16(records + static_cast<size_t>(n - 1) * user_layout::kSize,
                   user_layout::kDeleted) == 0) {
        numbers.insert(n);
      }
    }
    *live = static_cast<int32_t>(numbers.size());
    const int32_t old_count = *live * percent / 100;
    std::set<int32_t> old;
    const int64_t now = std::time(nullptr);
    for (int32_t n : numbers) {
      bool is_old = static_cast<int32_t>(old.size()) < old_count;
      int64_t when = is_old ? 0 : now - kDay;
      if (is_old) old.insert(n);
      if (future_days != 0 && n == *numbers.rbegin()) when = now + future_days * kDay;
      uint8_t* record = records + static_cast<size_t>(n - 1) * user_layout::kSize;
      PutInt32(record, user_layout::kLastCall, static_cast<int32_t>(when));
      PutInt16(record, user_layout::kSecurityLevel, 10);
    }
    test::WriteFileBytes(UserFile(), bytes);
    // A first run stamps the board and refreshes the paths' backup, which
    // every run does: the board after it is the one a refusal must keep.
    EXPECT_EQ(test::RunBuiltTamrel(dir_, "").status, 0);
    return old;
  }

  test::TempDir root_;
  std::string dir_;
};

TEST_F(RunawayGuardE2eTest, SixtyPercentIsRefusedAndNothingChanges) {
  int32_t live = 0;
  std::set<int32_t> old = AgeUsers(60, 0, &live);
  ASSERT_GT(static_cast<int32_t>(old.size()) * 100, 50 * live);
  const test::BoardFiles before = test::ReadBoard(dir_);
  ASSERT_EQ(before.count(test::kErrorLog), 0u);

  test::TamrelRun r = test::RunBuiltTamrel(dir_, kPurge);
  EXPECT_EQ(r.status, 2);
  const std::string refusal = "Refused: this purge would remove " + std::to_string(old.size()) +
                              " of " + std::to_string(live) + " users (";
  const std::string tail =
      ", more than 50%). Nothing was changed; run again with /FORCE to purge them.";
  EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(tail + test::kConsoleNewline), std::string::npos) << r.out;
#ifndef _WIN32
  // (A run under Windows gets no standard error of its own here.)
  EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
#endif
  EXPECT_EQ(test::ReportedUsers(r.out), old);  // the list, as a dry run shows it

  test::BoardFiles after = test::ReadBoard(dir_);
  const std::string log = after[test::kErrorLog];
  EXPECT_NE(log.find("modStartup PurgeUsers - " + refusal), std::string::npos) << log;
  after.erase(test::kErrorLog);
  EXPECT_EQ(test::DifferingFiles(before, after), std::vector<std::string>{});

  // A dry run shows the same line with its list, and stores nothing at all.
  test::TamrelRun dry = test::RunBuiltTamrel(dir_, std::string(kPurge) + " /DRYRUN");
  EXPECT_EQ(dry.status, 2);
  EXPECT_NE(dry.out.find(refusal), std::string::npos) << dry.out;
  EXPECT_EQ(test::ReportedUsers(dry.out), old);
  test::BoardFiles after_dry = test::ReadBoard(dir_);
  after_dry.erase(test::kErrorLog);
  EXPECT_EQ(test::DifferingFiles(before, after_dry), std::vector<std::string>{});
}

TEST_F(RunawayGuardE2eTest, WithEmsTheRefusalIsMailedAndNoUserChanges) {
  int32_t live = 0;
  AgeUsers(60, 0, &live);
  const test::BoardFiles before = test::ReadBoard(dir_);
  const std::string text_before = before.at("MSGS/EMAIL.BIN");
  test::TamrelRun r = test::RunBuiltTamrel(dir_, std::string(kPurge) + " /EMS");
  EXPECT_EQ(r.status, 2);
  test::BoardFiles after = test::ReadBoard(dir_);
  EXPECT_EQ(test::PurgedUsers(before, after), std::set<int32_t>{});
  EXPECT_EQ(after.at(test::kPurgeLog), before.at(test::kPurgeLog));
  const std::string text = ReadFileBytes((fs::path(dir_) / "MSGS" / "EMAIL.BIN").string());
  ASSERT_GT(text.size(), text_before.size());
  EXPECT_NE(text.find("Refused: this purge would remove", text_before.size()), std::string::npos);
  EXPECT_EQ(
      ReadFileBytes((fs::path(dir_) / "MSGS" / "EMAIL.DAT").string()).find("Tamrel Notification"),
      std::string::npos);
}

TEST_F(RunawayGuardE2eTest, ForceOrAHigherBoundPurgesTheSameUsers) {
  int32_t live = 0;
  const std::set<int32_t> old = AgeUsers(60, 0, &live);
  const test::BoardFiles before = test::ReadBoard(dir_);
  for (const char* extra : {" /FORCE", " /MAXPURGE=70"}) {
    test::WriteBoard(dir_, before);
    test::TamrelRun r = test::RunBuiltTamrel(dir_, kPurge + std::string(extra));
    EXPECT_EQ(r.status, 0) << extra;
    EXPECT_EQ(r.out.find("Refused"), std::string::npos) << extra << r.out;
    EXPECT_EQ(test::PurgedUsers(before, test::ReadBoard(dir_)), old) << extra;
  }
}

TEST_F(RunawayGuardE2eTest, ANewestCallInTheFutureIsRefused) {
  int32_t live = 0;
  const std::set<int32_t> old = AgeUsers(10, 3, &live);
  ASSERT_FALSE(old.empty());
  const test::BoardFiles before = test::ReadBoard(dir_);
  test::TamrelRun r = test::RunBuiltTamrel(dir_, kPurge);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("the clock looks wrong. Nothing was changed; run again with /FORCE to "
                       "purge anyway."),
            std::string::npos)
      << r.out;
  test::BoardFiles after = test::ReadBoard(dir_);
  after.erase(test::kErrorLog);
  EXPECT_EQ(test::DifferingFiles(before, after), std::vector<std::string>{});

  // Tomorrow is no sign of a wrong clock: zones differ by up to a day.
  AgeUsers(10, 1, &live);
  EXPECT_EQ(test::RunBuiltTamrel(dir_, std::string(kPurge) + " /DRYRUN").status, 0);
}

// A bound the run can't read is refused with the command line, before any
// file of the board is touched: never a purge under another bound.
TEST_F(RunawayGuardE2eTest, AnUnreadableBoundIsRefusedBeforeAnythingChanges) {
  int32_t live = 0;
  AgeUsers(10, 0, &live);
  const test::BoardFiles before = test::ReadBoard(dir_);
  for (const char* value : {"/MAXPURGE=0", "/MAXPURGE=101", "/MAXPURGE=abc", "/MAXPURGE",
                            "/MAXPURGE=50.5", "/MAXPURGE=-5"}) {
    test::TamrelRun r = test::RunBuiltTamrel(dir_, std::string(kPurge) + " " + value);
    EXPECT_EQ(r.status, kExitUsage) << value;
    // On the console, and (POSIX, where the runs keep it apart) on standard
    // error.
    EXPECT_NE(r.out.find(test::kConsoleNewline + std::string(value) + ": "), std::string::npos)
        << r.out;
#ifndef _WIN32
    EXPECT_TRUE(r.err.starts_with(std::string(value) + ": ")) << value << ": " << r.err;
#endif
    EXPECT_NE(r.out.find("Nothing was changed; tamrel /? lists the switches."), std::string::npos)
        << value;
    EXPECT_EQ(test::ReportedUsers(r.out), std::set<int32_t>{}) << value;
    EXPECT_EQ(test::DifferingFiles(before, test::ReadBoard(dir_)), std::vector<std::string>{})
        << value;
  }
}

}  // namespace
}  // namespace tamrel
