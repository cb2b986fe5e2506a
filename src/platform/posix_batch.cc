#include "platform/posix_batch.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace tamrel {
namespace {

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with every link followed; empty (errno set) when it can't be.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  ::free(real);
  return out;
}

// Whether a directory lets an account other than root and owner put another
// file in the program's place.
bool DirectoryProblem(const std::string& dir, uid_t owner, std::string* why) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    *why = "its directory " + dir + " can't be looked at: " + std::strerror(errno);
    return true;
  }
  if (st.st_uid != 0 && st.st_uid != owner) {
    *why = "its directory " + dir + " belongs to another account (uid " +
           std::to_string(st.st_uid) + ") than the batch's";
    return true;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = "its directory " + dir + " may be written by its group or by others (mode " +
           ModeText(st.st_mode) + ") without the sticky bit";
    return true;
  }
  return false;
}

// The account the file's owner is, as root starts a program for it. False
// for a uid without an entry whose file is in root's group: the program
// would get that group's rights, which no account gave it.
bool IdentityOf(const struct stat& st, StartIdentity* who) {
  who->other_account = true;
  who->uid = st.st_uid;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(st.st_uid, &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    who->gid = st.st_gid;
    who->groups = {st.st_gid};
    who->user = std::to_string(st.st_uid);
    who->home = "/";
    return st.st_gid != 0;
  }
  who->gid = found->pw_gid;
  who->user = found->pw_name;
  who->home = found->pw_dir;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  who->groups = groups;
  return true;
}

}  // namespace

bool ProgramMayStart(const std::string& path, StartIdentity* who, std::string* why) {
  *who = StartIdentity();
  const std::string home_dir = RealPath(ParentOf(path));
  const std::string real = RealPath(path);
  if (home_dir.empty() || real.empty()) {
    *why = "it can't be looked at: " + std::string(std::strerror(errno));
    return false;
  }
  // A link may lead elsewhere in the directory that holds the program, or
  // below it, but not out of it.
  const std::string inside = home_dir == "/" ? home_dir : home_dir + "/";
  if (real.compare(0, inside.size(), inside) != 0) {
    *why = "it is a link leading out of " + home_dir + " (to " + real + ")";
    return false;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    *why = "it can't be looked at: " + std::string(std::strerror(errno));
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "it may be written by its group or by others (mode " + ModeText(st.st_mode) + ")";
    return false;
  }
  for (std::string dir = ParentOf(real);; dir = ParentOf(dir)) {
    if (DirectoryProblem(dir, st.st_uid, why)) return false;
    if (dir.size() <= home_dir.size()) break;
  }
  const uid_t self = ::geteuid();
  if (self == 0) {
    if (st.st_uid != 0 && !IdentityOf(st, who)) {
      *why = "it belongs to uid " + std::to_string(st.st_uid) +
             ", which has no account, and to root's group";
      return false;
    }
    return true;
  }
  if (st.st_uid != self) {
    *why = "it belongs to another account (uid " + std::to_string(st.st_uid) +
           "), which would run with this account's rights";
    return false;
  }
  return true;
}

std::vector<std::string> EnvironmentFor(const StartIdentity& who) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (who.other_account && (entry.starts_with("HOME=") || entry.starts_with("USER=") ||
                              entry.starts_with("LOGNAME="))) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  if (who.other_account) {
    env.push_back("HOME=" + who.home);
    env.push_back("USER=" + who.user);
    env.push_back("LOGNAME=" + who.user);
  }
  return env;
}

}  // namespace tamrel
