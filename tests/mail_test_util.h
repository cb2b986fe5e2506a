// Test vocabulary of the mail routines: a board with a fixed clock and
// injectable faults, and readers for the files that storing a message writes.
// Test-only (included by the _test.cc files of this directory).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/layouts.h"
#include "board/records.h"
#include "board_builder.h"
#include "fault_env.h"
#include "platform/env.h"
#include "test_util.h"

namespace tamrel::test {

// Fri 2013-06-28 18:47:06 UTC.
inline constexpr int64_t kMailNow = 1372445226;

// The real file system with FaultEnv's faults, a fixed clock and a fixed
// zone of two hours east of UTC (no daylight saving). It counts the writes
// made to each file (by upper-case file name).
class MailEnv : public FaultEnv {
 public:
  MailEnv() { zone.bias_minutes = -120; }
  int64_t NowUnix() override { return now; }
  bool LocalZone(ZoneInfo* out) override {
    if (zone_known) *out = zone;
    return zone_known;
  }
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    size_t cut = path.find_last_of("\\/");
    std::string name = path.substr(cut == std::string::npos ? 0 : cut + 1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (on_open) on_open(name, mode);
    std::unique_ptr<File> file = FaultEnv::OpenFile(path, mode, err);
    if (!file) return file;
    return std::make_unique<CountingFile>(std::move(file), &writes[name]);
  }

  int64_t now = kMailNow;
  ZoneInfo zone;
  bool zone_known = true;
  std::map<std::string, int> writes;
  // Called before each open (upper-case file name): another program's turn.
  std::function<void(const std::string& name, OpenMode mode)> on_open;

 private:
  class CountingFile : public File {
   public:
    CountingFile(std::unique_ptr<File> file, int* writes)
        : file_(std::move(file)), writes_(writes) {}
    bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
      return file_->ReadAt(offset, buf, n, got, err);
    }
    bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
      ++*writes_;
      return file_->WriteAt(offset, buf, n, err);
    }
    bool Append(const void* buf, size_t n, std::string* err) override {
      ++*writes_;
      return file_->Append(buf, n, err);
    }
    int64_t Size(std::string* err) override { return file_->Size(err); }
    bool Truncate(int64_t length, std::string* err) override {
      return file_->Truncate(length, err);
    }
    bool Sync(std::string* err) override { return file_->Sync(err); }

   private:
    std::unique_ptr<File> file_;
    int* writes_;
  };
};

// The board's colour code for a digit: code 3 and the digit.
inline std::string Color(char digit) { return std::string(1, '\x03') + digit; }

// The node notice of a new e-mail from sender.
inline std::string EmailNotice(const std::string& sender) {
  return Color('6') + "*** " + Color('1') + sender + " just sent you some email!\r\n";
}

// A text as a fixed-width field holds it.
inline std::string Padded(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

inline std::vector<MessageHeader> ReadHeaders(const std::string& native_path) {
  const std::string bytes = ReadFileBytes(native_path);
  std::vector<MessageHeader> headers;
  for (size_t at = 0; at + message_header_layout::kSize <= bytes.size();
       at += message_header_layout::kSize) {
    headers.push_back(DecodeMessageHeader(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
  }
  return headers;
}

struct StreamEntry {
  MessageHeader header;
  std::string text;
};

// The entries of SPOOL.NET or VALIDATE.0, walked by each header's length.
inline std::vector<StreamEntry> ReadStream(const std::string& native_path) {
  const std::string bytes = ReadFileBytes(native_path);
  std::vector<StreamEntry> entries;
  size_t at = 0;
  while (at + message_header_layout::kSize <= bytes.size()) {
    StreamEntry e;
    e.header = DecodeMessageHeader(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    at += message_header_layout::kSize;
    const auto length = static_cast<size_t>(e.header.text_length);
    e.text = bytes.substr(at, length);
    at += length;
    entries.push_back(e);
  }
  if (at != bytes.size())
    ADD_FAILURE() << native_path << ": " << bytes.size() - at
                  << " bytes after the last whole entry";
  return entries;
}

// The text a header points at in its base's text file ("" when none).
inline std::string TextOf(const BoardBuilder& b, const MessageHeader& h) {
  if (h.text_offset < 1) return std::string();
  std::string base = h.text_base;
  base.erase(base.find_last_not_of(' ') + 1);
  const std::string bin = ReadFileBytes(b.MessageFile(base + ".BIN"));
  const auto at = static_cast<size_t>(h.text_offset - 1);
  if (at > bin.size()) return std::string();
  return bin.substr(at, static_cast<size_t>(h.text_length));
}

// Puts user on node (0 or less: nobody) in CONTROL.DAT.
inline void SetOnline(const BoardBuilder& b, int32_t node, int32_t user) {
  std::string record(node_layout::kSize, '\0');
  PutInt32(reinterpret_cast<uint8_t*>(record.data()), node_layout::kOnlineUser, user);
  WriteBytesAtOffset(b.NodeFile("CONTROL.DAT"), node * static_cast<int64_t>(node_layout::kSize),
                     record);
}

}  // namespace tamrel::test
