// USERFILE.DAT in DataDir: one 1048-byte record per user, user n at record n.
// Every call opens the file shared, moves one record and closes it again.
#pragma once

#include <cstdint>
#include <string>

#include "board/records.h"

namespace tamrel {

std::string UserFilePath();
// File length div 1048; 0 (logged) on failure, 0 (silently) when missing.
int32_t GetUserCount();
// *failed: 0, or -1 (logged) with the record as far as it was read.
UserRecord GetUser(int32_t user_number, int16_t* failed);
bool PutUser(int32_t user_number, const UserRecord& user);

}  // namespace tamrel
