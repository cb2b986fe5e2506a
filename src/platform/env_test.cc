// What every platform's Env answers alike.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace tamrel {
namespace {

// A sleep lasts at least as long as asked, measured on the monotonic clock
// (Windows sleeps whole milliseconds: 1.5 ms must not become 1); a sleep of
// no time, or less, returns.
TEST(PlatformEnvTest, SleepsLastAtLeastAsLongAsAskedOnTheMonotonicClock) {
  Env* env = PlatformEnv();
  // Every check here is a lower bound. A busy machine may wake the thread late, so an upper bound
  // would fail on load alone.
  int64_t start = env->NowMicros();
  env->SleepForMicroseconds(0);
  // A negative length is asked for as well as zero: read as an unsigned count it would be an
  // enormous wait, and the test would hang here instead of failing a check.
  env->SleepForMicroseconds(-1000);
  int64_t after_nothing = env->NowMicros();
  // Equal readings are allowed, since both can fall within the same microsecond when nothing was
  // slept.
  EXPECT_GE(after_nothing, start);
  env->SleepForMicroseconds(1500);
  int64_t after_short = env->NowMicros();
  // The span starts at the reading taken just before this sleep, so the earlier calls cannot help
  // it reach 1500. A sleep cut to 1 ms could end near 1000 and fail.
  EXPECT_GE(after_short - after_nothing, 1500);
  env->SleepForMicroseconds(20000);
  EXPECT_GE(env->NowMicros() - after_short, 20000);
}

// A directory's entries go to the disk (or the system keeps them safe
// itself); a directory that is not there is a failure that names it.
TEST(PlatformEnvTest, SyncDirFlushesADirectoryAndNamesOneThatIsMissing) {
  Env* env = PlatformEnv();
  test::TempDir dir;
  // The file gives the directory a fresh entry to flush, so that the call below is not made on an
  // empty directory.
  test::WriteFileBytes(dir.Sub("NEW.DAT"), "x");
  std::string err;
  EXPECT_TRUE(env->SyncDir(dir.path(), &err)) << err;
  EXPECT_FALSE(env->SyncDir(dir.Sub("MISSING"), &err));
  // Just the last part of the path is looked for, because the temporary directory's own path and
  // the wording around it can differ between systems.
  EXPECT_NE(err.find("MISSING"), std::string::npos) << err;
}

// An Env that answers nothing and writes down the name of each operation
// asked of it.
class RecordingEnv : public Env {
 public:
  // Names are kept in the order of the calls. A list, and not just the last name, lets the test
  // notice an operation handed on twice or turned into several others.
  std::vector<std::string> calls;

  // The parameters have no names because the arguments are ignored; the error string stays as the
  // caller left it. The nullptr goes through Seen as a std::nullptr_t and becomes an empty
  // unique_ptr on return.
  std::unique_ptr<File> OpenFile(const std::string&, OpenMode, std::string*) override {
    return Seen("OpenFile", nullptr);
  }
  bool IsFile(const std::string&) override { return Seen("IsFile", false); }
  bool IsDirectory(const std::string&) override { return Seen("IsDirectory", false); }
  int64_t FileSize(const std::string&) override { return Seen("FileSize", int64_t{-1}); }
  bool RemoveFile(const std::string&, std::string*) override { return Seen("RemoveFile", false); }
  bool CreateDir(const std::string&, std::string*) override { return Seen("CreateDir", false); }
  bool RemoveDir(const std::string&, std::string*) override { return Seen("RemoveDir", false); }
  bool SyncDir(const std::string&, std::string*) override { return Seen("SyncDir", false); }
  bool ReplaceFile(const std::string&, const std::string&, std::string*) override {
    return Seen("ReplaceFile", false);
  }
  // Neither function passed in is called and the bool is not written, so a caller learns nothing
  // from them here.
  bool ReplaceFileWhen(const std::string&, const std::string&, const std::function<bool()>&,
                       const std::function<void()>&, bool*, std::string*) override {
    return Seen("ReplaceFileWhen", false);
  }
  std::unique_ptr<WriterFence> FenceWriters(File*, FenceState*) override {
    return Seen("FenceWriters", nullptr);
  }
  bool MoveToFreeName(const std::string&, const std::string&, std::string*) override {
    return Seen("MoveToFreeName", false);
  }
  bool HeldOpen(const std::string&) override { return Seen("HeldOpen", false); }
  bool ReplacedFileStaysOpen() override { return Seen("ReplacedFileStaysOpen", false); }
  bool CopyFileOver(const std::string&, const std::string&, std::string*) override {
    return Seen("CopyFileOver", false);
  }
  bool LinkFile(const std::string&, const std::string&, std::string*) override {
    return Seen("LinkFile", false);
  }
  bool ListDir(const std::string&, std::vector<std::string>*, std::string*) override {
    return Seen("ListDir", false);
  }
  bool SetCurrentDir(const std::string&, std::string*) override {
    return Seen("SetCurrentDir", false);
  }
  bool IsLink(const std::string&) override { return Seen("IsLink", false); }
  // Here T is const char*, and the std::string is built from it on return.
  std::string ResolveLink(const std::string&) override { return Seen("ResolveLink", ""); }
  std::string ShortPath(const std::string&) override { return Seen("ShortPath", ""); }
  bool MayWrite(const std::string&) override { return Seen("MayWrite", false); }
  bool StartDetached(const std::string&, const std::string&, std::string*) override {
    return Seen("StartDetached", false);
  }
  bool AcquireNamedLock(const std::string&) override { return Seen("AcquireNamedLock", false); }
  std::string CommandLine() override { return Seen("CommandLine", ""); }
  std::string ProgramName() override { return Seen("ProgramName", ""); }
  int64_t NowUnix() override { return Seen("NowUnix", int64_t{0}); }
  int64_t NowMicros() override { return Seen("NowMicros", int64_t{0}); }
  // Operations that return void still go through Seen to be recorded; the 0 merely gives T a type
  // and is dropped.
  void SleepForMicroseconds(int64_t) override { Seen("SleepForMicroseconds", 0); }
  bool LocalZone(ZoneInfo*) override { return Seen("LocalZone", false); }
  void ConsoleSetup() override { Seen("ConsoleSetup", 0); }
  void ConsoleRestore() override { Seen("ConsoleRestore", 0); }
  int64_t ConsoleWrite(const char*, size_t) override { return Seen("ConsoleWrite", int64_t{0}); }
  int64_t StderrWrite(const char*, size_t) override { return Seen("StderrWrite", int64_t{0}); }
  bool StdoutIsConsole() override { return Seen("StdoutIsConsole", false); }
  bool StderrIsStdout() override { return Seen("StderrIsStdout", false); }
  // The view points into a string literal, which lasts as long as the program, so it stays valid
  // after the return.
  std::string_view ConsoleLineEnd() override { return Seen("ConsoleLineEnd", "\n"); }
  bool ProgressWhenRedirected() override { return Seen("ProgressWhenRedirected", false); }
  void ConsoleSetColumn(int) override { Seen("ConsoleSetColumn", 0); }
  bool ConsoleFlushInput() override { return Seen("ConsoleFlushInput", false); }
  void ShowModalError(const std::string&, const std::string&) override {
    Seen("ShowModalError", 0);
  }

 private:
  // T is deduced from the answer, taken by value, and each override converts it to its own return
  // type. That lets one helper serve bools, numbers, pointers and strings.
  template <typename T>
  T Seen(const char* name, T answer) {
    calls.emplace_back(name);
    return answer;
  }
};

// Each operation asked of a wrapper reaches its target as that operation,
// those that Env answers itself by default included: a wrapper that let Env
// answer one (a replacement with a moment done as a plain ReplaceFile, no
// fence, a move done as a replacement) would change what a wrapped Env does.
TEST(EnvWrapperTest, HandsEveryOperationToItsTarget) {
  RecordingEnv recorder;
  EnvWrapper wrapper(&recorder);
  // Calls go through the base pointer, so an operation the wrapper does not override runs Env's
  // own version, as it would for any user of an Env.
  Env* env = &wrapper;
  std::string err;
  std::vector<std::string> names;
  bool flag = false;
  FenceState state = FenceState::kUp;
  ZoneInfo zone;
  // The loop below checks just the rows listed here, so a new operation needs a row as well as an
  // override in RecordingEnv. The lambdas capture the locals above by reference, and those outlive
  // the table's use; what they hold afterwards is not checked.
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"OpenFile", [&] { env->OpenFile("A", OpenMode::kRead, &err); }},
      {"IsFile", [&] { env->IsFile("A"); }},
      {"IsDirectory", [&] { env->IsDirectory("A"); }},
      {"FileSize", [&] { env->FileSize("A"); }},
      {"RemoveFile", [&] { env->RemoveFile("A", &err); }},
      {"CreateDir", [&] { env->CreateDir("A", &err); }},
      {"RemoveDir", [&] { env->RemoveDir("A", &err); }},
      {"SyncDir", [&] { env->SyncDir("A", &err); }},
      {"ReplaceFile", [&] { env->ReplaceFile("A", "B", &err); }},
      {"ReplaceFileWhen",
       [&] {
         // The two lambdas merely fill the parameters, as the recorder calls neither.
         env->ReplaceFileWhen(
             "A", "B", [] { return true; }, [] {}, &flag, &err);
       }},
      {"FenceWriters", [&] { env->FenceWriters(nullptr, &state); }},
      {"MoveToFreeName", [&] { env->MoveToFreeName("A", "B", &err); }},
      {"HeldOpen", [&] { env->HeldOpen("A"); }},
      {"ReplacedFileStaysOpen", [&] { env->ReplacedFileStaysOpen(); }},
      {"CopyFileOver", [&] { env->CopyFileOver("A", "B", &err); }},
      {"LinkFile", [&] { env->LinkFile("A", "B", &err); }},
      {"ListDir", [&] { env->ListDir("A", &names, &err); }},
      {"SetCurrentDir", [&] { env->SetCurrentDir("A", &err); }},
      {"IsLink", [&] { env->IsLink("A"); }},
      {"ResolveLink", [&] { env->ResolveLink("A"); }},
      {"ShortPath", [&] { env->ShortPath("A"); }},
      {"MayWrite", [&] { env->MayWrite("A"); }},
      {"StartDetached", [&] { env->StartDetached("A", "1", &err); }},
      {"AcquireNamedLock", [&] { env->AcquireNamedLock("A"); }},
      {"CommandLine", [&] { env->CommandLine(); }},
      {"ProgramName", [&] { env->ProgramName(); }},
      {"NowUnix", [&] { env->NowUnix(); }},
      {"NowMicros", [&] { env->NowMicros(); }},
      {"SleepForMicroseconds", [&] { env->SleepForMicroseconds(1); }},
      {"LocalZone", [&] { env->LocalZone(&zone); }},
      {"ConsoleSetup", [&] { env->ConsoleSetup(); }},
      {"ConsoleRestore", [&] { env->ConsoleRestore(); }},
      {"ConsoleWrite", [&] { env->ConsoleWrite("x", 1); }},
      {"StderrWrite", [&] { env->StderrWrite("x", 1); }},
      {"StdoutIsConsole", [&] { env->StdoutIsConsole(); }},
      {"StderrIsStdout", [&] { env->StderrIsStdout(); }},
      {"ConsoleLineEnd", [&] { env->ConsoleLineEnd(); }},
      {"ProgressWhenRedirected", [&] { env->ProgressWhenRedirected(); }},
      {"ConsoleSetColumn", [&] { env->ConsoleSetColumn(1); }},
      {"ConsoleFlushInput", [&] { env->ConsoleFlushInput(); }},
      {"ShowModalError", [&] { env->ShowModalError("A", "B"); }},
  };
  for (const auto& [name, call] : operations) {
    // Without this the list would still hold the names from earlier rows, and each comparison
    // after the first would fail.
    recorder.calls.clear();
    call();
    // The whole list must be this one name. For the ReplaceFileWhen row, an empty list means the
    // call did not reach the recorder, and a list holding ReplaceFile means it arrived as another
    // operation. The name is printed to tell which row failed.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{name}) << name;
  }
}

// The ending of a replaced file's second name is the one set last.
TEST(PlatformEnvTest, SecondNamesEndAsSet) {
  // The suffix is state shared beyond this test, so a copy of it is kept to put back for whatever
  // runs later in the same process.
  const std::string was = SecondNameSuffix();
  SetSecondNameSuffix(".left-over");
  // EXPECT lets the test go on after a mismatch, so the restoring call below still runs; an ASSERT
  // would return first and leave the changed suffix in place.
  EXPECT_EQ(SecondNameSuffix(), ".left-over");
  SetSecondNameSuffix(was);
  // This also shows that a second set replaces the first one.
  EXPECT_EQ(SecondNameSuffix(), was);
}

}  // namespace
}  // namespace tamrel
