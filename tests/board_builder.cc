#include "board_builder.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "board/layouts.h"
#include "board/sys_paths.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel::test {
namespace {

std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The base name of a board or native path, upper-cased.
std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return ToUpper(cut == std::string::npos ? path : path.substr(cut + 1));
}

class FaultFile : public File {
 public:
  FaultFile(std::unique_ptr<File> target, std::string path, bool fail_reads, bool fail_writes)
      : target_(std::move(target)),
        path_(std::move(path)),
        fail_reads_(fail_reads),
        fail_writes_(fail_writes) {}

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    if (fail_reads_) return Fail("read", err, got);
    return target_->ReadAt(offset, buf, n, got, err);
  }
  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    if (fail_writes_) return Fail("write", err, nullptr);
    return target_->WriteAt(offset, buf, n, err);
  }
  bool Append(const void* buf, size_t n, std::string* err) override {
    if (fail_writes_) return Fail("write", err, nullptr);
    return target_->Append(buf, n, err);
  }
  int64_t Size(std::string* err) override { return target_->Size(err); }
  bool Truncate(int64_t length, std::string* err) override {
    if (fail_writes_) return Fail("truncate", err, nullptr);
    return target_->Truncate(length, err);
  }
  bool Sync(std::string* err) override { return target_->Sync(err); }

 private:
  bool Fail(const char* op, std::string* err, size_t* got) {
    if (got != nullptr) *got = 0;
    *err = std::string(op) + "(" + path_ + "): injected fault";
    return false;
  }
  std::unique_ptr<File> target_;
  std::string path_;
  bool fail_reads_, fail_writes_;
};

}  // namespace

FaultEnv::FaultEnv() : EnvWrapper(PlatformEnv()) {}

void FaultEnv::FailOpen(std::string_view file_name, OpenMode mode) {
  faults_.push_back({ToUpper(file_name), Fault::Kind::kOpen, mode, 0});
}
void FaultEnv::FailReads(std::string_view file_name) {
  faults_.push_back({ToUpper(file_name), Fault::Kind::kRead, OpenMode::kRead, 0});
}
void FaultEnv::FailWrites(std::string_view file_name) {
  faults_.push_back({ToUpper(file_name), Fault::Kind::kWrite, OpenMode::kRead, 0});
}
void FaultEnv::FailCopyTo(std::string_view file_name) {
  faults_.push_back({ToUpper(file_name), Fault::Kind::kCopy, OpenMode::kRead, 0});
}
void FaultEnv::FakeSize(std::string_view file_name, int64_t size) {
  faults_.push_back({ToUpper(file_name), Fault::Kind::kSize, OpenMode::kRead, size});
}

void FaultEnv::FailRemove(std::string_view file_name) {
  faults_.push_back({ToUpper(file_name), Fault::Kind::kRemove, OpenMode::kRead, 0});
}

const FaultEnv::Fault* FaultEnv::Find(const std::string& path, Fault::Kind kind,
                                      OpenMode mode) const {
  std::string name = BaseName(path);
  for (const Fault& f : faults_) {
    if (f.name == name && f.kind == kind && (kind != Fault::Kind::kOpen || f.mode == mode)) {
      return &f;
    }
  }
  return nullptr;
}

std::unique_ptr<File> FaultEnv::OpenFile(const std::string& path, OpenMode mode, std::string* err) {
  if (Find(path, Fault::Kind::kOpen, mode) != nullptr) {
    *err = "open(" + path + "): injected fault";
    return nullptr;
  }
  std::unique_ptr<File> file = EnvWrapper::OpenFile(path, mode, err);
  bool fail_reads = Find(path, Fault::Kind::kRead, mode) != nullptr;
  bool fail_writes = Find(path, Fault::Kind::kWrite, mode) != nullptr;
  if (!file || (!fail_reads && !fail_writes)) return file;
  return std::make_unique<FaultFile>(std::move(file), path, fail_reads, fail_writes);
}

bool FaultEnv::CopyFileOver(const std::string& source, const std::string& target,
                            std::string* err) {
  if (Find(target, Fault::Kind::kCopy, OpenMode::kRead) != nullptr) {
    *err = "copy(" + target + "): injected fault";
    return false;
  }
  return EnvWrapper::CopyFileOver(source, target, err);
}

int64_t FaultEnv::FileSize(const std::string& path) {
  if (const Fault* f = Find(path, Fault::Kind::kSize, OpenMode::kRead)) return f->size;
  return EnvWrapper::FileSize(path);
}

bool FaultEnv::RemoveFile(const std::string& path, std::string* err) {
  if (Find(path, Fault::Kind::kRemove, OpenMode::kRead) != nullptr) {
    *err = "remove(" + path + "): injected fault";
    return false;
  }
  return EnvWrapper::RemoveFile(path, err);
}

bool FaultEnv::StartDetached(const std::string& program, const std::string& argument,
                             std::string* err) {
  if (!record_starts_) return EnvWrapper::StartDetached(program, argument, err);
  started_.push_back(argument);
  return true;
}

BoardBuilder::BoardBuilder() {
  auto make = [this](const char* name) {
    std::string dir = dir_.Sub(name);
    std::filesystem::create_directories(dir);
    return dir;
  };
  paths_.main_dir = make("main");
  paths_.data_dir = make("data");
  paths_.text_dir = make("text");
  paths_.node_dir = make("node");
  paths_.temp_dir = make("temp");
  paths_.message_dir = make("msgs");
  paths_.attach_dir = make("attach");
  state_.LoadPaths(paths_);
  if (!state_.EnterDir(paths_.main_dir)) ADD_FAILURE() << "cannot enter " << paths_.main_dir;
}

std::string BoardBuilder::MainFile(std::string_view name) const {
  return JoinNative(paths_.main_dir, std::string(name));
}
std::string BoardBuilder::DataFile(std::string_view name) const {
  return JoinNative(paths_.data_dir, std::string(name));
}
std::string BoardBuilder::TextFile(std::string_view name) const {
  return JoinNative(paths_.text_dir, std::string(name));
}
std::string BoardBuilder::NodeFile(std::string_view name) const {
  return JoinNative(paths_.node_dir, std::string(name));
}
std::string BoardBuilder::TempFile(std::string_view name) const {
  return JoinNative(paths_.temp_dir, std::string(name));
}
std::string BoardBuilder::MessageFile(std::string_view name) const {
  return JoinNative(paths_.message_dir, std::string(name));
}
std::string BoardBuilder::AttachFile(std::string_view name) const {
  return JoinNative(paths_.attach_dir, std::string(name));
}

UserRecord BoardBuilder::User(std::string_view handle, std::string_view real_name) {
  UserRecord user;
  user.handle = handle;
  user.real_name = real_name;
  return user;
}

UserIndexRecord BoardBuilder::IndexEntry(std::string_view real_name, std::string_view handle,
                                         int16_t number) {
  UserIndexRecord entry;
  entry.real_name = real_name;
  entry.handle = handle;
  entry.user_number = number;
  return entry;
}

int32_t BoardBuilder::AddUser(const UserRecord& user) {
  int32_t number = ++user_count_;
  SetUser(number, user);
  SetIndexEntry(number, IndexEntry(user.real_name, user.handle, static_cast<int16_t>(number)));
  return number;
}

void BoardBuilder::SetUser(int32_t number, const UserRecord& user) {
  std::array<uint8_t, user_layout::kSize> bytes{};
  EncodeUserRecord(user, bytes.data());
  WriteBytesAtOffset(DataFile("USERFILE.DAT"),
                     (number - 1) * static_cast<int64_t>(user_layout::kSize),
                     Bytes(bytes.data(), bytes.size()));
}

void BoardBuilder::SetIndexEntry(int32_t number, const UserIndexRecord& entry) {
  std::array<uint8_t, user_index_layout::kSize> bytes{};
  EncodeUserIndexRecord(entry, bytes.data());
  WriteBytesAtOffset(DataFile("USERFILE.IDX"),
                     (number - 1) * static_cast<int64_t>(user_index_layout::kSize),
                     Bytes(bytes.data(), bytes.size()));
}

void BoardBuilder::WriteSysPathsCfg() const {
  for (const std::string* p :
       {&paths_.main_dir, &paths_.data_dir, &paths_.text_dir, &paths_.node_dir, &paths_.temp_dir,
        &paths_.message_dir, &paths_.attach_dir}) {
    if (p->size() > sys_paths_layout::kFieldWidth) ADD_FAILURE() << "path too long: " << *p;
  }
  std::array<uint8_t, sys_paths_layout::kSize> bytes{};
  EncodeSystemPaths(paths_, bytes.data());
  WriteFileBytes(MainFile("SYSPATHS.CFG"), Bytes(bytes.data(), bytes.size()));
}

std::vector<std::string> BoardBuilder::ErrorLog() const {
  std::string text = ReadFileBytes(MainFile("NLKERROR.LOG"));
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

std::string LogEntryOf(const std::string& line) {
  size_t gap = line.find("  ");
  return gap == std::string::npos ? std::string() : line.substr(gap + 2);
}

std::string ByteDiff(const std::string& got, const std::string& want) {
  size_t n = std::min(got.size(), want.size());
  size_t i = 0;
  while (i < n && got[i] == want[i]) ++i;
  if (i == n && got.size() == want.size()) return std::string();
  std::string text = "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size());
  if (i < n) {
    text += ", first difference at byte " + std::to_string(i) + ": got " +
            std::to_string(static_cast<uint8_t>(got[i])) + ", want " +
            std::to_string(static_cast<uint8_t>(want[i]));
  }
  return text;
}

void WriteBytesAtOffset(const std::string& path, int64_t offset, const std::string& bytes) {
  if (!PathExists(path)) WriteFileBytes(path, "");
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace tamrel::test
