// /WARN and /UNDO, whole runs inside the test process on the days of a
// warned purge: a purge undone leaves the warnings file whole, and the users
// put back are warned anew before another purge can take them.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/sys_paths.h"
#include "board_state.h"
#include "run/warnings.h"
#include "run_env.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

constexpr int64_t kDay = 86400;
constexpr char kWarnPurge[] = "/NOTCALLED=400 /WARN=14 /FORCE";

class WarnUndoTest : public WholeRunTest {
 protected:
  WarnUndoTest() : WholeRunTest(kWarnPurge) {}

  // Runs the command on day `day` after the board's today.
  int RunOnDay(const std::string& command, int64_t day) {
    env_ = std::make_unique<RunEnv>(PlatformEnv(), command, kWholeRunNow + day * kDay);
    return RunMain(env_.get());
  }

  WarningList WarningsFile() {
    WarningList list;
    std::string err;
    const std::string text = ReadFileBytes(JoinNative(JoinNative(dir(), "DATA"), "TAMREL.WRN"));
    EXPECT_TRUE(WarningList::Parse(text, &list, &err)) << err << "\n" << text;
    return list;
  }

  std::unique_ptr<RunEnv> env_;
};

TEST_F(WarnUndoTest, UsersPutBackAreWarnedAnewBeforeAnotherPurge) {
  ASSERT_EQ(RunOnDay(kWarnPurge, 0), 0);
  EXPECT_TRUE(PurgedUsers(before_, ReadGot()).empty()) << env_->console_text;
  const WarningList warned = WarningsFile();
  ASSERT_FALSE(warned.empty()) << env_->console_text;

  ASSERT_EQ(RunOnDay(kWarnPurge, 14), 0);
  const std::set<int32_t> purged = PurgedUsers(before_, ReadGot());
  ASSERT_FALSE(purged.empty()) << env_->console_text;
  for (int32_t user : purged) {
    EXPECT_NE(warned.all().count(user), 0u) << user << " purged without a warning";
    EXPECT_EQ(WarningsFile().all().count(user), 0u) << user << "'s warning outlived the purge";
  }

  ASSERT_EQ(RunOnDay("/UNDO", 14), 0);
  EXPECT_TRUE(PurgedUsers(before_, ReadGot()).empty()) << env_->console_text;
  const WarningList after_undo = WarningsFile();  // still a whole file

  // The next day the users put back are warned again, and none is purged.
  ASSERT_EQ(RunOnDay(kWarnPurge, 15), 0);
  EXPECT_TRUE(PurgedUsers(before_, ReadGot()).empty()) << env_->console_text;
  const WarningList rewarned = WarningsFile();
  for (int32_t user : purged) {
    ASSERT_EQ(after_undo.all().count(user), 0u) << user;
    ASSERT_NE(rewarned.all().count(user), 0u) << user << " not warned again";
    EXPECT_EQ(rewarned.all().at(user).warned_at, kWholeRunNow + 15 * kDay) << user;
  }
}

// One user put back alone is warned anew; the others stay purged, their
// warnings spent.
TEST_F(WarnUndoTest, AUserPutBackAloneIsWarnedAnew) {
  ASSERT_EQ(RunOnDay(kWarnPurge, 0), 0);
  ASSERT_EQ(RunOnDay(kWarnPurge, 14), 0);
  const BoardFiles purged_board = ReadGot();
  const std::set<int32_t> purged = PurgedUsers(before_, purged_board);
  ASSERT_GE(purged.size(), 2u) << env_->console_text;
  const int32_t back = *purged.begin();
  const std::vector<std::string> archives = ArchiveNames(purged_board);
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_EQ(RunOnDay("/UNDO=" + archives[0] + " /USER=" + std::to_string(back), 14), 0)
      << env_->console_text;
  std::set<int32_t> still(purged);
  still.erase(back);
  EXPECT_EQ(PurgedUsers(before_, ReadGot()), still);

  ASSERT_EQ(RunOnDay(kWarnPurge, 15), 0);
  EXPECT_EQ(PurgedUsers(before_, ReadGot()), still) << env_->console_text;
  const WarningList rewarned = WarningsFile();
  ASSERT_NE(rewarned.all().count(back), 0u) << back << " not warned again";
  EXPECT_EQ(rewarned.all().at(back).warned_at, kWholeRunNow + 15 * kDay);
  for (int32_t user : still) EXPECT_EQ(rewarned.all().count(user), 0u) << user;
}

}  // namespace
}  // namespace tamrel::test
