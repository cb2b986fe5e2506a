/*
 * Mirrors the directory tree under one root while a run writes to the real disk, and works out
 * which names and bytes a power loss would leave. An operation that changes the disk goes through
 * Tick first, then to the wrapped Env, and reaches the mirror only if it succeeded. Flushing a
 * file stores its bytes in its node; flushing a directory copies its current entries over its
 * flushed ones. At the chosen count Survivors takes a snapshot, the run goes on, and
 * KeepWhatSurvived later puts that snapshot in place of root's contents.
 */
#include "power_cut_env.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/text.h"
#include "fault_env.h"
#include "test_util.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

namespace fs = std::filesystem;

// Stands for the file, not a name: a rename carries the node along, hard links share it, and an
// open handle or a flushed entry keeps it alive after the name is removed.
struct PowerCutEnv::FileNode {
  std::string flushed;  // the bytes as of the last flush
};

// An entry has either file or dir set. Copying a map copies only the pointers, so now and flushed
// share child nodes, and each child directory has its own flushed map to decide what it holds.
struct PowerCutEnv::DirNode {
  struct Entry {
    std::string name;  // as the disk spells it
    std::shared_ptr<FileNode> file;
    std::shared_ptr<DirNode> dir;
  };
  // By upper-case name: the entries now, and as of the last flush.
  std::map<std::string, Entry> now, flushed;
};

// Owns copies of the bytes, so what the run writes after the cut cannot change it.
struct PowerCutEnv::Tree {
  std::vector<std::string> dirs;             // relative, "/" separated
  std::map<std::string, std::string> files;  // relative path, bytes
};

namespace {

constexpr size_t kPage = 4096;

// The components of a path, "\" and "/" alike, "." and ".." taken as the
// system takes them.
std::vector<std::string> Components(const std::string& path, std::vector<std::string> start) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  // A colon as second character also makes a path absolute: start is dropped and the drive becomes
  // the first component. Otherwise start a, b with "..\c/./d" gives a, c, d.
  const bool absolute = !p.empty() && (p[0] == '/' || (p.size() >= 2 && p[1] == ':'));
  std::vector<std::string> parts = absolute ? std::vector<std::string>() : std::move(start);
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string piece = p.substr(at, end - at);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    at = end + 1;
  }
  return parts;
}

// The whole content of an open file.
std::string ReadAll(File* file) {
  std::string err;
  int64_t size = file->Size(&err);
  // A negative size gives an empty buffer; the resize to got below drops the zero filling after a
  // short read.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  size_t got = 0;
  if (size > 0) file->ReadAt(0, bytes.data(), bytes.size(), &got, &err);
  bytes.resize(got);
  return bytes;
}

}  // namespace

// An open file whose writes count and whose flushes the disk remembers.
class PowerCutFile : public File {
 public:
  PowerCutFile(PowerCutEnv* env, std::unique_ptr<File> file,
               std::shared_ptr<PowerCutEnv::FileNode> node, std::string path)
      : env_(env), file_(std::move(file)), node_(std::move(node)), path_(std::move(path)) {}

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    return file_->ReadAt(offset, buf, n, got, err);
  }
  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    // Counted before the write, so a cut at this operation leaves the write out of the snapshot,
    // though the real file still gets it.
    env_->Tick(path_);
    return file_->WriteAt(offset, buf, n, err);
  }
  bool Append(const void* buf, size_t n, std::string* err) override {
    env_->Tick(path_);
    return file_->Append(buf, n, err);
  }
  bool AppendAlone(const void* buf, size_t n, std::string* err) override {
    env_->Tick(path_);
    return file_->AppendAlone(buf, n, err);
  }
  int64_t Size(std::string* err) override { return file_->Size(err); }
  bool Truncate(int64_t length, std::string* err) override {
    env_->Tick(path_);
    return file_->Truncate(length, err);
  }
  bool Sync(std::string* err) override {
    env_->Tick(path_);
    if (!file_->Sync(err)) return false;
    // Reads the whole file back, since the node holds full contents and not single writes. A cut
    // at this very Sync was taken by Tick above and still has the earlier flushed bytes.
    if (node_) node_->flushed = ReadAll(file_.get());
    return true;
  }
  void ReadForTheLastTime(int64_t offset, int64_t length) override {
    file_->ReadForTheLastTime(offset, length);
  }

 private:
  PowerCutEnv* env_;
  std::unique_ptr<File> file_;
  std::shared_ptr<PowerCutEnv::FileNode> node_;  // null: a file outside the root
  std::string path_;
};

// The strings become suffixes of parameterized test names, which GoogleTest wants unique and made
// of letters, digits and underscores.
const char* PowerLossName(PowerLoss loss) {
  switch (loss) {
    case PowerLoss::kNone:
      return "Killed";
    case PowerLoss::kUnflushed:
      return "UnflushedLost";
    case PowerLoss::kWriteBack:
      return "CaughtInWriteBack";
  }
  return "?";
}

PowerCutEnv::PowerCutEnv(Env* target, const std::string& root, const std::string& cwd,
                         PowerLoss loss, uint64_t seed)
    : TestEnvWrapper(target),
      root_native_(root),
      cwd_parts_(Components(cwd, {})),
      top_(std::make_unique<DirNode>()),
      loss_(loss),
      random_(seed) {
  for (const std::string& part : Components(root, {})) root_parts_.push_back(ToUpper(part));
  // What root holds now is on the disk.
  std::map<fs::path, DirNode*> dirs = {{fs::path(root), top_.get()}};
  std::vector<fs::path> order = {fs::path(root)};
  // The list grows while the loop reads it, hence an index: push_back could invalidate iterators.
  // The raw pointers in dirs stay valid because the parent's entries own the nodes.
  for (size_t i = 0; i < order.size(); ++i) {
    DirNode* dir = dirs[order[i]];
    for (const auto& entry : fs::directory_iterator(order[i])) {
      const std::string name = entry.path().filename().string();
      DirNode::Entry e{name, nullptr, nullptr};
      if (entry.is_directory()) {
        e.dir = std::make_shared<DirNode>();
        dirs[entry.path()] = e.dir.get();
        order.push_back(entry.path());
      } else {
        e.file = std::make_shared<FileNode>();
        e.file->flushed = ReadFileBytes(entry.path().string());
      }
      dir->now[ToUpper(name)] = e;
    }
    dir->flushed = dir->now;
  }
}

// Defined here, where Tree and DirNode are complete, as the unique_ptr members need in order to
// delete them.
PowerCutEnv::~PowerCutEnv() = default;

// Compares without regard to case but returns the caller's spelling. With root and current
// directory both /tmp/b, "Main/x" gives Main, x; root itself gives true and no parts.
bool PowerCutEnv::Below(const std::string& path, std::vector<std::string>* parts) const {
  std::vector<std::string> all = Components(path, cwd_parts_);
  if (all.size() < root_parts_.size()) return false;
  for (size_t i = 0; i < root_parts_.size(); ++i) {
    if (ToUpper(all[i]) != root_parts_[i]) return false;
  }
  parts->assign(all.begin() + static_cast<std::ptrdiff_t>(root_parts_.size()), all.end());
  return true;
}

// Walks the current entries. Null means outside root, root itself, or a parent the mirror lacks;
// name is set only when a directory is returned, and need not exist there yet.
PowerCutEnv::DirNode* PowerCutEnv::ParentOf(const std::string& path, std::string* name) {
  std::vector<std::string> parts;
  if (!Below(path, &parts) || parts.empty()) return nullptr;
  DirNode* dir = top_.get();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = dir->now.find(ToUpper(parts[i]));
    if (it == dir->now.end() || !it->second.dir) return nullptr;
    dir = it->second.dir.get();
  }
  *name = parts.back();
  return dir;
}

// Null for a directory too, whose entry has no file node.
std::shared_ptr<PowerCutEnv::FileNode> PowerCutEnv::FindFile(const std::string& path) {
  std::string name;
  DirNode* dir = ParentOf(path, &name);
  if (dir == nullptr) return nullptr;
  auto it = dir->now.find(ToUpper(name));
  return it == dir->now.end() ? nullptr : it->second.file;
}

void PowerCutEnv::Tick(const std::string& path) {
  std::vector<std::string> parts;
  if (IsErrorLogPath(path) || !Below(path, &parts)) return;
  // Incremented before the test, so the first operation is 1 and a cut_at_ of 0 never matches.
  // Counting goes on after the cut.
  if (++count_ == cut_at_ && !survivors_) survivors_ = Survivors();
}

std::unique_ptr<File> PowerCutEnv::OpenFile(const std::string& path, OpenMode mode,
                                            std::string* err) {
  if (mode != OpenMode::kRead) Tick(path);
  std::unique_ptr<File> file = TestEnvWrapper::OpenFile(path, mode, err);
  if (!file) return nullptr;
  // A known file keeps its node and flushed bytes whatever the open did to the real content; only
  // a successful Sync replaces them.
  std::shared_ptr<FileNode> node = FindFile(path);
  std::string name;
  if (!node) {
    if (DirNode* dir = ParentOf(path, &name)) {
      node = std::make_shared<FileNode>();  // made now: empty until flushed
      // Enters now alone: until the directory is flushed, kUnflushed loses the name even if the
      // file's bytes were synced.
      dir->now[ToUpper(name)] = {name, node, nullptr};
    }
  }
  return std::make_unique<PowerCutFile>(this, std::move(file), std::move(node), path);
}

bool PowerCutEnv::RemoveFile(const std::string& path, std::string* err) {
  Tick(path);
  if (!TestEnvWrapper::RemoveFile(path, err)) return false;
  std::string name;
  // The flushed map still holds the entry and its node, so kUnflushed brings the file back until
  // the directory is flushed.
  if (DirNode* dir = ParentOf(path, &name)) dir->now.erase(ToUpper(name));
  return true;
}

bool PowerCutEnv::CreateDir(const std::string& path, std::string* err) {
  Tick(path);
  if (!TestEnvWrapper::CreateDir(path, err)) return false;
  std::string name;
  if (DirNode* dir = ParentOf(path, &name)) {
    dir->now[ToUpper(name)] = {name, nullptr, std::make_shared<DirNode>()};
  }
  return true;
}

bool PowerCutEnv::RemoveDir(const std::string& path, std::string* err) {
  Tick(path);
  if (!TestEnvWrapper::RemoveDir(path, err)) return false;
  std::string name;
  if (DirNode* dir = ParentOf(path, &name)) dir->now.erase(ToUpper(name));
  return true;
}

bool PowerCutEnv::SyncDir(const std::string& path, std::string* err) {
  Tick(path);
  if (!TestEnvWrapper::SyncDir(path, err)) return false;
  std::vector<std::string> parts;
  if (!Below(path, &parts)) return true;
  DirNode* dir = top_.get();
  for (const std::string& part : parts) {
    auto it = dir->now.find(ToUpper(part));
    if (it == dir->now.end() || !it->second.dir) return true;
    dir = it->second.dir.get();
  }
  // Covers direct entries only: file bytes and the entries of subdirectories need their own
  // flushes. With no parts this is root itself.
  dir->flushed = dir->now;
  return true;
}

bool PowerCutEnv::ReplaceFile(const std::string& source, const std::string& target,
                              std::string* err) {
  Tick(target);
  if (!TestEnvWrapper::ReplaceFile(source, target, err)) return false;
  std::string from_name, to_name;
  DirNode* from = ParentOf(source, &from_name);
  DirNode* to = ParentOf(target, &to_name);
  if (from == nullptr || to == nullptr) return true;
  auto it = from->now.find(ToUpper(from_name));
  if (it == from->now.end()) return true;
  // A copy, because the erase invalidates the iterator. Flushed bytes travel with the node: a
  // never-synced file renamed over a synced one, with the directory then flushed, is empty under
  // kUnflushed.
  DirNode::Entry moved = it->second;
  from->now.erase(it);
  // Looked up after the erase, so renaming a.txt to A.TXT in one directory, where both have the
  // same key, takes the new spelling. Another file already there passes its spelling on.
  auto there = to->now.find(ToUpper(to_name));
  moved.name = there == to->now.end() ? to_name : there->second.name;
  to->now[ToUpper(to_name)] = moved;
  return true;
}

bool PowerCutEnv::CopyFileOver(const std::string& source, const std::string& target,
                               std::string* err) {
  Tick(target);
  if (!TestEnvWrapper::CopyFileOver(source, target, err)) return false;
  std::string name;
  DirNode* dir = ParentOf(target, &name);
  // An existing target keeps its node, and so the flushed bytes from before the copy; a new one
  // starts empty.
  if (dir != nullptr && dir->now.count(ToUpper(name)) == 0) {
    dir->now[ToUpper(name)] = {name, std::make_shared<FileNode>(), nullptr};
  }
  return true;
}

bool PowerCutEnv::LinkFile(const std::string& existing, const std::string& new_path,
                           std::string* err) {
  Tick(new_path);
  if (!TestEnvWrapper::LinkFile(existing, new_path, err)) return false;
  std::string name;
  DirNode* dir = ParentOf(new_path, &name);
  std::shared_ptr<FileNode> node = FindFile(existing);
  if (dir != nullptr) {
    // Both names share one node, so a Sync through either counts for both.
    dir->now[ToUpper(name)] = {name, node ? node : std::make_shared<FileNode>(), nullptr};
  }
  return true;
}

bool PowerCutEnv::SetCurrentDir(const std::string& path, std::string* err) {
  if (!TestEnvWrapper::SetCurrentDir(path, err)) return false;
  // Resolved against the old current directory, and only once the switch has succeeded.
  cwd_parts_ = Components(path, cwd_parts_);
  return true;
}

std::unique_ptr<PowerCutEnv::Tree> PowerCutEnv::Survivors() {
  auto tree = std::make_unique<Tree>();
  // Of what was written since the last flush, what a disk in write-back
  // keeps: pages written over, each or not; appended pages, up to one.
  auto mix = [&](const std::string& flushed, const std::string& now) {
    // A file that shrank stays short: flushed 10000 and now 6000 leaves 6000 bytes, in pieces of
    // 4096 and 1904, each new or old.
    std::string kept = now.substr(0, std::min(flushed.size(), now.size()));
    for (size_t at = 0; at < kept.size(); at += kPage) {
      size_t n = std::min(kPage, kept.size() - at);
      if (kept.compare(at, n, flushed, at, n) != 0 && random_() % 2 == 0) {
        kept.replace(at, n, flushed, at, n);
      }
    }
    if (now.size() > flushed.size()) {
      // The possible ends of the appended part, equally likely. Flushed 5000 and now 13000 gives
      // 5000, 8192, 12288 and 13000; drawing 12288 keeps 7288 appended bytes.
      std::vector<size_t> ends = {flushed.size()};
      for (size_t end = (flushed.size() / kPage + 1) * kPage; end < now.size(); end += kPage) {
        ends.push_back(end);
      }
      ends.push_back(now.size());
      size_t end = ends[random_() % ends.size()];
      kept += now.substr(flushed.size(), end - flushed.size());
    }
    return kept;
  };
  struct Visit {
    const DirNode* dir;
    std::string rel;
  };
  std::vector<Visit> todo = {{top_.get(), ""}};
  while (!todo.empty()) {
    Visit v = todo.back();
    todo.pop_back();
    // Through the flushed maps, even a directory removed since is still reached. Maps iterate in
    // key order, so the same seed and state draw the same pages.
    const auto& entries = loss_ == PowerLoss::kUnflushed ? v.dir->flushed : v.dir->now;
    for (const auto& [key, e] : entries) {
      // Uses the disk's spelling, not the upper-case key, because the real file is read by this
      // path where case may matter.
      const std::string rel = v.rel.empty() ? e.name : v.rel + "/" + e.name;
      if (e.dir) {
        tree->dirs.push_back(rel);
        todo.push_back({e.dir.get(), rel});
        continue;
      }
      const std::string flushed = e.file ? e.file->flushed : std::string();
      switch (loss_) {
        case PowerLoss::kNone:
          tree->files[rel] = ReadFileBytes((fs::path(root_native_) / rel).string());
          break;
        case PowerLoss::kUnflushed:
          tree->files[rel] = flushed;
          break;
        case PowerLoss::kWriteBack:
          tree->files[rel] = mix(flushed, ReadFileBytes((fs::path(root_native_) / rel).string()));
          break;
      }
    }
  }
  std::sort(tree->dirs.begin(), tree->dirs.end());
  return tree;
}

void PowerCutEnv::KeepWhatSurvived() {
  // The power went after the run, where it did not go during it.
  if (!survivors_) survivors_ = Survivors();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_native_)) fs::remove_all(entry.path(), ec);
  // Directories are listed apart from files so that empty ones come back too. The mirror is not
  // rebuilt here, so the next run needs another Env.
  for (const std::string& dir : survivors_->dirs) {
    fs::create_directories(fs::path(root_native_) / dir, ec);
  }
  for (const auto& [rel, bytes] : survivors_->files) {
    WriteFileBytes((fs::path(root_native_) / rel).string(), bytes);
  }
}

}  // namespace tamrel::test
