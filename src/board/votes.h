// VOTE<n>.DAT in DataDir: the answers to vote n, one int16 cell per user,
// user u at byte (u - 1) * 2.
#pragma once

#include <cstdint>

namespace tamrel {

// Writes value into the user's cell of the vote's file (created when missing,
// lengthened with zero bytes when short). False (logged) for a user below 1,
// a value outside int16 or a file that cannot be written.
bool PutUserVote(int32_t user_number, int32_t vote_number, int32_t value);

}  // namespace tamrel
