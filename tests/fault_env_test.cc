// The fault Env that the whole-run proofs rest on fails what it says it fails.
#include "fault_env.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tamrel::test {
namespace {

TEST(CountingFaultEnvTest, FailsTheNthOperationOnceOrFromThenOn) {
  struct Case {
    FaultKind kind;
    FaultMode mode;
    std::string after_fault;  // the file after the failing write
    bool read_fails, later_write_fails;
  } cases[] = {
      {FaultKind::kIoError, FaultMode::kOnce, "abcd", false, false},
      {FaultKind::kAccessDenied, FaultMode::kFromThenOn, "abcd", true, true},
      // Half of the bytes that would lengthen the file land; a full disk
      // still reads.
      {FaultKind::kDiskFull, FaultMode::kOnce, "abcdef", false, false},
      {FaultKind::kDiskFull, FaultMode::kFromThenOn, "abcdef", false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Sub("F.DAT");
    std::string label = std::string(FaultKindName(c.kind)) +
                        (c.mode == FaultMode::kOnce ? ", once" : ", from then on");
    CountingFaultEnv env(PlatformEnv());
    env.FailAt(3, c.kind, c.mode);
    std::string err;
    auto file = env.OpenFile(path, OpenMode::kTruncate, &err);
    ASSERT_TRUE(file) << label;
    EXPECT_TRUE(file->WriteAt(0, "abcd", 4, &err)) << label;
    EXPECT_FALSE(file->WriteAt(4, "efgh", 4, &err)) << label;
    EXPECT_NE(err.find("(injected)"), std::string::npos) << label;
    EXPECT_TRUE(env.reached()) << label;
    EXPECT_EQ(env.faulted().op, FileOp::kWriteAt) << label;
    EXPECT_EQ(ReadFileBytes(path), c.after_fault) << label;
    char buf[4];
    size_t got = 0;
    EXPECT_EQ(file->ReadAt(0, buf, 4, &got, &err), !c.read_fails) << label;
    EXPECT_EQ(file->WriteAt(0, "ABCD", 4, &err), !c.later_write_fails) << label;
    EXPECT_EQ(env.count(), 5) << label;
  }
}

TEST(CountingFaultEnvTest, TheErrorLogIsNeitherCountedNorFailed) {
  TempDir dir;
  CountingFaultEnv env(PlatformEnv());
  env.FailAt(1, FaultKind::kAccessDenied, FaultMode::kFromThenOn);
  std::string err;
  auto log = env.OpenFile(dir.Sub("NLKERROR.LOG"), OpenMode::kWrite, &err);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->Append("line\r\n", 6, &err));
  EXPECT_EQ(env.count(), 0);
  // Any other file is: the first operation on it takes the fault.
  WriteFileBytes(dir.Sub("OTHER.DAT"), "x");
  EXPECT_FALSE(env.IsFile(dir.Sub("OTHER.DAT")));
  EXPECT_EQ(env.count(), 1);
}

}  // namespace
}  // namespace tamrel::test
