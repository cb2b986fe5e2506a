// What every platform's Env answers alike.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace tamrel {
namespace {

// A sleep lasts at least as long as asked, measured on the monotonic clock
// (Windows sleeps whole milliseconds: 1.5 ms must not become 1); a sleep of
// no time, or less, returns.
TEST(PlatformEnvTest, SleepsLastAtLeastAsLongAsAskedOnTheMonotonicClock) {
  Env* env = PlatformEnv();
  int64_t start = env->NowMicros();
  env->SleepForMicroseconds(0);
  env->SleepForMicroseconds(-1000);
  int64_t after_nothing = env->NowMicros();
  EXPECT_GE(after_nothing, start);
  env->SleepForMicroseconds(1500);
  int64_t after_short = env->NowMicros();
  EXPECT_GE(after_short - after_nothing, 1500);
  env->SleepForMicroseconds(20000);
  EXPECT_GE(env->NowMicros() - after_short, 20000);
}

// A directory's entries go to the disk (or the system keeps them safe
// itself); a directory that is not there is a failure that names it.
TEST(PlatformEnvTest, SyncDirFlushesADirectoryAndNamesOneThatIsMissing) {
  Env* env = PlatformEnv();
  test::TempDir dir;
  test::WriteFileBytes(dir.Sub("NEW.DAT"), "x");
  std::string err;
  EXPECT_TRUE(env->SyncDir(dir.path(), &err)) << err;
  EXPECT_FALSE(env->SyncDir(dir.Sub("MISSING"), &err));
  EXPECT_NE(err.find("MISSING"), std::string::npos) << err;
}

}  // namespace
}  // namespace tamrel
