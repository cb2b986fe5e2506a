// Deleting the users a purge selected.
#pragma once

#include <cstdint>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "board/user_file.h"
#include "removal/kept_users.h"
#include "removal/removal_context.h"

namespace tamrel {

class Env;

// The four fields of a user record a deletion changes.
inline constexpr FieldSpan kDeletionFields[] = {user_layout::kFlags, user_layout::kClearedOnDelete,
                                                user_layout::kSecurityLevel, user_layout::kDeleted};

// What a deletion writes into them: the flags all blanks, the cleared value
// 0, the security level 0 and the deleted mark 1.
void MarkRecordDeleted(UserRecord* user);

// Writes those four fields of user into its record, in one write
// (PutUserFields).
bool PutDeletionFields(HeldFile* user_file, int32_t number, const UserRecord& user);

// Deletes the users, given in record order: keeps their records and index
// entries in context's archive, when there is one, removes their traces from
// the board's other files (ScrubUser, with the same context), notes each
// user's clean-up batch as due (context's batches, else a list of its own),
// marks each record deleted and replaces each index entry by the deleted
// marker, then starts the clean-up batch for each user marked. A user that
// some file could not be rid of is not marked: record and index entry stay as
// they were, no batch is started, one line names the user and the file, and,
// when kept is given, the user is added to *kept; so is a user whose record
// could not be read or marked (with the user file). True when every one was
// deleted.
bool DeleteUser(const RemovalContext& context, const std::vector<int32_t>& users,
                KeptUsers* kept = nullptr);

}  // namespace tamrel
