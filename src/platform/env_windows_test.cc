// The Win32 platform layer; the POSIX one has env_posix_test.cc.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/env_windows.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/dates.h"
#include "common/file_util.h"
#include "platform/env.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

bool WaitForPath(const std::string& path) {
  return test::WaitUntil([&] { return PathExists(path); });
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A handle that another program of the board would hold on a file.
class Holder {
 public:
  Holder(const std::string& path, DWORD share)
      : h_(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() { Close(); }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (ok()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  // The whole file as this handle reads it.
  std::string Content() const {
    std::string out(1 << 20, '\0');
    OVERLAPPED ov{};
    DWORD got = 0;
    if (!::ReadFile(h_, out.data(), static_cast<DWORD>(out.size()), &got, &ov)) got = 0;
    out.resize(got);
    return out;
  }

 private:
  HANDLE h_;
};

class EnvWindowsTest : public testing::Test {
 protected:
  // The board's form of a path in the temp dir: backslashes.
  std::string Board(const std::string& name) const {
    std::string p = dir_.path() + "\\" + name;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    std::string err;
    EXPECT_TRUE(env_->ListDir(dir_.path(), &names, &err)) << err;
    return Sorted(names);
  }

  TempDir dir_;
  Env* env_ = PlatformEnv();
};

TEST(EnvWindowsCommandLineTest, ArgumentsFollowTheProgramNameAsWindowsFindsIt) {
  struct Case {
    const char* raw;
    const char* arguments;
  } cases[] = {
      {"tamrel.exe /NOTCALLED=30", "/NOTCALLED=30"},
      {"\"C:\\Program Files\\Tamrel\\tamrel.exe\" /MAXSEC=10", "/MAXSEC=10"},
      // Quotes and runs of blanks in the arguments reach GetSwitch as typed.
      {"tamrel /FLAG=\"A  B\"  /EMS", "/FLAG=\"A  B\"  /EMS"},
      {"tamrel \t  /EMS=\"NO\" ", "/EMS=\"NO\" "},
      {"\"C:\\Nalk\\tamrel.exe\"/VER", "/VER"},
      {"C:\\Nalk\\tamrel.exe\t/VER", "/VER"},
      // Outside a leading quote, a quote does not hold blanks together.
      {"C:\\My\"Nalk Dir\"\\tamrel.exe /VER", "Dir\"\\tamrel.exe /VER"},
      {"\"C:\\no closing quote /VER", ""},
      {"\"\" /VER", "/VER"},
      {"tamrel", ""},
      {"\"C:\\Nalk\\tamrel.exe\"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgumentsOfCommandLine(c.raw), c.arguments) << "[" << c.raw << "]";
  }
}

TEST_F(EnvWindowsTest, ProgramNameIsTheExecutableWithoutExtension) {
  EXPECT_EQ(env_->ProgramName(), "tamrel_tests");
}

TEST_F(EnvWindowsTest, OpenFileModes) {
  WriteFileBytes(dir_.Sub("DATA.BIN"), "abcdef");
  std::filesystem::create_directory(dir_.Sub("dir"));
  std::string err;

  auto reader = env_->OpenFile(Board("data.bin"), OpenMode::kRead, &err);
  ASSERT_TRUE(reader) << err;
  char buf[16];
  size_t got = 0;
  ASSERT_TRUE(reader->ReadAt(2, buf, 3, &got, &err)) << err;
  EXPECT_EQ(std::string(buf, got), "cde");
  ASSERT_TRUE(reader->ReadAt(4, buf, sizeof buf, &got, &err)) << err;
  EXPECT_EQ(std::string(buf, got), "ef");
  ASSERT_TRUE(reader->ReadAt(10, buf, sizeof buf, &got, &err)) << err;
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(reader->Size(&err), 6);
  err.clear();
  EXPECT_FALSE(reader->WriteAt(0, "X", 1, &err));
  EXPECT_NE(err.find("data.bin"), std::string::npos) << err;

  // A second handle writes while the first is open: files are shared.
  auto writer = env_->OpenFile(Board("DATA.BIN"), OpenMode::kWrite, &err);
  ASSERT_TRUE(writer) << err;
  ASSERT_TRUE(writer->WriteAt(8, "xy", 2, &err)) << err;
  ASSERT_TRUE(writer->Append("!", 1, &err)) << err;
  EXPECT_EQ(reader->Size(&err), 11);
  reader.reset();
  writer.reset();
  EXPECT_EQ(ReadFileBytes(dir_.Sub("DATA.BIN")), std::string("abcdef\0\0xy!", 11));

  auto truncating = env_->OpenFile(Board("Data.Bin"), OpenMode::kTruncate, &err);
  ASSERT_TRUE(truncating) << err;
  EXPECT_EQ(truncating->Size(&err), 0);
  ASSERT_TRUE(truncating->WriteAt(0, "12345", 5, &err)) << err;
  ASSERT_TRUE(truncating->Truncate(3, &err)) << err;
  ASSERT_TRUE(truncating->Sync(&err)) << err;
  truncating.reset();
  EXPECT_EQ(ReadFileBytes(dir_.Sub("DATA.BIN")), "123");

  for (OpenMode mode : {OpenMode::kWrite, OpenMode::kTruncate}) {
    std::filesystem::remove(dir_.Sub("NEW.BIN"));
    EXPECT_TRUE(env_->OpenFile(Board("NEW.BIN"), mode, &err)) << err;
    EXPECT_TRUE(PathExists(dir_.Sub("NEW.BIN")));
  }
  for (OpenMode mode :
       {OpenMode::kRead, OpenMode::kWrite, OpenMode::kTruncate, OpenMode::kWriteAlone}) {
    int m = static_cast<int>(mode);
    err.clear();
    EXPECT_FALSE(env_->OpenFile(Board("DIR"), mode, &err)) << m;
    EXPECT_FALSE(err.empty()) << m;
    EXPECT_FALSE(env_->OpenFile(Board("nodir\\X.BIN"), mode, &err)) << m;
    EXPECT_FALSE(env_->OpenFile("", mode, &err)) << m;
  }
  err.clear();
  EXPECT_FALSE(env_->OpenFile(Board("MISSING.BIN"), OpenMode::kRead, &err));
  EXPECT_NE(err.find("MISSING.BIN"), std::string::npos) << err;
  EXPECT_FALSE(PathExists(dir_.Sub("MISSING.BIN")));
}

// Two appenders, each with its own handle, never write over each other.
TEST_F(EnvWindowsTest, AppendWritesAtTheEndAsTheSystemFindsIt) {
  WriteFileBytes(dir_.Sub("LOG.TXT"), "");
  std::string err;
  auto a = env_->OpenFile(Board("LOG.TXT"), OpenMode::kWrite, &err);
  auto b = env_->OpenFile(Board("LOG.TXT"), OpenMode::kWrite, &err);
  ASSERT_TRUE(a && b) << err;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a->Append("a\r\n", 3, &err)) << err;
    ASSERT_TRUE(b->Append("bb\r\n", 4, &err)) << err;
  }
  a.reset();
  b.reset();
  std::string want;
  for (int i = 0; i < 50; ++i) want += "a\r\nbb\r\n";
  EXPECT_EQ(ReadFileBytes(dir_.Sub("LOG.TXT")), want);
}

// A file opened to be written alone keeps a board program's one-operation
// open for writing out until it is closed, lets readers in, waits for a
// program's operation under way and gives up on one that keeps the file.
TEST_F(EnvWindowsTest, WriteAloneKeepsOtherWritersOutWhileOpen) {
  std::string err;
  EXPECT_FALSE(env_->OpenFile(Board("NONE.DAT"), OpenMode::kWriteAlone, &err));
  EXPECT_FALSE(PathExists(dir_.Sub("NONE.DAT")));

  WriteFileBytes(dir_.Sub("EMAIL.DAT"), "old");
  auto alone = env_->OpenFile(Board("EMAIL.DAT"), OpenMode::kWriteAlone, &err);
  ASSERT_TRUE(alone) << err;
  {
    Holder writer(Board("EMAIL.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  HANDLE reader = ::CreateFileA(Board("EMAIL.DAT").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  ASSERT_TRUE(alone->Append("+new", 4, &err)) << err;
  alone.reset();

  // A writer that lets go within the wait is waited for.
  auto writer = std::make_unique<Holder>(Board("EMAIL.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer->ok());
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer->Close();
  });
  alone = env_->OpenFile(Board("EMAIL.DAT"), OpenMode::kWriteAlone, &err);
  letting_go.join();
  EXPECT_TRUE(alone) << err;
  alone.reset();

  // One that keeps the file: the open fails, naming the file.
  Holder keeper(Board("EMAIL.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(keeper.ok());
  err.clear();
  EXPECT_FALSE(env_->OpenFile(Board("EMAIL.DAT"), OpenMode::kWriteAlone, &err));
  EXPECT_NE(err.find("EMAIL.DAT"), std::string::npos) << err;
  keeper.Close();
  EXPECT_EQ(ReadFileBytes(dir_.Sub("EMAIL.DAT")), "old+new");
}

// A board program stores by taking the file's length and writing there, in
// one open of its own; Wine's append is no single step either. Appended
// alone, nothing of either lands on the other's bytes, and this program's
// other handle on the file goes on with it; so for a work copy put in place
// while open, beside a handle on the file it replaced.
TEST_F(EnvWindowsTest, AppendAloneNeverLandsOnABoardProgramsStore) {
  constexpr int kStores = 1500;
  constexpr size_t kRecord = 582;
  WriteFileBytes(dir_.Sub("EMAIL.DAT"), "old");
  WriteFileBytes(dir_.Sub("WORK.DAT"), "");
  const std::string path = Board("EMAIL.DAT");
  std::string err;
  auto previous = env_->OpenFile(path, OpenMode::kWrite, &err);
  auto ours = env_->OpenFile(Board("WORK.DAT"), OpenMode::kWrite, &err);
  ASSERT_TRUE(previous && ours) << err;
  ASSERT_TRUE(env_->ReplaceFile(Board("WORK.DAT"), path, &err)) << err;
  auto reader = env_->OpenFile(path, OpenMode::kRead, &err);
  ASSERT_TRUE(reader) << err;
  std::thread board([&] {
    const std::string record(kRecord, 'b');
    for (int i = 0; i < kStores; ++i) {
      HANDLE h;
      while ((h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) == INVALID_HANDLE_VALUE) {
        ::Sleep(1);
      }
      LARGE_INTEGER size;
      DWORD done = 0;
      OVERLAPPED ov{};
      if (::GetFileSizeEx(h, &size)) {
        ov.Offset = static_cast<DWORD>(size.QuadPart);
        ov.OffsetHigh = static_cast<DWORD>(size.QuadPart >> 32);
        ::WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &done, &ov);
      }
      ::CloseHandle(h);
    }
  });
  const std::string record(kRecord, 'a');
  bool appended = true;
  for (int i = 0; i < kStores && appended; ++i) {
    appended = ours->AppendAlone(record.data(), record.size(), &err);
  }
  board.join();
  ASSERT_TRUE(appended) << err;
  EXPECT_EQ(ours->Size(&err), static_cast<int64_t>(2 * kStores * kRecord)) << err;
  EXPECT_EQ(reader->Size(&err), static_cast<int64_t>(2 * kStores * kRecord)) << err;
  const std::string all = ReadFileBytes(dir_.Sub("EMAIL.DAT"));
  int whole_a = 0, whole_b = 0;
  for (size_t at = 0; at + kRecord <= all.size(); at += kRecord) {
    std::string_view r(all.data() + at, kRecord);
    whole_a += r == record ? 1 : 0;
    whole_b += r == std::string(kRecord, 'b') ? 1 : 0;
  }
  EXPECT_EQ(whole_a, kStores);
  EXPECT_EQ(whole_b, kStores);
  ASSERT_TRUE(ours->WriteAt(0, "A", 1, &err)) << err;
  ours.reset();
  reader.reset();
  // The handle taken up again writes into the same file; the previous
  // file's handle stays on it.
  EXPECT_EQ(ReadFileBytes(dir_.Sub("EMAIL.DAT")).substr(0, 1), "A");
  EXPECT_EQ(previous->Size(&err), 3);
  previous.reset();

  // A program that keeps the file open for writing: appended as usual.
  Holder keeper(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(keeper.ok());
  ours = env_->OpenFile(path, OpenMode::kWrite, &err);
  ASSERT_TRUE(ours) << err;
  ASSERT_TRUE(ours->AppendAlone("!", 1, &err)) << err;
  EXPECT_EQ(ours->Size(&err), static_cast<int64_t>(2 * kStores * kRecord + 1));
}

TEST_F(EnvWindowsTest, PathsWithDriveLettersAndEitherSlash) {
  WriteFileBytes(dir_.Sub("sub/FILE.DAT"), "12345");
  const std::string forward = dir_.path() + "/sub/FILE.DAT";
  for (const std::string& path : {Board("sub\\FILE.DAT"), Board("SUB\\file.dat"), forward}) {
    EXPECT_TRUE(env_->IsFile(path)) << path;
    EXPECT_FALSE(env_->IsDirectory(path)) << path;
    EXPECT_EQ(env_->FileSize(path), 5) << path;
  }
  EXPECT_TRUE(env_->IsDirectory(Board("sub")));
  EXPECT_TRUE(env_->IsDirectory(Board("sub\\")));
  EXPECT_FALSE(env_->IsFile(Board("sub")));
  EXPECT_EQ(env_->FileSize(Board("sub")), -1);
  EXPECT_EQ(env_->FileSize(Board("none")), -1);
  EXPECT_FALSE(env_->IsFile(""));
  EXPECT_FALSE(env_->IsDirectory(""));

  // A full path makes its drive current as well.
  char saved[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, saved), 0u);
  std::string err;
  ASSERT_TRUE(env_->SetCurrentDir(Board("sub"), &err)) << err;
  char now[MAX_PATH];
  ::GetCurrentDirectoryA(MAX_PATH, now);
  ASSERT_TRUE(::SetCurrentDirectoryA(saved));
  EXPECT_EQ(std::string(now), Board("sub"));
  EXPECT_FALSE(env_->SetCurrentDir(Board("none"), &err));
  EXPECT_NE(err.find("none"), std::string::npos) << err;

  ASSERT_TRUE(env_->CreateDir(Board("made"), &err)) << err;
  EXPECT_TRUE(env_->IsDirectory(Board("made")));
  EXPECT_FALSE(env_->CreateDir(Board("made"), &err));
  ASSERT_TRUE(env_->RemoveFile(Board("SUB\\FILE.DAT"), &err)) << err;
  EXPECT_FALSE(PathExists(dir_.Sub("sub/FILE.DAT")));
  EXPECT_FALSE(env_->RemoveFile(Board("SUB\\FILE.DAT"), &err));
}

TEST_F(EnvWindowsTest, ListDirNamesTheEntries) {
  WriteFileBytes(dir_.Sub("list/A"), "");
  WriteFileBytes(dir_.Sub("list/b.txt"), "");
  WriteFileBytes(dir_.Sub("list/sub/inner"), "");
  std::filesystem::create_directory(dir_.Sub("empty"));
  std::vector<std::string> names = {"stale"};
  std::string err;
  ASSERT_TRUE(env_->ListDir(Board("LIST"), &names, &err)) << err;
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"A", "b.txt", "sub"}));
  ASSERT_TRUE(env_->ListDir(Board("list\\"), &names, &err)) << err;
  EXPECT_EQ(names.size(), 3u);
  ASSERT_TRUE(env_->ListDir(Board("empty"), &names, &err)) << err;
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  EXPECT_FALSE(env_->ListDir(Board("missing"), &names, &err));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(env_->ListDir(Board("list\\A"), &names, &err));
}

TEST_F(EnvWindowsTest, CopyFileOverRefusesOneFileAndCopiesFromAnOpenFile) {
  WriteFileBytes(dir_.Sub("A.DAT"), "keep");
  std::string err;
  EXPECT_FALSE(env_->CopyFileOver(Board("A.DAT"), Board("a.dat"), &err));
  EXPECT_FALSE(err.empty());
  ASSERT_TRUE(::CreateHardLinkA(Board("LINK.DAT").c_str(), Board("A.DAT").c_str(), nullptr));
  EXPECT_FALSE(env_->CopyFileOver(Board("A.DAT"), Board("LINK.DAT"), &err));
  EXPECT_EQ(ReadFileBytes(dir_.Sub("A.DAT")), "keep");

  WriteFileBytes(dir_.Sub("B.DAT"), "old and longer");
  ASSERT_TRUE(env_->CopyFileOver(Board("A.DAT"), Board("B.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(dir_.Sub("B.DAT")), "keep");

  // A board program writes to the source: the copy shares it all the same.
  WriteFileBytes(dir_.Sub("OPEN.DAT"), "in use");
  Holder writer(Board("OPEN.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(env_->CopyFileOver(Board("OPEN.DAT"), Board("B.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(dir_.Sub("B.DAT")), "in use");
  ASSERT_TRUE(env_->LinkFile(Board("OPEN.DAT"), Board("SECOND.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(dir_.Sub("SECOND.DAT")), "in use");
  EXPECT_FALSE(env_->LinkFile(Board("OPEN.DAT"), Board("B.DAT"), &err));
  EXPECT_EQ(ReadFileBytes(dir_.Sub("B.DAT")), "in use");
}

TEST_F(EnvWindowsTest, ReplaceFilePutsTheSourceInPlace) {
  WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
  WriteFileBytes(dir_.Sub("TARGET.DAT"), "old content");
  std::string err;
  ASSERT_TRUE(env_->ReplaceFile(Board("work.tmp"), Board("TARGET.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), "new");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"TARGET.DAT"}));

  WriteFileBytes(dir_.Sub("WORK.TMP"), "fresh");
  ASSERT_TRUE(env_->ReplaceFile(Board("WORK.TMP"), Board("FRESH.DAT"), &err)) << err;
  EXPECT_EQ(ReadFileBytes(dir_.Sub("FRESH.DAT")), "fresh");

  err.clear();
  EXPECT_FALSE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), "new");
}

// The purge holds a base's files while it puts new ones in their place and
// follows what is still written into the old ones afterwards: its handles
// stay on the old file, the new one takes the name in one step, and no
// second name is left. A board program that has the file open without
// delete sharing at that moment makes the replacement fail with the old
// file in place and the purge's handles on it.
TEST_F(EnvWindowsTest, ReplaceFileKeepsThisProgramsHandlesOnTheOldFile) {
  for (bool board_holds : {false, true}) {
    SCOPED_TRACE(board_holds ? "a board program holds the target" : "only the purge holds it");
    WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
    WriteFileBytes(dir_.Sub("TARGET.DAT"), "old");
    std::string err;
    std::unique_ptr<File> previous = env_->OpenFile(Board("TARGET.DAT"), OpenMode::kWrite, &err);
    std::unique_ptr<File> reader = env_->OpenFile(Board("TARGET.DAT"), OpenMode::kRead, &err);
    std::unique_ptr<File> work = env_->OpenFile(Board("WORK.TMP"), OpenMode::kWrite, &err);
    ASSERT_TRUE(previous && reader && work) << err;
    std::optional<Holder> board;
    if (board_holds) board.emplace(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    const bool replaced = env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err);
    board.reset();
    EXPECT_EQ(replaced, !board_holds) << err;
    // What the purge writes through its handle goes to the file it opened.
    ASSERT_TRUE(previous->Append("+late", 5, &err)) << err;
    ASSERT_TRUE(work->Append("+ours", 5, &err)) << err;
    char buf[16] = {};
    size_t got = 0;
    ASSERT_TRUE(reader->ReadAt(0, buf, sizeof buf, &got, &err)) << err;
    EXPECT_EQ(std::string(buf, got), "old+late");
    EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), board_holds ? "old+late" : "new+ours");
    previous.reset();
    reader.reset();
    work.reset();
    EXPECT_EQ(Entries(), board_holds ? (std::vector<std::string>{"TARGET.DAT", "WORK.TMP"})
                                     : std::vector<std::string>{"TARGET.DAT"});
    std::filesystem::remove(dir_.Sub("WORK.TMP"));
  }
}

// A replacement that a caller looks at the target for right before the
// switch: it asks at the last moment and tries the rename once. Whether it
// was not ready, or a board program opened the target in that moment, the
// target stays as it was, the purge's handle on it still works, and no
// second name is left once the board program lets go.
TEST_F(EnvWindowsTest, ReplaceFileWhenAsksAtTheLastMomentAndTriesOnce) {
  struct Case {
    const char* name;
    bool ready;
    bool board_opens;  // a board program opens the target as ready is asked
    bool replaced;
  } cases[] = {
      {"ready", true, false, true},
      {"not ready", false, false, false},
      {"a board program opens the target then", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
    WriteFileBytes(dir_.Sub("TARGET.DAT"), "old");
    std::string err;
    std::unique_ptr<File> previous = env_->OpenFile(Board("TARGET.DAT"), OpenMode::kWrite, &err);
    ASSERT_TRUE(previous) << err;
    std::optional<Holder> board;
    std::thread store;  // the board program's store lasts 50 ms
    int asked = 0;
    auto ready = [&] {
      ++asked;
      if (c.board_opens) {
        board.emplace(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
        store = std::thread([&] {
          ::Sleep(50);
          board->Close();
        });
      }
      return c.ready;
    };
    bool not_ready = false;
    const bool replaced = env_->ReplaceFileWhen(Board("WORK.TMP"), Board("TARGET.DAT"), ready,
                                                nullptr, &not_ready, &err);
    if (store.joinable()) store.join();
    board.reset();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(replaced, c.replaced) << err;
    EXPECT_EQ(not_ready, !c.replaced);
    if (c.board_opens) {
      EXPECT_FALSE(err.empty());
    }
    ASSERT_TRUE(previous->Append("+late", 5, &err)) << err;
    previous.reset();
    EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), c.replaced ? "new" : "old+late");
    EXPECT_EQ(Entries(), c.replaced ? std::vector<std::string>{"TARGET.DAT"}
                                    : (std::vector<std::string>{"TARGET.DAT", "WORK.TMP"}));
    std::filesystem::remove(dir_.Sub("WORK.TMP"));
  }
}

// Right after the switch, settled runs while no board program can open the
// new file (they don't share deletion), so what it carries over lands ahead
// of the board's next write; the purge's own handles on both files work
// there, and the board gets the file once settled is done. Not called when
// the switch did not happen.
TEST_F(EnvWindowsTest, ReplaceFileWhenKeepsTheBoardOutOfTheNewFileUntilSettled) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "switched" : "not ready");
    WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
    WriteFileBytes(dir_.Sub("TARGET.DAT"), "old+late");
    std::string err;
    std::unique_ptr<File> previous = env_->OpenFile(Board("TARGET.DAT"), OpenMode::kRead, &err);
    ASSERT_TRUE(previous) << err;
    std::unique_ptr<File> work = env_->OpenFile(Board("WORK.TMP"), OpenMode::kWrite, &err);
    ASSERT_TRUE(work) << err;
    bool board_kept_out = false, settled_called = false;
    auto settled = [&] {
      settled_called = true;
      Holder board(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
      board_kept_out = !board.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION;
      // The purge carries what came into the previous file after its look.
      char late[5];
      size_t got = 0;
      ASSERT_TRUE(previous->ReadAt(3, late, sizeof late, &got, &err)) << err;
      ASSERT_TRUE(work->Append(late, got, &err)) << err;
    };
    bool not_ready = false;
    const bool replaced = env_->ReplaceFileWhen(
        Board("WORK.TMP"), Board("TARGET.DAT"), [&] { return ready; }, settled, &not_ready, &err);
    EXPECT_EQ(replaced, ready) << err;
    EXPECT_EQ(settled_called, ready);
    EXPECT_EQ(board_kept_out, ready);
    Holder board(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(board.ok()) << "the board can't open the file after the switch";
    EXPECT_EQ(board.Content(), ready ? "new+late" : "old+late");
    board.Close();
    previous.reset();
    work.reset();
    std::filesystem::remove(dir_.Sub("WORK.TMP"));
  }
}

// Putting a base's previous header file back replaces the new one, which
// the purge holds through the handle it wrote the work copy with (the work
// copy was renamed into place while open): that handle is told apart as the
// file's own, and stays on it.
TEST_F(EnvWindowsTest, AFilePutInPlaceWhileOpenIsReplacedAgainWhileOpen) {
  WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
  WriteFileBytes(dir_.Sub("TARGET.DAT"), "old");
  std::string err;
  std::unique_ptr<File> previous = env_->OpenFile(Board("TARGET.DAT"), OpenMode::kRead, &err);
  std::unique_ptr<File> work = env_->OpenFile(Board("WORK.TMP"), OpenMode::kWrite, &err);
  ASSERT_TRUE(previous && work) << err;
  ASSERT_TRUE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err)) << err;
  WriteFileBytes(dir_.Sub("BACK.TMP"), "back");
  ASSERT_TRUE(env_->ReplaceFile(Board("BACK.TMP"), Board("TARGET.DAT"), &err)) << err;
  ASSERT_TRUE(work->Append("+late", 5, &err)) << err;
  char buf[16] = {};
  size_t got = 0;
  ASSERT_TRUE(work->ReadAt(0, buf, sizeof buf, &got, &err)) << err;
  EXPECT_EQ(std::string(buf, got), "new+late");
  EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), "back");
  previous.reset();
  work.reset();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"TARGET.DAT"}));
}

constexpr DWORD kSetAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The file in the target's place keeps the target's attributes, whether the
// target was renamed over or, held by a board program, rewritten in place.
TEST_F(EnvWindowsTest, ReplaceFileKeepsTheTargetsAttributes) {
  const std::string target = dir_.Sub("TARGET.DAT");
  struct Case {
    DWORD attributes;
    bool held;
  } cases[] = {{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, false},
               {FILE_ATTRIBUTE_HIDDEN, true},
               {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, false},
               {FILE_ATTRIBUTE_NORMAL, false}};
  for (const Case& c : cases) {
    ::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
    WriteFileBytes(target, "old");
    ASSERT_TRUE(::SetFileAttributesA(target.c_str(), c.attributes));
    // As the file system keeps them (Wine keeps some only where it can).
    const DWORD want = ::GetFileAttributesA(target.c_str()) & kSetAttributes;
    Holder board(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!c.held) board.Close();
    std::string err;
    ASSERT_TRUE(ReplaceFileOrRewrite(*env_, Board("WORK.TMP"), Board("TARGET.DAT"), &err))
        << c.attributes << ": " << err;
    board.Close();
    EXPECT_EQ(ReadFileBytes(target), "new") << c.attributes;
    EXPECT_EQ(::GetFileAttributesA(target.c_str()) & kSetAttributes, want) << c.attributes;
  }
  ::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The owner and DACL of a file as text (SDDL), as the system reads them.
std::string SecurityText(const std::string& path) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<char> sd(4096);
  DWORD need = 0;
  if (!::GetFileSecurityA(path.c_str(), kWhat, sd.data(), static_cast<DWORD>(sd.size()), &need)) {
    return "(unreadable: error " + std::to_string(::GetLastError()) + ")";
  }
  char* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(sd.data(), SDDL_REVISION_1, kWhat,
                                                              &text, nullptr)) {
    return "(no text)";
  }
  std::string out = text;
  ::LocalFree(text);
  return out;
}

// The running account's SID as text.
std::string OwnSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<char> info(1024);
  DWORD need = 0;
  bool ok = ::GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()),
                                  &need) != 0;
  ::CloseHandle(token);
  char* text = nullptr;
  if (!ok ||
      !::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
    return "";
  }
  std::string sid = text;
  ::LocalFree(text);
  return sid;
}

// The file in the target's place is open to exactly whom the target was: its
// owner and DACL go with it, whether the target was renamed over or, held by
// a board program, rewritten in place. (Wine keeps a DACL as the Unix
// permission bits it maps to, and every file's owner is the running account;
// docs/RELIABILITY.md names what only Windows shows.)
TEST_F(EnvWindowsTest, ReplaceFileKeepsTheTargetsOwnerAndPermissions) {
  const std::string me = OwnSid();
  ASSERT_FALSE(me.empty());
  const std::string target = dir_.Sub("TARGET.DAT");
  struct Case {
    std::string dacl;  // SDDL, the running account as "ME"
    bool held;
  } cases[] = {{"D:(A;;FA;;;ME)", false},
               {"D:(A;;FA;;;ME)", true},
               {"D:P(A;;FA;;;ME)(A;;FA;;;WD)", false},
               {"D:(A;;FA;;;ME)(A;;FA;;;SY)(A;;FA;;;BA)", false}};
  for (Case& c : cases) {
    for (size_t at; (at = c.dacl.find("ME")) != std::string::npos;) c.dacl.replace(at, 2, me);
    SCOPED_TRACE(c.dacl + (c.held ? ", held" : ""));
    WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
    WriteFileBytes(target, "old");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
        c.dacl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    bool set = ::SetFileSecurityA(target.c_str(), DACL_SECURITY_INFORMATION, sd) != 0;
    ::LocalFree(sd);
    ASSERT_TRUE(set);
    const std::string want = SecurityText(target);
    // Else the case would show nothing.
    ASSERT_NE(want, SecurityText(dir_.Sub("WORK.TMP")));
    Holder board(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!c.held) board.Close();
    std::string err;
    ASSERT_TRUE(ReplaceFileOrRewrite(*env_, Board("WORK.TMP"), Board("TARGET.DAT"), &err)) << err;
    board.Close();
    EXPECT_EQ(ReadFileBytes(target), "new");
    EXPECT_EQ(SecurityText(target), want);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"TARGET.DAT"}));
  }
}

// A read-only target keeps its protection: it is not replaced.
TEST_F(EnvWindowsTest, ReplaceFileLeavesAReadOnlyTarget) {
  const std::string target = dir_.Sub("TARGET.DAT");
  WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
  WriteFileBytes(target, "old");
  ASSERT_TRUE(::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
  std::string err;
  EXPECT_FALSE(env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err));
  EXPECT_NE(err.find("read-only"), std::string::npos) << err;
  // (The system may add the archive attribute to a file written anew.)
  EXPECT_NE(::GetFileAttributesA(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(ReadFileBytes(dir_.Sub("WORK.TMP")), "new");
}

// What ReplaceFile and HeldOpen answer for a target that a board program or
// the sysop holds in each way: only a file held without delete sharing,
// with no other name and no protection of its own, is "held".
TEST_F(EnvWindowsTest, HeldOpenTellsAFileOnlyARewriteInPlaceCanChange) {
  struct Case {
    const char* name;
    DWORD share;       // the holder's sharing; kNoHolder: nobody holds it
    bool read_only;    // the target has the read-only attribute
    bool second_name;  // the target has a hard link
    bool replaced;     // ReplaceFile puts the source in place
    bool held;         // HeldOpen's answer when ReplaceFile failed
    const char* err;   // a part of ReplaceFile's error
  };
  constexpr DWORD kNoHolder = 0xFFFFFFFF;
  constexpr DWORD kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const Case cases[] = {
      {"nobody holds it", kNoHolder, false, false, true, false, ""},
      {"held without delete sharing", kReadWrite, false, false, false, true, "rename"},
      {"held without any sharing", 0, false, false, false, true, "rename"},
      {"held, read-only", kReadWrite, true, false, false, false, "read-only"},
      {"held, with a second name", kReadWrite, false, true, false, false, "other names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.Sub("TARGET.DAT");
    WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
    WriteFileBytes(target, "old");
    if (c.second_name) {
      ASSERT_TRUE(::CreateHardLinkA(dir_.Sub("OTHER.DAT").c_str(), target.c_str(), nullptr));
    }
    std::string err;
    bool replaced = false;
    bool held = false;
    {
      std::optional<Holder> board;
      if (c.share != kNoHolder) {
        board.emplace(Board("TARGET.DAT"), c.share);
        ASSERT_TRUE(board->ok());
      }
      if (c.read_only) {
        ASSERT_TRUE(::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
      }
      replaced = env_->ReplaceFile(Board("WORK.TMP"), Board("TARGET.DAT"), &err);
      held = !replaced && env_->HeldOpen(Board("TARGET.DAT"));
    }
    ::SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(replaced, c.replaced) << err;
    EXPECT_EQ(held, c.held);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_EQ(ReadFileBytes(target), c.replaced ? "new" : "old");
    EXPECT_EQ(PathExists(dir_.Sub("WORK.TMP")), !c.replaced);
    std::filesystem::remove(dir_.Sub("OTHER.DAT"));
    std::filesystem::remove(dir_.Sub("WORK.TMP"));
  }
  EXPECT_FALSE(env_->HeldOpen(Board("MISSING.DAT")));
}

// A board program keeps the target open without delete sharing, so it
// cannot be renamed over: the target is rewritten in place, and the program
// reads the new bytes through its own handle.
TEST_F(EnvWindowsTest, AHeldTargetIsRewrittenInPlace) {
  const std::string old_content = "old content, longer than the new one";
  for (const std::string& fresh : {std::string("new"), std::string(200000, 'n')}) {
    WriteFileBytes(dir_.Sub("WORK.TMP"), fresh);
    WriteFileBytes(dir_.Sub("TARGET.DAT"), old_content);
    Holder board(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(board.ok());
    std::string err;
    ASSERT_TRUE(ReplaceFileOrRewrite(*env_, Board("WORK.TMP"), Board("TARGET.DAT"), &err)) << err;
    EXPECT_EQ(board.Content(), fresh);
    board.Close();
    EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), fresh);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"TARGET.DAT"}));
  }
}

// Without any sharing the target can't be opened to be rewritten either.
TEST_F(EnvWindowsTest, ATargetHeldWithoutAnySharingIsLeftAsItIs) {
  WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
  WriteFileBytes(dir_.Sub("TARGET.DAT"), "old");
  Holder board(Board("TARGET.DAT"), 0);
  ASSERT_TRUE(board.ok());
  std::string err;
  EXPECT_FALSE(ReplaceFileOrRewrite(*env_, Board("WORK.TMP"), Board("TARGET.DAT"), &err));
  EXPECT_NE(err.find("TARGET.DAT"), std::string::npos) << err;
  board.Close();
  EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), "old");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"TARGET.DAT", "WORK.TMP"}));
}

// The purge keeps a base's old header file under a second name before it
// replaces it; that name is a copy, so an in-place rewrite of a held target
// leaves it with the old content.
TEST_F(EnvWindowsTest, ARewriteInPlaceLeavesTheTargetsSecondNameAlone) {
  WriteFileBytes(dir_.Sub("WORK.TMP"), "new");
  WriteFileBytes(dir_.Sub("TARGET.DAT"), "old");
  std::string err;
  ASSERT_TRUE(env_->LinkFile(Board("TARGET.DAT"), Board("TARGET.UNDO"), &err)) << err;
  Holder board(Board("TARGET.DAT"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(board.ok());
  EXPECT_TRUE(ReplaceFileOrRewrite(*env_, Board("WORK.TMP"), Board("TARGET.DAT"), &err)) << err;
  board.Close();
  EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.DAT")), "new");
  EXPECT_EQ(ReadFileBytes(dir_.Sub("TARGET.UNDO")), "old");
  EXPECT_FALSE(PathExists(dir_.Sub(std::string("TARGET.DAT") + kKeepSuffix)));
}

TEST_F(EnvWindowsTest, NamedLockIsTheMutexOfThatName) {
  const std::string name = "tamrel-test-" + std::to_string(::GetCurrentProcessId()) + "-NamedLock";
  EXPECT_TRUE(env_->AcquireNamedLock(name));
  EXPECT_FALSE(env_->AcquireNamedLock(name));
  HANDLE other = ::CreateMutexA(nullptr, FALSE, name.c_str());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ::CloseHandle(other);

  // Another copy made it first; once that one is gone the lock is free.
  HANDLE first = ::CreateMutexA(nullptr, TRUE, (name + "-2").c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(env_->AcquireNamedLock(name + "-2"));
  ::CloseHandle(first);
  EXPECT_TRUE(env_->AcquireNamedLock(name + "-2"));
}

// The zone text matches the offset between the local and the UTC clock,
// worked out without the time zone record. (Wine takes the zone from TZ, so
// the CI runs this test in more than one zone.)
TEST(EnvWindowsZoneTest, TimeZoneTextIsTheLocalClocksOffset) {
  SYSTEMTIME utc;
  SYSTEMTIME local;
  FILETIME utc_ft;
  FILETIME local_ft;
  std::string text;
  int64_t minutes = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::GetSystemTime(&utc);
    ::GetLocalTime(&local);
    ASSERT_TRUE(::SystemTimeToFileTime(&utc, &utc_ft));
    ASSERT_TRUE(::SystemTimeToFileTime(&local, &local_ft));
    auto ticks = [](const FILETIME& ft) {
      return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                  ft.dwLowDateTime);
    };
    // Rounded to whole minutes: the two clocks were read a moment apart.
    int64_t seconds = (ticks(local_ft) - ticks(utc_ft)) / 10000000;
    minutes = (seconds + (seconds >= 0 ? 30 : -30)) / 60;
    text = TimeZoneText(*PlatformEnv());
    if (!text.empty()) break;
  }
  int64_t m = minutes < 0 ? -minutes : minutes;
  char want[16];
  std::snprintf(want, sizeof want, "%c%02d%02d", minutes < 0 ? '-' : '+', static_cast<int>(m / 60),
                static_cast<int>(m % 60));
  EXPECT_EQ(text, want);

  ZoneInfo zone;
  ASSERT_TRUE(PlatformEnv()->LocalZone(&zone));
  TIME_ZONE_INFORMATION tz;
  DWORD id = ::GetTimeZoneInformation(&tz);
  EXPECT_EQ(zone.state, id == TIME_ZONE_ID_DAYLIGHT   ? ZoneInfo::State::kDaylight
                        : id == TIME_ZONE_ID_STANDARD ? ZoneInfo::State::kStandard
                                                      : ZoneInfo::State::kNone);
}

TEST_F(EnvWindowsTest, NowUnixIsTheSystemClock) {
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t now = env_->NowUnix();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST_F(EnvWindowsTest, ShortPathGivesTheEightDotThreeName) {
  WriteFileBytes(dir_.Sub("A long file name.text"), "x");
  WriteFileBytes(dir_.Sub("SHORT.TXT"), "x");
  std::string s = env_->ShortPath(Board("A long file name.text"));
  ASSERT_FALSE(s.empty());
  std::string name = s.substr(s.find_last_of('\\') + 1);
  if (name == "A long file name.text") GTEST_SKIP() << "this volume keeps no short names";
  EXPECT_LE(name.size(), 12u) << s;
  EXPECT_EQ(name.find(' '), std::string::npos) << s;
  EXPECT_NE(name.find('~'), std::string::npos) << s;
  EXPECT_TRUE(env_->IsFile(s)) << s;
  std::string same = env_->ShortPath(Board("SHORT.TXT"));
  EXPECT_EQ(same.substr(same.find_last_of('\\') + 1), "SHORT.TXT");
  EXPECT_EQ(env_->ShortPath(Board("missing file.txt")), "");
}

// Run from a batch file or a test, standard error is redirected: the message
// goes there and the call returns without waiting for anyone.
TEST_F(EnvWindowsTest, ModalErrorWithRedirectedErrorOutputIsWrittenThere) {
  HANDLE file = ::CreateFileA(Board("stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  env_->ShowModalError("Error", "C:\\NALK is an invalid directory!");
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  ::CloseHandle(file);
  EXPECT_EQ(ReadFileBytes(dir_.Sub("stderr.txt")), "Error: C:\\NALK is an invalid directory!\r\n");
}

// A batch file that writes its first argument (and whether a second came)
// into args.out beside itself.
constexpr char kArgsBatch[] =
    "@echo off\r\n"
    ">\"%~dp0args.tmp\" echo [%~1][%~2]\r\n"
    "move /y \"%~dp0args.tmp\" \"%~dp0args.out\" >nul\r\n";

TEST_F(EnvWindowsTest, StartDetachedRunsABatchFileWithItsArgument) {
  WriteFileBytes(dir_.Sub("ACTCLNUP.BAT"), kArgsBatch);
  WriteFileBytes(dir_.Sub("with blank/ACTCLNUP.BAT"), kArgsBatch);
  struct Case {
    std::string program;
    std::string out;
    std::string argument;
  } cases[] = {
      {Board("ACTCLNUP.BAT"), dir_.Sub("args.out"), "17"},
      {Board("with blank\\ACTCLNUP.BAT"), dir_.Sub("with blank/args.out"), "123456"},
  };
  for (const Case& c : cases) {
    std::string err;
    ASSERT_TRUE(env_->StartDetached(c.program, c.argument, &err)) << err;
    ASSERT_TRUE(WaitForPath(c.out)) << c.program;
    EXPECT_EQ(ReadFileBytes(c.out), "[" + c.argument + "][]\r\n") << c.program;
  }
}

TEST_F(EnvWindowsTest, StartDetachedRefusesWhatTheInterpreterWouldRead) {
  WriteFileBytes(dir_.Sub("ACTCLNUP.BAT"), kArgsBatch);
  for (const std::string argument :
       {"1&echo x>pwned", "1 2", "1|more", "\"1\"", "%PATH%", "1>pwned", "(1)", "1^2"}) {
    std::string err;
    EXPECT_FALSE(env_->StartDetached(Board("ACTCLNUP.BAT"), argument, &err)) << argument;
    EXPECT_FALSE(err.empty()) << argument;
  }
  std::string err;
  EXPECT_FALSE(env_->StartDetached(Board("A\"B.BAT"), "1", &err));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(PathExists(dir_.Sub("pwned")));
  EXPECT_FALSE(PathExists(dir_.Sub("args.out")));
}

// The batch file goes on only once the test lets it; a StartDetached that
// waited would never return.
// Elevated, the run starts no batch an account that is no administrator may
// write, nor one in a directory such an account may write; its own, the
// system's and the administrators' alone, it starts. Wine keeps of an
// access list only what maps to the Unix permission bits (the owner's and
// Everyone's entries, see RELIABILITY.md): a batch only some group of
// accounts may write reads there as the owner's alone, a case only Windows
// shows. Unelevated, nothing changes (the other tests here).
TEST_F(EnvWindowsTest, AnElevatedRunStartsNoBatchOthersMayWrite) {
  if (!test::RunsElevated()) GTEST_SKIP() << "the tests do not run elevated here";
  const std::string batch = dir_.Sub("ACTCLNUP.BAT");
  WriteFileBytes(batch, kArgsBatch);
  const std::string dir_kept = "D:(A;OICI;FA;;;ME)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)";
  const struct {
    const char* name;
    std::string file_dacl, dir_dacl;
    const char* why;  // empty: started
  } cases[] = {
      {"its own, the system's and the administrators'",
       "D:(A;;FA;;;ME)(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)", dir_kept, ""},
      {"everyone may write it", "D:(A;;FA;;;ME)(A;;FA;;;WD)", dir_kept, ": it may be written by "},
      {"everyone may write its directory", "D:(A;;FA;;;ME)(A;;0x1200a9;;;WD)",
       "D:(A;OICI;FA;;;ME)(A;OICI;FA;;;WD)", ": its directory "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::SetAccessList(dir_.path(), c.dir_dacl));
    ASSERT_TRUE(test::SetAccessList(batch, c.file_dacl));
    std::filesystem::remove(dir_.Sub("args.out"));
    std::string err;
    const bool started = env_->StartDetached(Board("ACTCLNUP.BAT"), "7", &err);
    ASSERT_TRUE(test::SetAccessList(dir_.path(), dir_kept));
    if (std::string(c.why).empty()) {
      ASSERT_TRUE(started) << err;
      ASSERT_TRUE(WaitForPath(dir_.Sub("args.out")));
      continue;
    }
    EXPECT_FALSE(started);
    EXPECT_NE(err.find(std::string(c.why)), std::string::npos) << err;
    EXPECT_NE(err.find("who is no administrator"), std::string::npos) << err;
  }
}

TEST_F(EnvWindowsTest, StartDetachedDoesNotWait) {
  WriteFileBytes(dir_.Sub("WAIT.BAT"),
                 "@echo off\r\n"
                 ":again\r\n"
                 "if not exist \"%~dp0go\" goto again\r\n"
                 ">\"%~dp0done%1\" echo done\r\n");
  std::string err;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(env_->StartDetached(Board("WAIT.BAT"), std::to_string(i), &err)) << err;
  }
  EXPECT_FALSE(PathExists(dir_.Sub("done1")));
  WriteFileBytes(dir_.Sub("go"), "");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(WaitForPath(dir_.Sub("done" + std::to_string(i))));
}

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
