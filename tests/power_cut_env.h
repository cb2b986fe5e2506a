// A disk that loses power in the middle of a run, in the manner of
// leveldb's fault injection test: the Env follows what of each file and
// each directory was flushed, and at the cut keeps only what the kind of
// loss lets a disk keep. The run goes on after the cut (the disk it writes
// on is real); KeepWhatSurvived then puts the board's directory back as the
// disk held it at the cut, for the next run to start on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

enum class PowerLoss {
  // A process killed: everything written is there (the system's cache goes
  // to the disk in the end).
  kNone,
  // Only what was flushed stays: each file's bytes as of its last
  // File::Sync (a file never flushed is empty), each directory's entries as
  // of its last Env::SyncDir (names made, moved or removed since are as
  // they were then).
  kUnflushed,
  // A journaling file system caught in its write-back: every name as it is
  // (the journal kept up to the cut, in order), but of the bytes written
  // since a file's last flush, each 4 KiB page written over lands or not
  // at random, and of what was appended the first pages land, up to a page
  // chosen at random (a write torn at a page boundary).
  kWriteBack,
};
const char* PowerLossName(PowerLoss loss);

class PowerCutEnv : public test::TestEnvWrapper {
 public:
  // root: the native path of the directory whose files the disk keeps (a
  // board's main directory); what lies elsewhere is not followed. cwd: the
  // directory relative board paths start from (the process's, at start).
  // The state of root now counts as flushed.
  PowerCutEnv(Env* target, const std::string& root, const std::string& cwd, PowerLoss loss,
              uint64_t seed);
  ~PowerCutEnv() override;

  // The power goes as counted operation n (from 1) begins: every operation
  // that may change the disk (opens for writing, writes, appends,
  // truncations, flushes, removals, renames, copies, links, directories
  // made, removed or flushed), the error log's aside. 0: never.
  void CutAt(int64_t n) { cut_at_ = n; }
  int64_t count() const { return count_; }
  bool cut() const { return survivors_ != nullptr; }
  // Makes root hold exactly what the disk kept at the cut.
  void KeepWhatSurvived();

  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode, std::string* err) override;
  bool RemoveFile(const std::string& path, std::string* err) override;
  bool CreateDir(const std::string& path, std::string* err) override;
  bool RemoveDir(const std::string& path, std::string* err) override;
  bool SyncDir(const std::string& path, std::string* err) override;
  bool ReplaceFile(const std::string& source, const std::string& target, std::string* err) override;
  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override;
  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override;
  bool SetCurrentDir(const std::string& path, std::string* err) override;

  struct FileNode;
  struct DirNode;
  struct Tree;  // what the disk holds: relative paths of directories, files with bytes

 private:
  friend class PowerCutFile;
  // Counts an operation on path; takes what survives when it is the cut.
  void Tick(const std::string& path);
  // The components of path below root (as written), or false when it lies
  // elsewhere.
  bool Below(const std::string& path, std::vector<std::string>* parts) const;
  std::shared_ptr<FileNode> FindFile(const std::string& path);
  // The directory that holds path's last component, and that component.
  DirNode* ParentOf(const std::string& path, std::string* name);
  std::unique_ptr<Tree> Survivors();

  std::string root_native_;
  std::vector<std::string> root_parts_;  // upper case
  std::vector<std::string> cwd_parts_;
  std::unique_ptr<DirNode> top_;
  PowerLoss loss_;
  std::mt19937_64 random_;
  int64_t cut_at_ = 0;
  int64_t count_ = 0;
  std::unique_ptr<Tree> survivors_;
};

}  // namespace tamrel::test
