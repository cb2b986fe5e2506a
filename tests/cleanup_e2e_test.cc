// The clean-up batch (ACTCLNUP.BAT) as the built tamrel starts it: the wait
// for the batches shown on a terminal, and a purge killed while it waits
// losing no batch.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "board_builder.h"
#include "removal/cleanup_batches.h"
#include "run/exit_status.h"
#include "tamrel_run.h"
#include "test_util.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::BoardBuilder;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr int64_t kDay = 86400;
// Users 1 to kOld have been away 400 days; as many again called yesterday,
// and a few more, so that the run-away guard lets the purge of the old ones go.
constexpr int32_t kOld = 24;
constexpr int32_t kUsers = 2 * kOld + 2;
constexpr char kPurge[] = "/NOTCALLED=365";

// How many times each number stands on a line of its own in text.
[[maybe_unused]] std::map<int32_t, int> CountsOf(const std::string& text) {
  std::map<int32_t, int> counts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) ++counts[std::stoi(line)];
  }
  return counts;
}

size_t LinesOf(const std::string& path) {
  const std::string text = ReadFileBytes(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Users 1 to old have been away 400 days, the recent ones after them called
// yesterday.
void AddUsers(BoardBuilder* board, int32_t old, int32_t recent) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int32_t n = 1; n <= old + recent; ++n) {
    UserRecord u = BoardBuilder::User("User " + std::to_string(n), "Real " + std::to_string(n));
    u.security_level = 10;
    u.flags = std::string(26, ' ');
    u.last_call = static_cast<int32_t>(now - (n <= old ? 400 : 1) * kDay);
    board->AddUser(u);
  }
}

#ifndef _WIN32
// Waits until no process but this one works in dir: neither tamrel nor a
// batch it started (each inherits the main directory), so that every batch
// started has written its lines and ended. False after a minute.
bool WaitUntilNoProcessWorksIn(const std::string& dir) {
  const fs::path in = fs::canonical(dir);
  const std::string self = std::to_string(::getpid());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    bool busy = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || pid == self || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::error_code gone;
      busy = busy || fs::read_symlink(e.path() / "cwd", gone) == in;
    }
    if (!busy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A board whose ACTCLNUP.BAT appends the user number it is given to a file,
// then waits until the test lets it end: while eight run, the purge waits to
// start the rest, as long as the test wants.
class CleanupE2eTest : public ::testing::Test {
 public:
  std::string Ran() const { return board_.TempFile("ran.log"); }
  // The file that lets the batch of user end.
  std::string Go(const std::string& user) const { return board_.TempFile("go." + user); }

 protected:
  void SetUp() override {
    board_.WriteSysPathsCfg();
    AddUsers(&board_, kOld, kUsers - kOld);
    const std::string batch = board_.MainFile("ACTCLNUP.BAT");
    // It waits no longer than the test's board is there (a test that stops
    // half-way leaves no batch waiting).
    WriteFileBytes(batch, "#!/bin/sh\necho \"$1\" >> '" + Ran() + "'\nwhile [ ! -e '" + Go("") +
                              "'\"$1\" ] && [ -d '" + board_.root() + "' ]; do sleep 0.01; done\n");
    fs::permissions(batch, fs::perms(0755));
    users_ = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    index_ = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  }

  // The board as before any run: every old user there again, no batch run
  // or let go.
  void Reset() {
    WriteFileBytes(board_.DataFile("USERFILE.DAT"), users_);
    WriteFileBytes(board_.DataFile("USERFILE.IDX"), index_);
    for (const char* name : {kCleanupListName, "TAMREL.ARC", "TAMREL.LOG"}) {
      fs::remove_all(board_.DataFile(name));
    }
    fs::remove(Ran());
    for (int32_t n = 1; n <= kOld; ++n) fs::remove(Go(std::to_string(n)));
  }

  void LetAllGo() const {
    for (int32_t n = 1; n <= kOld; ++n) WriteFileBytes(Go(std::to_string(n)), "");
  }
  const std::string& Dir() const { return board_.paths().main_dir; }

  test::TamrelRun Run(const std::string& args, test::TamrelRunOptions options = {}) {
    options.utc = true;
    return test::RunBuiltTamrel(Dir(), args, options);
  }

  bool WaitForTheBatches() const { return WaitUntilNoProcessWorksIn(Dir()); }

  // A purge killed while its batches run, the batches then let go: how often
  // each user's ran, and the users whose batches wait in TAMREL.CLN.
  void KillThePurgeWhileItsBatchesRun(std::map<int32_t, int>* ran, std::set<int32_t>* pending);

  static std::set<int32_t> Old() {
    std::set<int32_t> users;
    for (int32_t n = 1; n <= kOld; ++n) users.insert(n);
    return users;
  }

  BoardBuilder board_;
  std::string users_, index_;
};

// On a terminal the count of batches started runs in place while the run
// waits, and goes before the closing lines; into a pipe nothing of it.
TEST_F(CleanupE2eTest, TheWaitForTheBatchesShowsOnATerminalOnly) {
  LetAllGo();
  test::TamrelRunOptions terminal;
  terminal.output = test::Output::kTerminal;
  test::TamrelRun r = Run(kPurge, terminal);
  ASSERT_EQ(r.status, kExitDone) << r.out;
  const std::string total = " of " + std::to_string(kOld);
  for (int32_t n = 1; n <= kOld; ++n) {
    EXPECT_NE(r.out.find("\rClean-up: " + std::to_string(n) + total), std::string::npos) << n;
  }
  const std::string last = "Clean-up: " + std::to_string(kOld) + total;
  const std::string wiped = "\r" + std::string(last.size(), ' ') + "\r";
  EXPECT_NE(r.out.find(last + wiped + std::to_string(kOld) + " user(s) purged; archive "),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(WaitForTheBatches());
  std::map<int32_t, int> once;
  for (int32_t n : Old()) once[n] = 1;
  EXPECT_EQ(CountsOf(ReadFileBytes(Ran())), once);

  Reset();
  LetAllGo();
  test::TamrelRun piped = Run(kPurge);
  ASSERT_EQ(piped.status, kExitDone) << piped.out << piped.err;
  EXPECT_EQ(piped.out.find("Clean-up:"), std::string::npos) << piped.out;
  ASSERT_TRUE(WaitForTheBatches());
  EXPECT_EQ(CountsOf(ReadFileBytes(Ran())), once);
}

// Holds the purge in its wait until `started` batches have written their
// lines, letting one batch end at a time (the eight first start at once),
// then ends the run's process with a signal.
class Killer : public test::RunWatcher {
 public:
  Killer(const CleanupE2eTest* test, size_t started, int signal)
      : test_(test), started_(started), signal_(signal) {}
  ~Killer() override { Ended(); }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  void Started(int64_t pid) override {
    thread_ = std::thread([this, pid] {
      std::unique_lock<std::mutex> lock(mutex_);
      size_t let_go = 0;
      while (!ended_) {
        const size_t lines = LinesOf(test_->Ran());
        if (lines >= started_) {
          killed_ = ::kill(static_cast<pid_t>(pid), signal_) == 0;
          return;
        }
        // Eight run and the purge waits: one may end, and the next start.
        if (lines >= kRunning + let_go) WriteFileBytes(test_->Go(std::to_string(++let_go)), "");
        woken_.wait_for(lock, std::chrono::milliseconds(1));
      }
    });
  }
  void Ended() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool killed() const { return killed_; }

  static constexpr size_t kRunning = 8;  // batches at once

 private:
  const CleanupE2eTest* test_;
  size_t started_;
  int signal_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  bool killed_ = false;
  std::thread thread_;
};

// Killed (SIGKILL or SIGTERM, as a scheduler's time limit or a shutdown
// ends it) at a random moment of the wait, the purge leaves the batches it
// had not started in TAMREL.CLN; the next run starts them first. Every
// purged user's batch runs, once; twice at most for one user, the one
// started in the instant before the kill.
TEST_F(CleanupE2eTest, APurgeKilledWhileItWaitsLosesNoBatch) {
  std::mt19937 random(20260301);
  for (int i = 0; i < 20; ++i) {
    const int signal = i % 2 == 0 ? SIGKILL : SIGTERM;
    const size_t started =
        std::uniform_int_distribution<size_t>(Killer::kRunning, kOld - 1)(random);
    SCOPED_TRACE("run " + std::to_string(i) + ": " + (signal == SIGKILL ? "SIGKILL" : "SIGTERM") +
                 " once " + std::to_string(started) + " batches started");
    Reset();
    Killer killer(this, started, signal);
    test::TamrelRunOptions watched;
    watched.watcher = &killer;
    test::TamrelRun killed = Run(kPurge, watched);
    killer.Ended();
    ASSERT_TRUE(killer.killed()) << killed.out;
    EXPECT_EQ(killed.status, -1) << killed.out;
    LetAllGo();
    ASSERT_TRUE(WaitForTheBatches());
    // The kill came while the purge waited: batches are left to start.
    std::set<int32_t> left;
    ParseCleanupList(ReadFileBytes(board_.DataFile(kCleanupListName)), &left);
    EXPECT_FALSE(left.empty());

    test::TamrelRun next = Run(kPurge);
    EXPECT_EQ(next.status, kExitDone) << next.out << next.err;
    EXPECT_NE(next.out.find(" clean-up batch(es) an earlier run left were started."),
              std::string::npos)
        << next.out;
    ASSERT_TRUE(WaitForTheBatches());
    std::set<int32_t> ran;
    int twice = 0;
    for (const auto& [user, times] : CountsOf(ReadFileBytes(Ran()))) {
      ran.insert(user);
      EXPECT_LE(times, 2) << "user " << user;
      if (times == 2) ++twice;
    }
    EXPECT_EQ(ran, Old());
    EXPECT_LE(twice, 1);
    EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({}));
  }
}

void CleanupE2eTest::KillThePurgeWhileItsBatchesRun(std::map<int32_t, int>* ran,
                                                    std::set<int32_t>* pending) {
  Killer killer(this, Killer::kRunning, SIGKILL);
  test::TamrelRunOptions watched;
  watched.watcher = &killer;
  Run(kPurge, watched);
  killer.Ended();
  ASSERT_TRUE(killer.killed());
  LetAllGo();
  ASSERT_TRUE(WaitForTheBatches());
  *ran = CountsOf(ReadFileBytes(Ran()));
  ParseCleanupList(ReadFileBytes(board_.DataFile(kCleanupListName)), pending);
}

// A user that /UNDO puts back before the batch started loses the batch.
TEST_F(CleanupE2eTest, AUserPutBackBeforeTheBatchStartedLosesIt) {
  std::map<int32_t, int> before;
  std::set<int32_t> pending;
  ASSERT_NO_FATAL_FAILURE(KillThePurgeWhileItsBatchesRun(&before, &pending));
  ASSERT_FALSE(pending.empty());

  test::TamrelRun undo = Run("/UNDO");
  EXPECT_EQ(undo.status, kExitDone) << undo.out << undo.err;
  EXPECT_NE(undo.out.find(std::to_string(kOld) + " user(s) restored."), std::string::npos)
      << undo.out;
  EXPECT_NE(undo.out.find(std::to_string(pending.size()) +
                          " clean-up batch(es) an earlier run left were dropped"),
            std::string::npos)
      << undo.out;
  ASSERT_TRUE(WaitForTheBatches());
  // No batch ran for a user it put back, and none waits for one.
  EXPECT_EQ(CountsOf(ReadFileBytes(Ran())), before);
  EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({}));
}

// A user put back alone before the batch started loses it; the others of
// the purge stay deleted, and their batches that waited start first.
TEST_F(CleanupE2eTest, AUserPutBackAloneLosesTheBatchTheOthersGetTheirs) {
  std::map<int32_t, int> before;
  std::set<int32_t> pending;
  ASSERT_NO_FATAL_FAILURE(KillThePurgeWhileItsBatchesRun(&before, &pending));
  ASSERT_GE(pending.size(), 2u);
  const int32_t one = *pending.begin();
  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(board_.DataFile("TAMREL.ARC"))) {
    archives.push_back(e.path().filename().string());
  }
  ASSERT_EQ(archives.size(), 1u);

  test::TamrelRun undo = Run("/UNDO=" + archives[0] + " /USER=" + std::to_string(one));
  EXPECT_EQ(undo.status, kExitDone) << undo.out << undo.err;
  EXPECT_NE(undo.out.find("1 user(s) restored."), std::string::npos) << undo.out;
  EXPECT_NE(undo.out.find(std::to_string(pending.size() - 1) +
                          " clean-up batch(es) an earlier run left were started."),
            std::string::npos)
      << undo.out;
  EXPECT_NE(undo.out.find("1 clean-up batch(es) an earlier run left were dropped"),
            std::string::npos)
      << undo.out;
  ASSERT_TRUE(WaitForTheBatches());
  std::map<int32_t, int> want = before;
  for (int32_t user : pending) {
    if (user != one) ++want[user];
  }
  EXPECT_EQ(CountsOf(ReadFileBytes(Ran())), want);
  EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({}));
}

// Ids no account of the test machine has: numeric ids need none.
constexpr uid_t kBoardUid = 4242;
constexpr gid_t kBoardGid = 4243;
constexpr uid_t kOtherUid = 4244;

// As root, on a board of another account whose ACTCLNUP.BAT writes who it
// runs as: the user number, id -u, id -g, id -G, HOME, USER and LOGNAME.
class BatchRightsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the board to another account";
    ASSERT_EQ(::chmod(board_.root().c_str(), 0755), 0);
    board_.WriteSysPathsCfg();
    AddUsers(&board_, 4, 6);
    WriteFileBytes(Batch(),
                   "#!/bin/sh\necho \"$1 $(id -u) $(id -g) $(id -G) $HOME $USER $LOGNAME\" >> '" +
                       Ran() + "'\n");
    ::chmod(Batch().c_str(), 0755);
    users_ = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    index_ = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  }

  std::string Batch() const { return board_.MainFile("ACTCLNUP.BAT"); }
  std::string Ran() const { return board_.TempFile("ran.log"); }
  const std::string& Dir() const { return board_.paths().main_dir; }

  // Every file and directory of the board the account's.
  void GiveBoardTo(uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(board_.root().c_str(), uid, gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(board_.root())) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
    }
  }

  // The users not purged and no batch run yet, the board the account's.
  void Reset(uid_t uid, gid_t gid) {
    WriteFileBytes(board_.DataFile("USERFILE.DAT"), users_);
    WriteFileBytes(board_.DataFile("USERFILE.IDX"), index_);
    for (const char* name : {kCleanupListName, "TAMREL.ARC", "TAMREL.LOG"}) {
      fs::remove_all(board_.DataFile(name));
    }
    fs::remove(Ran());
    fs::remove(board_.MainFile("NLKERROR.LOG"));
    GiveBoardTo(uid, gid);
  }

  // The run as root (or, with uid, as that account), once the batches it
  // started have ended.
  test::TamrelRun Run(int64_t uid = -1, int64_t gid = -1) {
    test::TamrelRunOptions options;
    options.utc = true;
    options.uid = uid;
    options.gid = gid;
    test::TamrelRun r = test::RunBuiltTamrel(Dir(), kPurge, options);
    EXPECT_TRUE(WaitUntilNoProcessWorksIn(Dir()));
    return r;
  }

  // What each batch wrote, by user.
  std::map<int32_t, std::string> Runs() const {
    std::map<int32_t, std::string> runs;
    std::istringstream lines(ReadFileBytes(Ran()));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t blank = line.find(' ');
      runs[std::stoi(line.substr(0, blank))] += line.substr(blank + 1);
    }
    return runs;
  }

  BoardBuilder board_;
  std::string users_, index_;
};

// Who an account is to the batch: "uid gid groups HOME USER LOGNAME".
std::string Who(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& home,
                const std::string& user) {
  std::string text = std::to_string(uid) + " " + std::to_string(gid);
  for (gid_t group : groups) text += " " + std::to_string(group);
  return text + " " + home + " " + user + " " + user;
}

TEST_F(BatchRightsE2eTest, AnotherAccountsBatchRunsWithThatAccountsRights) {
  if (IsSkipped()) return;
  // A uid without an entry: its number, the batch's group alone, home "/".
  Reset(kBoardUid, kBoardGid);
  test::TamrelRun r = Run();
  ASSERT_EQ(r.status, kExitDone) << r.out << r.err;
  const std::string board_account =
      Who(kBoardUid, kBoardGid, {kBoardGid}, "/", std::to_string(kBoardUid));
  EXPECT_EQ(Runs(),
            (std::map<int32_t, std::string>{
                {1, board_account}, {2, board_account}, {3, board_account}, {4, board_account}}));

  // An account of the machine: its group, its groups, its home and name.
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string home = nobody->pw_dir;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  ASSERT_GE(::getgrouplist("nobody", gid, groups.data(), &count), 0);
  groups.resize(static_cast<size_t>(count));
  std::sort(groups.begin(), groups.end());
  groups.erase(std::remove(groups.begin(), groups.end(), gid), groups.end());
  groups.insert(groups.begin(), gid);  // id -G names the group first
  Reset(uid, gid);
  r = Run();
  ASSERT_EQ(r.status, kExitDone) << r.out << r.err;
  const std::string account = Who(uid, gid, groups, home, "nobody");
  EXPECT_EQ(Runs(), (std::map<int32_t, std::string>{
                        {1, account}, {2, account}, {3, account}, {4, account}}));
}

// A batch another account than its owner and root could have changed is not
// started: one line in the log names the file and why, the users stay
// pending, the closing lines count them, and the status says so. Mended, it
// runs at the next purge, first.
TEST_F(BatchRightsE2eTest, ABatchOthersCouldChangeWaitsUntilItIsMended) {
  if (IsSkipped()) return;
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* why;
  } cases[] = {
      {"a batch its group may write", [this] { ::chmod(Batch().c_str(), 0775); },
       [this] { ::chmod(Batch().c_str(), 0755); },
       "it may be written by its group or by others (mode 0775)"},
      {"a batch anybody may write", [this] { ::chmod(Batch().c_str(), 0757); },
       [this] { ::chmod(Batch().c_str(), 0755); },
       "it may be written by its group or by others (mode 0757)"},
      {"a main directory anybody may write", [this] { ::chmod(Dir().c_str(), 0777); },
       [this] { ::chmod(Dir().c_str(), 0755); },
       "may be written by its group or by others (mode 0777) without the sticky bit"},
      {"a link leading out of the main directory",
       [this] {
         fs::rename(Batch(), board_.TempFile("real.sh"));
         fs::create_symlink(board_.TempFile("real.sh"), Batch());
       },
       [this] {
         fs::remove(Batch());
         fs::rename(board_.TempFile("real.sh"), Batch());
       },
       "it is a link leading out of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(kBoardUid, kBoardGid);
    c.spoil();
    test::TamrelRun r = Run();
    EXPECT_EQ(r.status, kExitProblems) << r.out << r.err;
    EXPECT_FALSE(fs::exists(Ran())) << ReadFileBytes(Ran());
    const std::vector<std::string> log = board_.ErrorLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("modNalk StartCleanupBatch - clean-up batch not started: " +
                          fs::canonical(Dir()).string() + "/ACTCLNUP.BAT: "),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find(c.why), std::string::npos) << log[0];
    EXPECT_NE(r.out.find("4 user(s) purged; archive "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n4 clean-up batch(es) wait for the next run; NLKERROR.LOG says why.\n"
                         "1 problem(s) logged in NLKERROR.LOG.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({1, 2, 3, 4}));

    c.mend();
    GiveBoardTo(kBoardUid, kBoardGid);
    test::TamrelRun mended = Run();
    EXPECT_EQ(mended.status, kExitDone) << mended.out << mended.err;
    EXPECT_NE(mended.out.find("4 clean-up batch(es) an earlier run left were started."),
              std::string::npos)
        << mended.out;
    EXPECT_EQ(Runs().size(), 4u);
    EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({}));
  }
}

// Run as an ordinary account, the board its own: the batch runs as that
// account, as it always did. A batch of a third account is not started
// there: that account would run with this one's rights.
TEST_F(BatchRightsE2eTest, AnOrdinaryAccountRunsItsOwnBatchAsItself) {
  if (IsSkipped()) return;
  Reset(kBoardUid, kBoardGid);
  test::TamrelRun r = Run(kBoardUid, kBoardGid);
  ASSERT_EQ(r.status, kExitDone) << r.out << r.err;
  // The run's own environment: no HOME, USER or LOGNAME made for it.
  for (const auto& [user, who] : Runs()) {
    EXPECT_TRUE(who.starts_with(std::to_string(kBoardUid) + " " + std::to_string(kBoardGid) + " " +
                                std::to_string(kBoardGid) + " "))
        << user << ": " << who;
  }
  EXPECT_EQ(Runs().size(), 4u);

  // The main directory the third account's too, open to all with the
  // sticky bit: only the batch's owner is in the way.
  Reset(kBoardUid, kBoardGid);
  ASSERT_EQ(::lchown(Batch().c_str(), kOtherUid, kBoardGid), 0);
  ASSERT_EQ(::lchown(Dir().c_str(), kOtherUid, kBoardGid), 0);
  ASSERT_EQ(::chmod(Dir().c_str(), 01777), 0);
  r = Run(kBoardUid, kBoardGid);
  ::chmod(Dir().c_str(), 0755);
  EXPECT_EQ(r.status, kExitProblems) << r.out << r.err;
  EXPECT_FALSE(fs::exists(Ran()));
  const std::vector<std::string> log = board_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("it belongs to another account (uid 4244), which would run with this "
                        "account's rights"),
            std::string::npos)
      << log[0];
}
#else
// The same on Windows (under Wine): the batch, for cmd.exe, writes its
// user's number into a file of that user's (two cmd.exe appending to one
// file may write at the same end) and waits until the test lets it end. The
// purge and every batch it starts run in a job of the test's, so the test
// can tell when all have ended; a scheduler's time limit ends a Windows
// program with TerminateProcess.
class CleanupWindowsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.WriteSysPathsCfg();
    AddUsers(&board_, kOld, kUsers - kOld);
    // cmd.exe has no sleep of its own: the batch looks again and again, no
    // longer than the test's board is there.
    WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"),
                   "@echo off\r\n>>\"" + Ran("%1") + "\" echo %1\r\n:wait\r\nif exist \"" +
                       Go("%1") + "\" goto done\r\nif exist \"" + board_.MainFile("ACTCLNUP.BAT") +
                       "\" goto wait\r\n:done\r\n>>\"" + End("%1") + "\" echo %1\r\n");
    users_ = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    index_ = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  }

  std::string Ran(const std::string& user) const { return board_.TempFile("RAN." + user); }
  std::string Go(const std::string& user) const { return board_.TempFile("GO." + user); }
  std::string End(const std::string& user) const { return board_.TempFile("END." + user); }

  // Waits until each batch that began (wrote its line) has ended; false
  // after a minute.
  bool WaitForTheStartedBatches() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      bool all = true;
      for (int32_t n = 1; n <= kUsers && all; ++n) {
        all = LinesOf(Ran(std::to_string(n))) == LinesOf(End(std::to_string(n)));
      }
      if (all) return true;
      ::Sleep(5);
    }
    return false;
  }

  // How many times each user's batch ran.
  std::map<int32_t, int> Counts() const {
    std::map<int32_t, int> counts;
    for (int32_t n = 1; n <= kUsers; ++n) {
      const size_t lines = LinesOf(Ran(std::to_string(n)));
      if (lines > 0) counts[n] = static_cast<int>(lines);
    }
    return counts;
  }
  size_t Started() const {
    size_t started = 0;
    for (const auto& [user, times] : Counts()) started += static_cast<size_t>(times);
    return started;
  }

  // Starts tamrel with the arguments in the main directory, in a job of its
  // own that the batches it starts belong to as well.
  bool StartInJob(const std::string& args, HANDLE* job, HANDLE* process) {
    *job = ::CreateJobObjectA(nullptr, nullptr);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION info = {};
    std::string line = test::ProgramWord(TAMREL_BINARY) + " " + args;
    const bool started =
        *job != nullptr && nul != INVALID_HANDLE_VALUE &&
        ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                         board_.paths().main_dir.c_str(), &startup, &info) &&
        ::AssignProcessToJobObject(*job, info.hProcess) &&
        ::ResumeThread(info.hThread) != static_cast<DWORD>(-1);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (info.hThread != nullptr) ::CloseHandle(info.hThread);
    *process = info.hProcess;
    return started;
  }

  // Waits until no process of the job is left. After a minute, false, with
  // the programs still there named in the test's output, and ended.
  static bool WaitForTheJob(HANDLE job) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
      if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                       nullptr)) {
        return false;
      }
      if (info.ActiveProcesses == 0) return true;
      ::Sleep(5);
    }
    struct {
      JOBOBJECT_BASIC_PROCESS_ID_LIST list;
      ULONG_PTR more[63];
    } ids = {};
    ids.list.NumberOfAssignedProcesses = 64;
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
      for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
        const auto pid = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        char name[MAX_PATH] = "?";
        DWORD size = sizeof name;
        if (p != nullptr) ::QueryFullProcessImageNameA(p, 0, name, &size);
        ADD_FAILURE() << "still in the job: process " << pid << " " << name;
        if (p != nullptr) ::CloseHandle(p);
      }
    }
    ::TerminateJobObject(job, 1);
    return false;
  }

  BoardBuilder board_;
  std::string users_, index_;
};

// Elevated, tamrel.exe starts no batch that everyone may write: one line
// names it in the log, the users wait in the list, the status says so; its
// access list mended, the next purge starts them first. (As far as Wine
// models a DACL: the owner's and Everyone's entries, see RELIABILITY.md.)
TEST_F(CleanupWindowsE2eTest, AnElevatedRunStartsNoBatchEveryoneMayWrite) {
  if (!test::RunsElevated()) GTEST_SKIP() << "the tests do not run elevated here";
  for (int32_t n = 1; n <= kOld; ++n) WriteFileBytes(Go(std::to_string(n)), "");
  const std::string batch = board_.MainFile("ACTCLNUP.BAT");
  ASSERT_TRUE(test::SetAccessList(batch, "D:(A;;FA;;;ME)(A;;FA;;;WD)"));
  HANDLE job = nullptr, process = nullptr;
  ASSERT_TRUE(StartInJob(kPurge, &job, &process));
  ASSERT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD status = 0;
  ::GetExitCodeProcess(process, &status);
  ::CloseHandle(process);
  ASSERT_TRUE(WaitForTheJob(job));
  ::CloseHandle(job);
  EXPECT_EQ(status, static_cast<DWORD>(kExitProblems));
  EXPECT_TRUE(Counts().empty());
  const std::vector<std::string> log = board_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("clean-up batch not started: "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("ACTCLNUP.BAT: it may be written by "), std::string::npos) << log[0];
  std::set<int32_t> waiting;
  ParseCleanupList(ReadFileBytes(board_.DataFile(kCleanupListName)), &waiting);
  EXPECT_EQ(waiting.size(), static_cast<size_t>(kOld));

  ASSERT_TRUE(test::SetAccessList(batch, "D:(A;;FA;;;ME)(A;;FA;;;SY)(A;;0x1200a9;;;WD)"));
  ASSERT_TRUE(StartInJob(kPurge, &job, &process));
  ASSERT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  ::GetExitCodeProcess(process, &status);
  ::CloseHandle(process);
  ASSERT_TRUE(WaitForTheJob(job));
  ::CloseHandle(job);
  EXPECT_EQ(status, static_cast<DWORD>(kExitDone));
  EXPECT_EQ(Counts().size(), static_cast<size_t>(kOld));
  EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({}));
}

TEST_F(CleanupWindowsE2eTest, APurgeEndedWhileItWaitsLosesNoBatch) {
  std::mt19937 random(20260301);
  for (int i = 0; i < 3; ++i) {
    const size_t started = std::uniform_int_distribution<size_t>(8, kOld - 1)(random);
    SCOPED_TRACE("run " + std::to_string(i) + ": ended once " + std::to_string(started) +
                 " batches started");
    WriteFileBytes(board_.DataFile("USERFILE.DAT"), users_);
    WriteFileBytes(board_.DataFile("USERFILE.IDX"), index_);
    for (const char* name : {kCleanupListName, "TAMREL.ARC", "TAMREL.LOG"}) {
      fs::remove_all(board_.DataFile(name));
    }
    for (int32_t n = 1; n <= kOld; ++n) {
      fs::remove(Ran(std::to_string(n)));
      fs::remove(Go(std::to_string(n)));
      fs::remove(End(std::to_string(n)));
    }
    HANDLE job = nullptr, process = nullptr;
    ASSERT_TRUE(StartInJob(kPurge, &job, &process)) << ::GetLastError();
    // Eight run and the purge waits: one at a time may end, and the next
    // start, until the purge has started as many as wanted.
    size_t let_go = 0;
    bool ended = false;
    while (Started() < started) {
      if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        ended = true;
        break;
      }
      if (Started() >= 8 + let_go) WriteFileBytes(Go(std::to_string(++let_go)), "");
      ::Sleep(1);
    }
    DWORD early = 0;
    ::GetExitCodeProcess(process, &early);
    ASSERT_FALSE(ended) << "the purge ended (status " << early << ") before it was ended, "
                        << Started() << " batches started";
    ASSERT_TRUE(::TerminateProcess(process, 1));
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
    for (int32_t n = 1; n <= kOld; ++n) WriteFileBytes(Go(std::to_string(n)), "");
    // Every batch that began has ended. (Wine now and then leaves a cmd.exe
    // started in the moment of the kill in the job without running a line
    // of the batch: the job's end ends it, and it counts as not started.)
    ASSERT_TRUE(WaitForTheStartedBatches());
    ::TerminateJobObject(job, 1);
    ASSERT_TRUE(WaitForTheJob(job));
    ::CloseHandle(job);
    std::set<int32_t> left;
    ParseCleanupList(ReadFileBytes(board_.DataFile(kCleanupListName)), &left);
    EXPECT_FALSE(left.empty());

    ASSERT_TRUE(StartInJob(kPurge, &job, &process));
    ASSERT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    EXPECT_EQ(status, static_cast<DWORD>(kExitDone))
        << ReadFileBytes(board_.MainFile("NLKERROR.LOG"));
    ::CloseHandle(process);
    ASSERT_TRUE(WaitForTheJob(job));
    ::CloseHandle(job);
    std::set<int32_t> ran;
    int twice = 0;
    for (const auto& [user, times] : Counts()) {
      ran.insert(user);
      EXPECT_LE(times, 2) << "user " << user;
      if (times == 2) ++twice;
    }
    std::set<int32_t> old;
    for (int32_t n = 1; n <= kOld; ++n) old.insert(n);
    EXPECT_EQ(ran, old);
    EXPECT_LE(twice, 1);
    EXPECT_EQ(ReadFileBytes(board_.DataFile(kCleanupListName)), CleanupListText({}));
  }
}
#endif

}  // namespace
}  // namespace tamrel
