/*
 * Moves fixed-size user records between memory and the user file, turning a user number into a
 * byte offset and passing the bytes through an encoder or decoder. For reads and field updates,
 * the calls that take an Env open a HeldFile and hand over to the overload that does the work; the
 * whole-record write goes to the path directly. Failures are logged under the module name and
 * reported by a flag, a false return or a zero count.
 */
#include "board/user_file.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr int64_t kRecordSize = static_cast<int64_t>(user_layout::kSize);

using UserBytes = std::array<uint8_t, user_layout::kSize>;

}  // namespace

std::string UserFilePath() { return JoinPath(LoadedPaths().data_dir, "USERFILE.DAT"); }

int32_t GetUserCount(Env& env) {
  std::string path = UserFilePath();
  // Integer division drops a partial last record: 2100 bytes give 2.
  int64_t count = FileLength(env, path) / kRecordSize;
  if (count > std::numeric_limits<int32_t>::max()) {
    LogFailure("GetUserCount", kModule, path + ": too many records (" + DecimalText(count) + ")");
    return 0;
  }
  return static_cast<int32_t>(count);
}

UserRecord GetUser(Env& env, int32_t user_number, int16_t* failed) {
  HeldFile file(env, UserFilePath(), OpenMode::kRead);
  return GetUser(&file, user_number, failed);
}

UserRecord GetUser(HeldFile* file, int32_t user_number, int16_t* failed) {
  *failed = 0;
  UserBytes bytes{};
  std::string err;
  int64_t offset = 0;
  // A rejected number skips the read. The buffer is decoded in either case, so bytes that were not
  // filled come back as zeros.
  if (!RecordOffset(file->path(), user_number, user_layout::kSize, &offset, &err) ||
      !ReadBytesAt(file, offset, bytes.data(), bytes.size(), &err)) {
    *failed = -1;
    LogFailure("GetUser", kModule, err);
  }
  return DecodeUserRecord(bytes.data());
}

bool PutUser(Env& env, int32_t user_number, const UserRecord& user) {
  UserBytes bytes{};
  EncodeUserRecord(user, bytes.data());
  std::string path = UserFilePath();
  std::string err;
  int64_t offset = 0;
  if (!RecordOffset(path, user_number, user_layout::kSize, &offset, &err) ||
      !WriteBytesAt(env, path, offset, bytes.data(), bytes.size(), &err)) {
    LogFailure("PutUser", kModule, err);
    return false;
  }
  return true;
}

bool PutUserFields(Env& env, int32_t user_number, const UserRecord& user,
                   std::initializer_list<FieldSpan> fields) {
  HeldFile file(env, UserFilePath(), OpenMode::kWrite);
  return PutUserFields(&file, user_number, user, fields);
}

bool PutUserFields(HeldFile* held, int32_t user_number, const UserRecord& user,
                   std::initializer_list<FieldSpan> fields) {
  const std::string& path = held->path();
  auto fail = [](const std::string& err) {
    LogFailure("PutUser", kModule, err);
    return false;
  };
  std::string err;
  int64_t offset = 0;
  if (!RecordOffset(path, user_number, user_layout::kSize, &offset, &err)) return fail(err);
  size_t first = user_layout::kSize;
  size_t end = 0;
  for (const FieldSpan& f : fields) {
    // The offset is tested first so that the subtraction cannot wrap. At offset 1038 a width of 11
    // exceeds the 10 bytes left and is refused.
    if (f.offset > user_layout::kSize || f.width > user_layout::kSize - f.offset) {
      return fail(path + ": field at " + DecimalText(static_cast<int64_t>(f.offset)) +
                  " lies outside the user record");
    }
    // The span grows to cover the fields: 26 bytes at 343 and 2 bytes at 381 give first 343 and
    // end 383.
    first = std::min(first, f.offset);
    end = std::max(end, f.offset + f.width);
  }
  // With no fields, first is still 1048 and end 0, so the unsigned end - first would wrap.
  if (fields.size() == 0) return true;
  UserBytes bytes{};
  EncodeUserRecord(user, bytes.data());
  File* file = held->Open(&err);
  if (file == nullptr) return fail(err);
  // The fields go down in one write, so that an interrupted run leaves the
  // record as it was or with every field changed. The bytes between them are
  // read just before, on the same open, and written back as they are.
  UserBytes span{};
  size_t got = 0;
  const int64_t at = offset + static_cast<int64_t>(first);
  if (!file->ReadAt(at, span.data() + first, end - first, &got, &err)) return fail(err);
  for (const FieldSpan& f : fields) {
    // Both buffers are indexed by record offset, so a field has the same position in each.
    std::copy_n(bytes.data() + f.offset, f.width, span.data() + f.offset);
  }
  if (!file->WriteAt(at, span.data() + first, end - first, &err)) return fail(err);
  return true;
}

}  // namespace tamrel
