#include "removal/cleanup_batches.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "board/layouts.h"
#include "board_builder.h"
#include "fault_env.h"
#include "test_util.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

TEST(CleanupListTest, TheTextReadsBackAndADamagedOneKeepsItsNumbers) {
  const std::set<int32_t> users = {3, 17, 2000};
  EXPECT_EQ(CleanupListText(users), "Tamrel clean-up batches\r\n3\r\n17\r\n2000\r\nEnd 3\r\n");
  std::set<int32_t> read;
  EXPECT_TRUE(ParseCleanupList(CleanupListText(users), &read));
  EXPECT_EQ(read, users);
  EXPECT_TRUE(ParseCleanupList(CleanupListText({}), &read));
  EXPECT_TRUE(read.empty());
  const struct {
    const char* text;
    std::set<int32_t> numbers;
  } damaged[] = {
      {"", {}},
      {"Tamrel clean-up batches\r\n3\r\n17\r\n", {3, 17}},           // cut before its end
      {"Tamrel clean-up batches\r\n3\r\n17\r\nEnd 3\r\n", {3, 17}},  // a wrong count
      {"Tamrel clean-up batches\r\n17\r\n3\r\nEnd 2\r\n", {3, 17}},  // out of order
      {"Tamrel clean-up batches\r\n3\r\n3\r\nEnd 2\r\n", {3}},       // twice
      {"Tamrel clean-up batches\r\n3\r\nx\r\n5\r\nEnd 3\r\n", {3, 5}},
      {"Tamrel clean-up batches\r\n0\r\nEnd 1\r\n", {}},
      {"Tamrel clean-up batches\r\n3\r\nEnd 1", {3}},  // no CR LF at the end
      {"Tamrel clean-up batches\r\n3\r\nEnd 1\r\n4\r\n", {3, 4}},
      {"3\r\n4\r\n", {3, 4}},  // no title
  };
  for (const auto& c : damaged) {
    EXPECT_FALSE(ParseCleanupList(c.text, &read)) << c.text;
    EXPECT_EQ(read, c.numbers) << c.text;
  }
}

// Starts nothing, but takes note of each start: its argument, and the list
// as the file held it at that moment. A start may be made to fail.
class StartWatchEnv : public test::TestEnvWrapper {
 public:
  explicit StartWatchEnv(const BoardBuilder* board)
      : TestEnvWrapper(PlatformEnv()), board_(board) {}

  struct Start {
    std::string argument;
    std::set<int32_t> listed;  // the users TAMREL.CLN held when it was started
  };
  std::vector<Start> starts;
  size_t fail_from = SIZE_MAX;  // the calls from this one on fail

  std::set<int32_t> Listed() const {
    std::set<int32_t> users;
    ParseCleanupList(ReadFileBytes(board_->DataFile(kCleanupListName)), &users);
    return users;
  }

  bool StartDetached(const std::string&, const std::string& argument, std::string* err) override {
    if (++calls_ >= fail_from) {
      *err = "fork(ACTCLNUP.BAT): Resource temporarily unavailable";
      return false;
    }
    starts.push_back({argument, Listed()});
    return true;
  }

 private:
  const BoardBuilder* board_;
  size_t calls_ = 0;
};

class CleanupBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t n = 1; n <= 6; ++n) {
      UserRecord u = BoardBuilder::User("User" + std::to_string(n), "Real");
      u.deleted = n % 2 == 0 ? 1 : 0;  // users 2, 4 and 6 are marked deleted
      board_.AddUser(u);
    }
    WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"), "");
  }

  std::vector<std::string> Started() const {
    std::vector<std::string> arguments;
    for (const auto& s : env_.starts) arguments.push_back(s.argument);
    return arguments;
  }

  BoardBuilder board_;
  StartWatchEnv env_{&board_};
};

// A batch is in the list from before its user is marked until it has
// started, and leaves it right after; a user noted but not marked (kept)
// leaves it unstarted.
TEST_F(CleanupBatchesTest, EachBatchIsInTheListUntilItHasStarted) {
  Env& env = env_;
  CleanupBatches batches(env);
  KeptUsers kept;
  kept.Keep(6, "EMAIL.DAT");
  batches.Note({2, 4, 5, 6}, &kept);
  EXPECT_EQ(env_.Listed(), (std::set<int32_t>{2, 4, 5}));
  EXPECT_TRUE(kept.Contains(6));
  batches.Start({2, 4});
  ASSERT_EQ(Started(), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(env_.starts[0].listed, (std::set<int32_t>{2, 4, 5}));
  EXPECT_EQ(env_.starts[1].listed, (std::set<int32_t>{4}));
  EXPECT_EQ(env_.Listed(), std::set<int32_t>{});
  EXPECT_EQ(batches.waiting(), 0u);
  EXPECT_TRUE(board_.ErrorLog().empty());
  EXPECT_FALSE(PathExists(board_.DataFile(std::string(kCleanupListName) + ".tamrel-work")));
}

// A batch that can't be started keeps itself and the rest in the list, with
// one line in the log; the next run starts them first.
TEST_F(CleanupBatchesTest, ABatchThatCanNotStartWaitsWithTheRestForTheNextRun) {
  Env& env = env_;
  {
    CleanupBatches batches(env);
    KeptUsers kept;
    batches.Note({2, 4, 6}, &kept);
    env_.fail_from = 2;
    batches.Start({2, 4, 6});
    EXPECT_EQ(Started(), std::vector<std::string>{"2"});
    EXPECT_EQ(batches.waiting(), 2u);
    EXPECT_EQ(env_.Listed(), (std::set<int32_t>{4, 6}));
    const std::vector<std::string> log = board_.ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("modNalk StartCleanupBatch - clean-up batch not started: fork("),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find("the batches of 2 user(s) wait in "), std::string::npos) << log[0];
  }
  env_.fail_from = SIZE_MAX;
  env_.starts.clear();
  CleanupBatches next(env);
  EXPECT_EQ(next.StartLeft({}),
            std::vector<std::string>{"2 clean-up batch(es) an earlier run left were started."});
  EXPECT_EQ(Started(), (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(env_.Listed(), std::set<int32_t>{});
}

// What an earlier run left starts for users still marked deleted; a user
// who is back (put back by /UNDO, or a new user in the record) loses the
// batch, one past the end of the user file too; the users held wait.
TEST_F(CleanupBatchesTest, BatchesLeftStartOnlyForUsersStillDeleted) {
  WriteFileBytes(board_.DataFile(kCleanupListName), CleanupListText({1, 2, 3, 4, 6, 40}));
  Env& env = env_;
  CleanupBatches batches(env);
  const std::vector<std::string> lines = batches.StartLeft({6});
  EXPECT_EQ(Started(), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2 clean-up batch(es) an earlier run left were started.",
                       "3 clean-up batch(es) an earlier run left were dropped: those users are no "
                       "longer deleted."}));
  EXPECT_EQ(env_.Listed(), std::set<int32_t>{6});
  EXPECT_EQ(batches.waiting(), 1u);
}

// A list that can't be written keeps the users from deletion: a batch that
// was not noted could be lost.
TEST_F(CleanupBatchesTest, AListThatCanNotBeWrittenKeepsItsUsers) {
  test::FaultEnv faults(&env_);
  faults.FailOpen(std::string(kCleanupListName) + ".tamrel-work", OpenMode::kTruncate);
  Env& env = faults;
  CleanupBatches batches(env);
  KeptUsers kept;
  batches.Note({2, 4}, &kept);
  EXPECT_EQ(kept.FileOf(2), CleanupListPath());
  EXPECT_EQ(kept.FileOf(4), CleanupListPath());
  batches.Start({});
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_FALSE(PathExists(board_.DataFile(kCleanupListName)));
  EXPECT_EQ(board_.ErrorLog().size(), 1u);
}

// One that can't be read is not written over: its batches would be lost.
TEST_F(CleanupBatchesTest, AListThatCanNotBeReadIsLeftAsItIs) {
  WriteFileBytes(board_.DataFile(kCleanupListName), CleanupListText({2}));
  test::FaultEnv faults(&env_);
  faults.FailReads(kCleanupListName);
  Env& env = faults;
  CleanupBatches batches(env);
  KeptUsers kept;
  batches.Note({4}, &kept);
  EXPECT_TRUE(kept.Contains(4));
  EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({2}));
}

// Without ACTCLNUP.BAT no batch is due: nothing is noted or written.
TEST_F(CleanupBatchesTest, NoBatchFileNoList) {
  std::filesystem::remove(board_.MainFile("ACTCLNUP.BAT"));
  Env& env = env_;
  CleanupBatches batches(env);
  KeptUsers kept;
  batches.Note({2, 4}, &kept);
  batches.Start({2, 4});
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_FALSE(PathExists(board_.DataFile(kCleanupListName)));
  EXPECT_TRUE(board_.ErrorLog().empty());
}

// Waits until the file holds at least n lines; answers what it holds.
std::string WaitForLines(const std::string& path, size_t n) {
  std::string text;
  test::WaitUntil([&] {
    text = ReadFileBytes(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
  });
  return text;
}

// The batch itself, started for real, gets the user number as its one
// argument.
TEST_F(CleanupBatchesTest, TheBatchGetsTheUserNumberAsItsOneArgument) {
  Env& env = *PlatformEnv();
  KeptUsers kept;
  CleanupBatches batches(env);
#ifdef _WIN32
  // A file per run: two runs at once could collide on one.
  WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"),
                 "@echo off\r\n>\"" + board_.TempFile("cleanup") + "%~1.log\" echo [%~1][%~2]\r\n");
  batches.Note({2, 4}, &kept);
  batches.Start({2, 4});
  for (const std::string user : {"2", "4"}) {
    EXPECT_EQ(WaitForLines(board_.TempFile("cleanup" + user + ".log"), 1), "[" + user + "][]\r\n");
  }
#else
  std::string marker = board_.TempFile("cleanup.log");
  WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"),
                 "#!/bin/sh\necho \"$#:$1\" >> '" + marker + "'\n");
  batches.Note({2, 4}, &kept);
  batches.Start({2, 4});
  std::string text = WaitForLines(marker, 2);
  EXPECT_NE(text.find("1:2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1:4\n"), std::string::npos) << text;
#endif
}

}  // namespace
}  // namespace tamrel
