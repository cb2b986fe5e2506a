#include "removal/append_wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/env.h"
#include "testing/process_state.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

// Keeps the sleeps asked of it instead of sleeping.
class SleepLogEnv : public test::TestEnvWrapper {
 public:
  SleepLogEnv() : TestEnvWrapper(PlatformEnv()) {}
  void SleepForMicroseconds(int64_t micros) override { sleeps.push_back(micros); }
  std::vector<int64_t> sleeps;
};

class AppendWaitTest : public testing::Test {
 protected:
  void SetUp() override { state_.UseEnv(&env_); }

  SleepLogEnv env_;
  test::ScopedProcessState state_;  // the settings the tests change go back
};

TEST_F(AppendWaitTest, SleepsGoThroughEnv) {
  Env& env = env_;
  PauseForWriter(env, 7);
  PauseForWriter(env);
  GraceForWriter(env);
  EXPECT_EQ(env_.sleeps, (std::vector<int64_t>{7000, 50000, 10000}));
}

}  // namespace
}  // namespace tamrel
