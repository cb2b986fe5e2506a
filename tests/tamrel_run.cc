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
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "common/app_version.h"
#include "test_util.h"

namespace tamrel::test {
namespace {

#ifndef _WIN32
// Where the child's standard output and error go. A terminal's side is
// opened by the child itself, after it has made a session of its own, so the
// terminal becomes its controlling one.
struct ChildOutput {
  int out_fd = -1;
  int err_fd = -1;
  std::string terminal;  // the terminal's path; output and error both go there
};

// Everything the child's exec needs, made before the fork: the child of a
// process with threads may call nothing but async-signal-safe functions
// (no allocation, no setenv) until it execs.
struct ChildExec {
  std::string program;  // a path: the child does no search
  std::vector<std::string> words;
  std::vector<std::string> environment;
  std::vector<char*> argv, envp;  // into words and environment
};

// The path of program in PATH; program itself when it is in none.
std::string FindInPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// This process's environment with name set to value.
void SetIn(std::vector<std::string>* environment, const std::string& name,
           const std::string& value) {
  const std::string prefix = name + "=";
  for (std::string& e : *environment) {
    if (e.starts_with(prefix)) {
      e = prefix + value;
      return;
    }
  }
  environment->push_back(prefix + value);
}

void PrepareExec(const std::vector<std::string>& words, const TamrelRunOptions& options,
                 ChildExec* exec) {
  for (char** e = environ; *e != nullptr; ++e) exec->environment.push_back(*e);
  if (options.utc) SetIn(&exec->environment, "TZ", "UTC");
  exec->program = TAMREL_BINARY;
  if (!options.fake_time.empty()) {
    // faketime preloads its library ahead of the sanitizers' runtime, which
    // then must not insist on coming first.
    const char* asan = ::getenv("ASAN_OPTIONS");
    SetIn(&exec->environment, "ASAN_OPTIONS",
          std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    exec->program = FindInPath("faketime");
    exec->words = {"faketime", "-f", "@" + options.fake_time};
  }
  exec->words.push_back(TAMREL_BINARY);
  exec->words.insert(exec->words.end(), words.begin(), words.end());
  for (std::string& w : exec->words) exec->argv.push_back(w.data());
  exec->argv.push_back(nullptr);
  for (std::string& e : exec->environment) exec->envp.push_back(e.data());
  exec->envp.push_back(nullptr);
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void ExecTamrel(const char* dir, const ChildExec& exec, const ChildOutput& output,
                             const TamrelRunOptions& options) {
  int out_fd = output.out_fd, err_fd = output.err_fd;
  if (!output.terminal.empty()) {
    ::setsid();
    out_fd = err_fd = ::open(output.terminal.c_str(), O_RDWR);
    if (out_fd < 0) ::_exit(120);
  }
  int in_fd = ::open("/dev/null", O_RDONLY);
  if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(120);
  }
  // The run lock is a name in the network namespace, shared with every
  // other program on the machine (other test runs among them); a namespace
  // of its own, where the account may make one, keeps them apart.
  if (options.own_lock_namespace && ::geteuid() == 0) ::unshare(CLONE_NEWNET);
  if (options.uid >= 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.gid)) != 0 ||
        ::setuid(static_cast<uid_t>(options.uid)) != 0) {
      ::_exit(121);
    }
  }
  if (::chdir(dir) != 0) ::_exit(122);
  ::execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
  ::_exit(123);
}

// Reads fd to its end: end of file for a pipe, EIO for a terminal whose
// other side every holder has closed.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

int OpenCapture(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// The POSIX run: tamrel started directly (no shell), its output where the
// options send it.
void RunPosix(const std::string& dir, const std::string& args, const TamrelRunOptions& options,
              TamrelRun* run) {
  std::vector<std::string> words;
  std::istringstream split(args);
  for (std::string w; split >> w;) words.push_back(w);
  TempDir scratch;
  const std::string out_path = scratch.Sub("out"), err_path = scratch.Sub("err");
  ChildOutput child_output;
  int reader = -1;  // the pipe's or the terminal's side this process reads
  int held_terminal = -1;
  if (options.output == Output::kTerminal) {
    reader = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || ::fcntl(reader, F_SETFD, FD_CLOEXEC) != 0 || ::grantpt(reader) != 0 ||
        ::unlockpt(reader) != 0) {
      ADD_FAILURE() << "no pseudo-terminal for the run";
      if (reader >= 0) ::close(reader);
      return;
    }
    child_output.terminal = ::ptsname(reader);
    // Held open here until the child has its own, so the reads below can't
    // see a terminal nobody has opened yet as one everybody has closed.
    held_terminal = ::open(child_output.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw, so the bytes read are the bytes tamrel wrote (no LF turned into
    // CR LF on the way): a setting of the terminal, which the child's open
    // finds.
    struct termios raw;
    if (held_terminal >= 0 && ::tcgetattr(held_terminal, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(held_terminal, TCSANOW, &raw);
    }
  } else {
    if (options.output == Output::kPipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the run";
        return;
      }
      reader = fds[0];
      child_output.out_fd = fds[1];
    } else {
      child_output.out_fd = OpenCapture(out_path);
    }
    child_output.err_fd = options.merge_stderr ? child_output.out_fd : OpenCapture(err_path);
  }
  ChildExec exec;
  PrepareExec(words, options, &exec);
  std::fflush(nullptr);
  pid_t child = -1;
  if (child_output.terminal.empty() ? child_output.out_fd < 0 || child_output.err_fd < 0
                                    : held_terminal < 0) {
    ADD_FAILURE() << "can't capture the run's output in " << scratch.path();
  } else {
    child = ::fork();
    if (child == 0) ExecTamrel(dir.c_str(), exec, child_output, options);
    if (child > 0 && options.watcher != nullptr) options.watcher->Started(child);
  }
  // Only the child may hold the writing sides now, so the reads below end
  // when it does. The child keeps its copy of the held terminal until its
  // exec, by which time it has the terminal open as its own.
  if (held_terminal >= 0) ::close(held_terminal);
  if (child_output.out_fd >= 0) ::close(child_output.out_fd);
  if (child_output.err_fd >= 0 && child_output.err_fd != child_output.out_fd) {
    ::close(child_output.err_fd);
  }
  if (reader >= 0) {
    if (child > 0) run->out = ReadToEnd(reader);
    ::close(reader);
  }
  int status = 0;
  if (child > 0 && options.watcher != nullptr) {
    // Waits for the end without reaping, so the watcher's last look at the
    // process can't reach another one that took its id.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    options.watcher->Ended();
  }
  if (child > 0) {
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == child && WIFEXITED(status)) run->status = WEXITSTATUS(status);
  }
  if (options.output == Output::kFile) run->out = ReadFileBytes(out_path);
  if (child_output.terminal.empty() && !options.merge_stderr) run->err = ReadFileBytes(err_path);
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

#ifdef _WIN32
bool FakeTimeAvailable() { return false; }
#else
bool FakeTimeAvailable() {
  std::string output;
  return RunCommand("faketime -f '@2026-03-01 12:00:00' date +%Y", &output) == 0 &&
         output.starts_with("2026");
}
#endif

std::set<int32_t> ReportedUsers(const std::string& out) {
  std::set<int32_t> users;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Where counts run together before each report line (Windows output into
    // a file or a pipe), the report is the line's last 50 characters.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The closing lines ("N user(s) ...") are no report lines, counts run
    // together before them or not.
    if (line.size() < 50 || line.find("------") != std::string::npos ||
        line.find(" user(s) ") != std::string::npos) {
      continue;
    }
    std::string report = line.substr(line.size() - 50);
    // A report line begins with the user number right-aligned in six
    // columns and a blank; the tail of a line of counts alone (no user
    // reported after them) does not.
    const std::string number = report.substr(0, 6);
    size_t digits = number.find_first_not_of(' ');
    if (digits == std::string::npos || report[6] != ' ' ||
        number.find_first_not_of("0123456789", digits) != std::string::npos) {
      continue;
    }
    users.insert(std::stoi(number));
  }
  return users;
}

TamrelRun RunBuiltTamrel(const std::string& dir, const std::string& args,
                         const TamrelRunOptions& options) {
  const bool held_before = RunLockHeld();
  TamrelRun run;
#ifdef _WIN32
  EXPECT_NE(options.output, Output::kTerminal) << "no terminal runs on Windows";
  std::string command = ProgramWord(TAMREL_BINARY) + " " + args;
  TempDir scratch;
  std::string file = scratch.Sub("tamrel.out");
  if (options.output == Output::kFile) {
    command += " >" + ShellQuote(file);
    if (options.merge_stderr) command += " 2>&1";
  }
  run.status = RunCommand(InDirectory(dir, command), &run.out,
                          options.merge_stderr && options.output == Output::kPipe);
  if (options.output == Output::kFile) run.out = ReadFileBytes(file);
#else
  RunPosix(dir, args, options, &run);
#endif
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
