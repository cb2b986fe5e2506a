/*
 * Sends file operations through Strike before they reach the wrapped Env, so that a test can make
 * chosen ones fail. Strike tries the fault set by number first, then the rules set by file name;
 * when one applies, the wrapped call is not made, except for the partial writes of a full disk.
 * OpenFile returns its file inside a FaultFile that points back to the Env, so operations on open
 * files share one count and one set of rules with those on paths. The count starts with the Env
 * and is not reset by FailAt or CrashAt.
 */
#include "fault_env.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "common/text.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {
namespace {

// The wording is that of the GNU C library for EIO, ENOSPC and EACCES, so an injected message
// reads like a real one.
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

// The base name of a board or native path, upper-cased.
std::string BaseName(const std::string& path) {
  // Either separator ends the directory part, so "data\f.dat" and "data/f.dat" both give "F.DAT".
  size_t cut = path.find_last_of("\\/");
  return ToUpper(cut == std::string::npos ? path : path.substr(cut + 1));
}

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
      "ListDir",    "SetCurrentDir", "IsLink",      "ResolveLink",  "SyncDir"};
  // This compares the number of names, not their order. kSyncDir has to stay the last enumerator:
  // one added after it would pass the check and index past the table.
  static_assert(std::size(kNames) == static_cast<size_t>(FileOp::kSyncDir) + 1);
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
  // Letter case is ignored but the whole name must match: "data/nlkerror.log" does,
  // "NLKERROR.LOG.OLD" does not.
  return ToUpper(Trim(name)) == "NLKERROR.LOG";
}

// A file of the fault Env: every method is one counted operation.
class FaultFile : public File {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<File> file, std::string path)
      : env_(env), file_(std::move(file)), path_(std::move(path)) {}

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    // A caller's old count must not survive the failure, or it could take stale bytes in buf for
    // data just read.
    if (env_->Strike(FileOp::kReadAt, path_, err)) {
      *got = 0;
      return false;
    }
    return file_->ReadAt(offset, buf, n, got, err);
  }

  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    FaultKind kind;
    if (!env_->Strike(FileOp::kWriteAt, path_, err, &kind)) {
      return file_->WriteAt(offset, buf, n, err);
    }
    if (kind == FaultKind::kDiskFull) {
      // The disk has room for what overwrites existing bytes, and for half
      // of what would lengthen the file.
      std::string ignored;
      // Asked of the wrapped file directly, so this look is not counted and cannot be struck. A
      // negative answer is taken as an empty file.
      int64_t size = std::max<int64_t>(file_->Size(&ignored), 0);
      int64_t end = offset + static_cast<int64_t>(n);
      if (end > size) {
        // Bytes that fall on existing content all land, and half of the rest. With size 4, offset
        // 2 and n 6, end is 8: lands is 2, the excess of 4 gives 2 more, so part is 4. An offset
        // past the end clamps lands to 0.
        int64_t lands = std::clamp<int64_t>(size - offset, 0, static_cast<int64_t>(n));
        size_t part = static_cast<size_t>(lands + (end - std::max(offset, size)) / 2);
        if (part > 0) file_->WriteAt(offset, buf, part, &ignored);
      }
    }
    return false;
  }

  bool Append(const void* buf, size_t n, std::string* err) override {
    return StruckAppend(buf, n, err, &File::Append);
  }

  // Counted, traced and failed as kAppend, so a rule for Append strikes this as well.
  bool AppendAlone(const void* buf, size_t n, std::string* err) override {
    return StruckAppend(buf, n, err, &File::AppendAlone);
  }

  int64_t Size(std::string* err) override {
    return env_->Strike(FileOp::kSize, path_, err) ? -1 : file_->Size(err);
  }
  // Strike stands left of the && so that a struck call never reaches the wrapped file; the other
  // one-line overrides rely on the same order.
  bool Truncate(int64_t length, std::string* err) override {
    return !env_->Strike(FileOp::kTruncate, path_, err) && file_->Truncate(length, err);
  }
  bool Sync(std::string* err) override {
    return !env_->Strike(FileOp::kSync, path_, err) && file_->Sync(err);
  }

 private:
  // Not owned: the FaultEnv must outlive the files it has opened, because each of their operations
  // calls its Strike.
  FaultEnv* env_;
  // An append by the given way, unless a fault strikes it: a full disk
  // lets half of it down first.
  bool StruckAppend(const void* buf, size_t n, std::string* err,
                    bool (File::*append)(const void*, size_t, std::string*)) {
    FaultKind kind;
    if (!env_->Strike(FileOp::kAppend, path_, err, &kind))
      return (file_.get()->*append)(buf, n, err);
    // The half rounds down: 5 bytes leave 2 in the file, and a single byte leaves nothing.
    if (kind == FaultKind::kDiskFull && n / 2 > 0) {
      // Takes the message of the partial append, so that err keeps the injected one.
      std::string ignored;
      (file_.get()->*append)(buf, n / 2, &ignored);
    }
    return false;
  }

  std::unique_ptr<File> file_;
  std::string path_;
};

FaultEnv::FaultEnv() : FaultEnv(PlatformEnv()) {}

FaultEnv::FaultEnv(Env* target) : TestEnvWrapper(target) {}

// The name is compared with the last part of a path, so it must be given without a directory.
// Rules add up, and none is taken back.
void FaultEnv::FailOn(std::string_view file_name, std::vector<FileOp> ops, FaultKind kind,
                      FaultMode mode, std::vector<OpenMode> open_modes) {
  named_.push_back({ToUpper(file_name), std::move(ops), std::move(open_modes), kind, mode});
}

// The name goes on two lists: MayWrite reads denied_writes_, while the rule makes the operations
// themselves fail. Both are needed for the look and the attempt to agree. A file already open for
// writing is not affected, as writes are not among the listed operations.
void FaultEnv::DenyWriting(std::string_view file_name) {
  denied_writes_.push_back(ToUpper(file_name));
  FailOn(file_name,
         {FileOp::kOpenFile, FileOp::kRemoveFile, FileOp::kReplaceFile, FileOp::kCopyFileOver},
         FaultKind::kAccessDenied, FaultMode::kFromThenOn,
         {OpenMode::kWrite, OpenMode::kTruncate, OpenMode::kWriteAlone});
}

void FaultEnv::FakeSize(std::string_view file_name, int64_t size) {
  fake_sizes_.emplace_back(ToUpper(file_name), size);
}

bool FaultEnv::Strike(FileOp op, const std::string& path, std::string* err, FaultKind* kind,
                      OpenMode open_mode) {
  FaultKind struck = at_kind_;
  bool fails = StrikeByNumber(op, path, open_mode);
  if (!fails) {
    // Looked up only when the fault by number did not strike, so a kOnce rule is not used up by an
    // operation that fails anyway.
    NamedFault* named = FindNamed(op, path, open_mode);
    if (named == nullptr) return false;
    named->struck = true;
    struck = named->kind;
  }
  // Set only on failure; callers may read their kind only after Strike has returned true.
  if (kind != nullptr) *kind = struck;
  if (err != nullptr) {
    *err = std::string(FileOpName(op)) + "(" + path + "): " + ErrorText(struck) + " (injected)";
  }
  return true;
}

bool FaultEnv::StrikeByNumber(FileOp op, const std::string& path, OpenMode open_mode) {
  // This return comes before the count, so log writes, whose number may vary with the faults, do
  // not shift the numbering of the other operations.
  if (IsErrorLogPath(path)) return false;
  ++count_;
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, much as in a crash.
  // Operation crash_at_ itself has not been carried out.
  if (crash_at_ > 0 && count_ == crash_at_) ::_exit(crash_status_);
  if (keep_trace_) trace_.push_back({op, path});
  if (fail_at_ <= 0 || count_ < fail_at_) return false;
  if (count_ > fail_at_ && at_mode_ == FaultMode::kOnce) return false;
  // Operation fail_at_ fails whatever it is; only later ones are sorted by need of room. With a
  // full disk from operation 3 on, a ReadAt as number 4 succeeds and a WriteAt as number 5 fails.
  if (count_ > fail_at_ && at_kind_ == FaultKind::kDiskFull &&
      !NeedsRoom(op, open_mode == OpenMode::kRead)) {
    return false;
  }
  if (count_ == fail_at_) faulted_ = {op, path};
  return true;
}

FaultEnv::NamedFault* FaultEnv::FindNamed(FileOp op, const std::string& path, OpenMode open_mode) {
  if (named_.empty()) return nullptr;
  const std::string name = BaseName(path);
  for (NamedFault& f : named_) {
    if (f.name != name || std::find(f.ops.begin(), f.ops.end(), op) == f.ops.end()) continue;
    if (op == FileOp::kOpenFile && !f.open_modes.empty() &&
        std::find(f.open_modes.begin(), f.open_modes.end(), open_mode) == f.open_modes.end()) {
      continue;
    }
    // One failure spends the whole rule, whichever of its operations took it. The search goes on,
    // so a later rule for the same name can still strike.
    if (f.struck && f.mode == FaultMode::kOnce) continue;
    return &f;
  }
  return nullptr;
}

std::unique_ptr<File> FaultEnv::OpenFile(const std::string& path, OpenMode mode, std::string* err) {
  // A struck open does nothing at all: even with kTruncate the old content stays.
  if (Strike(FileOp::kOpenFile, path, err, nullptr, mode)) return nullptr;
  std::unique_ptr<File> file = TestEnvWrapper::OpenFile(path, mode, err);
  if (!file) return file;
  return std::make_unique<FaultFile>(this, std::move(file), path);
}

bool FaultEnv::IsFile(const std::string& path) {
  return !Strike(FileOp::kIsFile, path, nullptr) && TestEnvWrapper::IsFile(path);
}

bool FaultEnv::IsDirectory(const std::string& path) {
  return !Strike(FileOp::kIsDirectory, path, nullptr) && TestEnvWrapper::IsDirectory(path);
}

int64_t FaultEnv::FileSize(const std::string& path) {
  if (Strike(FileOp::kFileSize, path, nullptr)) return -1;
  // Comes after Strike, so a faked query is still counted and can still fail with -1. The name
  // alone decides, whether or not the file exists, and Size on an open file is not faked.
  for (const auto& [name, size] : fake_sizes_) {
    if (name == BaseName(path)) return size;
  }
  return TestEnvWrapper::FileSize(path);
}

bool FaultEnv::RemoveFile(const std::string& path, std::string* err) {
  return !Strike(FileOp::kRemoveFile, path, err) && TestEnvWrapper::RemoveFile(path, err);
}

bool FaultEnv::CreateDir(const std::string& path, std::string* err) {
  return !Strike(FileOp::kCreateDir, path, err) && TestEnvWrapper::CreateDir(path, err);
}

bool FaultEnv::SyncDir(const std::string& path, std::string* err) {
  return !Strike(FileOp::kSyncDir, path, err) && TestEnvWrapper::SyncDir(path, err);
}

bool FaultEnv::ReplaceFile(const std::string& source, const std::string& target, std::string* err) {
  // Only target is matched and recorded; a rule for the source's name does not strike here.
  return !Strike(FileOp::kReplaceFile, target, err) &&
         TestEnvWrapper::ReplaceFile(source, target, err);
}

bool FaultEnv::MoveToFreeName(const std::string& source, const std::string& target,
                              std::string* err) {
  return !Strike(FileOp::kReplaceFile, target, err) &&
         TestEnvWrapper::target()->MoveToFreeName(source, target, err);
}

bool FaultEnv::CopyFileOver(const std::string& source, const std::string& target,
                            std::string* err) {
  return !Strike(FileOp::kCopyFileOver, target, err) &&
         TestEnvWrapper::CopyFileOver(source, target, err);
}

bool FaultEnv::LinkFile(const std::string& existing, const std::string& new_path,
                        std::string* err) {
  return !Strike(FileOp::kLinkFile, new_path, err) &&
         TestEnvWrapper::LinkFile(existing, new_path, err);
}

bool FaultEnv::ListDir(const std::string& path, std::vector<std::string>* names, std::string* err) {
  if (Strike(FileOp::kListDir, path, err)) {
    // Names left from an earlier call must not pass for a listing.
    names->clear();
    return false;
  }
  return TestEnvWrapper::ListDir(path, names, err);
}

bool FaultEnv::SetCurrentDir(const std::string& path, std::string* err) {
  return !Strike(FileOp::kSetCurrentDir, path, err) && TestEnvWrapper::SetCurrentDir(path, err);
}

bool FaultEnv::IsLink(const std::string& path) {
  return !Strike(FileOp::kIsLink, path, nullptr) && TestEnvWrapper::IsLink(path);
}

std::string FaultEnv::ResolveLink(const std::string& path) {
  return Strike(FileOp::kResolveLink, path, nullptr) ? path : TestEnvWrapper::ResolveLink(path);
}

bool FaultEnv::MayWrite(const std::string& path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // taken as the name.
  const std::string name = ToUpper(path.substr(path.find_last_of("\\/") + 1));
  if (std::find(denied_writes_.begin(), denied_writes_.end(), name) != denied_writes_.end()) {
    return false;
  }
  return TestEnvWrapper::MayWrite(path);
}

bool FaultEnv::StartDetached(const std::string& program, const std::string& argument,
                             std::string* err) {
  // Starting a process is no file operation: it is neither counted nor struck. When recorded, it
  // reports success and keeps the argument but not the program.
  if (!record_starts_) return TestEnvWrapper::StartDetached(program, argument, err);
  started_.push_back(argument);
  return true;
}

}  // namespace tamrel::test
