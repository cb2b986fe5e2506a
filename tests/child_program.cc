/*
 * Lets the test binary run as another program: a name maps to a function, and Start launches the
 * same binary again with switches naming that program and the parent's pid. In the new process
 * IsChildProgramCall must have answered true before RunChildProgram looks the name up and passes
 * the remaining words on. The parent collects the result with WaitForExit.
 */
#include "child_program.h"

#ifndef _WIN32
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstring>
#include <filesystem>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string_view>

#ifndef _WIN32
extern char** environ;
#endif

namespace tamrel::test {
namespace {

constexpr std::string_view kChildSwitch = "--tamrel-test-child=";
constexpr std::string_view kParentSwitch = "--tamrel-test-parent=";

// Made on first use, so registrations at namespace scope work in whatever order the files are
// initialised; it is not deleted, so it outlasts static destruction.
std::map<std::string, ChildProgram::Main>& Programs() {
  static auto* programs = new std::map<std::string, ChildProgram::Main>;
  return *programs;
}

// Makes the program end when its parent does, however the parent ends (a
// board writer must not write on after its test has gone); false when the
// parent named on the command line has ended already.
bool EndWithParent(std::string_view parent) {
#ifdef _WIN32
  (void)parent;
  return true;
#else
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  // A parent that ended before the prctl call brings no signal, but the child then has another
  // parent, so the pids differ.
  return std::to_string(::getppid()) == parent;
#endif
}

}  // namespace

ChildProgram::ChildProgram(std::string name, Main main) : name_(std::move(name)) {
  Programs()[name_] = main;
}

bool IsChildProgramCall(int argc, char** argv) {
  return argc >= 2 && std::string_view(argv[1]).starts_with(kChildSwitch);
}

int RunChildProgram(int argc, char** argv) {
  const std::string name(std::string_view(argv[1]).substr(kChildSwitch.size()));
  auto it = Programs().find(name);
  if (it == Programs().end()) {
    std::fprintf(stderr, "no child program %s in this binary\n", name.c_str());
    return 125;
  }
  // Words 0 and 1 are the binary and the child switch; after a parent switch the program's own
  // arguments begin at 3.
  int first = 2;
  if (argc > 2 && std::string_view(argv[2]).starts_with(kParentSwitch)) {
    if (!EndWithParent(std::string_view(argv[2]).substr(kParentSwitch.size()))) return 125;
    first = 3;
  }
  return it->second(std::vector<std::string>(argv + first, argv + argc));
}

#ifndef _WIN32

pid_t ChildProgram::Start(const std::vector<std::string>& args, std::string* err,
                          int stdout_fd) const {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    *err = "can't find the test binary: " + ec.message();
    return -1;
  }
  std::vector<std::string> words = {self, std::string(kChildSwitch) + name_,
                                    std::string(kParentSwitch) + std::to_string(::getpid())};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // argv points into the strings of words, so words must not change from here until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (error != 0) {
    *err = "posix_spawn(" + self + ") for " + name_ + ": " + std::strerror(error);
    return -1;
  }
  return pid;
}

int WaitForExit(pid_t child) {
  int status = 0;
  pid_t waited;
  // A signal handled during the wait interrupts it without the child having ended, so it is taken
  // up again.
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif  // _WIN32

}  // namespace tamrel::test
