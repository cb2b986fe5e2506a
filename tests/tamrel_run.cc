#include "tamrel_run.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#endif

#include <gtest/gtest.h>

#include <algorithm>

#include "common/app_version.h"
#include "test_util.h"

namespace tamrel::test {
namespace {

#ifndef _WIN32
// Runs the shell command line with a pseudo-terminal as standard output and
// error. The terminal is raw, so the bytes read are the bytes tamrel wrote
// (no LF turned into CR LF on the way).
int RunOnTerminal(const std::string& command, std::string* out) {
  out->clear();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  std::string slave_name = ::ptsname(master);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    struct termios raw;
    if (::tcgetattr(slave, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(slave, TCSANOW, &raw);
    }
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(slave);
    ::close(master);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: every holder of the terminal's other side is gone
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

}  // namespace

std::string Banner(const std::string& newline) {
  return newline + "Tamrel v" + kAppVersion + newline +
         "User base purge for Nalk bulletin-board systems" + newline + "-----------------------" +
         newline + newline;
}

#ifdef _WIN32
bool RunLockHeld() {
  // The lock is the mutex "Tamrel"; opening it does not take it.
  HANDLE mutex = ::OpenMutexA(SYNCHRONIZE, FALSE, "Tamrel");
  if (mutex == nullptr) return false;
  ::CloseHandle(mutex);
  return true;
}
#else
bool RunLockHeld() {
  // The lock is a bound abstract socket (PosixEnv::AcquireNamedLock); the
  // kernel lists those with a leading '@'.
  const std::string listed = "@Tamrel-named-lock/Tamrel";
  std::ifstream sockets("/proc/net/unix");
  std::string line;
  while (std::getline(sockets, line)) {
    if (line.ends_with(listed)) return true;
  }
  return false;
}
#endif

TamrelRun RunBuiltTamrel(const std::string& dir, const std::string& args,
                         const TamrelRunOptions& options) {
  std::string command = ProgramWord(TAMREL_BINARY) + " " + args;
#ifndef _WIN32
  if (options.utc) command = "TZ=UTC " + command;
#endif
  TempDir scratch;
  std::string file = scratch.Sub("tamrel.out");
  if (options.output == Output::kFile) {
    command += " >" + ShellQuote(file);
    if (options.merge_stderr) command += " 2>&1";
  }
  const bool held_before = RunLockHeld();
  TamrelRun run;
#ifdef _WIN32
  EXPECT_NE(options.output, Output::kTerminal) << "no terminal runs on Windows";
  run.status = RunCommand(InDirectory(dir, command), &run.out,
                          options.merge_stderr && options.output == Output::kPipe);
#else
  if (options.output == Output::kTerminal) {
    // Standard input stays the empty one; output and error go to the terminal.
    run.status =
        RunOnTerminal("cd " + ShellQuote(dir) + " && " + command + " </dev/null", &run.out);
  } else {
    run.status = RunCommand(InDirectory(dir, command), &run.out,
                            options.merge_stderr && options.output == Output::kPipe);
  }
#endif
  if (options.output == Output::kFile) run.out = ReadFileBytes(file);
  // A refused second copy ends right after its banner.
  if (!options.refusal_expected && WithoutCarriageReturns(run.out) == Banner("\n") &&
      (held_before || RunLockHeld())) {
    ADD_FAILURE() << "tamrel was refused: another copy of tamrel on this machine holds the run "
                     "lock (its output ends after the banner). Run the tests again when the "
                     "other copy has ended.";
  }
  return run;
}

}  // namespace tamrel::test
