#include "board/record_io.h"

#include <memory>

#include "common/text.h"
#include "platform/env.h"

namespace tamrel {

bool RecordOffset(const std::string& path, int64_t number, size_t record_size, int64_t* offset,
                  std::string* err) {
  if (number < 1) {
    *err = path + ": record number " + DecimalText(number) + " is out of range";
    return false;
  }
  *offset = (number - 1) * static_cast<int64_t>(record_size);
  return true;
}

bool ReadBytesAt(const std::string& path, int64_t offset, void* buf, size_t size,
                 std::string* err) {
  std::unique_ptr<File> file = GetEnv()->OpenFile(path, OpenMode::kRead, err);
  if (!file) return false;
  size_t got = 0;
  return file->ReadAt(offset, buf, size, &got, err);
}

bool WriteBytesAt(const std::string& path, int64_t offset, const void* buf, size_t size,
                  std::string* err) {
  std::unique_ptr<File> file = GetEnv()->OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  return file->WriteAt(offset, buf, size, err);
}

bool ReadAllBytes(const std::string& path, std::string* content, std::string* err) {
  content->clear();
  std::unique_ptr<File> file = GetEnv()->OpenFile(path, OpenMode::kRead, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  if (size < 0) return false;
  content->resize(static_cast<size_t>(size));
  size_t got = 0;
  bool ok = file->ReadAt(0, content->data(), content->size(), &got, err);
  content->resize(got);
  return ok;
}

}  // namespace tamrel
