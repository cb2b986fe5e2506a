// A whole purge run dies at every file operation in turn (the process ends
// on the spot, as on a kill or a power cut that spares the disk's cache); the
// next run, fault-free, must find a board that lost nothing and leave it as
// one uninterrupted run would have.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "whole_run.h"

namespace tamrel::test {
namespace {

constexpr int kCrashStatus = 3;

class WholeRunCrashTest : public WholeRunTest {
 protected:
  int RunAndDieAt(int64_t n) { return RunAndDieAt(n, run_env()); }
  int RunAndDieAt(int64_t n, RunEnv* run) {
    return WholeRunTest::RunAndDieAt(n, kCrashStatus, run);
  }
};

TEST_F(WholeRunCrashTest, TheRunAfterADeathAtAnyFileOperationLeavesTheBoardWhole) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  const int64_t stride = Stride(1, 8);
  auto started = std::chrono::steady_clock::now();
  int64_t deaths = 0;
  for (int64_t n = 1;; n += stride) {
    Restore();
    int status = RunAndDieAt(n);
    if (status == 0) break;
    ASSERT_EQ(status, kCrashStatus) << "operation " << n;
    ++deaths;
    std::string where = n <= static_cast<int64_t>(trace_.size())
                            ? DescribeOp(n, trace_[static_cast<size_t>(n - 1)])
                            : "operation " + std::to_string(n);
    // A user is marked only after every trace is gone, wherever the run died.
    for (const std::string& p : TracesOfMarkedUsers(before_, ReadGot())) {
      ADD_FAILURE() << "died at " << where << ": " << p;
    }
    ASSERT_TRUE(RanToTheEnd(RunMain(run_env()))) << where;
    BoardFiles got = ReadGot();
    for (const std::string& p : CompareRerun(before_, after_, got, purged_)) {
      ADD_FAILURE() << "died at " << where << "; after the next run: " << p;
    }
  }
  EXPECT_GE(deaths, static_cast<int64_t>(trace_.size()) / stride);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ crash    ] %lld operations, stride %lld, %lld deaths in %.1f s\n",
              static_cast<long long>(trace_.size()), static_cast<long long>(stride),
              static_cast<long long>(deaths), seconds);
}

// The same for an /UNDO of the purge: the /UNDO run after it finishes the
// job, and the board is as one uninterrupted /UNDO leaves it.
TEST_F(WholeRunCrashTest, TheUndoAfterADeathAtAnyFileOperationOfAnUndoFinishesIt) {
  RunEnv undo(PlatformEnv(), "/UNDO", kWholeRunNow);
  BoardFiles purged, undone;
  std::vector<FileOpRecord> trace;
  ASSERT_NO_FATAL_FAILURE(PurgeThenUndo(&undo, &purged, &undone, &trace));

  const int64_t stride = Stride(1, 8);
  int64_t deaths = 0;
  for (int64_t n = 1;; n += stride) {
    RestoreTo(purged);
    int status = RunAndDieAt(n, &undo);
    if (status == 0) break;
    ASSERT_EQ(status, kCrashStatus) << "operation " << n;
    ++deaths;
    std::string where = n <= static_cast<int64_t>(trace.size())
                            ? DescribeOp(n, trace[static_cast<size_t>(n - 1)])
                            : "operation " + std::to_string(n);
    ASSERT_TRUE(RanToTheEnd(RunMain(&undo))) << where;
    for (const std::string& p : DifferingFiles(undone, LastingFiles(ReadGot()))) {
      ADD_FAILURE() << "died at " << where << ": " << p;
    }
  }
  EXPECT_GE(deaths, static_cast<int64_t>(trace.size()) / stride);
}

}  // namespace
}  // namespace tamrel::test

#endif  // _WIN32
