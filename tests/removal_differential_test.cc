// Deleting a whole selection at once must leave every file of the board
// exactly as deleting the same users one at a time, in record order, does.
#include <gtest/gtest.h>

#include <filesystem>

#include "board/records.h"
#include "board/sys_paths.h"
#include "board_builder.h"
#include "board_state.h"
#include "platform/env.h"
#include "removal/delete_user.h"
#include "test_util.h"
#include "testing/process_state.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Makes a sample board in dir and loads its paths, as a run started there
// would, until state goes.
void MakeAndLoad(const std::string& dir, uint64_t seed, test::ScopedProcessState* state) {
  SampleBoardOptions options;
  options.dir = dir;
  options.users = 150;
  options.emails = 500;
  options.sent_emails = 150;
  options.oneliners = 40;
  options.votes = 3;
  options.seed = seed;
  options.now = 1700000000;
  SampleBoardSummary summary;
  std::string err;
  ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
  // The clean-up batch would run alongside and write files of its own.
  fs::remove(fs::path(dir) / "ACTCLNUP.BAT");
  std::string cfg = test::ReadFileBytes((fs::path(dir) / "SYSPATHS.CFG").string());
  ASSERT_EQ(cfg.size(), 400u);
  state->LoadPaths(DecodeSystemPaths(reinterpret_cast<const uint8_t*>(cfg.data())));
  ASSERT_TRUE(state->EnterDir(dir)) << dir;
}

TEST(RemovalDifferentialTest, ASelectionGivesTheSameFilesAsOneUserAtATime) {
  Env& env = *PlatformEnv();
  for (uint64_t seed : {1u, 2u, 3u}) {
    // Both runs use the same directory, since paths are written into the board.
    test::TempDir root;
    std::string dir = root.Sub("board");
    std::vector<int32_t> selected;
    for (int32_t u = 1; u <= 150; ++u) {
      if ((u * static_cast<int32_t>(seed) + 3) % 7 == 0 || u == 150) selected.push_back(u);
    }

    test::BoardFiles before, a, b;
    {
      test::ScopedProcessState state;
      MakeAndLoad(dir, seed, &state);
      before = test::ReadBoard(dir);
      DeleteUser(RemovalContext{.env = env}, selected);
      a = test::ReadBoard(dir);
    }
    fs::remove_all(dir);
    {
      test::ScopedProcessState state;
      MakeAndLoad(dir, seed, &state);
      for (int32_t u : selected) DeleteUser(RemovalContext{.env = env}, {u});
      b = test::ReadBoard(dir);
    }
    // The error log's lines carry the time of day: it is left aside.
    a.erase(test::kErrorLog);
    b.erase(test::kErrorLog);
    ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
    int changed = 0;
    for (const auto& [name, bytes] : a) {
      ASSERT_TRUE(b.count(name)) << name << " seed " << seed;
      EXPECT_EQ(test::ByteDiff(bytes, b[name]), "") << name << " seed " << seed;
      if (before.count(name) == 0 || before[name] != bytes) ++changed;
    }
    // The removal did something worth comparing: mail, lists, votes, records.
    EXPECT_GT(changed, 8) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tamrel
