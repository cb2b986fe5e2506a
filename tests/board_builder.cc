/*
 * Lays out a temporary board on disk and writes its files byte by byte, so a test controls exactly
 * what the code under test reads. The constructor creates the directories, loads them as the
 * current paths and enters the main one; the file writers rely on those directories being there.
 * AddUser hands out the next number and passes through SetUser and SetIndexEntry, which encode a
 * record and place it with WriteBytesAtOffset. Trouble is reported with ADD_FAILURE instead of a
 * return value, so the test fails but runs on. ErrorLog, LogEntryOf and ByteDiff serve the checks
 * afterwards.
 */
#include "board_builder.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/sys_paths.h"

namespace tamrel::test {
namespace {

// The size is passed along because records hold zero bytes, at which a string built from the
// pointer alone would end.
std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

BoardBuilder::BoardBuilder() {
  auto make = [this](const char* name) {
    // Each directory is created before its path is handed out, so EnterDir below finds the main
    // directory on disk.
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

UserRecord BoardBuilder::FullUser(const std::string& handle, int32_t seed) {
  UserRecord u = User(handle, handle + " Real");
  for (size_t i = 0; i < u.raw.size(); ++i) {
    // The remainder is 0 to 250, so adding 1 gives 1 to 251 and no byte is zero. With seed 0, byte
    // 0 is 1, byte 1 is 8 and byte 36 is 252 % 251 + 1 = 2.
    u.raw[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed)) % 251 + 1);
  }
  // Decoding the pattern fills the fields from it as well as the raw bytes; the names, flags and
  // level are then set to values a test can recognise.
  UserRecord decoded = DecodeUserRecord(u.raw.data());
  decoded.handle = u.handle;
  decoded.real_name = u.real_name;
  decoded.flags = "ABC                       ";
  decoded.security_level = 20;
  return decoded;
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
  // Numbers start at 1 and follow this builder's own count, not the file's size. SetUser does not
  // move the count: after SetUser(5, ...) on a new builder, AddUser still writes user 1.
  int32_t number = ++user_count_;
  SetUser(number, user);
  SetIndexEntry(number, IndexEntry(user.real_name, user.handle, static_cast<int16_t>(number)));
  return number;
}

// User 1 lies at offset 0 and user 3 at twice the record size. Writing the same number again
// replaces the record in place.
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
  // A last line without CR LF still counts, while a closing CR LF adds no empty line: "a\r\nb"
  // gives two lines, "a\r\n" one.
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
  // When one string is the start of the other there is no differing byte to name, so only the
  // sizes are given, as in "sizes 3/5".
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
  // A stream opened for both reading and writing needs an existing file, and opening for writing
  // alone would empty it. The empty file made here lets the rest of the content stay untouched.
  if (!PathExists(path)) WriteFileBytes(path, "");
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace tamrel::test
