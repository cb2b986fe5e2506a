// Mapping of the board's paths onto a POSIX file system: letter case, links
// and the short (8.3) names a board written for DOS and Windows expects.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

// The board's path as a POSIX path: a leading drive letter and colon dropped,
// backslashes made slashes, and each component that does not exist in its
// exact letter case matched, where possible, to an existing entry of another
// case. Components that match nothing stay as given (a file to be created).
// Empty, which names nothing, for a path that holds a NUL character.
std::string NativePath(const std::string& board_path);

// The board's path as written, made a POSIX path: a leading drive letter
// and colon dropped, backslashes made slashes, letter case as given. Empty
// for a path that holds a NUL character.
std::string PlainPath(const std::string& board_path);

// Env::ResolveLink: the board path of the file that board_path leads to once
// the symbolic links of its last component are followed (a relative link
// from the link's directory). board_path itself when it is no link, when the
// links loop or chain too long, or when the file can't be named again by a
// board path.
std::string ResolveBoardLink(const std::string& board_path);

// The short (8.3) name of the directory entry name, given the names of all
// the entries of its directory: the name itself, upper-cased, when it is
// one, else the first free numbered name (BASE~n.EXT). Long names take their
// numbers in the order of their names, so that two of them never share one.
// Empty when no name can be made.
std::string ShortNameIn(const std::string& name, std::vector<std::string> siblings);

}  // namespace tamrel
