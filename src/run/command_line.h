// The command line as a whole, checked before the run touches anything of
// the board: a typo must never turn into a purge.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

// Empty when every piece of command_line is a switch the help lists (or
// --help, -h, --version, --dry-run) with a value it can take, and the
// switches go together; otherwise what is wrong, naming the piece as typed:
// "Unknown switch /DRY-RUN", "/NOTCALLED=abc: not a number of days".
//
// A switch that selects users or takes a value must have one; a number is a
// number as a whole (blanks around it aside, a decimal point rounded half to
// even), not negative, within the switch's range: security levels 0 to 255;
// days, KB and ratios up to 2147483647. Yes/no values are words ParseBool
// knows (yes, no, y, n, true, false, on, off, a number). /UNDO and
// /ARCHIVES take no other switch than /DRYRUN and /USER (and the help and
// version); /USER, a list of user numbers as /KEEP takes them or a handle
// (anything that is not digits, commas, blanks and dashes, 40 characters
// at most), goes only with /UNDO=<archive> or /ARCHIVES.
std::string CommandLineProblem(std::string_view command_line);

// Whether name is the name of an archive, "YYYYMMDD-HHMMSS" with perhaps a
// suffix "-<n>".
bool IsArchiveName(std::string_view name);

}  // namespace tamrel
