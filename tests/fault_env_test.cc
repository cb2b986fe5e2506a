// The fault Env that the whole-run proofs rest on fails what it says it fails.
#include "fault_env.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tamrel::test {
namespace {

TEST(FaultEnvTest, FailsTheNthOperationOnceOrFromThenOn) {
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
    FaultEnv env(PlatformEnv());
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

TEST(FaultEnvTest, TheErrorLogIsNeitherCountedNorFailed) {
  TempDir dir;
  FaultEnv env(PlatformEnv());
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

TEST(FaultEnvTest, FailsOperationsOnAFileNameOnceOrFromThenOn) {
  for (FaultMode mode : {FaultMode::kOnce, FaultMode::kFromThenOn}) {
    const bool once = mode == FaultMode::kOnce;
    SCOPED_TRACE(once ? "once" : "from then on");
    TempDir dir;
    WriteFileBytes(dir.Sub("F.DAT"), "abcd");
    WriteFileBytes(dir.Sub("G.DAT"), "abcd");
    FaultEnv env;
    env.FailOn("f.dat", {FileOp::kReadAt, FileOp::kRemoveFile}, FaultKind::kIoError, mode);
    std::string err;
    auto f = env.OpenFile(dir.Sub("F.DAT"), OpenMode::kRead, &err);
    auto g = env.OpenFile(dir.Sub("G.DAT"), OpenMode::kRead, &err);
    ASSERT_TRUE(f && g);
    char buf[4];
    size_t got = 1;
    EXPECT_FALSE(f->ReadAt(0, buf, 4, &got, &err));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(err, "ReadAt(" + dir.Sub("F.DAT") + "): Input/output error (injected)");
    EXPECT_EQ(f->ReadAt(0, buf, 4, &got, &err), once);
    // Other operations on the file, and other files, are left alone.
    EXPECT_EQ(f->Size(&err), 4);
    EXPECT_TRUE(g->ReadAt(0, buf, 4, &got, &err));
    // Closed first: Windows deletes no file that is open.
    f.reset();
    g.reset();
    // Once: the rule has had its one failure, whichever operation took it.
    EXPECT_EQ(env.RemoveFile(dir.Sub("F.DAT"), &err), once);
    EXPECT_EQ(PathExists(dir.Sub("F.DAT")), !once);
    // The operations are counted all the same; no fault by number was asked.
    EXPECT_FALSE(env.reached());
    EXPECT_EQ(env.count(), 7);
  }
}

// A file that denies writing, as one without write permission does even to
// root: it still opens for reading.
TEST(FaultEnvTest, AFileThatDeniesWritingStillReads) {
  TempDir dir;
  const std::string path = dir.Sub("NLKERROR.LOG");
  WriteFileBytes(path, "old");
  WriteFileBytes(dir.Sub("NEW"), "new");
  FaultEnv env;
  env.DenyWriting("NLKERROR.LOG");
  std::string err;
  EXPECT_TRUE(env.OpenFile(path, OpenMode::kRead, &err));
  for (OpenMode mode : {OpenMode::kWrite, OpenMode::kTruncate}) {
    EXPECT_FALSE(env.OpenFile(path, mode, &err));
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  }
  EXPECT_FALSE(env.ReplaceFile(dir.Sub("NEW"), path, &err));
  EXPECT_FALSE(env.CopyFileOver(dir.Sub("NEW"), path, &err));
  EXPECT_FALSE(env.RemoveFile(path, &err));
  EXPECT_EQ(ReadFileBytes(path), "old");
  // The error log is exempt from counting, not from faults by name.
  EXPECT_EQ(env.count(), 0);
}

TEST(FaultEnvTest, OpenFailsInTheChosenModeOnly) {
  TempDir dir;
  const std::string path = dir.Sub("VOTE1.DAT");
  WriteFileBytes(path, "x");
  FaultEnv env;
  env.FailOpen("VOTE1.DAT", OpenMode::kWrite);
  std::string err;
  EXPECT_FALSE(env.OpenFile(path, OpenMode::kWrite, &err));
  EXPECT_TRUE(env.OpenFile(path, OpenMode::kRead, &err));
  EXPECT_TRUE(env.OpenFile(path, OpenMode::kTruncate, &err));
}

}  // namespace
}  // namespace tamrel::test
