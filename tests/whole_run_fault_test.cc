// A whole purge run meets a failing file operation at every step in turn:
// whichever operation fails, and however, the board keeps what it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "run/exit_status.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

struct Variant {
  FaultKind kind;
  FaultMode mode;
};

std::string DescribeVariant(const Variant& v) {
  return std::string(FaultKindName(v.kind)) +
         (v.mode == FaultMode::kOnce ? ", once" : ", from then on");
}

bool IsWrite(FileOp op) { return op == FileOp::kWriteAt || op == FileOp::kAppend; }

// IsFile, IsDirectory, FileSize: a failing one answers "not there".
bool IsExistenceQuery(FileOp op) {
  return op == FileOp::kIsFile || op == FileOp::kIsDirectory || op == FileOp::kFileSize ||
         op == FileOp::kIsLink || op == FileOp::kResolveLink;
}

// The error-log lines of a board (none when there is no log).
size_t ErrorLines(const BoardFiles& files) {
  auto it = files.find(kErrorLog);
  if (it == files.end()) return 0;
  size_t lines = 0;
  for (size_t at = it->second.find("\r\n"); at != std::string::npos;
       at = it->second.find("\r\n", at + 2)) {
    ++lines;
  }
  return lines;
}

bool IsNodeQueue(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  std::string name = path.substr(cut == std::string::npos ? 0 : cut + 1);
  return name.rfind("IN", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".QUE";
}

// Failures the system deliberately does not log, judged by the failing
// operation and the one the fault-free run did next:
//  - an existence or size query (IsFile, IsDirectory, FileSize) answers
//    "not there", and a missing file is nothing to do for the system; a
//    link query (IsLink, ResolveLink) answers "no link", and a board
//    without links has none;
//  - the size taken before an append serves only to take back a part-written
//    append: without it the append goes on as before;
//  - a file that is deleted is emptied first; when it can't be emptied it is
//    deleted all the same;
//  - notices to the online nodes (IN<n>.QUE) are a courtesy whose failure the
//    system absorbs;
//  - SYSPATHS.CFG is read twice: a first look at the board before anything is
//    written, then the load, which logs its own failure; a first look that
//    fails is taken after the load instead.
bool SilentByDesign(const FileOpRecord& op, const FileOpRecord* next) {
  if (IsExistenceQuery(op.op)) return true;
  if (IsNodeQueue(op.path)) return true;
  if (op.path == "SYSPATHS.CFG" && (op.op == FileOp::kOpenFile || op.op == FileOp::kReadAt)) {
    return true;
  }
  if (next == nullptr || next->path != op.path) return false;
  return (op.op == FileOp::kSize && next->op == FileOp::kAppend) ||
         (op.op == FileOp::kOpenFile && next->op == FileOp::kRemoveFile);
}

// The ways operation n of a trace is made to fail: every operation with an
// I/O error once and access denied from then on; a write also with a full
// disk, once and from then on.
std::vector<Variant> VariantsAt(int64_t n, const std::vector<FileOpRecord>& trace) {
  std::vector<Variant> variants = {{FaultKind::kIoError, FaultMode::kOnce},
                                   {FaultKind::kAccessDenied, FaultMode::kFromThenOn}};
  if (n <= static_cast<int64_t>(trace.size()) && IsWrite(trace[static_cast<size_t>(n - 1)].op)) {
    variants.push_back({FaultKind::kDiskFull, FaultMode::kOnce});
    variants.push_back({FaultKind::kDiskFull, FaultMode::kFromThenOn});
  }
  return variants;
}

class WholeRunFaultTest : public WholeRunTest {
 protected:
  // Runs Main() over base with operation n failing as v. False when the run
  // ended before operation n; else *status is Main's answer, *faulted the
  // operation and *where both, described.
  bool RunFailingAt(Env* base, int64_t n, const Variant& v, int* status, FileOpRecord* faulted,
                    std::string* where) {
    FaultEnv env(base);
    env.FailAt(n, v.kind, v.mode);
    *status = RunMain(&env);
    if (!env.reached()) return false;
    *faulted = env.faulted();
    *where = DescribeOp(n, *faulted) + ", " + DescribeVariant(v);
    return true;
  }
};

TEST_F(WholeRunFaultTest, NoFailingFileOperationLosesOrCorruptsTheBoard) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  const int64_t stride = Stride(1, 3);
  auto started = std::chrono::steady_clock::now();
  int64_t runs = 0, logged = 0, settled_next = 0;
  bool reached = true;
  for (int64_t n = 1; reached; n += stride) {
    for (const Variant& v : VariantsAt(n, trace_)) {
      Restore();
      int status = 0;
      FileOpRecord faulted;
      std::string where;
      ++runs;
      if (!RunFailingAt(run_env(), n, v, &status, &faulted, &where)) {
        reached = false;
        break;
      }
      BoardFiles got = ReadGot();
      // A failure logged is never reported as success, and a run that does
      // not end with 0 says why: in the log, on standard error (a board it
      // could not find) or in the message box.
      const bool logged_now = ErrorLines(got) > ErrorLines(before_);
      bool reported =
          logged_now || run_env()->modal_errors() > 0 || !run_env()->stderr_text.empty();
      EXPECT_TRUE(status == kExitDone || status == kExitProblems || status == kExitNoBoard)
          << where << ": status " << status;
      if (logged_now) {
        EXPECT_NE(status, kExitDone) << where;
      }
      if (status != kExitDone) {
        EXPECT_TRUE(reported) << where << ": status " << status;
      }
      if (reported) ++logged;
      const FileOpRecord* next =
          n < static_cast<int64_t>(trace_.size()) ? &trace_[static_cast<size_t>(n)] : nullptr;
      EXPECT_TRUE(reported || SilentByDesign(faulted, next)) << "not logged: " << where;

      // A user is marked deleted only once every trace is gone. A failing
      // existence or size query answers "not there", which the run can't
      // tell from a file that is not there: what it did not see, it leaves.
      if (!IsExistenceQuery(faulted.op)) {
        for (const std::string& p : TracesOfMarkedUsers(before_, got)) {
          ADD_FAILURE() << where << ": " << p;
        }
      }
      std::vector<std::string> leftovers;
      std::vector<std::string> problems = CompareFaultedRun(before_, after_, got, &leftovers);
      bool records = std::any_of(leftovers.begin(), leftovers.end(), IsRecoveryFile);
      // A replacement cut short by failures that go on and on is put right
      // by the next start; a single failure is put right by the run itself.
      if (v.mode == FaultMode::kOnce || !records) {
        for (const std::string& p : problems) ADD_FAILURE() << where << ": " << p;
      }
      if (!leftovers.empty()) {
        if (records) ++settled_next;
        RunStartRecovery(run_env());
        got = ReadGot();
        leftovers.clear();
        problems = CompareFaultedRun(before_, after_, got, &leftovers);
        for (const std::string& p : problems) ADD_FAILURE() << where << ", next start: " << p;
        for (const std::string& p : leftovers) ADD_FAILURE() << where << ", next start left " << p;
      }
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[ fault    ] %lld operations, stride %lld: %lld runs (%lld logged, %lld left a "
      "replacement to the next start) in %.1f s\n",
      static_cast<long long>(trace_.size()), static_cast<long long>(stride),
      static_cast<long long>(runs), static_cast<long long>(logged),
      static_cast<long long>(settled_next), seconds);
}

// An /UNDO of the purge meets a failing file operation at every step in
// turn: it ends as a run should, and the /UNDO after it, fault-free, leaves
// the board as one /UNDO that met no fault does.
TEST_F(WholeRunFaultTest, AnUndoThatMeetsAFailureIsFinishedByTheNext) {
  RunEnv undo(PlatformEnv(), "/UNDO", kWholeRunNow);
  BoardFiles purged, undone;
  std::vector<FileOpRecord> trace;
  ASSERT_NO_FATAL_FAILURE(PurgeThenUndo(&undo, &purged, &undone, &trace));

  const int64_t stride = Stride(2, 6);
  int64_t runs = 0, skipped = 0;
  bool reached = true;
  for (int64_t n = 1; reached; n += stride) {
    for (const Variant& v : VariantsAt(n, trace)) {
      RestoreTo(purged);
      int status = 0;
      FileOpRecord faulted;
      std::string where;
      ++runs;
      if (!RunFailingAt(&undo, n, v, &status, &faulted, &where)) {
        reached = false;
        break;
      }
      EXPECT_TRUE(status == kExitDone || status == kExitProblems || status == kExitNoBoard ||
                  status == kExitFailure)
          << where << ": status " << status;
      // A failing existence query answers "not there": what the /UNDO did
      // not see (a personal file in the archive), it leaves there.
      if (IsExistenceQuery(faulted.op)) {
        ++skipped;
        continue;
      }
      ASSERT_NE(RunMain(&undo), kExitFailure) << where << ": " << undo.console_text;
      for (const std::string& p : DifferingFiles(undone, LastingFiles(ReadGot()))) {
        ADD_FAILURE() << where << ": " << p;
      }
    }
  }
  std::printf(
      "[ fault    ] /UNDO: %zu operations, stride %lld: %lld runs (%lld existence queries)\n",
      trace.size(), static_cast<long long>(stride), static_cast<long long>(runs),
      static_cast<long long>(skipped));
}

}  // namespace
}  // namespace tamrel::test
