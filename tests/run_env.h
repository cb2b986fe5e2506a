// The Env of a whole run of the tool inside the test process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

// Gives Main() what the executable would get from its process: a command
// line, a fixed clock in UTC, sleeps that take no time, a free run lock (the
// real one is system-wide and would stay held by the test process) and
// clean-up processes that are counted, not started. The console is only
// recorded: standard output, standard error and message boxes each into a
// text of its own. Output goes as to a redirected Windows console whatever
// the platform (CR LF, progress counts included), so that the same
// expectations hold everywhere and the counts show how far a walk got.
class RunEnv : public test::TestEnvWrapper {
 public:
  RunEnv(Env* target, std::string command_line, int64_t now)
      : TestEnvWrapper(target), command_line_(std::move(command_line)), now_(now) {}

  // What the runs wrote since the last ClearOutput.
  std::string console_text;
  std::string stderr_text;
  std::string modal_text;  // "title: text" of each message box
  int modal_errors() const { return modal_errors_; }
  int started_processes() const { return started_processes_; }
  void ClearOutput() {
    console_text.clear();
    stderr_text.clear();
    modal_text.clear();
    modal_errors_ = 0;
    started_processes_ = 0;
  }

  bool AcquireNamedLock(const std::string&) override { return true; }
  std::string CommandLine() override { return command_line_; }
  std::string ProgramName() override { return "Tamrel"; }
  int64_t NowUnix() override { return now_; }
  // No board program stores here: a wait for one would only slow the runs.
  void SleepForMicroseconds(int64_t) override {}
  bool LocalZone(ZoneInfo* zone) override {
    *zone = ZoneInfo{};
    return true;
  }
  void ConsoleSetup() override {}
  void ConsoleRestore() override {}
  int64_t ConsoleWrite(const char* data, size_t n) override {
    console_text.append(data, n);
    return static_cast<int64_t>(n);
  }
  int64_t StderrWrite(const char* data, size_t n) override {
    stderr_text.append(data, n);
    return static_cast<int64_t>(n);
  }
  bool StdoutIsConsole() override { return false; }
  std::string_view ConsoleLineEnd() override { return "\r\n"; }
  bool ProgressWhenRedirected() override { return true; }
  void ConsoleSetColumn(int) override {}
  bool ConsoleFlushInput() override { return true; }
  void ShowModalError(const std::string& title, const std::string& text) override {
    modal_text += title + ": " + text;
    ++modal_errors_;
  }
  bool StartDetached(const std::string&, const std::string&, std::string*) override {
    ++started_processes_;
    return true;
  }

 private:
  std::string command_line_;
  int64_t now_;
  int modal_errors_ = 0;
  int started_processes_ = 0;
};

}  // namespace tamrel::test
