// Mapping of the board's paths onto a POSIX file system.
#pragma once

#include <string>

namespace tamrel {

// The board's path as a POSIX path: a leading drive letter and colon dropped,
// backslashes made slashes, and each component that does not exist in its
// exact letter case matched, where possible, to an existing entry of another
// case. Components that match nothing stay as given (a file to be created).
// Empty, which names nothing, for a path that holds a NUL character.
std::string NativePath(const std::string& board_path);

}  // namespace tamrel
