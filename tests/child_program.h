// Programs of the test binary's own, for the tests that need another process
// doing real work (a board program writing, a copy of tamrel holding its
// lock, another account replacing a file). The binary started as
//
//   tamrel_tests --tamrel-test-child=NAME --tamrel-test-parent=PID ARG...
//
// runs the program registered as NAME with the ARGs instead of the tests
// (tests/test_main.cc), and ends when the process PID does.
//
// A test starts such a program rather than fork a copy of itself: a child
// forked from a process with threads (the platform layer's background, a
// test's own) may call nothing but async-signal-safe functions until it
// execs, since a lock another thread held at the fork (the allocator's, the
// sanitizers') stays held for good in the child.
#pragma once

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace tamrel::test {

class ChildProgram {
 public:
  // The program's whole life: answers its exit status.
  using Main = int (*)(const std::vector<std::string>& args);

  // Registers main as the program name; made at namespace scope in the file
  // whose tests start it.
  ChildProgram(std::string name, Main main);
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  const std::string& name() const { return name_; }

#ifndef _WIN32
  // Starts the program in a process of its own (posix_spawn of this
  // binary) with args, standard output into stdout_fd when it is >= 0 (else
  // this process's), standard input and error this process's. Answers its
  // pid, or -1 with *err saying why.
  pid_t Start(const std::vector<std::string>& args, std::string* err, int stdout_fd = -1) const;
#endif

 private:
  std::string name_;
};

// Whether the command line asks for a child program (tests/test_main.cc).
bool IsChildProgramCall(int argc, char** argv);
// Runs the program the command line names; answers its exit status (125
// when no program has that name, or its parent has ended already).
int RunChildProgram(int argc, char** argv);

#ifndef _WIN32
// Waits for the child's end and reaps it; answers its exit status, or -1
// when it did not end by itself (a signal) or is no child of this process.
int WaitForExit(pid_t child);
#endif

}  // namespace tamrel::test
