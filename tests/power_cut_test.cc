// A whole purge, and a whole /UNDO, that lose power at every file operation
// in turn (and once after the end), the disk keeping what a disk keeps
// (PowerCutEnv): the next run starts on what is left and finishes the
// work, and an /UNDO then gives back the board as it was before the purge.
// The same sweep for a run killed at each operation (everything written
// stays) shows that a purge and the run that finished it are one purge to
// /UNDO.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "power_cut_env.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

// Without /EMS: the sysop's notification is mail the board keeps, which no
// /UNDO takes back, and the check after the /UNDO is for every byte.
constexpr char kCommand[] = "/NOTCALLED=400";
constexpr char kDataStamp[] = "NLKDATA.DAT";
// Every fifth operation under the sanitizers; under Wine, where each run
// costs ten times as much, a sample that still reaches every step.
#ifdef _WIN32
constexpr int64_t kSanitizedStride = 17;
#else
constexpr int64_t kSanitizedStride = 5;
#endif

class PowerCutTest : public WholeRunTest, public ::testing::WithParamInterface<PowerLoss> {
 protected:
  PowerCutTest() : WholeRunTest(kCommand), undo_(PlatformEnv(), "/UNDO", kWholeRunNow) {}

  // The purge without a cut: after_ and purged_.
  void PurgeWhole() {
    Restore();
    ASSERT_EQ(RunMain(run_env()), 0);
    after_ = ReadGot();
    purged_ = PurgedUsers(before_, after_);
    ASSERT_GE(purged_.size(), 5u);
    ASSERT_EQ(after_.count(kErrorLog), 0u) << after_[kErrorLog];
  }

  // The operations a run through env counts (PowerCutEnv::count).
  int64_t OperationsOf(Env* env) {
    PowerCutEnv probe(env, dir(), dir(), GetParam(), 0);
    RunMain(&probe);
    return probe.count();
  }

  // Runs env with the power cut at operation n, then keeps what the disk
  // kept.
  void RunCutAt(Env* env, int64_t n) {
    PowerCutEnv cut(env, dir(), dir(), GetParam(), static_cast<uint64_t>(n) * 7919);
    cut.CutAt(n);
    RunMain(&cut);
    cut.KeepWhatSurvived();
  }

  // After an /UNDO that found everything: the board as before the purge.
  void ExpectBoardAsBefore(const std::string& where) {
    for (const std::string& p : DifferingFiles(LastingFiles(before_), LastingFiles(ReadGot()))) {
      ADD_FAILURE() << where << "; after /UNDO: " << p;
    }
  }

  // One of the users the purge takes, with mail in every base (the first
  // such), and what the purge leaves had it never selected them: what
  // putting them back alone leaves.
  void ChooseOneUser() {
    for (int32_t user : purged_) {
      const std::vector<std::string> holdings = HoldingsOf(before_, user);
      auto holds = [&](const std::string& what) {
        return std::any_of(holdings.begin(), holdings.end(),
                           [&](const std::string& h) { return h.find(what) != std::string::npos; });
      };
      if (holds("EMAIL") && holds("SNTEMAIL") && holds("HANDLES")) {
        user_ = user;
        break;
      }
    }
    ASSERT_NE(user_, 0);
    const BoardFiles now = ReadGot();
    Restore();
    RunEnv keep(PlatformEnv(), std::string(kCommand) + " /KEEP=" + std::to_string(user_),
                kWholeRunNow);
    ASSERT_EQ(RunMain(&keep), 0);
    never_selected_ = LastingFiles(ReadGot());
    RestoreTo(now);
  }

  // Puts user_ back from the newest archive (and those one purge with it).
  int PutBackOne() {
    const std::vector<std::string> archives = ArchiveNames(ReadGot());
    EXPECT_FALSE(archives.empty());
    put_back_ = std::make_unique<RunEnv>(
        PlatformEnv(),
        "/UNDO=" + (archives.empty() ? "" : archives.back()) + " /USER=" + std::to_string(user_),
        kWholeRunNow);
    return RunMain(put_back_.get());
  }

  void ExpectAsIfNeverSelected(const std::string& where) {
    for (const std::string& p : DifferingFiles(never_selected_, LastingFiles(ReadGot()))) {
      ADD_FAILURE() << where << "; after the user was put back: " << p;
    }
  }

  // Runs env on the board from, the power cut at every operation in turn
  // (and once after its end), then env again on what the disk kept. expect
  // checks the board: after the run without a cut, after a cut past the end
  // (what ended is on the disk as a whole) and after each rerun; then, when
  // given, next goes on from there.
  void SweepCuts(Env* env, const BoardFiles& from, const std::string& what,
                 const std::function<void(const std::string&)>& expect,
                 const std::function<void(const std::string&)>& next = nullptr) {
    RestoreTo(from);
    const int64_t operations = OperationsOf(env);
    expect(what + " without a cut");
    const int64_t stride = Stride(1, kSanitizedStride);
    int64_t cuts = 0;
    for (int64_t n = 1; n <= operations + 1; n += stride) {
      const std::string where = std::string(PowerLossName(GetParam())) + " at operation " +
                                std::to_string(n) + " of " + what + "'s " +
                                std::to_string(operations);
      RestoreTo(from);
      RunCutAt(env, n);
      ++cuts;
      if (n > operations) expect("the power cut after " + what + " ended");
      ASSERT_TRUE(RanToTheEnd(RunMain(env))) << where;
      expect(where);
      if (next) next(where);
      if (HasFailure()) break;
    }
    EXPECT_GE(cuts, operations / stride);
  }

  RunEnv undo_;
  int32_t user_ = 0;
  BoardFiles never_selected_;
  std::unique_ptr<RunEnv> put_back_;
};

TEST_P(PowerCutTest, APurgeCutAnywhereIsFinishedByTheNextRunAndUndoneWhole) {
  ASSERT_NO_FATAL_FAILURE(PurgeWhole());
  ASSERT_NO_FATAL_FAILURE(ChooseOneUser());
  Restore();
  const int64_t operations = OperationsOf(run_env());
  const int64_t stride = Stride(1, kSanitizedStride);
  auto started = std::chrono::steady_clock::now();
  int64_t cuts = 0;
  for (int64_t n = 1; n <= operations + 1; n += stride) {
    const std::string where = std::string(PowerLossName(GetParam())) + " at operation " +
                              std::to_string(n) + " of " + std::to_string(operations);
    Restore();
    RunCutAt(run_env(), n);
    ++cuts;
    // Whatever the disk kept, no user is marked beside a trace; and a purge
    // that ended is on the disk as a whole.
    const BoardFiles kept = ReadGot();
    for (const std::string& p : TracesOfMarkedUsers(before_, kept)) {
      ADD_FAILURE() << where << ": " << p;
    }
    if (n > operations) {
      // The data stamp is not flushed: every run writes it again.
      BoardFiles ended = kept;
      ended[kDataStamp] = after_.at(kDataStamp);
      for (const std::string& p : CompareRerun(before_, after_, ended, purged_)) {
        ADD_FAILURE() << "the power cut after the purge ended: " << p;
      }
    }
    ASSERT_TRUE(RanToTheEnd(RunMain(run_env()))) << where;
    for (const std::string& p : CompareRerun(before_, after_, ReadGot(), purged_)) {
      ADD_FAILURE() << where << "; after the next run: " << p;
    }
    // The two runs are one purge: a user put back from them is as if never
    // selected, whichever of them took what.
    ASSERT_EQ(PutBackOne(), 0) << where << "\n" << put_back_->console_text << ReadGot()[kErrorLog];
    ExpectAsIfNeverSelected(where);
    ASSERT_TRUE(RanToTheEnd(RunMain(&undo_))) << where;
    ExpectBoardAsBefore(where);
    if (HasFailure()) break;
  }
  EXPECT_GE(cuts, operations / stride);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ cut      ] %s: %lld operations, stride %lld, %lld cuts in %.1f s\n",
              PowerLossName(GetParam()), static_cast<long long>(operations),
              static_cast<long long>(stride), static_cast<long long>(cuts), seconds);
}

TEST_P(PowerCutTest, AnUndoCutAnywhereIsFinishedByTheNextUndo) {
  ASSERT_NO_FATAL_FAILURE(PurgeWhole());
  SweepCuts(&undo_, after_, "the /UNDO",
            [&](const std::string& where) { ExpectBoardAsBefore(where); });
}

// A user put back alone, cut anywhere: the next put-back of the same
// archive and user finishes it, as an uncut one leaves the board; then the
// rest go back whole.
TEST_P(PowerCutTest, AUserPutBackCutAnywhereIsFinishedByTheNextPutBack) {
  ASSERT_NO_FATAL_FAILURE(PurgeWhole());
  ASSERT_NO_FATAL_FAILURE(ChooseOneUser());
  const std::string archive = ArchiveNames(after_).back();
  RunEnv one(PlatformEnv(), "/UNDO=" + archive + " /USER=" + std::to_string(user_), kWholeRunNow);
  SweepCuts(
      &one, after_, "the put-back",
      [&](const std::string& where) { ExpectAsIfNeverSelected(where); },
      [&](const std::string& where) {
        ASSERT_TRUE(RanToTheEnd(RunMain(&undo_))) << where;
        ExpectBoardAsBefore(where);
      });
}

// The rest of a purge, one user put back before, cut anywhere: the next
// /UNDO finishes it, and the board is as it was before the purge.
TEST_P(PowerCutTest, TheRestCutAnywhereAfterAUserIsFinishedByTheNextUndo) {
  ASSERT_NO_FATAL_FAILURE(PurgeWhole());
  ASSERT_NO_FATAL_FAILURE(ChooseOneUser());
  ASSERT_EQ(PutBackOne(), 0) << put_back_->console_text;
  SweepCuts(&undo_, ReadGot(), "the /UNDO of the rest",
            [&](const std::string& where) { ExpectBoardAsBefore(where); });
}

INSTANTIATE_TEST_SUITE_P(Losses, PowerCutTest,
                         ::testing::Values(PowerLoss::kNone, PowerLoss::kUnflushed,
                                           PowerLoss::kWriteBack),
                         [](const ::testing::TestParamInfo<PowerLoss>& loss) {
                           return std::string(PowerLossName(loss.param));
                         });

}  // namespace
}  // namespace tamrel::test
