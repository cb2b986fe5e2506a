// The POSIX side of the platform layer: a front door that hands each
// operation to the piece that does it (posix_file, posix_replace,
// posix_fence, posix_process, posix_clock, posix_console).
#include "platform/env.h"
#include "platform/posix_clock.h"
#include "platform/posix_console.h"
#include "platform/posix_fence.h"
#include "platform/posix_file.h"
#include "platform/posix_path.h"
#include "platform/posix_process.h"
#include "platform/posix_replace.h"

namespace tamrel {
namespace {

// Has no data members: a method either forwards to the posix pieces or answers a constant, so
// whatever must last between calls lives in those pieces. Board paths go down as they came, and
// mapping backslashes and letter case to native names is left to the callee. Env's own fallbacks
// (ReplaceFileWhen, FenceWriters, MoveToFreeName) are all overridden, so none of them runs here.
class PosixEnv : public Env {
 public:
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    return posix::OpenFile(path, mode, err);
  }
  bool IsFile(const std::string& path) override { return posix::IsFile(path); }
  bool IsDirectory(const std::string& path) override { return posix::IsDirectory(path); }
  int64_t FileSize(const std::string& path) override { return posix::FileSize(path); }
  bool RemoveFile(const std::string& path, std::string* err) override {
    return posix::RemoveFile(path, err);
  }
  bool CreateDir(const std::string& path, std::string* err) override {
    return posix::CreateDir(path, err);
  }
  bool RemoveDir(const std::string& path, std::string* err) override {
    return posix::RemoveDir(path, err);
  }
  bool SyncDir(const std::string& path, std::string* err) override {
    return posix::SyncDir(path, err);
  }

  // Takes the same route as ReplaceFileWhen, with a ready that always agrees and no settled step,
  // so both keep one set of rules for owner, permissions and read-only targets.
  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    // Needed only to fill the parameter; the caller learns of a failure from the false result and
    // *err.
    bool not_ready = false;
    return posix::ReplaceFileWhen(
        source, target, [] { return true; }, nullptr, &not_ready, err);
  }
  // Env's default would ask ready before any of the replacement's work begins. Handing ready down
  // lets it be asked just before the switch, which leaves less time for another program's write to
  // go unseen.
  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    return posix::ReplaceFileWhen(source, target, ready, settled, not_ready, err);
  }
  // Must not fall back to ReplaceFile as Env's default does: that would overwrite a target that
  // exists, where this has to fail and leave both files alone.
  bool MoveToFreeName(const std::string& source, const std::string& target,
                      std::string* err) override {
    return posix::MoveToFreeName(source, target, err);
  }
  std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) override {
    return posix::FenceWriters(file, state);
  }
  // A rename over a file that others hold open always succeeds here; they
  // go on with the file they hold.
  bool HeldOpen(const std::string&) override { return false; }
  // A rename changes only the directory entry, so a descriptor opened earlier still reads and
  // writes the old file.
  bool ReplacedFileStaysOpen() override { return true; }

  // Refuses a copy of a file onto itself, also when the two paths differ only in letter case
  // (A.DAT and a.dat), since emptying the target would lose the source.
  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override {
    return posix::CopyFileOver(source, target, err);
  }
  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override {
    return posix::LinkFile(existing, new_path, err);
  }
  // Old entries in *names are dropped, even when the directory is missing and the answer is false.
  bool ListDir(const std::string& path, std::vector<std::string>* names,
               std::string* err) override {
    return posix::ListDir(path, names, err);
  }
  bool SetCurrentDir(const std::string& path, std::string* err) override {
    return posix::SetCurrentDir(path, err);
  }
  bool IsLink(const std::string& path) override { return posix::IsLink(path); }
  std::string ResolveLink(const std::string& path) override { return ResolveBoardLink(path); }
  std::string ShortPath(const std::string& path) override { return posix::ShortPath(path); }
  bool MayWrite(const std::string& path) override { return posix::MayWrite(path); }

  // No shell interprets the argument: "1; touch pwned" reaches the program as its single first
  // argument.
  bool StartDetached(const std::string& program, const std::string& argument,
                     std::string* err) override {
    return posix::StartDetached(program, argument, err);
  }
  // A second request for a name already taken answers false even in the process that holds it.
  bool AcquireNamedLock(const std::string& name) override { return posix::AcquireNamedLock(name); }
  // This and ProgramName rely on SetProcessArguments having been called first.
  std::string CommandLine() override { return posix::CommandLine(); }
  std::string ProgramName() override { return posix::ProgramName(); }

  int64_t NowUnix() override { return posix::NowUnix(); }
  int64_t NowMicros() override { return posix::NowMicros(); }
  void SleepForMicroseconds(int64_t micros) override { posix::SleepForMicroseconds(micros); }
  bool LocalZone(ZoneInfo* zone) override { return posix::LocalZone(zone); }

  void ConsoleSetup() override { posix::ConsoleSetup(); }
  // Does nothing, so shared code can still pair it with ConsoleSetup.
  void ConsoleRestore() override {}
  int64_t ConsoleWrite(const char* data, size_t n) override { return posix::ConsoleWrite(data, n); }
  int64_t StderrWrite(const char* data, size_t n) override { return posix::StderrWrite(data, n); }
  bool StdoutIsConsole() override { return posix::StdoutIsConsole(); }
  bool StderrIsStdout() override { return posix::StderrIsStdout(); }
  // A POSIX tool's output into a log or a pipe is lines ending in LF, without
  // the counts a terminal shows in place.
  std::string_view ConsoleLineEnd() override { return "\n"; }
  bool ProgressWhenRedirected() override { return false; }
  void ConsoleSetColumn(int column) override { posix::ConsoleSetColumn(column); }
  bool ConsoleFlushInput() override { return posix::ConsoleFlushInput(); }
  void ShowModalError(const std::string& title, const std::string& text) override {
    posix::ShowModalError(title, text);
  }
};

}  // namespace

// Built at the first call, which the language makes safe between threads; later calls answer the
// same pointer, which callers must not delete.
Env* PlatformEnv() {
  static PosixEnv env;
  return &env;
}

}  // namespace tamrel
