#include "fault_env.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "common/text.h"

namespace tamrel::test {
namespace {

const char* ErrorText(FaultKind kind) {
  switch (kind) {
    case FaultKind::kIoError:
      return "Input/output error";
    case FaultKind::kDiskFull:
      return "No space left on device";
    case FaultKind::kAccessDenied:
      return "Permission denied";
  }
  return "";
}

// A file of the counting Env: every method is one counted operation.
class FaultFile : public File {
 public:
  FaultFile(CountingFaultEnv* env, std::unique_ptr<File> file, std::string path)
      : env_(env), file_(std::move(file)), path_(std::move(path)) {}

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    if (env_->Strike(FileOp::kReadAt, path_, err)) {
      *got = 0;
      return false;
    }
    return file_->ReadAt(offset, buf, n, got, err);
  }

  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    if (!env_->Strike(FileOp::kWriteAt, path_, err)) return file_->WriteAt(offset, buf, n, err);
    if (env_->kind() == FaultKind::kDiskFull) {
      // The disk has room for what overwrites existing bytes, and for half
      // of what would lengthen the file.
      std::string ignored;
      int64_t size = std::max<int64_t>(file_->Size(&ignored), 0);
      int64_t end = offset + static_cast<int64_t>(n);
      if (end > size) {
        int64_t lands = std::clamp<int64_t>(size - offset, 0, static_cast<int64_t>(n));
        size_t part = static_cast<size_t>(lands + (end - std::max(offset, size)) / 2);
        if (part > 0) file_->WriteAt(offset, buf, part, &ignored);
      }
    }
    return false;
  }

  bool Append(const void* buf, size_t n, std::string* err) override {
    if (!env_->Strike(FileOp::kAppend, path_, err)) return file_->Append(buf, n, err);
    if (env_->kind() == FaultKind::kDiskFull && n / 2 > 0) {
      std::string ignored;
      file_->Append(buf, n / 2, &ignored);
    }
    return false;
  }

  int64_t Size(std::string* err) override {
    return env_->Strike(FileOp::kSize, path_, err) ? -1 : file_->Size(err);
  }
  bool Truncate(int64_t length, std::string* err) override {
    return !env_->Strike(FileOp::kTruncate, path_, err) && file_->Truncate(length, err);
  }
  bool Sync(std::string* err) override {
    return !env_->Strike(FileOp::kSync, path_, err) && file_->Sync(err);
  }

 private:
  CountingFaultEnv* env_;
  std::unique_ptr<File> file_;
  std::string path_;
};

// The operations a full disk refuses: those that need room.
bool NeedsRoom(FileOp op, bool reading) {
  switch (op) {
    case FileOp::kOpenFile:  // for writing: it may create the file
      return !reading;
    case FileOp::kWriteAt:
    case FileOp::kAppend:
    case FileOp::kSync:
    case FileOp::kCreateDir:
    case FileOp::kCopyFileOver:
    case FileOp::kLinkFile:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* FileOpName(FileOp op) {
  // In the order of FileOp.
  static constexpr const char* kNames[] = {
      "OpenFile",   "ReadAt",        "WriteAt",     "Append",       "Size",
      "Truncate",   "Sync",          "IsFile",      "IsDirectory",  "FileSize",
      "RemoveFile", "CreateDir",     "ReplaceFile", "CopyFileOver", "LinkFile",
      "ListDir",    "SetCurrentDir", "IsLink",      "ResolveLink"};
  static_assert(std::size(kNames) == static_cast<size_t>(FileOp::kResolveLink) + 1);
  return kNames[static_cast<size_t>(op)];
}

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kIoError:
      return "I/O error";
    case FaultKind::kDiskFull:
      return "disk full";
    case FaultKind::kAccessDenied:
      return "access denied";
  }
  return "?";
}

bool IsErrorLogPath(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return ToUpper(Trim(name)) == "NLKERROR.LOG";
}

bool CountingFaultEnv::Strike(FileOp op, const std::string& path, std::string* err, bool reading) {
  if (IsErrorLogPath(path)) return false;
  ++count_;
  if (crash_at_ > 0 && count_ == crash_at_) ::_exit(crash_status_);
  if (keep_trace_) trace_.push_back({op, path});
  if (fail_at_ <= 0 || count_ < fail_at_) return false;
  if (count_ > fail_at_ && mode_ == FaultMode::kOnce) return false;
  if (count_ > fail_at_ && kind_ == FaultKind::kDiskFull && !NeedsRoom(op, reading)) return false;
  if (count_ == fail_at_) faulted_ = {op, path};
  if (err != nullptr) {
    *err = std::string(FileOpName(op)) + "(" + path + "): " + ErrorText(kind_) + " (injected)";
  }
  return true;
}

std::unique_ptr<File> CountingFaultEnv::OpenFile(const std::string& path, OpenMode mode,
                                                 std::string* err) {
  if (Strike(FileOp::kOpenFile, path, err, mode == OpenMode::kRead)) return nullptr;
  std::unique_ptr<File> file = EnvWrapper::OpenFile(path, mode, err);
  if (!file || IsErrorLogPath(path)) return file;
  return std::make_unique<FaultFile>(this, std::move(file), path);
}

bool CountingFaultEnv::IsFile(const std::string& path) {
  return !Strike(FileOp::kIsFile, path, nullptr) && EnvWrapper::IsFile(path);
}

bool CountingFaultEnv::IsDirectory(const std::string& path) {
  return !Strike(FileOp::kIsDirectory, path, nullptr) && EnvWrapper::IsDirectory(path);
}

int64_t CountingFaultEnv::FileSize(const std::string& path) {
  return Strike(FileOp::kFileSize, path, nullptr) ? -1 : EnvWrapper::FileSize(path);
}

bool CountingFaultEnv::RemoveFile(const std::string& path, std::string* err) {
  return !Strike(FileOp::kRemoveFile, path, err) && EnvWrapper::RemoveFile(path, err);
}

bool CountingFaultEnv::CreateDir(const std::string& path, std::string* err) {
  return !Strike(FileOp::kCreateDir, path, err) && EnvWrapper::CreateDir(path, err);
}

bool CountingFaultEnv::ReplaceFile(const std::string& source, const std::string& target,
                                   std::string* err) {
  return !Strike(FileOp::kReplaceFile, target, err) && EnvWrapper::ReplaceFile(source, target, err);
}

bool CountingFaultEnv::CopyFileOver(const std::string& source, const std::string& target,
                                    std::string* err) {
  return !Strike(FileOp::kCopyFileOver, target, err) &&
         EnvWrapper::CopyFileOver(source, target, err);
}

bool CountingFaultEnv::LinkFile(const std::string& existing, const std::string& new_path,
                                std::string* err) {
  return !Strike(FileOp::kLinkFile, new_path, err) && EnvWrapper::LinkFile(existing, new_path, err);
}

bool CountingFaultEnv::ListDir(const std::string& path, std::vector<std::string>* names,
                               std::string* err) {
  if (Strike(FileOp::kListDir, path, err)) {
    names->clear();
    return false;
  }
  return EnvWrapper::ListDir(path, names, err);
}

bool CountingFaultEnv::SetCurrentDir(const std::string& path, std::string* err) {
  return !Strike(FileOp::kSetCurrentDir, path, err) && EnvWrapper::SetCurrentDir(path, err);
}

bool CountingFaultEnv::IsLink(const std::string& path) {
  return !Strike(FileOp::kIsLink, path, nullptr) && EnvWrapper::IsLink(path);
}

std::string CountingFaultEnv::ResolveLink(const std::string& path) {
  return Strike(FileOp::kResolveLink, path, nullptr) ? path : EnvWrapper::ResolveLink(path);
}

}  // namespace tamrel::test
