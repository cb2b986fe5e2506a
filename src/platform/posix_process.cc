// Processes on POSIX: the clean-up programs started, the named lock, the
// process's own arguments.
#include "platform/posix_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <vector>

#include "platform/posix_batch.h"
#include "platform/posix_error.h"
#include "platform/posix_handles.h"
#include "platform/posix_path.h"

namespace tamrel::posix {
namespace {

std::string g_command_line;
std::string g_program_name = "tamrel";

// Children started by StartDetached that may still run.
std::set<pid_t>& Children() {
  static std::set<pid_t> children;
  return children;
}

constexpr size_t kMaxChildren = 8;

void ReapChildren(bool block) {
  auto& children = Children();
  for (auto it = children.begin(); it != children.end();) {
    pid_t r = ::waitpid(*it, nullptr, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) {
      it = children.erase(it);
    } else {
      ++it;
    }
  }
  while (block && children.size() >= kMaxChildren) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      children.clear();
      return;
    }
    children.erase(r);
  }
}

// Closes every descriptor above the standard streams, in the forked child.
// One call where the system has it: closing them one by one up to the limit
// costs milliseconds for each clean-up batch started, and a purge starts one
// for every user it deletes.
void CloseDescriptorsFrom3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) ::close(fd);
}

// Runs in the forked child: only async-signal-safe calls from here on.
// With who, the program runs as that account: its groups, group and user
// are set last, and a run that can't take them all ends without starting
// the program (never as this process's account).
[[noreturn]] void ExecChild(const char* program, char* const argv[], char* const envp[],
                            const StartIdentity* who) {
  ::setsid();
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  CloseDescriptorsFrom3();
  if (who != nullptr) {
    // The system call itself: setgroups is no async-signal-safe call of the
    // C library's. The groups go first; once the user is the account's,
    // nothing else can be changed.
    if (::syscall(SYS_setgroups, static_cast<int>(who->groups.size()), who->groups.data()) != 0 ||
        ::setgid(who->gid) != 0 || ::setuid(who->uid) != 0) {
      ::_exit(126);
    }
  }
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

bool StartDetached(const std::string& program, const std::string& argument, std::string* err) {
  std::string native = NativePath(program);
  // Whose rights the program runs with, and whether at all: everything,
  // the environment included, is made ready here, before the fork.
  StartIdentity who;
  std::string why;
  if (!ProgramMayStart(native, &who, &why)) {
    SetText(err, native + ": " + why);
    return false;
  }
  std::vector<std::string> environment = EnvironmentFor(who);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh";
  std::string arg = argument;
  bool direct = ::access(native.c_str(), X_OK) == 0;
  std::vector<char*> argv;
  if (direct) {
    argv = {native.data(), arg.data(), nullptr};
  } else {
    argv = {shell.data(), native.data(), arg.data(), nullptr};
  }
  const char* exe = direct ? native.c_str() : shell.c_str();
  ReapChildren(/*block=*/true);
  pid_t pid = ::fork();
  if (pid < 0) {
    SetErr(err, "fork", native, errno);
    return false;
  }
  if (pid == 0) ExecChild(exe, argv.data(), envp.data(), who.other_account ? &who : nullptr);
  Children().insert(pid);
  return true;
}

bool AcquireNamedLock(const std::string& name) {
  // An abstract socket address: system-wide, gone with the process however
  // it ends, and nothing in the file system to plant a link on.
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string key = "Tamrel-named-lock/" + name;
  if (key.size() + 1 > sizeof addr.sun_path) key.resize(sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, key.data(), key.size());
  auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + key.size());
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), len) != 0) return false;
  // Kept open on purpose until the process ends.
  fd.release();
  return true;
}

std::string CommandLine() { return g_command_line; }

std::string ProgramName() { return g_program_name; }

}  // namespace tamrel::posix

namespace tamrel {

void SetProcessArguments(int argc, char** argv) {
  posix::g_command_line.clear();
  for (int i = 1; i < argc; ++i) {
    if (i > 1) posix::g_command_line += ' ';
    posix::g_command_line += argv[i];
  }
  if (argc > 0 && argv[0] != nullptr) {
    std::string name = argv[0];
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    if (!name.empty()) posix::g_program_name = name;
  }
}

}  // namespace tamrel
