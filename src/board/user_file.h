// USERFILE.DAT in DataDir: one 1048-byte record per user, user n at record n.
// Every call opens the file shared, moves one record and closes it again,
// unless it is given a held file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "board/record_io.h"
#include "board/records.h"

namespace tamrel {

class Env;

std::string UserFilePath();
// File length div 1048; 0 (logged) on failure, 0 (silently) when missing.
int32_t GetUserCount(Env& env);
// *failed: 0, or -1 (logged) with the record as far as it was read. A record
// past the end of the file reads as far as the file goes (zeros beyond).
UserRecord GetUser(Env& env, int32_t user_number, int16_t* failed);
// Writes the whole record; the file is created when missing.
bool PutUser(Env& env, int32_t user_number, const UserRecord& user);
// Writes only the bytes of the named fields (user_layout) of the encoded
// record, so that changes the board makes meanwhile to the record's other
// fields survive. All fields go down in one write (the bytes between them
// re-read on the same open), so that the record never holds some of them
// without the others. Logs and answers false on failure (as "PutUser").
//   PutUserFields(env, n, user, {user_layout::kFlags, user_layout::kDeleted});
bool PutUserFields(Env& env, int32_t user_number, const UserRecord& user,
                   std::initializer_list<FieldSpan> fields);

// GetUser and PutUserFields, for many calls in a row, on a file held open
// between them: HeldFile(UserFilePath(), OpenMode::kRead) for GetUser,
// OpenMode::kWrite for PutUserFields. The same answers, logs and bytes.
UserRecord GetUser(HeldFile* file, int32_t user_number, int16_t* failed);
bool PutUserFields(HeldFile* file, int32_t user_number, const UserRecord& user,
                   std::initializer_list<FieldSpan> fields);

}  // namespace tamrel
