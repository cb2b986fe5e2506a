// Files on Windows.
#include "platform/windows_file.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tamrel::win {
namespace {

constexpr size_t kCopyBuffer = 1u << 16;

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

}  // namespace

std::vector<WindowsFile*>& OpenFiles() {
  // Never destroyed: a file closed during the program's exit still finds it.
  static auto* files = new std::vector<WindowsFile*>;
  return *files;
}

// This program's open files on the file at path.
std::vector<WindowsFile*> OursOn(const std::string& path) {
  std::vector<WindowsFile*> ours;
  FileId id;
  if (OpenFiles().empty() || !IdOfPath(path, &id)) return ours;
  for (WindowsFile* file : OpenFiles()) {
    if (file->Is(id)) ours.push_back(file);
  }
  return ours;
}

std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode, std::string* err) {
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

bool IsFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Attributes(path, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsDirectory(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Attributes(path, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return -1;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

bool RemoveFile(const std::string& path, std::string* err) {
  if (RefuseNul(err, "delete", {&path})) return false;
  if (::DeleteFileA(path.c_str())) return true;
  SetErr(err, "delete", path, ::GetLastError());
  return false;
}

bool CreateDir(const std::string& path, std::string* err) {
  if (RefuseNul(err, "mkdir", {&path})) return false;
  if (::CreateDirectoryA(path.c_str(), nullptr)) return true;
  SetErr(err, "mkdir", path, ::GetLastError());
  return false;
}

bool RemoveDir(const std::string& path, std::string* err) {
  if (RefuseNul(err, "rmdir", {&path})) return false;
  if (::RemoveDirectoryA(path.c_str())) return true;
  SetErr(err, "rmdir", path, ::GetLastError());
  return false;
}

// NTFS journals its directories, and renames here are written through;
// where the system lets a directory be flushed it is, to be sure.
bool SyncDir(const std::string& path, std::string* err) {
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

bool CopyFileOver(const std::string& source, const std::string& target, std::string* err) {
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

bool LinkFile(const std::string& existing, const std::string& new_path, std::string* err) {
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

bool ListDir(const std::string& path, std::vector<std::string>* names, std::string* err) {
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

bool SetCurrentDir(const std::string& path, std::string* err) {
  // A full path makes its drive the current one as well.
  if (RefuseNul(err, "chdir", {&path})) return false;
  if (!path.empty() && ::SetCurrentDirectoryA(path.c_str())) return true;
  SetErr(err, "chdir", path, path.empty() ? ERROR_PATH_NOT_FOUND : ::GetLastError());
  return false;
}

bool IsLink(const std::string& path) {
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

std::string ShortPath(const std::string& path) {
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

bool MayWrite(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, &data)) return false;
  const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!dir && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
  // An open with the access a write needs, let go at once: the system
  // weighs the account's rights as it would for the run's own opens.
  const DWORD access = dir ? FILE_ADD_FILE | FILE_DELETE_CHILD : FILE_WRITE_DATA;
  ScopedHandle h(::CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                               dir ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr));
  // A sharing violation is another program's hold for a moment, not the
  // account's rights.
  return h.ok() || ::GetLastError() != ERROR_ACCESS_DENIED;
}

}  // namespace tamrel::win
