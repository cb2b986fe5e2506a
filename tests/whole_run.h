// A whole run of the tool inside the test process, on a small generated
// board, and the fault-free reference that faulted runs are held against.
// The loops of faults and crashes use it as it is; a test of other boards
// or another command line derives from it and chooses them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board_state.h"
#include "fault_env.h"
#include "run/exit_status.h"
#include "run_env.h"
#include "test_util.h"
#include "testing/process_state.h"
#include "testing/sample_board.h"

namespace tamrel::test {

// Whether every run is several times dearer: the sanitizers are built in
// (the crash loop's process starts most of all), or the tests run under Wine.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The purge the sysop schedules: users away for 400 days, with the report
// mailed to the sysop.
inline constexpr char kWholeRunCommand[] = "/NOTCALLED=400 /EMS";
inline constexpr int64_t kWholeRunNow = 1750000000;

class WholeRunTest : public ::testing::Test {
 protected:
  explicit WholeRunTest(std::string command_line = kWholeRunCommand)
      : run_env_(PlatformEnv(), std::move(command_line), kWholeRunNow) {}

  // Makes the board in a fresh directory.
  void SetUp() override;
  void TearDown() override;

  // The board the fixture makes: by default 60 users (seed 7) with their
  // mail, one-liners and votes, "today" being kWholeRunNow.
  virtual SampleBoardOptions BoardOptions() const;
  // Changes the generated board before before_ is taken; nothing by default.
  virtual void PrepareBoard() {}
  // Makes the board in dir() anew (BoardOptions, then PrepareBoard) and
  // takes it as before_.
  void MakeBoard();

  // Puts the board back as it was before any run.
  void Restore() { RestoreTo(before_); }
  // Puts the board back as it was in files (a snapshot of it).
  void RestoreTo(const BoardFiles& files) {
    WriteBoard(dir_, files, known_ ? &on_disk_ : nullptr);
    on_disk_ = files;
    known_ = true;
  }
  // The board as a run left it (remembered, so that Restore writes only
  // what the run changed).
  BoardFiles ReadGot() {
    on_disk_ = ReadBoard(dir_);
    known_ = true;
    return on_disk_;
  }
  // Runs Main() in the board's main directory, handed env; answers Main's
  // result. The process-wide state is put back; run_env() holds
  // what this run wrote to the console.
  int RunMain(Env* env);
#ifndef _WIN32
  // Runs Main() as run would (its command line and clock) in a process of
  // its own that ends with _exit(status) as operation n begins (FaultEnv's
  // CrashAt), the files named in held held open (HeldFilesEnv). Answers the
  // process's exit status: 0 when the run ended before operation n, -1 when
  // it could not start or did not end by itself.
  int RunAndDieAt(int64_t n, int status, RunEnv* run, const std::vector<std::string>& held = {});
#endif
  // The fault-free run from the board as before: fills after_, purged_ and
  // trace_ (every counted file operation).
  void RunReference();
  // The purge of this fixture's command, then a fault-free /UNDO of it by
  // undo, whose file operations go into *trace: *purged is the board purged,
  // *undone what lasts of it after the /UNDO (LastingFiles).
  void PurgeThenUndo(RunEnv* undo, BoardFiles* purged, BoardFiles* undone,
                     std::vector<FileOpRecord>* trace);
  // What the next start does first: puts right interrupted work.
  void RunStartRecovery(Env* env);

  // The loops visit operations 1, 1 + stride, 1 + 2 * stride, ... and the
  // first one the run does not reach: TAMREL_FAULT_STRIDE when set (1 visits
  // every operation), else plain in a plain build and sanitized under the
  // sanitizers, so that the loops stay within CI time.
  static int64_t Stride(int64_t plain, int64_t sanitized);

  RunEnv* run_env() { return &run_env_; }
  const std::string& dir() const { return dir_; }

  std::string root_;  // a fresh directory, removed with the fixture
  std::string dir_;
  BoardFiles before_;
  BoardFiles after_;
  std::set<int32_t> purged_;
  std::vector<FileOpRecord> trace_;

 private:
  // What the board's directory holds, when known_; anything a run may have
  // changed makes it unknown until ReadGot.
  BoardFiles on_disk_;
  bool known_ = false;
  RunEnv run_env_;
  ScopedProcessState state_;
};

// A run that went its way to the end: done, or done with problems logged
// (a failure met, or the work an earlier run left settled).
inline bool RanToTheEnd(int status) { return status == kExitDone || status == kExitProblems; }

// "operation 17 (WriteAt MSGS\EMAIL.DAT)".
std::string DescribeOp(int64_t n, const FileOpRecord& op);

}  // namespace tamrel::test
