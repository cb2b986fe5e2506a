// The Win32 side of the platform layer. Every call uses the ANSI (-A)
// functions, so the board's single-byte text reaches the system unchanged.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/env_windows.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/env.h"

namespace tamrel {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxChunk = 1u << 30;
constexpr size_t kCopyBuffer = 1u << 16;

std::string Win32Text(DWORD code) {
  char* text = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error";
  return message + " (error " + std::to_string(code) + ")";
}

void SetErr(std::string* err, const char* op, const std::string& path, DWORD code) {
  if (err != nullptr) *err = std::string(op) + "(" + path + "): " + Win32Text(code);
}

// A name holding a NUL would be cut short there by the system and name
// another file than the board meant (a path field its file cut short is
// NUL-filled): it names no file at all.
bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Fails an operation on paths one of which holds a NUL.
bool RefuseNul(std::string* err, const char* op, std::initializer_list<const std::string*> paths) {
  for (const std::string* path : paths) {
    if (HoldsNul(*path)) {
      SetErr(err, op, path->substr(0, path->find('\0')), ERROR_INVALID_NAME);
      return true;
    }
  }
  return false;
}

// Closes a handle when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (ok()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

HANDLE OpenShared(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

OVERLAPPED At(int64_t offset) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  auto u = static_cast<uint64_t>(offset);
  ov.Offset = static_cast<DWORD>(u & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(u >> 32);
  return ov;
}

DWORD ChunkOf(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, kMaxChunk)); }

// Reads up to n bytes at offset; *got is short only at the end of the file.
bool ReadHandleAt(HANDLE h, int64_t offset, char* p, size_t n, size_t* got, DWORD* code) {
  size_t done = 0;
  while (done < n) {
    OVERLAPPED ov = At(offset + static_cast<int64_t>(done));
    DWORD r = 0;
    if (!::ReadFile(h, p + done, ChunkOf(n - done), &r, &ov)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      *got = done;
      *code = e;
      return false;
    }
    if (r == 0) break;
    done += r;
  }
  *got = done;
  return true;
}

// Writes all n bytes at offset; an offset of -1 writes each piece at the
// file's end as the system finds it at that moment.
bool WriteHandleAt(HANDLE h, int64_t offset, const char* p, size_t n, DWORD* code) {
  size_t done = 0;
  while (done < n) {
    OVERLAPPED ov = At(offset < 0 ? -1 : offset + static_cast<int64_t>(done));
    DWORD r = 0;
    if (!::WriteFile(h, p + done, ChunkOf(n - done), &r, &ov)) {
      *code = ::GetLastError();
      return false;
    }
    if (r == 0) {
      *code = ERROR_DISK_FULL;
      return false;
    }
    done += r;
  }
  return true;
}

bool SizeOfHandle(HANDLE h, int64_t* size) {
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(h, &li)) return false;
  *size = li.QuadPart;
  return true;
}

bool SetHandleSize(HANDLE h, int64_t length) {
  LARGE_INTEGER li;
  li.QuadPart = length;
  return ::SetFilePointerEx(h, li, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

// Which file a handle or a path is: the volume and the file's index there.
struct FileId {
  DWORD volume = 0;  // 0: unknown (Wine tells none for a file renamed while open)
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId& o) const {
    return high == o.high && low == o.low && (volume == o.volume || volume == 0 || o.volume == 0);
  }
};

bool IdOfHandle(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Opening for no access at all passes even a file another program holds
// without sharing.
bool IdOfPath(const std::string& path, FileId* id) {
  ScopedHandle h(OpenShared(path, 0, OPEN_EXISTING));
  return h.ok() && IdOfHandle(h.get(), id);
}

// The name a handle's file has now (renames included); false when it has
// none the system can tell.
bool FinalName(HANDLE h, std::string* name) {
  char buf[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= sizeof buf) return false;
  name->assign(buf, n);
  return true;
}

bool RetriableMoveError(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Tries at putting a file in place: at once again (the rest of the time
// slice given up) for the first ones, as a board program's one operation
// takes microseconds and whatever it stores meanwhile must be followed;
// then every millisecond, then every 50 ms, over half a second in all.
constexpr int kInstantTries = 200;
constexpr int kQuickTries = 40;
constexpr int kSlowTries = 9;

// Does step until it succeeds, retrying while another program has the file
// open for a moment: a board program opens its files for one operation at a
// time, so the moment between two of them comes within milliseconds; a
// scanner or backup program lets go soon as well. A board program that keeps
// the file open does not, and HeldOpen says so to the caller. *code: the
// error of the last try.
template <typename Step>
bool Retrying(Step step, DWORD* code) {
  if (step()) return true;
  *code = ::GetLastError();
  for (int attempt = 0;
       attempt < kInstantTries + kQuickTries + kSlowTries && RetriableMoveError(*code); ++attempt) {
    ::Sleep(attempt < kInstantTries ? 0 : attempt < kInstantTries + kQuickTries ? 1 : 50);
    if (step()) return true;
    *code = ::GetLastError();
  }
  return false;
}

class WindowsFile;

// The files this program has open, so that a replacement can keep them on
// the file they opened (Env::ReplaceFile). One thread uses them.
std::vector<WindowsFile*>& OpenFiles() {
  // Never destroyed: a file closed during the program's exit still finds it.
  static auto* files = new std::vector<WindowsFile*>;
  return *files;
}

class WindowsFile : public File {
 public:
  WindowsFile(HANDLE h, std::string path, DWORD access)
      : h_(h), path_(std::move(path)), access_(access) {
    OpenFiles().push_back(this);
    known_ = IdOfHandle(h_.get(), &id_);
  }
  ~WindowsFile() override {
    auto& files = OpenFiles();
    files.erase(std::remove(files.begin(), files.end(), this), files.end());
  }
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  // Whether this is the file id names. The file's id is taken once, when
  // the handle is opened: asking the system for each open file at each
  // replacement took longer than a board program leaves between two stores.
  bool Is(const FileId& id) const { return h_.ok() && known_ && id_ == id; }
  // Lets go of the file for the moment of a rename over it.
  void Release() { h_.Reset(); }
  // The file was put in place under another name.
  void Renamed(const std::string& name) { path_ = name; }
  // Takes the same file up again through another of its names, with the
  // access it had. A file that can't be taken up again fails every
  // operation from here on, naming the file as it was opened.
  void TakeUp(const std::string& name) {
    h_.Reset(OpenShared(name, access_, OPEN_EXISTING));
    known_ = h_.ok() && IdOfHandle(h_.get(), &id_);
  }

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    DWORD code = 0;
    if (offset < 0) {
      *got = 0;
      SetErr(err, "read", path_, ERROR_NEGATIVE_SEEK);
      return false;
    }
    if (ReadHandleAt(h_.get(), offset, static_cast<char*>(buf), n, got, &code)) return true;
    SetErr(err, "read", path_, code);
    return false;
  }

  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    DWORD code = ERROR_NEGATIVE_SEEK;
    if (offset >= 0 && WriteHandleAt(h_.get(), offset, static_cast<const char*>(buf), n, &code)) {
      return true;
    }
    SetErr(err, "write", path_, code);
    return false;
  }

  // The offset 0xFFFFFFFF:FFFFFFFF makes the system find the end and write
  // there in one step, as a handle opened for FILE_APPEND_DATA would, so a
  // board program appending at the same time cannot be overwritten.
  bool Append(const void* buf, size_t n, std::string* err) override {
    DWORD code = 0;
    if (WriteHandleAt(h_.get(), -1, static_cast<const char*>(buf), n, &code)) return true;
    SetErr(err, "write", path_, code);
    return false;
  }

  bool AppendAlone(const void* buf, size_t n, std::string* err) override {
    FileId id;
    std::string name;
    // Only through a name that is this file's now: the one it was opened or
    // last put in place under, or the one the system tells (Wine's is the
    // name at the open, whatever renames came after). A file whose names are
    // gone, or one renamed over, appends as any append does.
    auto names_it = [&](const std::string& candidate) {
      FileId named;
      if (candidate.empty() || !IdOfPath(candidate, &named) || !(named == id)) return false;
      name = candidate;
      return true;
    };
    std::string told;
    if (!IdOfHandle(h_.get(), &id) ||
        !(names_it(path_) || (FinalName(h_.get(), &told) && names_it(told)))) {
      return Append(buf, n, err);
    }
    std::vector<WindowsFile*> writers;
    for (WindowsFile* file : OpenFiles()) {
      if ((file->access_ & GENERIC_WRITE) != 0 && file->Is(id)) writers.push_back(file);
    }
    for (WindowsFile* file : writers) file->Release();
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    Retrying(
        [&] {
          h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
          return h != INVALID_HANDLE_VALUE;
        },
        &code);
    ScopedHandle alone(h);
    FileId opened;
    const bool same = alone.ok() && IdOfHandle(alone.get(), &opened) && opened == id;
    int64_t size = 0;
    bool ok = same && SizeOfHandle(alone.get(), &size);
    if (!ok && same) code = ::GetLastError();
    ok = ok && WriteHandleAt(alone.get(), size, static_cast<const char*>(buf), n, &code);
    alone.Reset();
    for (WindowsFile* file : writers) file->TakeUp(name);
    // A program that keeps the file open for writing: as any append.
    if (!same) return Append(buf, n, err);
    if (!ok) SetErr(err, "write", path_, code);
    return ok;
  }

  int64_t Size(std::string* err) override {
    int64_t size = 0;
    if (SizeOfHandle(h_.get(), &size)) return size;
    SetErr(err, "size", path_, ::GetLastError());
    return -1;
  }

  bool Truncate(int64_t length, std::string* err) override {
    if (length >= 0 && SetHandleSize(h_.get(), length)) return true;
    SetErr(err, "truncate", path_, length < 0 ? ERROR_NEGATIVE_SEEK : ::GetLastError());
    return false;
  }

  bool Sync(std::string* err) override {
    if (::FlushFileBuffers(h_.get())) return true;
    SetErr(err, "flush", path_, ::GetLastError());
    return false;
  }

 private:
  ScopedHandle h_;
  std::string path_;
  DWORD access_;
  FileId id_;           // the file's id, when known_
  bool known_ = false;  // the system told it
};

bool Attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  return !path.empty() && !HoldsNul(path) &&
         ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, data);
}

// Whether both paths name one file (another letter case, another spelling,
// a hard link).
bool SameFile(const std::string& a, const std::string& b) {
  // Opening for no access at all passes even a file another program holds
  // without sharing.
  ScopedHandle ha(OpenShared(a, 0, OPEN_EXISTING));
  ScopedHandle hb(OpenShared(b, 0, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  return ha.ok() && hb.ok() && ::GetFileInformationByHandle(ha.get(), &ia) &&
         ::GetFileInformationByHandle(hb.get(), &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// Copies length bytes from one handle to another, both from offset 0.
bool CopyBetween(HANDLE from, HANDLE to, int64_t length, DWORD* code) {
  std::vector<char> buf(kCopyBuffer);
  for (int64_t offset = 0; offset < length;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - offset, kCopyBuffer));
    size_t got = 0;
    if (!ReadHandleAt(from, offset, buf.data(), want, &got, code)) return false;
    if (got != want) {
      *code = ERROR_HANDLE_EOF;  // the file shrank under the copy
      return false;
    }
    if (!WriteHandleAt(to, offset, buf.data(), got, code)) return false;
    offset += static_cast<int64_t>(got);
  }
  return true;
}

// A copy through handles that share everything, for files another program
// holds open for writing (CopyFileA asks for more exclusive sharing). With
// create_new the target must not exist and is removed again on failure.
bool CopyShared(const std::string& source, const std::string& target, bool create_new,
                std::string* err) {
  ScopedHandle in(OpenShared(source, GENERIC_READ, OPEN_EXISTING));
  if (!in.ok()) {
    SetErr(err, "open", source, ::GetLastError());
    return false;
  }
  ScopedHandle out(
      OpenShared(target, GENERIC_READ | GENERIC_WRITE, create_new ? CREATE_NEW : OPEN_ALWAYS));
  if (!out.ok()) {
    SetErr(err, "open", target, ::GetLastError());
    return false;
  }
  int64_t length = 0;
  DWORD code = 0;
  bool ok = SizeOfHandle(in.get(), &length) && SetHandleSize(out.get(), 0);
  if (!ok) code = ::GetLastError();
  ok = ok && CopyBetween(in.get(), out.get(), length, &code);
  if (ok) return true;
  SetErr(err, "copy", source + " -> " + target, code);
  out.Reset();
  if (create_new) ::DeleteFileA(target.c_str());
  return false;
}

// Whether another program holds path open without delete sharing, the one
// case in which a rename over it cannot succeed however long we wait.
bool HeldWithoutDeleteSharing(const std::string& path) {
  ScopedHandle h(OpenShared(path, DELETE, OPEN_EXISTING));
  return !h.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Whether the file at path has names besides path (hard links). Opening for
// no access at all passes even a file another program holds.
bool HasOtherNames(const std::string& path) {
  ScopedHandle h(OpenShared(path, 0, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info;
  return h.ok() && ::GetFileInformationByHandle(h.get(), &info) && info.nNumberOfLinks > 1;
}

// The attributes a replaced file keeps: those a sysop or the board sets.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Looks at the file that a replacement would put another in the place of:
// *attributes gets its attributes, INVALID_FILE_ATTRIBUTES when there is
// none. False, with *err, when it must stay: it is read-only, or the running
// account may not write it. A file held open by another program is no
// reason to stay here: the move answers for it, and HeldOpen tells why.
bool MayReplace(const std::string& target, DWORD* attributes, std::string* err) {
  *attributes = ::GetFileAttributesA(target.c_str());
  if (*attributes == INVALID_FILE_ATTRIBUTES) return true;  // the move answers for it
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  if ((*attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    if (err != nullptr) *err = "can't replace " + target + ": it is read-only";
    return false;
  }
  ScopedHandle probe(OpenShared(target, GENERIC_WRITE, OPEN_EXISTING));
  if (!probe.ok() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    if (err != nullptr) {
      *err = "can't replace " + target +
             ": the running account may not write it: " + Win32Text(ERROR_ACCESS_DENIED);
    }
    return false;
  }
  return true;
}

// Gives source the attributes of the file it replaces, so that the file in
// target's place (moved or rewritten in place) has them.
bool GiveAttributes(const std::string& source, DWORD attributes, std::string* err) {
  DWORD kept = attributes & kKeptAttributes;
  if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;  // "none" is said so
  if (::SetFileAttributesA(source.c_str(), kept)) return true;
  SetErr(err, "attributes", source, ::GetLastError());
  return false;
}

// The owner and DACL of a file, as one self-relative security descriptor.
bool ReadSecurity(const std::string& path, std::vector<char>* descriptor, DWORD* code) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD need = 256;
  for (int attempt = 0; attempt < 4; ++attempt) {
    descriptor->assign(need, '\0');
    if (::GetFileSecurityA(path.c_str(), kWhat, descriptor->data(), need, &need)) return true;
    *code = ::GetLastError();
    if (*code != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

// Gives source the owner and the DACL (its protection from inheritance
// included) of the file it replaces, so that the file in target's place is
// open to exactly whom the old one was: a sysop's own permissions on a board
// file stay. The owner is given only where it differs from source's own, as
// giving another takes a privilege the running account may lack; where
// either can't be given, the target must stay (*err says why).
bool GiveSecurity(const std::string& source, const std::string& target, std::string* err) {
  std::vector<char> want;
  DWORD code = 0;
  if (!ReadSecurity(target, &want, &code)) {
    if (err != nullptr) {
      *err =
          "can't replace " + target + ": can't read its owner and permissions: " + Win32Text(code);
    }
    return false;
  }
  SECURITY_INFORMATION give = DACL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(want.data(), &owner, &defaulted) && owner != nullptr) {
    std::vector<char> have;
    PSID own = nullptr;
    if (!ReadSecurity(source, &have, &code) ||
        !::GetSecurityDescriptorOwner(have.data(), &own, &defaulted) || own == nullptr ||
        !::EqualSid(owner, own)) {
      give |= OWNER_SECURITY_INFORMATION;
    }
  }
  if (::SetFileSecurityA(source.c_str(), give, want.data())) return true;
  if (err != nullptr) {
    *err = "can't replace " + target + ": its " +
           ((give & OWNER_SECURITY_INFORMATION) != 0 ? "owner and permissions" : "permissions") +
           " can't be given to the file that would take its place: " + Win32Text(::GetLastError());
  }
  return false;
}

// Renames source over target. *code: the error of the last try.
bool MoveOver(const std::string& source, const std::string& target, DWORD* code) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  return Retrying([&] { return ::MoveFileExA(source.c_str(), target.c_str(), kFlags) != 0; }, code);
}

// Renames source over target once: a caller that looks at target right
// before takes another look rather than wait for a program that has it open.
bool MoveOverOnce(const std::string& source, const std::string& target, DWORD* code) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExA(source.c_str(), target.c_str(), kFlags)) return true;
  *code = ::GetLastError();
  return false;
}

// A second name for a file this program holds across its replacement.
std::string SecondName(const std::string& target) {
  static unsigned counter = 0;
  // The ".tamrel-work" ending lets a later run remove one a death left.
  return target + ".was" + std::to_string(++counter) + ".tamrel-work";
}

// Puts source in the place of a file this program holds open (held), so
// that those handles go on with the old file, as on POSIX. Nothing can be
// renamed over a file that is open, so the old file gets a second name (a
// hard link) first, the handles let go of it for the moment of the rename
// (which puts source in place in one step: the name never goes missing) and
// take it up again through the second name, which then goes (the file stays
// while they hold it). A board program that has the file open makes each
// step wait; one that keeps it open makes the replacement fail before any
// of them, the file left as it was and still held.
// ready (when given) is asked right before the rename, which is tried once:
// when it answers false, or another program has target open at that moment,
// nothing is moved and *not_ready is set.
bool MoveOverHeld(const std::string& source, const std::string& target,
                  const std::vector<WindowsFile*>& held, const std::function<bool()>* ready,
                  bool* not_ready, DWORD* code) {
  // The second name could not go again while such a program holds the file.
  auto free = [&] {
    if (!HeldWithoutDeleteSharing(target)) return true;
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  };
  if (!Retrying(free, code)) return false;
  const std::string second = SecondName(target);
  DWORD ignored = 0;
  if (!::CreateHardLinkA(second.c_str(), target.c_str(), nullptr)) {
    *code = ::GetLastError();
    if (*code != ERROR_INVALID_FUNCTION && *code != ERROR_NOT_SUPPORTED) return false;
    // A volume without hard links (FAT): the old file is renamed aside,
    // held, and source takes the name; between the two renames the name is
    // missing for a moment, and a board program creating the file in it
    // would have that file replaced.
    if (ready != nullptr && !(*ready)()) {
      *not_ready = true;
      *code = ERROR_SUCCESS;
      return false;
    }
    if (!Retrying(
            [&] { return ::MoveFileExA(target.c_str(), second.c_str(), MOVEFILE_WRITE_THROUGH); },
            code)) {
      return false;
    }
    bool moved = MoveOver(source, target, code);
    if (!moved) MoveOver(second, target, &ignored);
    Retrying([&] { return ::DeleteFileA(second.c_str()) != 0; }, &ignored);
    return moved;
  }
  if (ready != nullptr && !(*ready)()) {
    *not_ready = true;
    *code = ERROR_SUCCESS;
    Retrying([&] { return ::DeleteFileA(second.c_str()) != 0; }, &ignored);
    return false;
  }
  for (WindowsFile* file : held) file->Release();
  bool moved =
      ready != nullptr ? MoveOverOnce(source, target, code) : MoveOver(source, target, code);
  for (WindowsFile* file : held) file->TakeUp(second);
  Retrying([&] { return ::DeleteFileA(second.c_str()) != 0; }, &ignored);
  if (!moved && ready != nullptr && RetriableMoveError(*code)) *not_ready = true;
  return moved;
}

// Processes started by StartDetached that may still run.
std::vector<HANDLE>& Children() {
  static std::vector<HANDLE> children;
  return children;
}

constexpr size_t kMaxChildren = 8;

// Closes the handles of finished children; with block, waits until fewer
// than kMaxChildren run.
void ReapChildren(bool block) {
  auto& children = Children();
  auto finished = [](HANDLE h) {
    if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return false;
    ::CloseHandle(h);
    return true;
  };
  children.erase(std::remove_if(children.begin(), children.end(), finished), children.end());
  while (block && children.size() >= kMaxChildren) {
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(children.size()), children.data(), FALSE,
                                       INFINITE);
    if (r >= WAIT_OBJECT_0 + children.size()) {
      // No wait possible: stop keeping count rather than block for ever.
      for (HANDLE h : children) ::CloseHandle(h);
      children.clear();
      return;
    }
    size_t i = r - WAIT_OBJECT_0;
    ::CloseHandle(children[i]);
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// The argument reaches the command interpreter (a .BAT file runs through
// cmd.exe), so only characters it reads literally are let through.
bool PlainArgument(const std::string& argument) {
  return std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Whether this process runs with an administrator's full rights.
bool Elevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// This process's own account (an administrator, when it runs elevated).
std::vector<BYTE> OwnUserSid() {
  std::vector<BYTE> sid;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return sid;
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return sid;
  }
  PSID own = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  sid.assign(static_cast<BYTE*>(own), static_cast<BYTE*>(own) + ::GetLengthSid(own));
  return sid;
}

// An account an elevated run may trust with its programs: the system, the
// administrators, Windows' installer and this process's own account.
bool Administrative(PSID sid, const std::vector<BYTE>& own) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) ||
      ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
    return true;
  }
  if (!own.empty() && ::EqualSid(sid, const_cast<BYTE*>(own.data()))) return true;
  PSID installer = nullptr;
  bool is_installer = false;
  if (::ConvertStringSidToSidA("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                               &installer)) {
    is_installer = ::EqualSid(sid, installer) != 0;
    ::LocalFree(installer);
  }
  return is_installer;
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "an account";
  std::string out = text;
  ::LocalFree(text);
  char name[256], domain[256];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (::LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    out =
        (domain[0] != '\0' ? std::string(domain) + "\\" : std::string()) + name + " (" + out + ")";
  }
  return out;
}

// Who, besides the administrators, may change the file or directory at
// path: its owner (who may change its access list) or an account its list
// lets write it (change a directory's entries). Empty when nobody.
std::string NonAdministrativeWriter(const std::string& path, bool directory,
                                    const std::vector<BYTE>& own) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS)
    return "nobody can tell (its security can't be read, error " + std::to_string(code) + ")";
  std::string writer;
  const DWORD writes = directory ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                       WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL
                                 : FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  if (owner != nullptr && !Administrative(owner, own)) {
    writer = "its owner " + SidText(owner);
  } else if (dacl == nullptr) {
    writer = "everyone (it has no access list)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && writer.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
        continue;
      }
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      PSID sid = &ace->SidStart;
      if ((ace->Mask & writes) != 0 && !Administrative(sid, own)) writer = SidText(sid);
    }
  }
  ::LocalFree(descriptor);
  return writer;
}

// Why an elevated run does not start the program: an account that is no
// administrator may change it or its directory. Empty when it may start,
// and always in a run that is not elevated.
std::string StartRefusal(const std::string& program) {
  if (!Elevated()) return std::string();
  const std::vector<BYTE> own = OwnUserSid();
  std::string writer = NonAdministrativeWriter(program, false, own);
  if (!writer.empty()) return "it may be written by " + writer + ", who is no administrator";
  const size_t cut = program.find_last_of("\\/");
  const std::string dir = cut == std::string::npos ? "." : program.substr(0, cut);
  writer = NonAdministrativeWriter(dir, true, own);
  if (!writer.empty()) {
    return "its directory " + dir + " may be written by " + writer + ", who is no administrator";
  }
  return std::string();
}

// Wine marks its ntdll with an export of its own.
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A console of its own, minimized and without the focus: the batch file's
// output stays out of ours, and our Ctrl+C handling out of it. Wine without
// a display starts a new console's host late, and until it runs cmd.exe
// loses what it echoes into files; there the batch file gets no console.
DWORD ConsoleFlagFor() { return RunningUnderWine() ? DETACHED_PROCESS : CREATE_NEW_CONSOLE; }

// Console state saved by ConsoleSetup for ConsoleRestore.
struct ConsoleState {
  bool input_saved = false;
  bool output_saved = false;
  bool attribute_saved = false;
  DWORD input_mode = 0;
  DWORD output_mode = 0;
  WORD attribute = 0;
};

ConsoleState& SavedConsole() {
  static ConsoleState state;
  return state;
}

// A purge runs to its end: the interrupt and break keys and the closing of
// the console are all reported as handled.
BOOL WINAPI ConsoleCtrlHandler(DWORD /*event*/) { return TRUE; }

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// Writes all bytes to a standard handle; answers the count written.
int64_t WriteStd(DWORD which, const char* data, size_t n) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  size_t done = 0;
  while (done < n) {
    DWORD r = 0;
    if (!::WriteFile(h, data + done, ChunkOf(n - done), &r, nullptr) || r == 0) break;
    done += r;
  }
  return static_cast<int64_t>(done);
}

// The performance counter's ticks per second, fixed at boot.
int64_t PerformanceFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  return frequency;
}

// Whether the process runs on a window station that a user can see; a
// service or a task run without a logged-on user has none.

bool VisibleWindowStation() {
  HWINSTA station = ::GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags;
  std::memset(&flags, 0, sizeof flags);
  DWORD needed = 0;
  if (!::GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

class WindowsEnv : public Env {
 public:
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    if (RefuseNul(err, "open", {&path})) return nullptr;
    DWORD access = mode == OpenMode::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD disposition =
        mode == OpenMode::kRead || mode == OpenMode::kWriteAlone ? OPEN_EXISTING : OPEN_ALWAYS;
    if (path.empty()) {
      // An empty name would be a failure anyway; say so plainly.
      SetErr(err, "open", path, ERROR_PATH_NOT_FOUND);
      return nullptr;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    if (mode == OpenMode::kWriteAlone) {
      // Shared for reading and deletion, not for writing: a board program's
      // open for its one operation meets a sharing violation until this
      // handle is closed, and one already under way makes this open wait.
      Retrying(
          [&] {
            h = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
            return h != INVALID_HANDLE_VALUE;
          },
          &code);
    } else {
      h = OpenShared(path, access, disposition);
      if (h == INVALID_HANDLE_VALUE) code = ::GetLastError();
    }
    if (h == INVALID_HANDLE_VALUE) {
      SetErr(err, "open", path, code);
      return nullptr;
    }
    auto file = std::make_unique<WindowsFile>(h, path, access);
    // Emptied through the open handle: CREATE_ALWAYS would also reset the
    // board's file attributes.
    if (mode == OpenMode::kTruncate && !file->Truncate(0, err)) return nullptr;
    return file;
  }

  bool IsFile(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return Attributes(path, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  bool IsDirectory(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return Attributes(path, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  int64_t FileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Attributes(path, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return -1;
    }
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                data.nFileSizeLow);
  }

  bool RemoveFile(const std::string& path, std::string* err) override {
    if (RefuseNul(err, "delete", {&path})) return false;
    if (::DeleteFileA(path.c_str())) return true;
    SetErr(err, "delete", path, ::GetLastError());
    return false;
  }

  bool CreateDir(const std::string& path, std::string* err) override {
    if (RefuseNul(err, "mkdir", {&path})) return false;
    if (::CreateDirectoryA(path.c_str(), nullptr)) return true;
    SetErr(err, "mkdir", path, ::GetLastError());
    return false;
  }

  bool RemoveDir(const std::string& path, std::string* err) override {
    if (RefuseNul(err, "rmdir", {&path})) return false;
    if (::RemoveDirectoryA(path.c_str())) return true;
    SetErr(err, "rmdir", path, ::GetLastError());
    return false;
  }

  // NTFS journals its directories, and renames here are written through;
  // where the system lets a directory be flushed it is, to be sure.
  bool SyncDir(const std::string& path, std::string* err) override {
    if (RefuseNul(err, "flush", {&path})) return false;
    if (!IsDirectory(path)) {
      SetErr(err, "flush", path, ERROR_PATH_NOT_FOUND);
      return false;
    }
    ScopedHandle dir(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.ok() || ::FlushFileBuffers(dir.get())) return true;
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
        code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED) {
      return true;
    }
    SetErr(err, "flush", path, code);
    return false;
  }

  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    bool not_ready = false;
    return Replace(source, target, nullptr, nullptr, &not_ready, err);
  }

  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    *not_ready = false;
    return Replace(source, target, &ready, settled ? &settled : nullptr, not_ready, err);
  }

  bool Replace(const std::string& source, const std::string& target,
               const std::function<bool()>* ready, const std::function<void()>* settled,
               bool* not_ready, std::string* err) {
    if (RefuseNul(err, "rename", {&source, &target})) return false;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (!MayReplace(target, &attributes, err)) return false;
    // The attributes first: the target's permissions may not let this
    // account set them once source has those permissions.
    if (attributes != INVALID_FILE_ATTRIBUTES && !GiveAttributes(source, attributes, err)) {
      return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        !GiveSecurity(source, target, err)) {
      return false;
    }
    DWORD code = ERROR_SUCCESS;
    std::vector<WindowsFile*> held = OursOn(target);
    std::vector<WindowsFile*> moving = OursOn(source);
    // A handle with delete access keeps every program that does not share
    // deletion (the board's) from opening the file; the rename takes the
    // file along, so from the switch until settled is done nobody of the
    // board's can write into the new file. A file still open can't be
    // renamed over, so no such handle can keep them from the old one.
    ScopedHandle keep_out;
    if (settled != nullptr) keep_out.Reset(OpenShared(source, DELETE, OPEN_EXISTING));
    bool moved = false;
    if (!held.empty()) {
      moved = MoveOverHeld(source, target, held, ready, not_ready, &code);
    } else if (ready == nullptr) {
      moved = MoveOver(source, target, &code);
    } else if ((*ready)()) {
      moved = MoveOverOnce(source, target, &code);
      *not_ready = !moved && RetriableMoveError(code);
    } else {
      *not_ready = true;
      return false;
    }
    if (moved) {
      for (WindowsFile* file : moving) file->Renamed(target);
      if (settled != nullptr) (*settled)();
      return true;
    }
    if (*not_ready) {
      // Refused for another program that had target open at that moment.
      if (code != ERROR_SUCCESS) SetErr(err, "rename", source + " -> " + target, code);
      return false;
    }
    if (RetriableMoveError(code) && HeldWithoutDeleteSharing(target) && HasOtherNames(target)) {
      // Its other names would see a rewrite in place as well, where a rename
      // would have left them the old bytes: it stays as it is.
      if (err != nullptr) {
        *err = "replace(" + source + " -> " + target +
               "): the target is held open and has other names; left as it is: " +
               Win32Text(ERROR_SHARING_VIOLATION);
      }
      return false;
    }
    SetErr(err, "rename", source + " -> " + target, code);
    return false;
  }

  // This program's open files on the file at path.
  static std::vector<WindowsFile*> OursOn(const std::string& path) {
    std::vector<WindowsFile*> ours;
    FileId id;
    if (OpenFiles().empty() || !IdOfPath(path, &id)) return ours;
    for (WindowsFile* file : OpenFiles()) {
      if (file->Is(id)) ours.push_back(file);
    }
    return ours;
  }

  bool HeldOpen(const std::string& path) override {
    if (HoldsNul(path)) return false;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    // A file ReplaceFile keeps for its protection is not written in place
    // either.
    if (!MayReplace(path, &attributes, nullptr) || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
    return HeldWithoutDeleteSharing(path) && !HasOtherNames(path);
  }

  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override {
    if (RefuseNul(err, "copy", {&source, &target})) return false;
    // Copying a file onto itself would empty it before reading it.
    if (SameFile(source, target)) {
      if (err != nullptr) {
        *err = "copy(" + source + " -> " + target + "): source and target are one file";
      }
      return false;
    }
    if (::CopyFileA(source.c_str(), target.c_str(), FALSE)) return true;
    DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return CopyShared(source, target, false, err);
    SetErr(err, "copy", source + " -> " + target, code);
    return false;
  }

  // ReplaceFile keeps this program's handles on the file it replaces.
  bool ReplacedFileStaysOpen() override { return true; }

  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override {
    // Always a copy, never a hard link: a board program may hold the file open
    // without delete sharing, and then the file is rewritten in place
    // (RewriteInPlace), which a hard link would see too; the second name must
    // keep the old content.
    if (RefuseNul(err, "copy", {&existing, &new_path})) return false;
    if (::CopyFileA(existing.c_str(), new_path.c_str(), TRUE)) return true;
    DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      SetErr(err, "copy", new_path, code);
      return false;
    }
    if (code == ERROR_SHARING_VIOLATION) return CopyShared(existing, new_path, true, err);
    SetErr(err, "copy", existing + " -> " + new_path, code);
    return false;
  }

  bool ListDir(const std::string& path, std::vector<std::string>* names,
               std::string* err) override {
    names->clear();
    if (RefuseNul(err, "list", {&path})) return false;
    std::string pattern = path;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' &&
        pattern.back() != ':') {
      pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAA entry;
    HANDLE find = ::FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      // A drive's root holds no "." entry: an empty root finds nothing.
      if (code == ERROR_FILE_NOT_FOUND && IsDirectory(path)) return true;
      SetErr(err, "list", path, code);
      return false;
    }
    do {
      std::string name = entry.cFileName;
      if (name != "." && name != "..") names->push_back(name);
    } while (::FindNextFileA(find, &entry));
    DWORD code = ::GetLastError();
    ::FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
      names->clear();
      SetErr(err, "list", path, code);
      return false;
    }
    return true;
  }

  bool SetCurrentDir(const std::string& path, std::string* err) override {
    // A full path makes its drive the current one as well.
    if (RefuseNul(err, "chdir", {&path})) return false;
    if (!path.empty() && ::SetCurrentDirectoryA(path.c_str())) return true;
    SetErr(err, "chdir", path, path.empty() ? ERROR_PATH_NOT_FOUND : ::GetLastError());
    return false;
  }

  bool IsLink(const std::string& path) override {
    // A pattern would name whatever entry matches it.
    if (path.empty() || HoldsNul(path) || path.find_first_of("*?") != std::string::npos) {
      return false;
    }
    // Other reparse points (a cloud file's placeholder, a deduplicated file)
    // are files in their own right.
    WIN32_FIND_DATAA entry;
    HANDLE find = ::FindFirstFileA(path.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           entry.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
  }

  // Not followed: a symbolic link on Windows takes an administrator or
  // developer mode to make, and a board there keeps its files where
  // SYSPATHS.CFG says. A file rewritten through a link puts the new file in
  // the link's place.
  std::string ResolveLink(const std::string& path) override { return path; }

  std::string ShortPath(const std::string& path) override {
    std::string buf(300, '\0');
    DWORD n = ::GetShortPathNameA(path.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n >= buf.size()) {
      // The answer is the size needed, terminator included.
      buf.assign(n, '\0');
      n = ::GetShortPathNameA(path.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    }
    if (n == 0 || n >= buf.size()) return std::string();
    buf.resize(n);
    return buf;
  }

  bool MayWrite(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Attributes(path, &data)) return false;
    const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!dir && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    // An open with the access a write needs, let go at once: the system
    // weighs the account's rights as it would for the run's own opens.
    const DWORD access = dir ? FILE_ADD_FILE | FILE_DELETE_CHILD : FILE_WRITE_DATA;
    ScopedHandle h(::CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                 dir ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
    // A sharing violation is another program's hold for a moment, not the
    // account's rights.
    return h.ok() || ::GetLastError() != ERROR_ACCESS_DENIED;
  }

  bool StartDetached(const std::string& program, const std::string& argument,
                     std::string* err) override {
    // With no application name, CreateProcessA runs a .BAT file through
    // cmd.exe, which reads the command line as its own. The program's path is
    // quoted and the argument (in this tool the user number in decimal) may
    // only hold letters, digits and ". - _", so nothing in either can be
    // taken as an operator or a second command.
    if (program.find('"') != std::string::npos || !PlainArgument(argument)) {
      if (err != nullptr) {
        *err = "start(" + program + " " + argument +
               "): the command interpreter would read more than a path and an argument";
      }
      return false;
    }
    // Elevated, the run starts no program an account without those rights
    // could have changed.
    const std::string refusal = StartRefusal(program);
    if (!refusal.empty()) {
      if (err != nullptr) *err = program + ": " + refusal;
      return false;
    }
    std::string line = "\"" + program + "\"";
    if (!argument.empty()) line += " " + argument;
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMINNOACTIVE;
    PROCESS_INFORMATION process;
    std::memset(&process, 0, sizeof process);
    ReapChildren(/*block=*/true);
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE,
                          ConsoleFlagFor() | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                          &process)) {
      SetErr(err, "start", line, ::GetLastError());
      return false;
    }
    ::CloseHandle(process.hThread);
    Children().push_back(process.hProcess);
    return true;
  }

  bool AcquireNamedLock(const std::string& name) override {
    HANDLE mutex = ::CreateMutexA(nullptr, TRUE, name.c_str());
    if (mutex == nullptr) return false;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(mutex);
      return false;
    }
    // Kept open on purpose until the process ends.
    return true;
  }

  std::string CommandLine() override {
    const char* raw = ::GetCommandLineA();
    return ArgumentsOfCommandLine(raw != nullptr ? raw : "");
  }

  std::string ProgramName() override {
    std::string path(MAX_PATH, '\0');
    for (;;) {
      DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return "tamrel";
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos) path.erase(0, slash + 1);
    size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && dot > 0) path.erase(dot);
    return path.empty() ? std::string("tamrel") : path;
  }

  int64_t NowUnix() override {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    // 100-nanosecond ticks since 1601-01-01 UTC.
    int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    constexpr int64_t kUnixEpoch = 116444736000000000;
    constexpr int64_t kPerSecond = 10000000;
    int64_t since = ticks - kUnixEpoch;
    return since >= 0 ? since / kPerSecond : -((-since + kPerSecond - 1) / kPerSecond);
  }

  int64_t NowMicros() override {
    LARGE_INTEGER count;
    ::QueryPerformanceCounter(&count);
    // Split so that count * 1000000 cannot overflow on a fast counter.
    int64_t frequency = PerformanceFrequency();
    int64_t ticks = static_cast<int64_t>(count.QuadPart);
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
  }

  void SleepForMicroseconds(int64_t micros) override {
    if (micros <= 0) return;
    // Sleep() counts whole milliseconds: round up so that no sleep is shorter
    // than asked.
    int64_t ms = (micros + 999) / 1000;
    constexpr int64_t kLongest = 0x7FFFFFFE;  // below INFINITE
    ::Sleep(static_cast<DWORD>(std::min(ms, kLongest)));
  }

  bool LocalZone(ZoneInfo* zone) override {
    TIME_ZONE_INFORMATION tz;
    DWORD id = ::GetTimeZoneInformation(&tz);
    if (id == TIME_ZONE_ID_INVALID) return false;
    zone->bias_minutes = static_cast<int32_t>(tz.Bias);
    zone->standard_bias_minutes = static_cast<int32_t>(tz.StandardBias);
    zone->daylight_bias_minutes = static_cast<int32_t>(tz.DaylightBias);
    switch (id) {
      case TIME_ZONE_ID_STANDARD:
        zone->state = ZoneInfo::State::kStandard;
        break;
      case TIME_ZONE_ID_DAYLIGHT:
        zone->state = ZoneInfo::State::kDaylight;
        break;
      default:  // TIME_ZONE_ID_UNKNOWN: a zone without daylight-saving rules
        zone->state = ZoneInfo::State::kNone;
        break;
    }
    return true;
  }

  void ConsoleSetup() override {
    ::SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    ConsoleState& s = SavedConsole();
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    s.input_saved = ::GetConsoleMode(in, &s.input_mode) != 0;
    if (s.input_saved) {
      ::SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    }
    s.output_saved = ::GetConsoleMode(out, &s.output_mode) != 0;
    if (s.output_saved) {
      ::SetConsoleMode(out, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    s.attribute_saved = ::GetConsoleScreenBufferInfo(out, &info) != 0;
    if (s.attribute_saved) s.attribute = info.wAttributes;
  }

  void ConsoleRestore() override {
    ConsoleState& s = SavedConsole();
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (s.attribute_saved) ::SetConsoleTextAttribute(out, s.attribute);
    if (s.input_saved) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), s.input_mode);
    if (s.output_saved) ::SetConsoleMode(out, s.output_mode);
    s = ConsoleState();
  }

  int64_t ConsoleWrite(const char* data, size_t n) override {
    return WriteStd(STD_OUTPUT_HANDLE, data, n);
  }

  int64_t StderrWrite(const char* data, size_t n) override {
    return WriteStd(STD_ERROR_HANDLE, data, n);
  }

  bool StdoutIsConsole() override { return IsConsole(STD_OUTPUT_HANDLE); }

  bool StderrIsStdout() override {
    // A process has one console: both handles on it write to the same screen.
    if (IsConsole(STD_OUTPUT_HANDLE) && IsConsole(STD_ERROR_HANDLE)) return true;
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    if (out == err) return true;
    // "2>&1" gives standard error a second handle on standard output's pipe
    // or file (Windows 10 and Wine can tell).
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    HMODULE kernelbase = ::GetModuleHandleA("kernelbase.dll");
    auto compare = kernelbase == nullptr
                       ? nullptr
                       : reinterpret_cast<Compare>(reinterpret_cast<void*>(
                             ::GetProcAddress(kernelbase, "CompareObjectHandles")));
    if (compare != nullptr && compare(out, err)) return true;
    // Two opens of one file.
    BY_HANDLE_FILE_INFORMATION io;
    BY_HANDLE_FILE_INFORMATION ie;
    return ::GetFileType(out) == FILE_TYPE_DISK && ::GetFileType(err) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(out, &io) && ::GetFileInformationByHandle(err, &ie) &&
           io.dwVolumeSerialNumber == ie.dwVolumeSerialNumber &&
           io.nFileIndexHigh == ie.nFileIndexHigh && io.nFileIndexLow == ie.nFileIndexLow;
  }
  // The console's own habits: CR LF, and a redirected run's file receives
  // every count as a 6-character field.
  std::string_view ConsoleLineEnd() override { return "\r\n"; }
  bool ProgressWhenRedirected() override { return true; }

  void ConsoleSetColumn(int column) override {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Fails when output is redirected: then nothing moves.
    if (!::GetConsoleScreenBufferInfo(out, &info)) return;
    int width = info.dwSize.X;
    COORD at;
    at.X = static_cast<SHORT>(std::clamp(column, 0, width));
    at.Y = info.dwCursorPosition.Y;
    ::SetConsoleCursorPosition(out, at);
  }

  bool ConsoleFlushInput() override {
    if (!IsConsole(STD_INPUT_HANDLE)) return true;
    return ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE)) != 0;
  }

  // The box waits for a click. It is shown only to someone at the console on
  // a desktop they can see; a scheduled task, a service, a run with standard
  // error redirected (a batch file's log, a test) get the text on standard
  // error instead and go on at once.
  void ShowModalError(const std::string& title, const std::string& text) override {
    if (IsConsole(STD_ERROR_HANDLE) && VisibleWindowStation() &&
        ::MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_ICONERROR | MB_OK) != 0) {
      return;
    }
    std::string message = title + ": " + text + "\r\n";
    WriteStd(STD_ERROR_HANDLE, message.data(), message.size());
  }
};

}  // namespace

std::string ArgumentsOfCommandLine(std::string_view raw) {
  size_t pos = 0;
  if (!raw.empty() && raw[0] == '"') {
    size_t close = raw.find('"', 1);
    pos = close == std::string_view::npos ? raw.size() : close + 1;
  } else {
    while (pos < raw.size() && raw[pos] != ' ' && raw[pos] != '\t') ++pos;
  }
  while (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t')) ++pos;
  return std::string(raw.substr(pos));
}

Env* PlatformEnv() {
  static WindowsEnv env;
  return &env;
}

// Windows hands every process its command line as one text, read by
// CommandLine() as the user typed it; nothing needs recording.
void SetProcessArguments(int /*argc*/, char** /*argv*/) {}

}  // namespace tamrel
