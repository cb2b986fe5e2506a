// Putting one file in another's place on POSIX.
#include "platform/posix_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/posix_error.h"
#include "platform/posix_handles.h"
#include "platform/posix_path.h"

namespace tamrel::posix {
namespace {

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

}  // namespace

// The checks and the owner and bits go first, so that only the rename
// follows ready's look (and no open of this program's meets a fence that
// ready puts up on source).
bool ReplaceFileWhen(const std::string& source, const std::string& target,
                     const std::function<bool()>& ready, const std::function<void()>& settled,
                     bool* not_ready, std::string* err) {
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
bool MoveToFreeName(const std::string& source, const std::string& target, std::string* err) {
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

}  // namespace tamrel::posix
