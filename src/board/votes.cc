/*
 * Stores one value for a list of users by writing 16-bit cells into the vote's own file. Both list
 * functions build the path, open the file once for the whole list, log the errors and report
 * unwritten users through failed; PutUserVote is a list of one. The value is checked before the
 * open, so one that is out of range leaves the file untouched.
 */
#include "board/votes.h"

#include <limits>
#include <string>

#include "board/cell_file.h"
#include "board/layouts.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {

namespace {

std::string VotePath(int32_t vote_number) {
  return JoinPath(LoadedPaths().data_dir, "VOTE" + DecimalText(vote_number) + ".DAT");
}

bool FitsCell(const std::string& path, int32_t value, std::string* err) {
  if (value >= std::numeric_limits<int16_t>::min() &&
      value <= std::numeric_limits<int16_t>::max()) {
    return true;
  }
  *err = path + ": vote value " + DecimalText(value) + " does not fit 16 bits";
  return false;
}

}  // namespace

bool PutUserVotes(Env& env, const std::vector<int32_t>& users, int32_t vote_number, int32_t value,
                  std::vector<int32_t>* failed) {
  std::string path = VotePath(vote_number);
  std::string err;
  // Used only before the first write, when no cell can be written: one log entry covers the whole
  // list.
  auto fail_all = [&] {
    LogFailure("PutUserVote", "modNalk", err);
    if (failed != nullptr) failed->insert(failed->end(), users.begin(), users.end());
    return false;
  };
  if (!FitsCell(path, value, &err)) return fail_all();
  auto file = env.OpenFile(path, OpenMode::kWrite, &err);
  if (!file) return fail_all();
  uint8_t cell[vote_layout::kCellSize];
  // FitsCell has passed, so the cast loses nothing.
  PutInt16(cell, Int16Field{0}, static_cast<int16_t>(value));
  bool all = true;
  // A failing user does not end the loop: of users 0, 2 and 3, user 0 is recorded and the others
  // are still written, at bytes 2 and 4.
  for (int32_t user : users) {
    int64_t offset = 0;
    if (!RecordOffset(path, user, vote_layout::kCellSize, &offset, &err) ||
        !file->WriteAt(offset, cell, sizeof cell, &err)) {
      LogFailure("PutUserVote", "modNalk", err);
      if (failed != nullptr) failed->push_back(user);
      all = false;
    }
  }
  return all;
}

bool ClearUserVotes(Env& env, const std::vector<int32_t>& users, int32_t vote_number,
                    std::vector<int32_t>* failed) {
  std::string path = VotePath(vote_number);
  std::string err;
  auto file = env.OpenFile(path, OpenMode::kWrite, &err);
  if (!file) {
    LogFailure("PutUserVote", "modNalk", err);
    // Unlike PutUserVotes, this needs a non-null failed.
    failed->insert(failed->end(), users.begin(), users.end());
    return false;
  }
  std::vector<std::string> errors;
  bool all = ClearCells(file.get(), path, users, vote_layout::kCellSize, failed, &errors);
  for (const std::string& e : errors) LogFailure("PutUserVote", "modNalk", e);
  return all;
}

bool PutUserVote(Env& env, int32_t user_number, int32_t vote_number, int32_t value) {
  return PutUserVotes(env, {user_number}, vote_number, value);
}

}  // namespace tamrel
