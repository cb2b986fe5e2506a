// The built tamrel executable purging a generated board while a forked
// process stores e-mail the way the board's programs do: text appended to
// EMAIL.BIN, then EMAIL.DAT opened, its length taken, and the header written
// at record (length div 582) + 1 after a pause of its own. Whatever the
// pause, nothing the board stores may be lost or point at another text, the
// bases must come back in the order the board's programs rely on, and the
// purge must finish every selected user.
#ifndef _WIN32  // the board is a forked process
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "board_state.h"
#include "board_writer.h"
#include "live_checks.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

using test::BoardFiles;

constexpr int32_t kUsers = 4000;
constexpr int64_t kNow = 1750000000;
constexpr char kSwitches[] = "/NOTCALLED=400";

struct LiveCase {
  const char* name;
  int64_t header_pause_us;  // between taking EMAIL.DAT's length and writing the header
  bool gap_between_stores;  // false: the next store starts at once
  int runs;
};

std::ostream& operator<<(std::ostream& os, const LiveCase& c) { return os << c.name; }

const LiveCase kCases[] = {
    {"Pauses1ms", 1000, true, 2},
    {"Pauses5ms", 5000, true, 2},
    {"Pauses50ms", 50000, true, 2},
    {"Pauses1000ms", 1000000, true, 1},
};
// A board that stores back to back, thousands of e-mails a second, with no
// moment between its stores: every store finishes and the purge converges on
// its switches, but a text put into the previous text file in the moment of
// its switch can land after later ones, and a store that measures the text
// file while the purge moves such a text there takes a wrong position (the
// limit docs/RELIABILITY.md names). Not held to the promise: run with
// --gtest_also_run_disabled_tests.
const LiveCase kBackToBack[] = {{"NeverPauses", 0, false, 2}};

// Runs tamrel on the board in UTC, standard error kept apart. As root the
// run's lock lives in a network namespace of its own, so no other copy on
// the machine meets it.
test::TamrelRun RunOnBoard(const std::string& dir, const std::string& args) {
  test::TamrelRunOptions options;
  options.utc = true;
  options.own_lock_namespace = true;
  return test::RunBuiltTamrel(dir, args, options);
}

// Waits (up to 10 s) until the writer has stored a few e-mails and, when it
// pauses, is in its pause: a store is then in flight when the purge starts.
bool WaitForAStoreInFlight(const test::WriterControl* control, bool pauses) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (control->mails.load() >= 3 && (!pauses || control->in_pause.load() == 1)) return true;
    ::usleep(100);
  }
  return false;
}

class LiveBoardE2eTest : public ::testing::TestWithParam<LiveCase> {
 protected:
  void MakeBoard() {
    dir_ = root_.Sub("board" + std::to_string(++boards_));
    SampleBoardOptions options;
    options.dir = dir_;
    options.users = kUsers;
    options.emails = 16000;
    options.sent_emails = 1500;
    options.oneliners = 400;
    options.now = kNow;
    SampleBoardSummary summary;
    std::string err;
    ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
    std::filesystem::remove(std::filesystem::path(dir_) / "ACTCLNUP.BAT");
    main_ = SampleBoardMainDir(dir_);
  }

  // Starts a board writer that stores e-mail at the case's pace, to the
  // selected users now and then, else to the others; answers its process.
  pid_t StartMailWriter(const LiveCase& c, const std::set<int32_t>& selected,
                        const std::string& log_path, test::WriterControl* control) const {
    std::vector<int32_t> keepers, leaving(selected.begin(), selected.end());
    for (int32_t u = 1; u <= kUsers; ++u) {
      if (selected.count(u) == 0) keepers.push_back(u);
    }
    test::WriterBehaviour behaviour;
    behaviour.mixed = false;
    behaviour.header_pause_us = c.header_pause_us;
    behaviour.gap_between_writes = c.gap_between_stores;
    test::BoardWriterProcess writer(main_, keepers, leaving, log_path, behaviour);
    return test::StartWriter(writer, control);
  }

  // One purge with the board writing throughout, then every check.
  void PurgeWhileTheBoardStores(const LiveCase& c) {
    ASSERT_NO_FATAL_FAILURE(MakeBoard());
    const BoardFiles before = test::ReadBoard(main_);
    test::TamrelRun dry = RunOnBoard(dir_, std::string(kSwitches) + " /DRYRUN");
    ASSERT_EQ(dry.status, 0) << dry.err;
    const std::set<int32_t> selected = test::ReportedUsers(dry.out);
    ASSERT_GT(selected.size(), 50u) << dry.out;
    test::SharedWriterControl control;
    ASSERT_NE(control.get(), nullptr);
    const std::string log_path = root_.Sub("writer" + std::to_string(boards_) + ".log");
    pid_t child = StartMailWriter(c, selected, log_path, control.get());
    ASSERT_GE(child, 0);
    bool in_flight = WaitForAStoreInFlight(control.get(), c.header_pause_us > 0);
    const int64_t pauses_at_start = control->pauses.load();
    test::TamrelRun run = RunOnBoard(dir_, kSwitches);
    const int64_t mails_during = control->mails.load();
    // The same header still waiting: one store spanned the whole purge.
    const bool one_store_spanned = c.header_pause_us > 0 && control->in_pause.load() == 1 &&
                                   control->pauses.load() == pauses_at_start;
    ::usleep(20000);
    std::string why;
    ASSERT_TRUE(test::StopWriter(child, control.get(), &why)) << why;
    ASSERT_TRUE(in_flight) << "the writer never got going";
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const BoardFiles after = test::ReadBoard(main_);
    const test::WriterLog log = test::BoardWriterProcess::ReadLog(log_path);
    std::printf("[ writer   ] %s: %zu e-mails, %lld of them stored before the purge ended%s\n",
                c.name, log.mails.size(), static_cast<long long>(mails_during),
                one_store_spanned ? "; one store was in flight across the whole purge" : "");
    ExpectNoBaseLogged(after);
    ExpectEveryStoredMailOnceWithItsText(after, log, selected);
    ExpectKeptMessagesKeptAndPurgedGone(before, after, selected);
    ExpectSelectionMarkedDeleted(before, after, selected);
  }

  static void ExpectNoBaseLogged(const BoardFiles& after) {
    auto it = after.find(test::kErrorLog);
    if (it == after.end()) return;
    std::istringstream lines(it->second);
    for (std::string line; std::getline(lines, line);) {
      for (const char* about : {"EMAIL", "ONELINE", "MSGS", "DeleteUserMessages"}) {
        EXPECT_EQ(line.find(about), std::string::npos) << "a base was logged: " << line;
      }
    }
  }

  // Every e-mail the writer stored to a user who stays is there exactly once,
  // its header pointing at its own text; one to a purged user is there at
  // most once and whole. The texts lie in header order, byte after byte,
  // and the text file holds nothing after the last one (CheckStores).
  static void ExpectEveryStoredMailOnceWithItsText(const BoardFiles& after,
                                                   const test::WriterLog& log,
                                                   const std::set<int32_t>& selected) {
    for (const std::string& problem : test::CheckStores(after, log, selected).problems) {
      ADD_FAILURE() << problem;
    }
  }

  // Every message that was on the board before the purge and whose owner
  // stays is still there, text and all, in every base; none of a purged
  // user's is (CheckKeptMessages).
  static void ExpectKeptMessagesKeptAndPurgedGone(const BoardFiles& before, const BoardFiles& after,
                                                  const std::set<int32_t>& selected) {
    for (const std::string& problem : test::CheckKeptMessages(before, after, selected).problems) {
      ADD_FAILURE() << problem;
    }
  }

  static void ExpectSelectionMarkedDeleted(const BoardFiles& before, const BoardFiles& after,
                                           const std::set<int32_t>& selected) {
    for (int32_t u : selected) {
      EXPECT_TRUE(test::MarkedDeleted(after, u)) << "selected user " << u << " is not marked";
    }
    EXPECT_EQ(test::PurgedUsers(before, after), selected);
  }

  test::TempDir root_;
  std::string dir_, main_;
  int boards_ = 0;
};

TEST_P(LiveBoardE2eTest, EveryStoredMailSurvivesOnceInOrderAndTheSelectionIsFinished) {
  for (int run = 0; run < GetParam().runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    ASSERT_NO_FATAL_FAILURE(PurgeWhileTheBoardStores(GetParam()));
    if (HasFailure()) break;
  }
}

// An /UNDO of a quiet purge while the board stores: every message the purge
// took goes back to its old place, every e-mail the board stores meanwhile
// stays, once, with its text, after them.
class LiveUndoE2eTest : public LiveBoardE2eTest {};

TEST_P(LiveUndoE2eTest, EveryMessageGoesBackAndEveryStoredMailStays) {
  const LiveCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeBoard());
  const BoardFiles before = test::ReadBoard(main_);
  test::TamrelRun purge = RunOnBoard(dir_, kSwitches);
  ASSERT_EQ(purge.status, 0) << purge.err;
  const std::set<int32_t> selected = test::ReportedUsers(purge.out);
  ASSERT_GT(selected.size(), 50u) << purge.out;
  test::SharedWriterControl control;
  ASSERT_NE(control.get(), nullptr);
  const std::string log_path = root_.Sub("undo-writer.log");
  pid_t child = StartMailWriter(c, selected, log_path, control.get());
  ASSERT_GE(child, 0);
  bool in_flight = WaitForAStoreInFlight(control.get(), c.header_pause_us > 0);
  test::TamrelRun undo = RunOnBoard(dir_, "/UNDO");
  ::usleep(20000);
  std::string why;
  ASSERT_TRUE(test::StopWriter(child, control.get(), &why)) << why;
  ASSERT_TRUE(in_flight) << "the writer never got going";
  ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_NE(undo.out.find(std::to_string(selected.size()) + " user(s) restored."),
            std::string::npos)
      << undo.out;

  const BoardFiles after = test::ReadBoard(main_);
  const test::WriterLog log = test::BoardWriterProcess::ReadLog(log_path);
  std::printf("[ writer   ] %s: %zu e-mails stored around the /UNDO\n", c.name, log.mails.size());
  ExpectNoBaseLogged(after);
  ExpectEveryStoredMailOnceWithItsText(after, log, {});
  // The board's messages before the purge, in their order, then only the
  // writer's, in every base.
  for (const std::string& problem : test::CheckMessagesBack(before, after, {}).problems) {
    ADD_FAILURE() << problem;
  }
  EXPECT_TRUE(test::PurgedUsers(before, after).empty());
}

std::string CaseName(const ::testing::TestParamInfo<LiveCase>& param) {
  return std::string(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Pauses, LiveBoardE2eTest, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(DISABLED_BackToBack, LiveBoardE2eTest, ::testing::ValuesIn(kBackToBack),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Pauses, LiveUndoE2eTest, ::testing::Values(kCases[1]), CaseName);

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
