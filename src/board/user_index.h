// USERFILE.IDX in DataDir: one 82-byte entry per user, user n at record n.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board/record_io.h"
#include "board/records.h"

namespace tamrel {

class Env;

std::string UserIndexPath();
UserIndexRecord GetUserIdx(Env& env, int32_t user_number, int16_t* failed);
bool PutUserIdx(Env& env, int32_t user_number, const UserIndexRecord& entry);
// The same on a file held open across calls: HeldFile(UserIndexPath(),
// OpenMode::kRead) for GetUserIdx, OpenMode::kWrite for PutUserIdx.
UserIndexRecord GetUserIdx(HeldFile* file, int32_t user_number, int16_t* failed);
bool PutUserIdx(HeldFile* file, int32_t user_number, const UserIndexRecord& entry);
// The number of the first entry whose trimmed real name or handle equals the
// trimmed name, letter case aside; 0 when none. *failed -1 (logged) when the
// index cannot be read.
int32_t FindUser(Env& env, std::string_view name, int16_t* failed);

}  // namespace tamrel
