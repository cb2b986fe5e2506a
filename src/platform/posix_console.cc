// The console on POSIX: the standard streams and the terminal.
#include "platform/posix_console.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tamrel::posix {
namespace {

// Writes all n bytes to a standard stream; answers the count written.
int64_t WriteStd(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

void ConsoleSetup() {
  // A purge runs to its end: the interrupt, quit and hang-up signals do not
  // stop it, and a closed output pipe must not kill it.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
}

int64_t ConsoleWrite(const char* data, size_t n) { return WriteStd(STDOUT_FILENO, data, n); }

int64_t StderrWrite(const char* data, size_t n) { return WriteStd(STDERR_FILENO, data, n); }

bool StdoutIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsStdout() {
  struct stat out, err;
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

void ConsoleSetColumn(int column) {
  if (!StdoutIsConsole()) return;
  std::string move = "\r";
  if (column > 0) move += "\x1b[" + std::to_string(column) + "C";
  ConsoleWrite(move.data(), move.size());
}

bool ConsoleFlushInput() {
  if (::isatty(STDIN_FILENO) != 1) return true;
  return ::tcflush(STDIN_FILENO, TCIFLUSH) == 0;
}

void ShowModalError(const std::string& title, const std::string& text) {
  std::string message = title + ": " + text + "\n";
  WriteStd(STDERR_FILENO, message.data(), message.size());
}

}  // namespace tamrel::posix
