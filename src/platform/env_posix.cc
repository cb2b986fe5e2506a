// The POSIX side of the platform layer.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/posix_batch.h"
#include "platform/posix_handles.h"
#include "platform/posix_path.h"

namespace tamrel {
namespace {

std::string g_command_line;
std::string g_program_name = "tamrel";

std::string ErrnoText(const char* op, const std::string& path, int error) {
  return std::string(op) + "(" + path + "): " + std::strerror(error);
}

void SetErr(std::string* err, const char* op, const std::string& path, int error) {
  if (err != nullptr) *err = ErrnoText(op, path, error);
}

// Work done for the files on a thread of its own, so that the purge goes on
// meanwhile; a write that finds the disk full waits for it and tries again,
// and the process waits for it before it ends.
//
// A file gone from every directory gives its storage back when its last
// descriptor closes, and for one of hundreds of megabytes that close takes as
// long as writing a good part of it (every cached page and extent is let go
// there): a purge gives back each replaced message base that way.
//
// A file written in large pieces (a work copy) is handed to the system's
// write-back as it grows, so that the flush before its switch finds little
// left to write.
class FileBackground {
 public:
  static constexpr int64_t kLargeFile = int64_t{8} << 20;

  // Closes fd, in the background when that gives back a large file.
  static void Close(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
        st.st_size >= kLargeFile) {
      Get().Add({fd, 0, 0, true});
    } else {
      ::close(fd);
    }
  }

  // Starts the write-back of bytes [from, from + length) of the file open
  // as fd, which the background closes afterwards when close_after.
  static void WriteBack(int fd, int64_t from, int64_t length, bool close_after) {
    Get().Add({fd, from, length, close_after});
  }

  // How many pieces of work are done so far: taken before a write, it tells
  // afterwards whether storage may have come back meanwhile.
  static uint64_t Completed() { return completed_.load(); }

  // Waits until everything handed over is done; true when something was done
  // since Completed() answered seen. A close that ends between a write's
  // failure and this call counts too: its storage is back all the same.
  static bool WaitPending(uint64_t seen) {
    Get().Drain(false);
    return Completed() != seen;
  }

 private:
  struct Task {
    int fd;
    int64_t from, length;  // write-back of these bytes first, when length > 0
    bool close;
  };

  static FileBackground& Get() {
    // Never destroyed: a file closed by another object's destructor at exit
    // still finds it (and is then closed at once).
    static FileBackground* background = new FileBackground;
    return *background;
  }

  // The write-back is only a head start for the flush to come: done here
  // and now (no thread to do it), it would hold the program up for nothing.
  static void Do(const Task& task, bool in_background) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (in_background && task.length > 0) {
      ::sync_file_range(task.fd, static_cast<off_t>(task.from), static_cast<off_t>(task.length),
                        SYNC_FILE_RANGE_WRITE);
    }
#endif
    if (task.close) ::close(task.fd);
    ++completed_;
  }

  void Add(Task task) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) {
      lock.unlock();
      Do(task, false);
      return;
    }
    if (!thread_.joinable() && !StartThread()) {
      lock.unlock();
      Do(task, false);
      return;
    }
    tasks_.push_back(task);
    ++pending_;
    wake_.notify_all();
  }

  // False when the system gives no thread: the work is then done at once.
  bool StartThread() {
    // Born with every signal blocked: they go to the program's own thread,
    // as before there was this one.
    sigset_t all, was;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &was);
    bool started = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (started && !exit_hook_) {
      exit_hook_ = true;
      std::atexit([] { Get().Drain(true); });
    }
    return started;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !tasks_.empty() || ending_; });
      if (tasks_.empty()) return;
      Task task = tasks_.front();
      tasks_.pop_front();
      lock.unlock();
      Do(task, true);
      lock.lock();
      --pending_;
      done_.notify_all();
    }
  }

  // Waits until everything handed over is done; with end, ends the thread.
  void Drain(bool end) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return pending_ == 0; });
    if (end && thread_.joinable()) {
      ending_ = true;
      wake_.notify_all();
      lock.unlock();
      thread_.join();
      lock.lock();
      ended_ = true;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Task> tasks_;
  int pending_ = 0;
  bool ending_ = false;
  bool ended_ = false;
  bool exit_hook_ = false;
  static inline std::atomic<uint64_t> completed_{0};
  std::thread thread_;
};

// A write that found the disk full is tried once more where storage was
// being given back meanwhile.
bool NoSpace(int error) { return error == ENOSPC || error == EDQUOT; }

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (behind_fd_ >= 0) FileBackground::WriteBack(behind_fd_, 0, 0, true);
    FileBackground::Close(fd_.release());
  }

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_.get(), p + done, n - done,
                          static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        SetErr(err, "read", path_, errno);
        *got = done;
        return false;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
  }

  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    if (appending_) {
      if (::fcntl(fd_.get(), F_SETFL, 0) != 0) {
        SetErr(err, "fcntl", path_, errno);
        return false;
      }
      appending_ = false;
    }
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      const uint64_t seen = FileBackground::Completed();
      ssize_t r = ::pwrite(fd_.get(), p + done, n - done,
                           static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (r < 0) {
        if (errno == EINTR || (NoSpace(errno) && FileBackground::WaitPending(seen))) continue;
        SetErr(err, "write", path_, errno);
        return false;
      }
      if (r == 0) {
        SetErr(err, "write", path_, ENOSPC);
        return false;
      }
      done += static_cast<size_t>(r);
    }
    if (n >= kLargeWrite) WrittenBehind(offset, static_cast<int64_t>(n));
    return true;
  }

  // Appends through O_APPEND, so that the end is found and written in one
  // step even while a board program appends to the same file. The descriptor
  // stays in append mode until a WriteAt takes it out (pwrite would append
  // too), which saves two calls for each line appended to a log. OpenFile
  // sets no other status flag, so none is lost by setting them whole.
  bool Append(const void* buf, size_t n, std::string* err) override {
    if (!appending_) {
      if (::fcntl(fd_.get(), F_SETFL, O_APPEND) != 0) {
        SetErr(err, "fcntl", path_, errno);
        return false;
      }
      appending_ = true;
    }
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    bool ok = true;
    while (done < n) {
      const uint64_t seen = FileBackground::Completed();
      ssize_t r = ::write(fd_.get(), p + done, n - done);
      if (r < 0 && (errno == EINTR || (NoSpace(errno) && FileBackground::WaitPending(seen)))) {
        continue;
      }
      if (r <= 0) {
        SetErr(err, "write", path_, r < 0 ? errno : ENOSPC);
        ok = false;
        break;
      }
      done += static_cast<size_t>(r);
    }
    return ok;
  }

  int64_t Size(std::string* err) override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) {
      SetErr(err, "stat", path_, errno);
      return -1;
    }
    return static_cast<int64_t>(st.st_size);
  }

  bool Truncate(int64_t length, std::string* err) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
      SetErr(err, "truncate", path_, errno);
      return false;
    }
    return true;
  }

  bool Sync(std::string* err) override {
    if (::fsync(fd_.get()) != 0) {
      SetErr(err, "fsync", path_, errno);
      return false;
    }
    return true;
  }

  void ReadForTheLastTime(int64_t offset, int64_t length) override {
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_DONTNEED);
#endif
  }

  int fd() const { return fd_.get(); }

 private:
  static constexpr size_t kLargeWrite = size_t{64} << 10;
  static constexpr int64_t kWriteBackStep = int64_t{8} << 20;

  // Hands what large writes put down to the write-back, kWriteBackStep at a
  // time, through a descriptor of the background's own.
  void WrittenBehind(int64_t offset, int64_t n) {
    if (behind_length_ == 0) behind_from_ = offset;
    if (offset != behind_from_ + behind_length_) {
      behind_from_ = offset;
      behind_length_ = 0;
    }
    behind_length_ += n;
    if (behind_length_ < kWriteBackStep) return;
    if (behind_fd_ < 0) behind_fd_ = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (behind_fd_ >= 0) FileBackground::WriteBack(behind_fd_, behind_from_, behind_length_, false);
    behind_from_ += behind_length_;
    behind_length_ = 0;
  }

  ScopedFd fd_;
  std::string path_;
  bool appending_ = false;
  int behind_fd_ = -1;
  int64_t behind_from_ = 0, behind_length_ = 0;
};

bool StatPath(const std::string& path, struct stat* st) {
  return !path.empty() && ::stat(path.c_str(), st) == 0;
}

void SetText(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
}

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Looks at the file that a replacement would put another in the place of:
// *exists false when there is none. False, with *err, when it must stay:
// the running account may not write it, or nobody may (no write permission
// bit at all, which root would otherwise overwrite: a file the board made
// read-only keeps its protection). The test opens the file for writing, as
// the board would, without emptying it.
bool MayReplace(const std::string& to, struct stat* st, bool* exists, std::string* err) {
  *exists = false;
  if (::stat(to.c_str(), st) != 0) {
    if (errno == ENOENT) return true;
    SetErr(err, "stat", to, errno);
    return false;
  }
  *exists = true;
  if (!S_ISREG(st->st_mode)) return true;  // the rename answers for anything else
  if ((st->st_mode & 0222) == 0) {
    SetText(err, "can't replace " + to + ": it is read-only");
    return false;
  }
  // Asked of the system rather than tried with an open for writing: such an
  // open would break the fence this program may hold on the file.
  if (::faccessat(AT_FDCWD, to.c_str(), W_OK, AT_EACCESS) != 0) {
    int error = errno;
    SetText(err, "can't replace " + to +
                     ": the running account may not write it: " + ErrnoText("access", to, error));
    return false;
  }
  return true;
}

// Gives the work file at from the owner, group and permission bits of the
// file it is about to replace. A purge run as root (from a scheduler) would
// otherwise hand the board a file of root's that the board's account can no
// longer write; so a change the system refuses fails the replacement.
bool GiveOwnerAndMode(const std::string& from, const std::string& to, const struct stat& old,
                      std::string* err) {
  ScopedFd fd(OpenRetrying(from, O_RDONLY | O_NOFOLLOW));
  struct stat now;
  if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0) {
    SetErr(err, "open", from, errno);
    return false;
  }
  // Only what differs is changed: a file system without owners (or an
  // account replacing its own file) needs no privilege for it.
  bool owner_differs = now.st_uid != old.st_uid || now.st_gid != old.st_gid;
  if (owner_differs && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    int error = errno;
    SetText(err, "can't give " + to +
                     " the owner of the file it replaces: " + ErrnoText("chown", from, error));
    return false;
  }
  // After a change of owner, since it may clear the set-id bits.
  const mode_t mode = old.st_mode & 07777;
  if ((owner_differs || (now.st_mode & 07777) != mode) && ::fchmod(fd.get(), mode) != 0) {
    int error = errno;
    SetText(err, "can't give " + to + " the permissions of the file it replaces: " +
                     ErrnoText("chmod", from, error));
    return false;
  }
  return true;
}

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

// Renames from to to unless to exists (errno EEXIST then).
bool RenameToFree(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // A file system that can't refuse to replace says so with EINVAL.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

#if defined(F_SETLEASE)
// A lease's break is told by SIGIO, which would end the process: it is
// caught, and the lease asked (F_GETLEASE) instead. A caught signal goes back
// to its default in the programs this one starts.
void CatchLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGIO, &sa, nullptr);
  });
}

// A lease: an open of the file that breaks it waits (in the kernel, up to
// /proc/sys/fs/lease-break-time) until it is given up.
class LeaseFence : public WriterFence {
 public:
  LeaseFence(int fd, int kind) : fd_(fd), kind_(kind) {}
  ~LeaseFence() override { ::fcntl(fd_, F_SETLEASE, F_UNLCK); }
  LeaseFence(const LeaseFence&) = delete;
  LeaseFence& operator=(const LeaseFence&) = delete;

  // A lease being broken answers what it is to become.
  bool Knocked() override { return ::fcntl(fd_, F_GETLEASE) != kind_; }

 private:
  int fd_;
  int kind_;
};
#endif

class PosixEnv : public Env {
 public:
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    std::string native = NativePath(path);
    if (native.empty()) {
      size_t nul = path.find('\0');
      SetErr(err, "open", path.substr(0, nul), nul == std::string::npos ? ENOENT : EINVAL);
      return nullptr;
    }
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kWrite:
        flags |= O_RDWR | O_CREAT;
        break;
      case OpenMode::kWriteAlone:
        flags |= O_RDWR;
        break;
      case OpenMode::kTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    int opened;
    do {
      opened = ::open(native.c_str(), flags, 0666);
    } while (opened < 0 && errno == EINTR);
    ScopedFd fd(opened);
    if (fd.get() < 0) {
      SetErr(err, "open", native, errno);
      return nullptr;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      SetErr(err, "open", native, EISDIR);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd.release(), native);
  }

  bool IsFile(const std::string& path) override {
    struct stat st;
    return StatPath(NativePath(path), &st) && !S_ISDIR(st.st_mode);
  }

  bool IsDirectory(const std::string& path) override {
    struct stat st;
    return StatPath(NativePath(path), &st) && S_ISDIR(st.st_mode);
  }

  int64_t FileSize(const std::string& path) override {
    struct stat st;
    if (!StatPath(NativePath(path), &st) || S_ISDIR(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  // A large file's storage is given back in the background (FileBackground):
  // a hold on it that opens nothing (so no fence is broken) keeps it until
  // the name is gone.
  bool RemoveFile(const std::string& path, std::string* err) override {
    std::string native = NativePath(path);
    int held = -1;
#ifdef O_PATH
    struct stat st;
    if (::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= FileBackground::kLargeFile) {
      held = ::open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
#endif
    if (::unlink(native.c_str()) != 0) {
      int error = errno;
      if (held >= 0) ::close(held);
      SetErr(err, "unlink", native, error);
      return false;
    }
    if (held >= 0) FileBackground::Close(held);
    return true;
  }

  bool CreateDir(const std::string& path, std::string* err) override {
    std::string native = NativePath(path);
    if (::mkdir(native.c_str(), 0777) != 0) {
      SetErr(err, "mkdir", native, errno);
      return false;
    }
    return true;
  }

  bool RemoveDir(const std::string& path, std::string* err) override {
    std::string native = NativePath(path);
    if (::rmdir(native.c_str()) != 0) {
      SetErr(err, "rmdir", native, errno);
      return false;
    }
    return true;
  }

  bool SyncDir(const std::string& path, std::string* err) override {
    std::string native = NativePath(path);
    ScopedFd fd(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      SetErr(err, "open", native, errno);
      return false;
    }
    // A file system that can't flush a directory on its own (EINVAL) writes
    // its entries with everything else.
    while (::fsync(fd.get()) != 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL) break;
      SetErr(err, "fsync", native, errno);
      return false;
    }
    return true;
  }

  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    bool not_ready = false;
    return ReplaceFileWhen(
        source, target, [] { return true; }, nullptr, &not_ready, err);
  }

  // The checks and the owner and bits go first, so that only the rename
  // follows ready's look (and no open of this program's meets a fence that
  // ready puts up on source).
  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    *not_ready = false;
    std::string from = NativePath(source);
    std::string to = NativePath(target);
    struct stat old;
    bool exists = false;
    if (!MayReplace(to, &old, &exists, err)) return false;
    if (exists && S_ISREG(old.st_mode) && !GiveOwnerAndMode(from, to, old, err)) return false;
    if (!ready()) {
      *not_ready = true;
      return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      SetErr(err, "rename", from + " -> " + to, errno);
      return false;
    }
    if (settled) settled();
    return true;
  }

  // The paths are tried as written first: they name the files unless a
  // letter case differs, and only then are they looked up. Of the target
  // only the directory is: a name free in every case matches no entry, and
  // looking for one would read the whole directory for each file moved.
  bool MoveToFreeName(const std::string& source, const std::string& target,
                      std::string* err) override {
    std::string from = PlainPath(source);
    std::string to = PlainPath(target);
    size_t cut = to.find_last_of('/');
    if (from.empty() || to.empty() || cut + 1 == to.size()) {
      SetErr(err, "rename", source + " -> " + target, EINVAL);
      return false;
    }
    if (RenameToFree(from, to)) return true;
    if (errno == ENOENT) {
      from = NativePath(source);
      if (cut != std::string::npos && cut > 0) {
        to = NativePath(target.substr(0, target.find_last_of("\\/"))) + to.substr(cut);
      }
      if (RenameToFree(from, to)) return true;
    }
    SetErr(err, "rename", from + " -> " + to, errno);
    return false;
  }

  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override {
    // Opening the target empties it: were it the source itself (the same
    // name, another letter case, a link), its content would be gone.
    std::string from = NativePath(source);
    std::string to = NativePath(target);
    struct stat from_st;
    struct stat to_st;
    if (StatPath(from, &from_st) && StatPath(to, &to_st) && from_st.st_dev == to_st.st_dev &&
        from_st.st_ino == to_st.st_ino) {
      if (err != nullptr) *err = "copy(" + from + " -> " + to + "): source and target are one file";
      return false;
    }
    auto in = OpenFile(source, OpenMode::kRead, err);
    if (!in) return false;
    auto out = OpenFile(target, OpenMode::kTruncate, err);
    if (!out) return false;
    std::vector<char> buf(1 << 16);
    int64_t offset = 0;
    for (;;) {
      size_t got = 0;
      if (!in->ReadAt(offset, buf.data(), buf.size(), &got, err)) return false;
      if (got == 0) return true;
      if (!out->WriteAt(offset, buf.data(), got, err)) return false;
      offset += static_cast<int64_t>(got);
    }
  }

  std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) override {
    *state = FenceState::kNone;
#if defined(F_SETLEASE)
    auto* posix = dynamic_cast<PosixFile*>(file);
    if (posix == nullptr) return nullptr;
    int flags = ::fcntl(posix->fd(), F_GETFL);
    if (flags < 0) return nullptr;
    const int kind = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    CatchLeaseBreaks();
    if (::fcntl(posix->fd(), F_SETLEASE, kind) != 0) {
      // Any other refusal (EACCES: another account's file; EINVAL: a file
      // system without leases) means no fence.
      if (errno == EAGAIN) *state = FenceState::kInUse;
      return nullptr;
    }
    *state = FenceState::kUp;
    return std::make_unique<LeaseFence>(posix->fd(), kind);
#else
    (void)file;
    return nullptr;
#endif
  }

  // A rename over a file that others hold open always succeeds here; they
  // go on with the file they hold.
  bool HeldOpen(const std::string&) override { return false; }

  bool ReplacedFileStaysOpen() override { return true; }

  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override {
    std::string from = NativePath(existing);
    std::string to = NativePath(new_path);
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST) {
      SetErr(err, "link", to, errno);
      return false;
    }
    return CopyFileOver(existing, new_path, err);
  }

  bool ListDir(const std::string& path, std::vector<std::string>* names,
               std::string* err) override {
    names->clear();
    std::string native = NativePath(path);
    ScopedDir dir(::opendir(native.c_str()));
    if (dir.get() == nullptr) {
      SetErr(err, "opendir", native, errno);
      return false;
    }
    while (struct dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    return true;
  }

  bool SetCurrentDir(const std::string& path, std::string* err) override {
    std::string native = NativePath(path);
    if (native.empty() || ::chdir(native.c_str()) != 0) {
      SetErr(err, "chdir", native, native.empty() ? ENOENT : errno);
      return false;
    }
    return true;
  }

  bool IsLink(const std::string& path) override {
    std::string native = NativePath(path);
    struct stat st;
    return !native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  std::string ResolveLink(const std::string& path) override { return ResolveBoardLink(path); }

  std::string ShortPath(const std::string& path) override {
    if (!IsFile(path) && !IsDirectory(path)) return std::string();
    size_t cut = path.find_last_of("\\/");
    size_t start = cut == std::string::npos ? 0 : cut + 1;
    if (start == path.size()) return path;
    std::string native = NativePath(path);
    size_t native_cut = native.find_last_of('/');
    std::string dir = native_cut == std::string::npos ? "." : native.substr(0, native_cut + 1);
    std::string name = native_cut == std::string::npos ? native : native.substr(native_cut + 1);
    std::vector<std::string> siblings;
    std::string err;
    if (!ListDir(dir, &siblings, &err)) siblings.clear();
    return path.substr(0, start) + ShortNameIn(name, siblings);
  }

  bool MayWrite(const std::string& path) override {
    std::string native = NativePath(path);
    struct stat st;
    if (native.empty() || ::stat(native.c_str(), &st) != 0) return false;
    // With the effective ids, as an open would be decided; a directory's
    // entries need it searched as well.
    const int wanted = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
    return ::faccessat(AT_FDCWD, native.c_str(), wanted, AT_EACCESS) == 0;
  }

  bool StartDetached(const std::string& program, const std::string& argument,
                     std::string* err) override {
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

  bool AcquireNamedLock(const std::string& name) override {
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

  std::string CommandLine() override { return g_command_line; }
  std::string ProgramName() override { return g_program_name; }

  int64_t NowUnix() override { return static_cast<int64_t>(std::time(nullptr)); }

  int64_t NowMicros() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
  }

  void SleepForMicroseconds(int64_t micros) override {
    if (micros <= 0) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(micros / 1000000);
    left.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    // A signal the process catches cuts the sleep short: the rest is slept.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  bool LocalZone(ZoneInfo* zone) override {
    time_t now = std::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr) return false;
    // tm_gmtoff already holds daylight saving when it is in effect.
    zone->bias_minutes = static_cast<int32_t>(-local.tm_gmtoff / 60);
    zone->standard_bias_minutes = 0;
    zone->daylight_bias_minutes = 0;
    zone->state = ZoneInfo::State::kNone;
    return true;
  }

  void ConsoleSetup() override {
    // A purge runs to its end: the interrupt, quit and hang-up signals do not
    // stop it, and a closed output pipe must not kill it.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
  }

  void ConsoleRestore() override {}

  int64_t ConsoleWrite(const char* data, size_t n) override {
    return WriteStd(STDOUT_FILENO, data, n);
  }

  int64_t StderrWrite(const char* data, size_t n) override {
    return WriteStd(STDERR_FILENO, data, n);
  }

  bool StdoutIsConsole() override { return ::isatty(STDOUT_FILENO) == 1; }

  bool StderrIsStdout() override {
    struct stat out, err;
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  }
  // A POSIX tool's output into a log or a pipe is lines ending in LF, without
  // the counts a terminal shows in place.
  std::string_view ConsoleLineEnd() override { return "\n"; }
  bool ProgressWhenRedirected() override { return false; }

  void ConsoleSetColumn(int column) override {
    if (!StdoutIsConsole()) return;
    std::string move = "\r";
    if (column > 0) move += "\x1b[" + std::to_string(column) + "C";
    ConsoleWrite(move.data(), move.size());
  }

  bool ConsoleFlushInput() override {
    if (::isatty(STDIN_FILENO) != 1) return true;
    return ::tcflush(STDIN_FILENO, TCIFLUSH) == 0;
  }

  void ShowModalError(const std::string& title, const std::string& text) override {
    std::string message = title + ": " + text + "\n";
    WriteStd(STDERR_FILENO, message.data(), message.size());
  }
};

}  // namespace

Env* PlatformEnv() {
  static PosixEnv env;
  return &env;
}

void SetProcessArguments(int argc, char** argv) {
  g_command_line.clear();
  for (int i = 1; i < argc; ++i) {
    if (i > 1) g_command_line += ' ';
    g_command_line += argv[i];
  }
  if (argc > 0 && argv[0] != nullptr) {
    std::string name = argv[0];
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    if (!name.empty()) g_program_name = name;
  }
}

}  // namespace tamrel
