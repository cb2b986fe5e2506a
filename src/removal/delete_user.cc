#include "removal/delete_user.h"

#include <string>

#include "board/layouts.h"
#include "board/records.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/error_log.h"
#include "common/text.h"
#include "removal/scrub_user.h"

namespace tamrel {
namespace {

constexpr int32_t kHighestIndexedUser = 32767;

// Marks the record deleted, writing only the four fields that change.
bool MarkDeleted(int32_t number, UserRecord* user) {
  namespace L = user_layout;
  user->flags = std::string(L::kFlags.width, ' ');
  user->cleared_on_delete = 0;
  user->security_level = 0;
  user->deleted = 1;
  return PutUserFields(number, *user,
                       {L::kFlags, L::kClearedOnDelete, L::kSecurityLevel, L::kDeleted});
}

// Replaces the user's index entry by the deleted marker; *previous receives
// the entry as it was.
bool MarkIndexEntry(int32_t number, const UserRecord& user, UserIndexRecord* previous) {
  int16_t failed = 0;
  UserIndexRecord entry = GetUserIdx(number, &failed);
  if (failed != 0) return false;
  if (number > kHighestIndexedUser) {
    LogFailure("DeleteUser", "modNalk",
               "User number " + DecimalText(number) + " does not fit the user index");
    return false;
  }
  *previous = entry;
  entry.user_number = static_cast<int16_t>(number);
  entry.handle = kDeletedMarker;
  entry.real_name = user.real_name;
  return PutUserIdx(number, entry);
}

}  // namespace

bool DeleteUser(const std::vector<int32_t>& users) {
  // A user whose record cannot be read is left alone entirely.
  std::vector<int32_t> readable;
  std::vector<UserRecord> records;
  bool all_done = true;
  for (int32_t number : users) {
    int16_t failed = 0;
    UserRecord user = GetUser(number, &failed);
    if (failed != 0) {
      all_done = false;
      continue;
    }
    readable.push_back(number);
    records.push_back(user);
  }
  if (readable.empty()) return all_done;

  // Traces go first, then the index entries and last the records, in record
  // order: the record's deleted mark is the last write for each user, so a run
  // that stops anywhere before it leaves a user whom the next run selects and
  // deletes again, never one that is marked but still listed.
  bool scrubbed = ScrubUser(readable);
  for (size_t i = 0; i < readable.size(); ++i) {
    UserIndexRecord previous;
    bool indexed = MarkIndexEntry(readable[i], records[i], &previous);
    if (!MarkDeleted(readable[i], &records[i])) {
      // The user stays, and so does the user's index entry.
      if (indexed) PutUserIdx(readable[i], previous);
      all_done = false;
    } else if (!indexed) {
      all_done = false;
    }
  }
  if (scrubbed) StartCleanupBatch(readable);
  return all_done;
}

}  // namespace tamrel
