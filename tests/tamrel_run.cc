#include "tamrel_run.h"

#include <sstream>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_util.h"
#endif

namespace tamrel::test {

std::set<int32_t> ReportedUsers(const std::string& out) {
  std::set<int32_t> users;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Counters run together before each report line: take its last 50 characters.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 50 || line.find("------") != std::string::npos) continue;
    std::string report = line.substr(line.size() - 50);
    if (report.rfind("User #", 0) == 0) continue;
    users.insert(std::stoi(report.substr(0, 6)));
  }
  return users;
}

#ifndef _WIN32
namespace {

// The child's side: never returns.
[[noreturn]] void ExecTamrel(const std::string& tamrel, const std::string& dir,
                             const std::vector<std::string>& words, int out_fd, int err_fd,
                             int64_t uid, int64_t gid) {
  int in_fd = ::open("/dev/null", O_RDONLY);
  if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    ::_exit(120);
  }
  // The run lock is a name in the network namespace, shared with every
  // other program on the machine (other test runs among them); a namespace
  // of its own, where the account may make one, keeps them apart.
  if (::geteuid() == 0) ::unshare(CLONE_NEWNET);
  if (uid >= 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0 ||
        ::setuid(static_cast<uid_t>(uid)) != 0) {
      ::_exit(121);
    }
  }
  if (::chdir(dir.c_str()) != 0 || ::setenv("TZ", "UTC", 1) != 0) ::_exit(122);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tamrel.c_str()));
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  ::execv(tamrel.c_str(), argv.data());
  ::_exit(123);
}

}  // namespace

RunResult RunTamrel(const std::string& tamrel, const std::string& dir, const std::string& args,
                    int64_t uid, int64_t gid) {
  RunResult r;
  std::vector<std::string> words;
  std::istringstream split(args);
  for (std::string w; split >> w;) words.push_back(w);
  TempDir capture;
  const std::string out_path = capture.Sub("out"), err_path = capture.Sub("err");
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out_fd < 0 || err_fd < 0) return r;
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) ExecTamrel(tamrel, dir, words, out_fd, err_fd, uid, gid);
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = ReadFileBytes(out_path);
  r.err = ReadFileBytes(err_path);
  return r;
}
#endif

}  // namespace tamrel::test
