// The POSIX platform layer; the Win32 one has env_windows_test.cc.
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "child_program.h"
#include "platform/env.h"
#include "platform/posix_path.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

std::string BoardPath(std::string native) {
  std::replace(native.begin(), native.end(), '/', '\\');
  return native;
}

bool WaitForPath(const std::string& path) {
  return test::WaitUntil([&] { return PathExists(path); });
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class PosixEnvTest : public testing::Test {
 protected:
  std::string Board(const std::string& name) const {
    return BoardPath(dir_.path()) + "\\" + BoardPath(name);
  }
  std::string Native(const std::string& name) const { return dir_.Sub(name); }

  TempDir dir_;
  Env* env_ = PlatformEnv();
};

// Makes the temp dir the current one for a test and restores the old one.
class CurrentDir {
 public:
  explicit CurrentDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(PosixEnvTest, NativePathMatchesExistingComponentsWithoutCase) {
  WriteFileBytes(Native("Data/UserFile.dat"), "u");
  WriteFileBytes(Native("Data/Sub Dir/x.txt"), "x");
  WriteFileBytes(Native("both/abc"), "lower");
  WriteFileBytes(Native("both/ABC"), "upper");
  const std::string root = BoardPath(dir_.path());
  const std::string native = dir_.path();
  struct Case {
    std::string board;
    std::string native;
  } cases[] = {
      {root + "\\Data\\UserFile.dat", native + "/Data/UserFile.dat"},
      {root + "\\DATA\\USERFILE.DAT", native + "/Data/UserFile.dat"},
      {"C:" + root + "\\data\\userfile.DAT", native + "/Data/UserFile.dat"},
      {"d:" + root + "\\DATA\\SUB DIR\\X.TXT", native + "/Data/Sub Dir/x.txt"},
      {root + "\\DATA\\", native + "/Data/"},
      {root + "\\data\\sub dir", native + "/Data/Sub Dir"},
      // An exact match wins over one of another case.
      {root + "\\both\\abc", native + "/both/abc"},
      {root + "\\both\\ABC", native + "/both/ABC"},
      // From the first missing component on, the path stays as given.
      {root + "\\DATA\\New.Txt", native + "/Data/New.Txt"},
      {root + "\\DATA\\NEW\\DATA\\USERFILE.DAT", native + "/Data/NEW/DATA/USERFILE.DAT"},
      {root + "\\DATA\\ userfile.dat ", native + "/Data/ userfile.dat "},
      {"", ""},
      {"C:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NativePath(c.board), c.native) << c.board;
}

TEST_F(PosixEnvTest, NativePathOfRelativePaths) {
  WriteFileBytes(Native("Data/UserFile.dat"), "u");
  CurrentDir here(dir_.path());
  struct Case {
    const char* board;
    const char* native;
  } cases[] = {
      {"DATA\\USERFILE.DAT", "Data/UserFile.dat"},
      {"C:DATA\\USERFILE.DAT", "Data/UserFile.dat"},
      {".\\data\\userfile.dat", "./Data/UserFile.dat"},
      {"NLKERROR.LOG", "NLKERROR.LOG"},
      {"data\\NEW.TXT", "Data/NEW.TXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(NativePath(c.board), c.native) << c.board;
}

TEST_F(PosixEnvTest, NamedLockIsTakenOnce) {
  const std::string name = "tamrel-test-" + std::to_string(::getpid()) + "-NamedLockIsTakenOnce";
  EXPECT_TRUE(env_->AcquireNamedLock(name));
  EXPECT_FALSE(env_->AcquireNamedLock(name));
  EXPECT_TRUE(env_->AcquireNamedLock(name + "-other"));
  EXPECT_FALSE(env_->AcquireNamedLock(name + "-other"));
}

// A script that records how many arguments it got and its first one.
constexpr char kArgsScript[] =
    "#!/bin/sh\n"
    "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > \"$(dirname \"$0\")/args.tmp\"\n"
    "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.out\"\n";

TEST_F(PosixEnvTest, StartDetachedPassesOneArgumentUninterpreted) {
  CurrentDir here(dir_.path());
  WriteFileBytes(Native("run.sh"), kArgsScript);
  ::chmod(Native("run.sh").c_str(), 0755);
  WriteFileBytes(Native("actclnup.bat"), kArgsScript);
  ::chmod(Native("actclnup.bat").c_str(), 0644);
  const std::string programs[] = {Board("run.sh"), Board("ACTCLNUP.BAT"), "ACTCLNUP.BAT"};
  const std::string arguments[] = {
      "17",       "",   "1; touch pwned", "a  b c", "$(touch pwned)", "`touch pwned`",
      "x' \"y\\", "-c", "two\nlines",     "> pwned"};
  for (const std::string& program : programs) {
    for (const std::string& argument : arguments) {
      std::filesystem::remove(Native("args.out"));
      std::string err;
      ASSERT_TRUE(env_->StartDetached(program, argument, &err)) << program << ": " << err;
      ASSERT_TRUE(WaitForPath(Native("args.out"))) << program << " [" << argument << "]";
      EXPECT_EQ(ReadFileBytes(Native("args.out")), "1\n" + argument)
          << program << " [" << argument << "]";
    }
  }
  EXPECT_FALSE(PathExists(Native("pwned")));
}

TEST_F(PosixEnvTest, StartDetachedGivesNoStreamsAndNoOpenFiles) {
  int leak = ::open(Native("LEAK.TXT").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(leak, 0);
  WriteFileBytes(Native("fds.sh"),
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                 "err=$(readlink /proc/$$/fd/2)\n"
                 "all=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n"
                 "printf '%s\\n' \"$in\" \"$out\" \"$err\" \"$all\" > \"$d/fds.tmp\"\n"
                 "mv \"$d/fds.tmp\" \"$d/fds.out\"\n");
  std::string err;
  bool started = env_->StartDetached(Board("fds.sh"), "x", &err);
  ::close(leak);
  ASSERT_TRUE(started) << err;
  ASSERT_TRUE(WaitForPath(Native("fds.out")));
  std::string out = ReadFileBytes(Native("fds.out"));
  EXPECT_EQ(out.substr(0, 30), "/dev/null\n/dev/null\n/dev/null\n") << out;
  EXPECT_EQ(out.find("LEAK.TXT"), std::string::npos) << out;
}

TEST_F(PosixEnvTest, StartDetachedDoesNotWait) {
  // The script goes on only when the test lets it; a waiting StartDetached
  // would return after the script gave up and wrote its marker.
  WriteFileBytes(Native("wait.sh"),
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\"); i=0\n"
                 "while [ ! -e \"$d/go\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
                 ": > \"$d/done\"\n");
  std::string err;
  ASSERT_TRUE(env_->StartDetached(Board("wait.sh"), "", &err)) << err;
  EXPECT_FALSE(PathExists(Native("done")));
  WriteFileBytes(Native("go"), "");
  EXPECT_TRUE(WaitForPath(Native("done")));
}

TEST_F(PosixEnvTest, OpenFileModes) {
  WriteFileBytes(Native("DATA.BIN"), "abcdef");
  std::filesystem::create_directory(Native("dir"));
  std::string err;

  auto reader = env_->OpenFile(Board("data.bin"), OpenMode::kRead, &err);
  ASSERT_TRUE(reader) << err;
  char buf[16];
  size_t got = 0;
  ASSERT_TRUE(reader->ReadAt(2, buf, 3, &got, &err));
  EXPECT_EQ(std::string(buf, got), "cde");
  ASSERT_TRUE(reader->ReadAt(4, buf, sizeof buf, &got, &err));
  EXPECT_EQ(std::string(buf, got), "ef");
  ASSERT_TRUE(reader->ReadAt(10, buf, sizeof buf, &got, &err));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(reader->Size(&err), 6);
  err.clear();
  EXPECT_FALSE(reader->WriteAt(0, "X", 1, &err));
  EXPECT_NE(err.find("DATA.BIN"), std::string::npos) << err;
  reader.reset();

  auto writer = env_->OpenFile(Board("DATA.BIN"), OpenMode::kWrite, &err);
  ASSERT_TRUE(writer) << err;
  EXPECT_EQ(writer->Size(&err), 6);
  ASSERT_TRUE(writer->WriteAt(8, "xy", 2, &err));
  ASSERT_TRUE(writer->Append("!", 1, &err));
  // A write at an offset after an append lands there, not at the end.
  ASSERT_TRUE(writer->WriteAt(0, "A", 1, &err));
  ASSERT_TRUE(writer->Append("?", 1, &err));
  writer.reset();
  EXPECT_EQ(ReadFileBytes(Native("DATA.BIN")), std::string("Abcdef\0\0xy!?", 12));

  auto truncating = env_->OpenFile(Board("Data.Bin"), OpenMode::kTruncate, &err);
  ASSERT_TRUE(truncating) << err;
  EXPECT_EQ(truncating->Size(&err), 0);
  ASSERT_TRUE(truncating->WriteAt(0, "12345", 5, &err));
  ASSERT_TRUE(truncating->Truncate(3, &err));
  truncating.reset();
  EXPECT_EQ(ReadFileBytes(Native("DATA.BIN")), "123");

  for (OpenMode mode : {OpenMode::kWrite, OpenMode::kTruncate}) {
    std::filesystem::remove(Native("NEW.BIN"));
    EXPECT_TRUE(env_->OpenFile(Board("NEW.BIN"), mode, &err)) << err;
    EXPECT_EQ(ReadFileBytes(Native("NEW.BIN")), "");
  }
  for (OpenMode mode :
       {OpenMode::kRead, OpenMode::kWrite, OpenMode::kTruncate, OpenMode::kWriteAlone}) {
    int m = static_cast<int>(mode);
    err.clear();
    EXPECT_FALSE(env_->OpenFile(Board("DIR"), mode, &err)) << m;
    EXPECT_FALSE(err.empty()) << m;
    EXPECT_FALSE(env_->OpenFile(Board("nodir\\X.BIN"), mode, &err)) << m;
  }
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kWriteAlone}) {
    err.clear();
    EXPECT_FALSE(env_->OpenFile(Board("MISSING.BIN"), mode, &err));
    EXPECT_NE(err.find("MISSING.BIN"), std::string::npos) << err;
    EXPECT_FALSE(PathExists(Native("MISSING.BIN")));
  }
  // Written alone where the system can keep others out; here, as kWrite.
  auto alone = env_->OpenFile(Board("DATA.BIN"), OpenMode::kWriteAlone, &err);
  ASSERT_TRUE(alone) << err;
  ASSERT_TRUE(alone->Append("+", 1, &err)) << err;
  alone.reset();
  EXPECT_EQ(ReadFileBytes(Native("DATA.BIN")), "123+");
}

TEST_F(PosixEnvTest, ReplaceFilePutsTheSourceInPlace) {
  WriteFileBytes(Native("WORK.TMP"), "new");
  WriteFileBytes(Native("TARGET.DAT"), "old content");
  std::string err;
  ASSERT_TRUE(env_->ReplaceFile(Board("work.tmp"), Board("target.dat"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(Native("TARGET.DAT")), "new");
  EXPECT_FALSE(PathExists(Native("WORK.TMP")));
  EXPECT_FALSE(PathExists(Native("target.dat")));

  WriteFileBytes(Native("WORK.TMP"), "fresh");
  ASSERT_TRUE(env_->ReplaceFile(Board("WORK.TMP"), Board("FRESH.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(Native("FRESH.DAT")), "fresh");

  err.clear();
  EXPECT_FALSE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(ReadFileBytes(Native("TARGET.DAT")), "new");
}

// The paths as written, or in another letter case (source or folder), and
// a name taken already, which stays as it was.
TEST_F(PosixEnvTest, MoveToFreeNameMovesIntoAFolderWithoutReplacing) {
  struct Case {
    const char* name;
    const char* source;  // board path, under the temp dir
    const char* target;
    bool moved;
  } cases[] = {
      {"as written", "MM7.1", "ARC\\F0\\MM7.1", true},
      {"source in another case", "mm7.1", "ARC\\F0\\MM7.1", true},
      {"folder in another case", "MM7.1", "arc\\f0\\MM7.1", true},
      {"name taken", "MM7.1", "ARC\\F0\\TAKEN", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir.Sub("ARC/F0"));
    WriteFileBytes(dir.Sub("MM7.1"), "mail");
    WriteFileBytes(dir.Sub("ARC/F0/TAKEN"), "kept");
    std::string err;
    const std::string base = BoardPath(dir.path()) + "\\";
    EXPECT_EQ(env_->MoveToFreeName(base + c.source, base + c.target, &err), c.moved) << c.name;
    EXPECT_EQ(PathExists(dir.Sub("MM7.1")), !c.moved) << c.name;
    if (c.moved) {
      EXPECT_EQ(ReadFileBytes(dir.Sub("ARC/F0/MM7.1")), "mail") << c.name << ": " << err;
    } else {
      EXPECT_FALSE(err.empty()) << c.name;
      EXPECT_EQ(ReadFileBytes(dir.Sub("ARC/F0/TAKEN")), "kept") << c.name;
    }
  }
}

struct stat StatOf(const std::string& native) {
  struct stat st;
  EXPECT_EQ(::stat(native.c_str(), &st), 0) << native;
  return st;
}

// Ids no account of the test machine has: numeric ids need none.
constexpr uid_t kBoardUid = 12345;
constexpr gid_t kBoardGid = 12346;
constexpr uid_t kOtherUid = 23456;
constexpr gid_t kOtherGid = 23457;

TEST_F(PosixEnvTest, ReplaceFileKeepsThePermissionBits) {
  struct Case {
    mode_t target, work;
  } cases[] = {{0600, 0644}, {0664, 0600}, {0640, 0640}, {0200, 0644}};
  for (const Case& c : cases) {
    WriteFileBytes(Native("WORK.TMP"), "new");
    WriteFileBytes(Native("TARGET.DAT"), "old");
    ::chmod(Native("WORK.TMP").c_str(), c.work);
    ::chmod(Native("TARGET.DAT").c_str(), c.target);
    std::string err;
    ASSERT_TRUE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err)) << err;
    EXPECT_EQ(StatOf(Native("TARGET.DAT")).st_mode & 07777, c.target) << std::oct << c.target;
  }
  // Nothing to keep: the new file stays as it was made.
  WriteFileBytes(Native("WORK.TMP"), "new");
  ::chmod(Native("WORK.TMP").c_str(), 0604);
  std::string err;
  ASSERT_TRUE(env_->ReplaceFile(Board("WORK.TMP"), Board("NEW.DAT"), &err)) << err;
  EXPECT_EQ(StatOf(Native("NEW.DAT")).st_mode & 07777, 0604u);
}

TEST_F(PosixEnvTest, ReplaceFileKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  WriteFileBytes(Native("WORK.TMP"), "new");
  WriteFileBytes(Native("TARGET.DAT"), "old");
  ASSERT_EQ(::chown(Native("TARGET.DAT").c_str(), kBoardUid, kBoardGid), 0);
  // Set-group-id survives the change of owner that would clear it.
  ASSERT_EQ(::chmod(Native("TARGET.DAT").c_str(), 02660), 0);
  std::string err;
  ASSERT_TRUE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err)) << err;
  struct stat st = StatOf(Native("TARGET.DAT"));
  EXPECT_EQ(st.st_uid, kBoardUid);
  EXPECT_EQ(st.st_gid, kBoardGid);
  EXPECT_EQ(st.st_mode & 07777, 02660u);
  EXPECT_EQ(ReadFileBytes(Native("TARGET.DAT")), "new");
}

// A target nobody may write (no write bit at all, which root could write
// anyway) is not replaced.
TEST_F(PosixEnvTest, ReplaceFileLeavesAReadOnlyTarget) {
  WriteFileBytes(Native("WORK.TMP"), "new");
  WriteFileBytes(Native("TARGET.DAT"), "old");
  ::chmod(Native("TARGET.DAT").c_str(), 0444);
  std::string err;
  EXPECT_FALSE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err));
  EXPECT_NE(err.find("read-only"), std::string::npos) << err;
  EXPECT_EQ(ReadFileBytes(Native("TARGET.DAT")), "old");
  EXPECT_EQ(ReadFileBytes(Native("WORK.TMP")), "new");
  EXPECT_EQ(StatOf(Native("TARGET.DAT")).st_mode & 07777, 0444u);
}

// Replaces args[3] with args[2] as the account of uid args[0], gid args[1]
// (no supplementary groups); writes "1" or "0" and the error to standard
// output.
const test::ChildProgram kReplaceAsAccount(
    "replace-file-as-account", [](const std::vector<std::string>& args) {
      if (args.size() != 4) return 2;
      const auto uid = static_cast<uid_t>(std::stoul(args[0]));
      const auto gid = static_cast<gid_t>(std::stoul(args[1]));
      std::string err;
      bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                ::setresuid(uid, uid, uid) == 0;
      if (!ok) err = "can't drop privileges";
      ok = ok && PlatformEnv()->ReplaceFile(args[2], args[3], &err);
      const std::string report = (ok ? "1" : "0") + err;
      return ::write(STDOUT_FILENO, report.data(), report.size()) ==
                     static_cast<ssize_t>(report.size())
                 ? 0
                 : 1;
    });

// Runs ReplaceFile(source, target) in a process of its own that is the
// account kOtherUid / kOtherGid; answers its result and *err.
bool ReplaceAsOtherAccount(const std::string& source, const std::string& target, std::string* err) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *err = "pipe failed";
    return false;
  }
  pid_t pid = kReplaceAsAccount.Start(
      {std::to_string(kOtherUid), std::to_string(kOtherGid), source, target}, err, pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while (pid > 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (pid < 0) return false;
  const int status = test::WaitForExit(pid);
  if (report.empty() || status != 0) {
    *err = "the child reported nothing (exit status " + std::to_string(status) + ")";
    return false;
  }
  *err = report.substr(1);
  return report[0] == '1';
}

// An account that may not give the new file the old one's owner, or may not
// write the old one, leaves both files as they were: the board never gets a
// file it can't write, nor loses a protection.
TEST_F(PosixEnvTest, ReplaceFileByAnotherAccountFailsWhereItWouldHurt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two accounts";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool replaced;
    const char* says;
  } cases[] = {
      {"another account's file, writable by all", kBoardUid, kBoardGid, 0666, false, "owner"},
      {"another group's file of its own", kOtherUid, kBoardGid, 0664, false, "owner"},
      {"another account's file it may not write", kBoardUid, kBoardGid, 0644, false,
       "may not write"},
      {"its own read-only file", kOtherUid, kOtherGid, 0444, false, "read-only"},
      {"its own file", kOtherUid, kOtherGid, 0640, true, ""},
  };
  for (const Case& c : cases) {
    WriteFileBytes(Native("WORK.TMP"), "new");
    WriteFileBytes(Native("TARGET.DAT"), "old");
    ASSERT_EQ(::chown(Native("WORK.TMP").c_str(), kOtherUid, kOtherGid), 0);
    ASSERT_EQ(::chown(Native("TARGET.DAT").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(Native("TARGET.DAT").c_str(), c.mode), 0);
    std::string err;
    bool ok = ReplaceAsOtherAccount(Board("WORK.TMP"), Board("TARGET.DAT"), &err);
    EXPECT_EQ(ok, c.replaced) << c.name << ": " << err;
    struct stat st = StatOf(Native("TARGET.DAT"));
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(st.st_gid, c.group) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(ReadFileBytes(Native("TARGET.DAT")), c.replaced ? "new" : "old") << c.name;
    if (c.replaced) continue;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("TARGET.DAT"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(ReadFileBytes(Native("WORK.TMP")), "new") << c.name;
  }
}

// Another program that opens the file at path (flags) and writes bytes
// when given, then ends; answers its pid. The child makes only
// async-signal-safe calls: the test's process may have threads.
pid_t StartOpener(const std::string& path, int flags, const std::string& bytes) {
  const char* native = path.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(native, flags);
    bool ok = fd >= 0 && (bytes.empty() || ::write(fd, bytes.data(), bytes.size()) ==
                                               static_cast<ssize_t>(bytes.size()));
    ::_exit(ok && ::close(fd) == 0 ? 0 : 1);
  }
  return pid;
}

bool WaitForKnock(WriterFence* fence) {
  return test::WaitUntil([&] { return fence->Knocked(); });
}

bool EndedWell(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fence on a file open here for reading holds another program's open for
// writing until it is lifted, and says that one knocked; on a file open here
// for writing it holds every open. An open that stands already gets none.
TEST_F(PosixEnvTest, FenceWritersHoldsTheBoardOutUntilLifted) {
  WriteFileBytes(Native("EMAIL.BIN"), "old");
  std::string err;
  auto file = env_->OpenFile(Board("EMAIL.BIN"), OpenMode::kRead, &err);
  ASSERT_TRUE(file) << err;
  FenceState state = FenceState::kNone;
  auto fence = env_->FenceWriters(file.get(), &state);
  if (state == FenceState::kNone) GTEST_SKIP() << "this system gives no file leases";
  ASSERT_EQ(state, FenceState::kUp);
  ASSERT_TRUE(fence);
  EXPECT_FALSE(fence->Knocked());
  // A reader goes on reading.
  EXPECT_EQ(ReadFileBytes(Native("EMAIL.BIN")), "old");
  EXPECT_FALSE(fence->Knocked());

  pid_t writer = StartOpener(Native("EMAIL.BIN"), O_WRONLY | O_APPEND, "+new");
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(WaitForKnock(fence.get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFileBytes(Native("EMAIL.BIN")), "old");
  // Knocked or not, a waiting writer holds the file for writing already.
  FenceState again = FenceState::kNone;
  EXPECT_FALSE(env_->FenceWriters(file.get(), &again));
  fence.reset();
  EXPECT_TRUE(EndedWell(writer));
  EXPECT_EQ(ReadFileBytes(Native("EMAIL.BIN")), "old+new");

  int inside = ::open(Native("EMAIL.BIN").c_str(), O_WRONLY);
  ASSERT_GE(inside, 0);
  EXPECT_FALSE(env_->FenceWriters(file.get(), &state));
  EXPECT_EQ(state, FenceState::kInUse);
  ::close(inside);
  EXPECT_TRUE(env_->FenceWriters(file.get(), &state));
  EXPECT_EQ(state, FenceState::kUp);

  auto writable = env_->OpenFile(Board("EMAIL.BIN"), OpenMode::kWrite, &err);
  ASSERT_TRUE(writable) << err;
  EXPECT_FALSE(env_->FenceWriters(writable.get(), &state));
  EXPECT_EQ(state, FenceState::kInUse) << "a handle of its own for reading stands";
  file.reset();
  auto whole = env_->FenceWriters(writable.get(), &state);
  ASSERT_EQ(state, FenceState::kUp);
  pid_t reader = StartOpener(Native("EMAIL.BIN"), O_RDONLY, "");
  ASSERT_GT(reader, 0);
  EXPECT_TRUE(WaitForKnock(whole.get()));
  std::string more = "+ours";
  EXPECT_TRUE(writable->Append(more.data(), more.size(), &err)) << err;
  int status = 0;
  EXPECT_EQ(::waitpid(reader, &status, WNOHANG), 0) << "the reader got in";
  whole.reset();
  EXPECT_TRUE(EndedWell(reader));
  EXPECT_EQ(ReadFileBytes(Native("EMAIL.BIN")), "old+new+ours");
}

TEST_F(PosixEnvTest, ALargeFilesRoomComesBackForTheNextWrites) {
  // A large file gone from its directory gives its storage back once this
  // program lets go of it (on a thread of its own): on a disk that has room
  // for the next file only then, that file is written all the same, whether
  // the large one went by RemoveFile or by the close of its last handle.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string mount = dir_.Sub("fs");
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "could not mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  const std::string big(size_t{16} << 20, 'x');
  // The room may come back at any moment of the next write, also between
  // its failure and its wait for the background: a few rounds of each give
  // those moments a chance.
  for (int round = 0; round < 8; ++round) {
    const bool by_remove = round % 2 == 0;
    SCOPED_TRACE(by_remove ? "removed" : "its last handle closed");
    const std::string old_file = mount + "/old", next_file = mount + "/next";
    std::string err;
    {
      // Written here too: the previous round's next file may still be
      // giving its room back.
      std::unique_ptr<File> old = env_->OpenFile(BoardPath(old_file), OpenMode::kTruncate, &err);
      ASSERT_TRUE(old) << err;
      ASSERT_TRUE(old->WriteAt(0, big.data(), big.size(), &err)) << err;
    }
    if (by_remove) {
      ASSERT_TRUE(env_->RemoveFile(BoardPath(old_file), &err)) << err;
    } else {
      std::unique_ptr<File> held = env_->OpenFile(BoardPath(old_file), OpenMode::kRead, &err);
      ASSERT_TRUE(held) << err;
      ASSERT_EQ(::unlink(old_file.c_str()), 0);
      held.reset();
    }
    EXPECT_FALSE(PathExists(old_file));
    std::unique_ptr<File> next = env_->OpenFile(BoardPath(next_file), OpenMode::kTruncate, &err);
    ASSERT_TRUE(next) << err;
    EXPECT_TRUE(next->WriteAt(0, big.data(), big.size(), &err)) << err;
    next.reset();
    ASSERT_EQ(::unlink(next_file.c_str()), 0);
  }
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST_F(PosixEnvTest, FilesWrittenInLargePiecesKeepTheirBytesAndLeaveNoDescriptorBehind) {
  // Large writes are handed to the system's write-back in the background
  // through a descriptor of its own, which goes with the file.
  const size_t before = OpenDescriptors();
  std::string bytes;
  for (int file = 0; file < 3; ++file) {
    std::string err;
    std::unique_ptr<File> f = env_->OpenFile(Board("big.dat"), OpenMode::kTruncate, &err);
    ASSERT_TRUE(f) << err;
    bytes.clear();
    for (int piece = 0; piece < 40; ++piece) {
      std::string chunk(size_t{256} << 10, static_cast<char>('a' + (file * 40 + piece) % 26));
      ASSERT_TRUE(f->WriteAt(static_cast<int64_t>(bytes.size()), chunk.data(), chunk.size(), &err))
          << err;
      bytes += chunk;
    }
    ASSERT_TRUE(f->Sync(&err)) << err;
  }
  EXPECT_EQ(ReadFileBytes(Native("big.dat")), bytes);
  // The background closes them after their write-back requests, which a
  // busy disk may keep waiting.
  test::WaitUntil([&] { return OpenDescriptors() <= before; });
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(PosixEnvTest, IsLinkTellsLinksFromFiles) {
  WriteFileBytes(Native("FILE.DAT"), "x");
  ::symlink(Native("FILE.DAT").c_str(), Native("LINK.DAT").c_str());
  ::symlink(Native("MISSING.DAT").c_str(), Native("DANGLING.DAT").c_str());
  ::symlink(dir_.path().c_str(), Native("DIRLINK").c_str());
  struct Case {
    const char* name;
    bool link;
  } cases[] = {{"FILE.DAT", false},
               {"link.dat", true},
               {"DANGLING.DAT", true},
               {"DIRLINK", true},
               {"MISSING.DAT", false}};
  for (const Case& c : cases) EXPECT_EQ(env_->IsLink(Board(c.name)), c.link) << c.name;
  EXPECT_FALSE(env_->IsLink(""));
}

TEST_F(PosixEnvTest, ListDirNamesTheEntries) {
  WriteFileBytes(Native("list/A"), "");
  WriteFileBytes(Native("list/b.txt"), "");
  WriteFileBytes(Native("list/sub/inner"), "");
  std::filesystem::create_directory(Native("empty"));
  std::vector<std::string> names = {"stale"};
  std::string err;
  ASSERT_TRUE(env_->ListDir(Board("LIST"), &names, &err)) << err;
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"A", "b.txt", "sub"}));
  ASSERT_TRUE(env_->ListDir(Board("empty"), &names, &err)) << err;
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  EXPECT_FALSE(env_->ListDir(Board("missing"), &names, &err));
  EXPECT_TRUE(names.empty());
}

TEST_F(PosixEnvTest, CopyFileOverRefusesToCopyAFileOntoItself) {
  WriteFileBytes(Native("A.DAT"), "keep");
  std::string err;
  EXPECT_FALSE(env_->CopyFileOver(Board("A.DAT"), Board("a.dat"), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(ReadFileBytes(Native("A.DAT")), "keep");
  ASSERT_TRUE(env_->CopyFileOver(Board("A.DAT"), Board("B.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(Native("B.DAT")), "keep");
}

}  // namespace
}  // namespace tamrel

#endif  // _WIN32
