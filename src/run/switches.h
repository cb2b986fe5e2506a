// The command-line switches, given as /NAME or /NAME=value. Names match
// without regard to case and are never abbreviated; a "/" starts a switch only
// after a blank, so a value may hold "/" (and blanks) up to the next " /".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel {

// The value of switch name (with or without its leading "/") on
// command_line: the first occurrence decides. Empty when the switch is
// absent; for a switch without a value ("/EMS", "/EMS=", "/EMS =x") "1", or an
// empty text when empty_when_bare. A value in double quotes loses them.
std::string GetSwitchFrom(std::string_view command_line, std::string_view name,
                          bool empty_when_bare);
// GetSwitchFrom on the process's own command line. Never fails: empty on
// any internal failure.
std::string GetSwitch(std::string_view name, bool empty_when_bare);

// A lenient switch value (/MAXSEC and the like): its leading number rounded
// half to even ("2.5" gives 2, "10 20" gives 1020, "x" gives 0). False when
// the result lies outside int32.
bool LenientSwitchValue(std::string_view text, int32_t* out);
// A strict switch value (/PCR, /UDR): the whole text a decimal number that
// fits single precision. False otherwise.
bool StrictSwitchValue(std::string_view text, float* out);

}  // namespace tamrel
