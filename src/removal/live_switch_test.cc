#include "removal/live_switch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "test_util.h"
#include "testing/process_state.h"
#include "testing/sleepless_env.h"

namespace tamrel {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// A follower played from a script: what each look answers, told by the
// number of the look. It notes every call, with what the file held then.
class ScriptedFollower : public SwitchFollower {
 public:
  struct Script {
    std::function<Prepared(int look)> prepare = [](int) { return Prepared::kTry; };
    // Whether the board is as looked, told by the number of the last look.
    std::function<bool(int last_look)> still = [](int) { return true; };
    int failed_at = -1;  // the last look that fails itself
  };

  ScriptedFollower(Script script, std::string path)
      : script_(std::move(script)), path_(std::move(path)) {}

  Prepared Prepare(WriterWait*) override {
    events.push_back("look");
    return script_.prepare(prepares_++);
  }
  bool StillAsLooked(WriterWait*, bool* failed) override {
    const int n = last_looks_++;
    events.push_back("last look at " + ReadFileBytes(path_));
    *failed = n == script_.failed_at;
    return !*failed && script_.still(n);
  }
  void CarryInMoment() override { events.push_back("carry at " + ReadFileBytes(path_)); }
  void Missed(bool another_program, WriterWait* wait) override {
    events.push_back(another_program ? "missed: held" : "missed");
    SwitchFollower::Missed(another_program, wait);
  }

  std::vector<std::string> events;

 private:
  Script script_;
  std::string path_;
  int prepares_ = 0;
  int last_looks_ = 0;
};

// n copies of the events of one try.
std::vector<std::string> Times(int n, std::vector<std::string> one) {
  std::vector<std::string> all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LiveSwitchTest : public testing::Test {
 protected:
  void SetUp() override {
    state_.UseEnv(&env_);
    WriteFileBytes(path_, "old");
    WriteFileBytes(work_, "new");
  }

  test::TempDir dir_;
  std::string path_ = dir_.Sub("EMAIL.DAT");
  std::string work_ = dir_.Sub("EMAIL.DAT.work");
  test::SleeplessEnv env_{PlatformEnv()};
  test::ScopedProcessState state_;
};

// Each try comes right after a look the follower found quiet, its last look
// just before the switch and its carry just after; the tries are bounded,
// and a look that asks for another counts none.
TEST_F(LiveSwitchTest, EveryTryFollowsAQuietLookAndTheTriesAreBounded) {
  Env& env = env_;
  using Script = ScriptedFollower::Script;
  const std::vector<std::string> quiet_try = {"look", "last look at old"};
  const std::vector<std::string> switched = {"look", "last look at old", "carry at new"};
  struct Case {
    const char* name;
    Script script;
    int tries;
    SwitchEnd end;
    std::vector<std::string> events;
  } cases[] = {
      {"quiet at the first look", Script{}, kSwitchTries, SwitchEnd::kSwitched, switched},
      {"the board stores before every last look", Script{.still = [](int) { return false; }},
       kSwitchTries, SwitchEnd::kNoQuietMoment,
       Then(Times(kSwitchTries - 1, Then(quiet_try, {"missed"})), quiet_try)},
      {"a board that calms down", Script{.still = [](int n) { return n >= 3; }}, kSwitchTries,
       SwitchEnd::kSwitched, Then(Times(3, Then(quiet_try, {"missed"})), switched)},
      {"a bound of the caller's", Script{.still = [](int) { return false; }}, 3,
       SwitchEnd::kNoQuietMoment, Then(Times(2, Then(quiet_try, {"missed"})), quiet_try)},
      {"looks that ask for another count no try",
       Script{
           .prepare =
               [](int n) { return n < 2 * kSwitchTries ? Prepared::kLookAgain : Prepared::kTry; }},
       kSwitchTries, SwitchEnd::kSwitched, Then(Times(2 * kSwitchTries, {"look"}), switched)},
      {"held by a board program at every try",
       Script{.prepare = [](int) { return Prepared::kHeld; }}, kSwitchTries,
       SwitchEnd::kHeldEveryTry, Then(Times(kSwitchTries - 1, {"look", "missed: held"}), {"look"})},
      {"a look that fails",
       Script{.prepare = [](int n) { return n == 1 ? Prepared::kFailed : Prepared::kTry; },
              .still = [](int) { return false; }},
       kSwitchTries, SwitchEnd::kFailed, Then(Then(quiet_try, {"missed"}), {"look"})},
      {"a last look that fails", Script{.failed_at = 0}, kSwitchTries, SwitchEnd::kFailed,
       quiet_try},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(path_, "old");
    WriteFileBytes(work_, "new");
    ScriptedFollower follower(c.script, path_);
    WriterWait wait(env);
    std::string why;
    EXPECT_EQ(RunLiveSwitch(env, &follower, work_, path_, &wait, &why, c.tries), c.end);
    EXPECT_EQ(follower.events, c.events);
    const bool in_place = c.end == SwitchEnd::kSwitched;
    EXPECT_EQ(ReadFileBytes(path_), in_place ? "new" : "old");
    EXPECT_EQ(test::PathExists(work_), !in_place);
    if (c.end == SwitchEnd::kHeldEveryTry) {
      EXPECT_NE(why.find(path_ + " is held open by another program"), std::string::npos) << why;
    }
  }
}

// A switch the system refuses ends at once, with the system's reason, and
// the file stays.
TEST_F(LiveSwitchTest, ASwitchTheSystemRefusesEndsAtOnceAndLeavesTheFile) {
  Env& env = env_;
  std::string err;
  ASSERT_TRUE(env.RemoveFile(work_, &err)) << err;
  ScriptedFollower follower({}, path_);
  WriterWait wait(env);
  std::string why;
  EXPECT_EQ(RunLiveSwitch(env, &follower, work_, path_, &wait, &why), SwitchEnd::kRefused);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(follower.events, (std::vector<std::string>{"look", "last look at old"}));
  EXPECT_EQ(ReadFileBytes(path_), "old");
}

}  // namespace
}  // namespace tamrel
