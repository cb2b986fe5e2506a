// VOTE<n>.DAT in DataDir: the answers to vote n, one int16 cell per user,
// user u at byte (u - 1) * 2.
#pragma once

#include <cstdint>
#include <vector>

namespace tamrel {

class Env;

// Writes value into the user's cell of the vote's file (created when missing,
// lengthened with zero bytes when short). False (logged) for a user below 1,
// a value outside int16 or a file that cannot be written.
bool PutUserVote(Env& env, int32_t user_number, int32_t vote_number, int32_t value);
// The same for several users (ascending), through one open of the file.
// Each user that cannot be written is logged and, when failed is given,
// appended to *failed (every user when the file can't be opened or the value
// does not fit); false when any failed.
bool PutUserVotes(Env& env, const std::vector<int32_t>& users, int32_t vote_number, int32_t value,
                  std::vector<int32_t>* failed = nullptr);
// Sets the users' cells of the vote's file to 0, writing only the cells that
// are not 0 yet (ClearCells), through one open of the file (created when
// missing). The users whose cells could not be cleared are logged and
// appended to *failed; false when any failed.
bool ClearUserVotes(Env& env, const std::vector<int32_t>& users, int32_t vote_number,
                    std::vector<int32_t>* failed);

}  // namespace tamrel
