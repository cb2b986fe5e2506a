// Files on Windows: open handles, which this program keeps a list of so that
// a replacement can keep them on the file they opened, and the operations
// on names. The operations answer as Env's of the same names.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/windows_handles.h"

namespace tamrel::win {

class WindowsFile;

// The files this program has open, so that a replacement can keep them on
// the file they opened (Env::ReplaceFile). One thread uses them.
std::vector<WindowsFile*>& OpenFiles();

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

// This program's open files on the file at path.
std::vector<WindowsFile*> OursOn(const std::string& path);

std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode, std::string* err);
bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);
int64_t FileSize(const std::string& path);
bool RemoveFile(const std::string& path, std::string* err);
bool CreateDir(const std::string& path, std::string* err);
bool RemoveDir(const std::string& path, std::string* err);
bool SyncDir(const std::string& path, std::string* err);
bool CopyFileOver(const std::string& source, const std::string& target, std::string* err);
bool LinkFile(const std::string& existing, const std::string& new_path, std::string* err);
bool ListDir(const std::string& path, std::vector<std::string>* names, std::string* err);
bool SetCurrentDir(const std::string& path, std::string* err);
bool IsLink(const std::string& path);
std::string ShortPath(const std::string& path);
bool MayWrite(const std::string& path);

}  // namespace tamrel::win
