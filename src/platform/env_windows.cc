// The Win32 side of the platform layer: a front door that hands each
// operation to the piece that does it (windows_file, windows_replace,
// windows_process, windows_clock, windows_console). Every call uses the ANSI
// (-A) functions, so the board's single-byte text reaches the system
// unchanged.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/env.h"
#include "platform/windows_clock.h"
#include "platform/windows_console.h"
#include "platform/windows_file.h"
#include "platform/windows_process.h"
#include "platform/windows_replace.h"

namespace tamrel {
namespace {

class WindowsEnv : public Env {
 public:
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    return win::OpenFile(path, mode, err);
  }
  bool IsFile(const std::string& path) override { return win::IsFile(path); }
  bool IsDirectory(const std::string& path) override { return win::IsDirectory(path); }
  int64_t FileSize(const std::string& path) override { return win::FileSize(path); }
  bool RemoveFile(const std::string& path, std::string* err) override {
    return win::RemoveFile(path, err);
  }
  bool CreateDir(const std::string& path, std::string* err) override {
    return win::CreateDir(path, err);
  }
  bool RemoveDir(const std::string& path, std::string* err) override {
    return win::RemoveDir(path, err);
  }
  bool SyncDir(const std::string& path, std::string* err) override {
    return win::SyncDir(path, err);
  }

  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    bool not_ready = false;
    return win::Replace(source, target, nullptr, nullptr, &not_ready, err);
  }
  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    *not_ready = false;
    return win::Replace(source, target, &ready, settled ? &settled : nullptr, not_ready, err);
  }
  bool HeldOpen(const std::string& path) override { return win::HeldOpen(path); }
  // ReplaceFile keeps this program's handles on the file it replaces.
  bool ReplacedFileStaysOpen() override { return true; }

  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override {
    return win::CopyFileOver(source, target, err);
  }
  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override {
    return win::LinkFile(existing, new_path, err);
  }
  bool ListDir(const std::string& path, std::vector<std::string>* names,
               std::string* err) override {
    return win::ListDir(path, names, err);
  }
  bool SetCurrentDir(const std::string& path, std::string* err) override {
    return win::SetCurrentDir(path, err);
  }
  bool IsLink(const std::string& path) override { return win::IsLink(path); }
  // Not followed: a symbolic link on Windows takes an administrator or
  // developer mode to make, and a board there keeps its files where
  // SYSPATHS.CFG says. A file rewritten through a link puts the new file in
  // the link's place.
  std::string ResolveLink(const std::string& path) override { return path; }
  std::string ShortPath(const std::string& path) override { return win::ShortPath(path); }
  bool MayWrite(const std::string& path) override { return win::MayWrite(path); }

  bool StartDetached(const std::string& program, const std::string& argument,
                     std::string* err) override {
    return win::StartDetached(program, argument, err);
  }
  bool AcquireNamedLock(const std::string& name) override { return win::AcquireNamedLock(name); }
  std::string CommandLine() override { return win::CommandLine(); }
  std::string ProgramName() override { return win::ProgramName(); }

  int64_t NowUnix() override { return win::NowUnix(); }
  int64_t NowMicros() override { return win::NowMicros(); }
  void SleepForMicroseconds(int64_t micros) override { win::SleepForMicroseconds(micros); }
  bool LocalZone(ZoneInfo* zone) override { return win::LocalZone(zone); }

  void ConsoleSetup() override { win::ConsoleSetup(); }
  void ConsoleRestore() override { win::ConsoleRestore(); }
  int64_t ConsoleWrite(const char* data, size_t n) override { return win::ConsoleWrite(data, n); }
  int64_t StderrWrite(const char* data, size_t n) override { return win::StderrWrite(data, n); }
  bool StdoutIsConsole() override { return win::StdoutIsConsole(); }
  bool StderrIsStdout() override { return win::StderrIsStdout(); }
  // The console's own habits: CR LF, and a redirected run's file receives
  // every count as a 6-character field.
  std::string_view ConsoleLineEnd() override { return "\r\n"; }
  bool ProgressWhenRedirected() override { return true; }
  void ConsoleSetColumn(int column) override { win::ConsoleSetColumn(column); }
  bool ConsoleFlushInput() override { return win::ConsoleFlushInput(); }
  void ShowModalError(const std::string& title, const std::string& text) override {
    win::ShowModalError(title, text);
  }
};

}  // namespace

Env* PlatformEnv() {
  static WindowsEnv env;
  return &env;
}

}  // namespace tamrel
