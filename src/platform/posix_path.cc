#include "platform/posix_path.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "platform/posix_handles.h"

namespace tamrel {
namespace {

// Whether an entry exists (links included) at this path.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// An entry of dir whose name matches name without regard to ASCII case.
bool FindFolded(const std::string& dir, const std::string& name, std::string* found) {
  ScopedDir d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (d.get() == nullptr) return false;
  while (struct dirent* entry = ::readdir(d.get())) {
    if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
      *found = entry->d_name;
      return true;
    }
  }
  return false;
}

// The target of the symbolic link at path; false when path is no link.
bool ReadLinkAt(const std::string& path, std::string* target) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= (1u << 16)) return false;
    buf.resize(buf.size() * 2);
  }
  if (buf.empty()) return false;
  *target = std::move(buf);
  return true;
}

// As the system counts: a longer chain is taken for a loop.
constexpr int kMaxLinkHops = 40;

// Characters a short (8.3) name may hold besides letters and digits; bytes
// above 127 are allowed as well.
bool ShortNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool AllShortNameChars(const std::string& text) {
  return std::all_of(text.begin(), text.end(), ShortNameChar);
}

// A name of 1 to 8 allowed characters, optionally a dot and 1 to 3 more.
bool IsShortName(const std::string& name) {
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  if (base.empty() || base.size() > 8 || !AllShortNameChars(base)) return false;
  if (dot == std::string::npos) return true;
  std::string ext = name.substr(dot + 1);
  return !ext.empty() && ext.size() <= 3 && AllShortNameChars(ext);
}

// The allowed characters of text, upper-cased, at most max of them.
std::string ShortNamePart(const std::string& text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() == max) break;
    if (ShortNameChar(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The numbered short names a long name can take: BASE~n.EXT, the base cut so
// that base, tilde and number fill at most 8 characters.
class ShortNameCandidates {
 public:
  explicit ShortNameCandidates(const std::string& long_name) {
    size_t start = long_name.find_first_not_of('.');
    std::string name = start == std::string::npos ? "" : long_name.substr(start);
    size_t dot = name.find_last_of('.');
    base_ = ShortNamePart(name.substr(0, dot), 6);
    if (dot != std::string::npos) ext_ = ShortNamePart(name.substr(dot + 1), 3);
  }
  std::string operator()(int number) const {
    std::string tail = "~" + std::to_string(number);
    std::string out = base_.substr(0, 8 - std::min<size_t>(tail.size(), 8)) + tail;
    return ext_.empty() ? out : out + "." + ext_;
  }

 private:
  std::string base_, ext_;
};

}  // namespace

std::string PlainPath(const std::string& board_path) {
  // The system would take the path up to its first NUL, a file the board
  // never meant (a path field cut short by its file is NUL-filled).
  if (board_path.find('\0') != std::string::npos) return std::string();
  std::string p = board_path;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
  }
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

std::string NativePath(const std::string& board_path) {
  std::string p = PlainPath(board_path);
  if (p.empty() || Exists(p)) return p;

  bool trailing_slash = p.back() == '/';
  std::string resolved = p[0] == '/' ? "/" : "";
  size_t pos = 0;
  bool resolving = true;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    std::string part = p.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    std::string exact = Join(resolved, part);
    std::string folded;
    if (resolving && !Exists(exact) && part != "." && part != ".." &&
        FindFolded(resolved, part, &folded)) {
      resolved = Join(resolved, folded);
    } else {
      if (resolving && !Exists(exact)) resolving = false;
      resolved = exact;
    }
  }
  if (trailing_slash && !resolved.empty() && resolved.back() != '/') resolved += '/';
  return resolved;
}

std::string ResolveBoardLink(const std::string& path) {
  std::string current = NativePath(path);
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    std::string next;
    if (!ReadLinkAt(current, &next)) {
      if (hops == 0) return path;
      // Answered in the board's form, like every other path the board's
      // files are named by. Every call maps it again (a drive letter
      // dropped, backslashes, letter case): a name the mapping would not
      // bring back to this file can't be named through the Env, and the
      // link is not followed.
      std::string board = current;
      std::replace(board.begin(), board.end(), '/', '\\');
      return NativePath(board) == current ? board : path;
    }
    if (next.front() != '/') {
      size_t slash = current.find_last_of('/');
      next = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + next;
    }
    current = std::move(next);
  }
  return path;  // a loop, or a chain the system would not follow either
}

std::string ShortNameIn(const std::string& name, std::vector<std::string> siblings) {
  if (IsShortName(name)) return UpperAscii(name);
  std::set<std::string> taken;
  for (const std::string& sibling : siblings) {
    if (IsShortName(sibling)) taken.insert(UpperAscii(sibling));
  }
  if (std::find(siblings.begin(), siblings.end(), name) == siblings.end()) {
    siblings.push_back(name);
  }
  std::sort(siblings.begin(), siblings.end());
  for (const std::string& sibling : siblings) {
    if (IsShortName(sibling)) continue;
    ShortNameCandidates candidates(sibling);
    int number = 1;
    while (taken.count(candidates(number)) != 0) ++number;
    if (sibling == name) return candidates(number);
    taken.insert(candidates(number));
  }
  return std::string();
}

}  // namespace tamrel
