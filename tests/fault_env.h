// An Env for tests whose file operations fail where the test says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

enum class FileOp {
  kOpenFile,
  kReadAt,
  kWriteAt,
  kAppend,
  kSize,
  kTruncate,
  kSync,
  kIsFile,
  kIsDirectory,
  kFileSize,
  kRemoveFile,
  kCreateDir,
  kReplaceFile,
  kCopyFileOver,
  kLinkFile,
  kListDir,
  kSetCurrentDir,
  kIsLink,
  kResolveLink,
  kSyncDir,
};
const char* FileOpName(FileOp op);

// What an injected failure looks like. A failing existence or size query
// (IsFile, IsDirectory, FileSize) answers "not there" whatever the kind; a
// failing link query (IsLink, ResolveLink), "no link".
enum class FaultKind {
  kIoError,       // nothing is done; "Input/output error"
  kDiskFull,      // a write puts down the bytes that land on existing content
                  // and half of those that would lengthen the file, then fails
                  // with "No space left on device"; other operations fail
                  // without effect. A write that lengthens nothing fails
                  // without writing. From then on only what needs room fails
                  // (opening for writing, writes, flushes, copies, links,
                  // directories); reading, measuring, truncating, renaming and
                  // removing still work, as on a full disk.
  kAccessDenied,  // nothing is done; "Permission denied"
};
const char* FaultKindName(FaultKind kind);

enum class FaultMode {
  kOnce,        // only the Nth operation fails
  kFromThenOn,  // the Nth and every later one fail
};

struct FileOpRecord {
  FileOp op;
  std::string path;  // the board path the operation named (a replacement's target)
};

// The real Env (or another) with file operations made to fail, chosen in two
// ways that can be combined:
//  - by number: every file operation (OpenFile, each File method, IsFile,
//    IsDirectory, FileSize, RemoveFile, CreateDir, ReplaceFile, CopyFileOver,
//    LinkFile, ListDir, SetCurrentDir, IsLink, ResolveLink, SyncDir) is counted, and
//    the Nth one fails, once or from then on, or ends the process. The
//    board's error log NLKERROR.LOG is the witness of every run: its
//    operations are neither counted nor failed this way.
//  - by file name: chosen operations on files of one name (letter case
//    aside, any directory; a replacement, copy or link by the file it makes)
//    fail, the first of them only or every one. The error log can be failed
//    this way.
// Besides, a file's size can be faked and processes started only recorded.
class FaultEnv : public test::TestEnvWrapper {
 public:
  FaultEnv();  // over the platform's own Env
  explicit FaultEnv(Env* target);

  // By number. Operation n (from 1) fails as kind says; 0 turns it off.
  void FailAt(int64_t n, FaultKind kind, FaultMode mode) {
    fail_at_ = n;
    at_kind_ = kind;
    at_mode_ = mode;
  }
  // The process ends with _exit(status) as operation n begins.
  void CrashAt(int64_t n, int status) {
    crash_at_ = n;
    crash_status_ = status;
  }
  // Keeps every counted operation in trace().
  void KeepTrace() { keep_trace_ = true; }

  int64_t count() const { return count_; }
  // Whether operation n of FailAt was reached (and so failed).
  bool reached() const { return fail_at_ > 0 && count_ >= fail_at_; }
  // The operation that took the first fault injected by number.
  const FileOpRecord& faulted() const { return faulted_; }
  const std::vector<FileOpRecord>& trace() const { return trace_; }

  // By file name. The operations of ops on files named file_name fail as
  // kind says; an OpenFile among them only in the modes of open_modes
  // (empty: in every mode).
  void FailOn(std::string_view file_name, std::vector<FileOp> ops,
              FaultKind kind = FaultKind::kIoError, FaultMode mode = FaultMode::kFromThenOn,
              std::vector<OpenMode> open_modes = {});
  // Shorthands, every one from then on with an I/O error.
  void FailOpen(std::string_view file_name, OpenMode mode) {
    FailOn(file_name, {FileOp::kOpenFile}, FaultKind::kIoError, FaultMode::kFromThenOn, {mode});
  }
  void FailReads(std::string_view file_name) { FailOn(file_name, {FileOp::kReadAt}); }
  // WriteAt, Append and Truncate.
  void FailWrites(std::string_view file_name) {
    FailOn(file_name, {FileOp::kWriteAt, FileOp::kAppend, FileOp::kTruncate});
  }
  void FailCopyTo(std::string_view file_name) { FailOn(file_name, {FileOp::kCopyFileOver}); }
  void FailRemove(std::string_view file_name) { FailOn(file_name, {FileOp::kRemoveFile}); }
  // A file that denies writing, as one without write permission does to any
  // account (root included): opening it for writing, replacing it, copying
  // over it and removing it fail with "Permission denied".
  void DenyWriting(std::string_view file_name);

  // FileSize answers size for files of this name.
  void FakeSize(std::string_view file_name, int64_t size);
  // StartDetached starts nothing; the argument of each call is recorded.
  void RecordStarts() { record_starts_ = true; }
  const std::vector<std::string>& started() const { return started_; }

  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode, std::string* err) override;
  bool IsFile(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  int64_t FileSize(const std::string& path) override;
  bool RemoveFile(const std::string& path, std::string* err) override;
  bool CreateDir(const std::string& path, std::string* err) override;
  bool SyncDir(const std::string& path, std::string* err) override;
  bool ReplaceFile(const std::string& source, const std::string& target, std::string* err) override;
  // Counted, and failed by name, as a ReplaceFile.
  bool MoveToFreeName(const std::string& source, const std::string& target,
                      std::string* err) override;
  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override;
  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override;
  bool ListDir(const std::string& path, std::vector<std::string>* names, std::string* err) override;
  bool SetCurrentDir(const std::string& path, std::string* err) override;
  bool IsLink(const std::string& path) override;
  std::string ResolveLink(const std::string& path) override;
  bool StartDetached(const std::string& program, const std::string& argument,
                     std::string* err) override;
  // False for the files DenyWriting names (not counted: a look, not an
  // operation on the file).
  bool MayWrite(const std::string& path) override;

 private:
  friend class FaultFile;
  struct NamedFault {
    std::string name;  // upper case
    std::vector<FileOp> ops;
    std::vector<OpenMode> open_modes;
    FaultKind kind;
    FaultMode mode;
    bool struck = false;
  };

  // Counts the operation; true (with *err set when err is given) when it
  // must fail, as *kind says. open_mode: the mode of an OpenFile.
  bool Strike(FileOp op, const std::string& path, std::string* err, FaultKind* kind = nullptr,
              OpenMode open_mode = OpenMode::kRead);
  bool StrikeByNumber(FileOp op, const std::string& path, OpenMode open_mode);
  NamedFault* FindNamed(FileOp op, const std::string& path, OpenMode open_mode);

  int64_t fail_at_ = 0;
  FaultKind at_kind_ = FaultKind::kIoError;
  FaultMode at_mode_ = FaultMode::kOnce;
  int64_t crash_at_ = 0;
  int crash_status_ = 3;
  bool keep_trace_ = false;
  int64_t count_ = 0;
  FileOpRecord faulted_{FileOp::kOpenFile, ""};
  std::vector<FileOpRecord> trace_;
  std::vector<NamedFault> named_;
  std::vector<std::pair<std::string, int64_t>> fake_sizes_;
  std::vector<std::string> denied_writes_;  // upper case
  bool record_starts_ = false;
  std::vector<std::string> started_;
};

// True for the board's error log, which no fault touches.
bool IsErrorLogPath(const std::string& path);

}  // namespace tamrel::test
