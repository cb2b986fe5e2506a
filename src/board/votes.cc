#include "board/votes.h"

#include <limits>
#include <string>

#include "board/layouts.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"

namespace tamrel {

bool PutUserVote(int32_t user_number, int32_t vote_number, int32_t value) {
  std::string path = JoinPath(LoadedPaths().data_dir, "VOTE" + DecimalText(vote_number) + ".DAT");
  std::string err;
  int64_t offset = 0;
  if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
    err = path + ": vote value " + DecimalText(value) + " does not fit 16 bits";
  } else if (RecordOffset(path, user_number, vote_layout::kCellSize, &offset, &err)) {
    uint8_t cell[vote_layout::kCellSize];
    PutInt16(cell, Int16Field{0}, static_cast<int16_t>(value));
    if (WriteBytesAt(path, offset, cell, sizeof cell, &err)) return true;
  }
  LogFailure("PutUserVote", "modNalk", err);
  return false;
}

}  // namespace tamrel
