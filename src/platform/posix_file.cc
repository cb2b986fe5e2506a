// Files on POSIX: open handles, the thread that closes and writes back for
// them, and the operations on names.
#include "platform/posix_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/posix_error.h"
#include "platform/posix_handles.h"
#include "platform/posix_path.h"

namespace tamrel::posix {
namespace {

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

}  // namespace

std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode, std::string* err) {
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

bool IsFile(const std::string& path) {
  struct stat st;
  return StatPath(NativePath(path), &st) && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return StatPath(NativePath(path), &st) && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (!StatPath(NativePath(path), &st) || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// A large file's storage is given back in the background (FileBackground):
// a hold on it that opens nothing (so no fence is broken) keeps it until
// the name is gone.
bool RemoveFile(const std::string& path, std::string* err) {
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

bool CreateDir(const std::string& path, std::string* err) {
  std::string native = NativePath(path);
  if (::mkdir(native.c_str(), 0777) != 0) {
    SetErr(err, "mkdir", native, errno);
    return false;
  }
  return true;
}

bool RemoveDir(const std::string& path, std::string* err) {
  std::string native = NativePath(path);
  if (::rmdir(native.c_str()) != 0) {
    SetErr(err, "rmdir", native, errno);
    return false;
  }
  return true;
}

bool SyncDir(const std::string& path, std::string* err) {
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

bool CopyFileOver(const std::string& source, const std::string& target, std::string* err) {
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

bool LinkFile(const std::string& existing, const std::string& new_path, std::string* err) {
  std::string from = NativePath(existing);
  std::string to = NativePath(new_path);
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) {
    SetErr(err, "link", to, errno);
    return false;
  }
  return CopyFileOver(existing, new_path, err);
}

bool ListDir(const std::string& path, std::vector<std::string>* names, std::string* err) {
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

bool SetCurrentDir(const std::string& path, std::string* err) {
  std::string native = NativePath(path);
  if (native.empty() || ::chdir(native.c_str()) != 0) {
    SetErr(err, "chdir", native, native.empty() ? ENOENT : errno);
    return false;
  }
  return true;
}

bool IsLink(const std::string& path) {
  std::string native = NativePath(path);
  struct stat st;
  return !native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string ShortPath(const std::string& path) {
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

bool MayWrite(const std::string& path) {
  std::string native = NativePath(path);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return false;
  // With the effective ids, as an open would be decided; a directory's
  // entries need it searched as well.
  const int wanted = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
  return ::faccessat(AT_FDCWD, native.c_str(), wanted, AT_EACCESS) == 0;
}

int DescriptorOf(File* file) {
  auto* posix = dynamic_cast<PosixFile*>(file);
  return posix == nullptr ? -1 : posix->fd();
}

}  // namespace tamrel::posix
