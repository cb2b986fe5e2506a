// A purge and its /UNDO, whole runs inside the test process: what the
// archive holds goes back where the board has not reused its place.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "board_state.h"
#include "run_env.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

// On boards of several seeds.
class UndoTest : public WholeRunTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The purge without the sysop's notice: its e-mail stays, by design.
  UndoTest() : WholeRunTest("/NOTCALLED=400") {}
  SampleBoardOptions BoardOptions() const override {
    SampleBoardOptions options = WholeRunTest::BoardOptions();
    options.seed = GetParam();
    return options;
  }
  int Undo(const std::string& command) {
    undo_ = std::make_unique<RunEnv>(PlatformEnv(), command, kWholeRunNow);
    return RunMain(undo_.get());
  }
  std::unique_ptr<RunEnv> undo_;
};

TEST_P(UndoTest, ThePurgeUndoneLeavesEveryFileAsItWas) {
  ASSERT_EQ(RunMain(run_env()), 0);
  const BoardFiles purged = ReadGot();
  const std::set<int32_t> users = PurgedUsers(before_, purged);
  ASSERT_FALSE(users.empty());

  ASSERT_EQ(Undo("/UNDO /DRYRUN"), 0);
  EXPECT_NE(undo_->console_text.find(std::to_string(users.size()) + " user(s) would be restored."),
            std::string::npos)
      << undo_->console_text;
  EXPECT_EQ(ReadGot(), purged);

  ASSERT_EQ(Undo("/UNDO"), 0);
  EXPECT_NE(undo_->console_text.find(std::to_string(users.size()) + " user(s) restored."),
            std::string::npos)
      << undo_->console_text;
  const BoardFiles got = ReadGot();
  const BoardFiles want = LastingFiles(before_), have = LastingFiles(got);
  for (const auto& [path, bytes] : want) {
    auto it = have.find(path);
    EXPECT_TRUE(it != have.end() && it->second == bytes)
        << path << (it == have.end() ? " is gone" : " differs");
  }
  for (const auto& [path, bytes] : have) EXPECT_EQ(want.count(path), 1u) << path << " is new";
  EXPECT_TRUE(PurgedUsers(before_, got).empty());

  // Once restored, an archive gives nothing back a second time.
  ASSERT_EQ(Undo("/UNDO"), 0);
  EXPECT_NE(undo_->console_text.find("No purge to undo."), std::string::npos);
  EXPECT_EQ(LastingFiles(ReadGot()), have);
}

INSTANTIATE_TEST_SUITE_P(Seeds, UndoTest, ::testing::Values(7u, 11u, 23u, 42u));

}  // namespace
}  // namespace tamrel::test
