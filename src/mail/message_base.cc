#include "mail/message_base.h"

#include <limits>
#include <memory>

#include "board/layouts.h"
#include "board/sys_paths.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr int64_t kHeaderSize = static_cast<int64_t>(message_header_layout::kSize);

std::string EncodedHeader(const MessageHeader& header) {
  std::string bytes(message_header_layout::kSize, '\0');
  EncodeMessageHeader(header, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// Appends the text to the text file and answers its 1-based position.
bool AppendText(Env& env, const std::string& path, std::string_view text, int32_t* position,
                std::string* err) {
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  if (size < 0) return false;
  if (size >= std::numeric_limits<int32_t>::max()) {
    *err = path + ": the file is too long for another text (" + DecimalText(size) + " bytes)";
    return false;
  }
  if (!AppendAt(file.get(), size, text, err)) return false;
  *position = static_cast<int32_t>(size + 1);
  return true;
}

bool AppendHeader(Env& env, const std::string& path, const MessageHeader& header,
                  std::string* err) {
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  if (size < 0) return false;
  return AppendAt(file.get(), size / kHeaderSize * kHeaderSize, EncodedHeader(header), err);
}

}  // namespace

BaseKind KindOf(const MessageBaseInfo& info) {
  // Cut but not trimmed: "Ex" counts as "E", while " E" becomes a blank and names no kind.
  std::string type = ToUpper(std::string_view(info.base_type).substr(0, kBaseTypeWidth));
  if (type == "E") return BaseKind::kEmail;
  if (type == "F") return BaseKind::kFile;
  if (type == "M") return BaseKind::kMessage;
  return BaseKind::kNone;
}

std::string BaseNameOf(const MessageBaseInfo& info) {
  return Trim(std::string_view(info.base_name).substr(0, kBaseNameWidth));
}

std::string MessageBasePath(std::string_view base_name, std::string_view extension) {
  return JoinPath(LoadedPaths().message_dir, Trim(base_name) + "." + std::string(extension));
}

bool AppendToMessageBase(Env& env, std::string_view base_name, MessageHeader* header,
                         std::string_view text, std::string* err) {
  int32_t position = 0;
  if (!AppendText(env, MessageBasePath(base_name, "BIN"), text, &position, err)) return false;
  header->text_offset = position;
  return AppendHeader(env, MessageBasePath(base_name, "DAT"), *header, err);
}

bool AppendStreamEntry(Env& env, const std::string& path, const MessageHeader& header,
                       std::string_view text, std::string* err) {
  std::string entry = EncodedHeader(header);
  entry.append(text);
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  return AppendWhole(file.get(), entry, err);
}

}  // namespace tamrel
