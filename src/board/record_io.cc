/*
 * Turns record numbers into byte offsets and moves bytes between board files and caller buffers.
 * The calls given a path build a HeldFile for one transfer and pass it to the overload for held
 * files, so both kinds share the same code. RecordWindows keeps its last block in memory and
 * serves numbers inside it without touching the file.
 */
#include "board/record_io.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "platform/env.h"

namespace tamrel {

bool RecordOffset(const std::string& path, int64_t number, size_t record_size, int64_t* offset,
                  std::string* err) {
  // Record 1 starts at byte 0, so with 400-byte records number 3 gives (3 - 1) * 400 = 800.
  if (number < 1) {
    *err = path + ": record number " + DecimalText(number) + " is out of range";
    return false;
  }
  *offset = (number - 1) * static_cast<int64_t>(record_size);
  return true;
}

File* HeldFile::Open(std::string* err) {
  if (!file_) file_ = env_.OpenFile(path_, mode_, err);
  return file_.get();
}

bool ReadBytesAt(HeldFile* held, int64_t offset, void* buf, size_t size, std::string* err) {
  File* file = held->Open(err);
  if (file == nullptr) return false;
  size_t got = 0;
  return file->ReadAt(offset, buf, size, &got, err);
}

bool WriteBytesAt(HeldFile* held, int64_t offset, const void* buf, size_t size, std::string* err) {
  File* file = held->Open(err);
  if (file == nullptr) return false;
  return file->WriteAt(offset, buf, size, err);
}

bool RecordWindows::Read(int64_t number, void* buf, std::string* err) {
  int64_t offset = 0;
  if (!RecordOffset(file_->path(), number, record_size_, &offset, err)) return false;
  const auto held = static_cast<int64_t>(records_per_read_);
  // With first_ 5 and four records per read, 5 to 8 come from memory, while 4 or 9 starts a new
  // block.
  if (first_ == 0 || number < first_ || number >= first_ + held) {
    // Forgotten before the open and the read, since bytes_ is resized on the way and must not pass
    // for a valid block if either fails.
    first_ = 0;
    File* file = file_->Open(err);
    if (file == nullptr) return false;
    bytes_.resize(records_per_read_ * record_size_);
    size_t got = 0;
    if (!file->ReadAt(offset, bytes_.data(), bytes_.size(), &got, err)) return false;
    bytes_.resize(got);
    first_ = number;
  }
  // With 100-byte records and 250 bytes held, the third record starts at 200 and yields 50 bytes;
  // the fourth starts at 300 and yields none.
  const size_t at = static_cast<size_t>(number - first_) * record_size_;
  if (at < bytes_.size()) {
    std::memcpy(buf, bytes_.data() + at, std::min(record_size_, bytes_.size() - at));
  }
  return true;
}

bool ReadBytesAt(Env& env, const std::string& path, int64_t offset, void* buf, size_t size,
                 std::string* err) {
  HeldFile file(env, path, OpenMode::kRead);
  return ReadBytesAt(&file, offset, buf, size, err);
}

bool WriteBytesAt(Env& env, const std::string& path, int64_t offset, const void* buf, size_t size,
                  std::string* err) {
  HeldFile file(env, path, OpenMode::kWrite);
  return WriteBytesAt(&file, offset, buf, size, err);
}

bool ReadAllBytes(Env& env, const std::string& path, std::string* content, std::string* err) {
  content->clear();
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kRead, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  if (size < 0) return false;
  content->resize(static_cast<size_t>(size));
  size_t got = 0;
  bool ok = file->ReadAt(0, content->data(), content->size(), &got, err);
  // Cuts off the zero bytes left by the first resize when the read came up short.
  content->resize(got);
  return ok;
}

bool ReadExactly(File* file, int64_t offset, void* buf, size_t n, std::string* err) {
  size_t got = 0;
  if (!file->ReadAt(offset, buf, n, &got, err)) return false;
  // Offset 100 with 20 of 50 bytes read is reported as byte 120, the first one missing.
  if (got != n) {
    *err = "the file ended early at byte " + DecimalText(offset + static_cast<int64_t>(got));
    return false;
  }
  return true;
}

}  // namespace tamrel
