// Files of one fixed-size cell per user (VOTE<n>.DAT, a base's .QSC): user
// u's cell lies at byte (u - 1) * cell size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/env.h"

namespace tamrel {

// Zeroes the users' cells in file (open for writing; path names it in the
// descriptions). Each stretch of cells is read again just before it is
// written, and only the cells that hold anything but zero bytes are written,
// neighbouring ones in one write: a cell the board writes in the meantime is
// overwritten no more than a blind write of every cell would. A cell past the
// file's end is written only when it is the last of all: that write
// lengthens the file with zero bytes over the others; one the end cuts short
// is written when what there is of it is not all zero. A stretch that can't
// be read is written blind. The users whose cells could not be cleared
// (below 1, or a failed write) go into *failed; each failure's description
// into *errors. The file is flushed at the end (all its users fail when that
// fails). True when every cell was cleared.
bool ClearCells(File* file, const std::string& path, const std::vector<int32_t>& users,
                size_t cell_size, std::vector<int32_t>* failed, std::vector<std::string>* errors);

}  // namespace tamrel
