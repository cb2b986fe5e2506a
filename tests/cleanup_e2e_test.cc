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
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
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

#ifndef _WIN32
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
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int32_t n = 1; n <= kUsers; ++n) {
      UserRecord u = BoardBuilder::User("User " + std::to_string(n), "Real " + std::to_string(n));
      u.security_level = 10;
      u.flags = std::string(26, ' ');
      u.last_call = static_cast<int32_t>(now - (n <= kOld ? 400 : 1) * kDay);
      board_.AddUser(u);
    }
    const std::string batch = board_.MainFile("ACTCLNUP.BAT");
    WriteFileBytes(batch, "#!/bin/sh\necho \"$1\" >> '" + Ran() + "'\nwhile [ ! -e '" + Go("") +
                              "'\"$1\" ]; do sleep 0.01; done\n");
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

  // Waits until no other process works in the main directory (the test's
  // own does): neither tamrel nor a batch it started (each inherits the
  // directory), so that every batch started has written its line and
  // ended. False after a minute.
  bool WaitForTheBatches() const {
    const fs::path dir = fs::canonical(Dir());
    const std::string self = std::to_string(::getpid());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      bool busy = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || pid == self || !std::all_of(pid.begin(), pid.end(), ::isdigit)) {
          continue;
        }
        std::error_code gone;
        busy = busy || fs::read_symlink(e.path() / "cwd", gone) == dir;
      }
      if (!busy) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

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

// A user that /UNDO puts back before the batch started loses the batch.
TEST_F(CleanupE2eTest, AUserPutBackBeforeTheBatchStartedLosesIt) {
  Killer killer(this, Killer::kRunning, SIGKILL);
  test::TamrelRunOptions watched;
  watched.watcher = &killer;
  Run(kPurge, watched);
  killer.Ended();
  ASSERT_TRUE(killer.killed());
  LetAllGo();
  ASSERT_TRUE(WaitForTheBatches());
  const std::map<int32_t, int> before = CountsOf(ReadFileBytes(Ran()));
  std::set<int32_t> pending;
  ParseCleanupList(ReadFileBytes(board_.DataFile(kCleanupListName)), &pending);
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
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int32_t n = 1; n <= kUsers; ++n) {
      UserRecord u = BoardBuilder::User("User " + std::to_string(n), "Real " + std::to_string(n));
      u.security_level = 10;
      u.flags = std::string(26, ' ');
      u.last_call = static_cast<int32_t>(now - (n <= kOld ? 400 : 1) * kDay);
      board_.AddUser(u);
    }
    // cmd.exe has no sleep of its own: the batch looks again and again.
    WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"), "@echo off\r\n>>\"" + Ran("%1") +
                                                        "\" echo %1\r\n:wait\r\nif not exist \"" +
                                                        Go("%1") + "\" goto wait\r\n");
    users_ = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    index_ = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  }

  std::string Ran(const std::string& user) const { return board_.TempFile("RAN." + user); }
  std::string Go(const std::string& user) const { return board_.TempFile("GO." + user); }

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

  // Waits until no process of the job is left; false after a minute.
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
    return false;
  }

  BoardBuilder board_;
  std::string users_, index_;
};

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
    ASSERT_FALSE(ended) << "the purge ended before it was ended";
    ASSERT_TRUE(::TerminateProcess(process, 1));
    ::WaitForSingleObject(process, INFINITE);
    ::CloseHandle(process);
    for (int32_t n = 1; n <= kOld; ++n) WriteFileBytes(Go(std::to_string(n)), "");
    ASSERT_TRUE(WaitForTheJob(job));
    ::CloseHandle(job);
    std::set<int32_t> left;
    ParseCleanupList(ReadFileBytes(board_.DataFile(kCleanupListName)), &left);
    EXPECT_FALSE(left.empty());

    ASSERT_TRUE(StartInJob(kPurge, &job, &process));
    ASSERT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    EXPECT_EQ(status, static_cast<DWORD>(kExitDone));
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
