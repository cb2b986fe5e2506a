/*
 * Reads, writes and searches the index of names that sits beside the user file. Single entries are
 * found by number and moved through a HeldFile, which the Env overloads open for one call. The
 * search opens the index itself and scans it from the start in chunks, comparing folded names
 * until one matches. Failures are logged and reported by a flag or a false return.
 */
#include "board/user_index.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr size_t kRecordSize = user_index_layout::kSize;
// FindUser reads this many entries per system call.
constexpr size_t kEntriesPerChunk = 1024;

using IndexBytes = std::array<uint8_t, kRecordSize>;

// Applied to both sides of a comparison. Spaces inside a name are kept, so two spaces between
// words do not match one.
std::string Folded(std::string_view text) { return ToLower(Trim(text)); }

}  // namespace

std::string UserIndexPath() { return JoinPath(LoadedPaths().data_dir, "USERFILE.IDX"); }

UserIndexRecord GetUserIdx(Env& env, int32_t user_number, int16_t* failed) {
  HeldFile file(env, UserIndexPath(), OpenMode::kRead);
  return GetUserIdx(&file, user_number, failed);
}

UserIndexRecord GetUserIdx(HeldFile* file, int32_t user_number, int16_t* failed) {
  *failed = 0;
  IndexBytes bytes{};
  std::string err;
  int64_t offset = 0;
  // A rejected number skips the read, and the zeroed buffer is decoded all the same.
  if (!RecordOffset(file->path(), user_number, kRecordSize, &offset, &err) ||
      !ReadBytesAt(file, offset, bytes.data(), bytes.size(), &err)) {
    *failed = -1;
    LogFailure("GetUserIdx", kModule, err);
  }
  return DecodeUserIndexRecord(bytes.data());
}

bool PutUserIdx(Env& env, int32_t user_number, const UserIndexRecord& entry) {
  HeldFile file(env, UserIndexPath(), OpenMode::kWrite);
  return PutUserIdx(&file, user_number, entry);
}

bool PutUserIdx(HeldFile* file, int32_t user_number, const UserIndexRecord& entry) {
  IndexBytes bytes{};
  EncodeUserIndexRecord(entry, bytes.data());
  std::string err;
  int64_t offset = 0;
  if (!RecordOffset(file->path(), user_number, kRecordSize, &offset, &err) ||
      !WriteBytesAt(file, offset, bytes.data(), bytes.size(), &err)) {
    LogFailure("PutUserIdx", kModule, err);
    return false;
  }
  return true;
}

int32_t FindUser(Env& env, std::string_view name, int16_t* failed) {
  *failed = 0;
  std::string wanted = Folded(name);
  std::string path = UserIndexPath();
  std::string err;
  // Captures err by reference, so it logs the text set by the call that has just failed.
  auto fail = [&]() {
    *failed = -1;
    LogFailure("FindUser", kModule, err);
    return 0;
  };
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kRead, &err);
  if (!file) return fail();
  int64_t size = file->Size(&err);
  if (size < 0) return fail();
  // The entries present when the scan starts; a partial one at the end is
  // not read.
  int64_t count = size / static_cast<int64_t>(kRecordSize);
  std::vector<uint8_t> chunk(kEntriesPerChunk * kRecordSize);
  for (int64_t first = 0; first < count;) {
    // The last chunk may be smaller: 2500 entries are read as 1024, 1024 and 452.
    size_t wanted_entries = static_cast<size_t>(std::min<int64_t>(count - first, kEntriesPerChunk));
    size_t got = 0;
    if (!file->ReadAt(first * static_cast<int64_t>(kRecordSize), chunk.data(),
                      wanted_entries * kRecordSize, &got, &err)) {
      return fail();
    }
    // The board may have shortened the file meanwhile: use whole entries only.
    size_t entries = got / kRecordSize;
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* entry = chunk.data() + i * kRecordSize;
      // Both names of an entry are tested before moving on, so a handle in an earlier entry wins
      // over a real name in a later one.
      if (Folded(GetText(entry, user_index_layout::kRealName)) == wanted ||
          Folded(GetText(entry, user_index_layout::kHandle)) == wanted) {
        // The result is the number stored in the entry, which can differ from its position.
        return GetInt16(entry, user_index_layout::kUserNumber);
      }
    }
    // A short chunk means the file now ends here. Without this break, a read of no whole entries
    // would leave first unchanged and the loop would not end.
    if (entries < wanted_entries) break;
    first += static_cast<int64_t>(entries);
  }
  return 0;
}

}  // namespace tamrel
