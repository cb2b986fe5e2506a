// The command-line switches, given as /NAME or /NAME=value. Names match
// without regard to case and are never abbreviated; a "/" starts a switch only
// after a blank, so a value may hold "/" (and blanks) up to the next " /".
// A "-" after a blank, followed by a letter or another "-", starts an option
// as other command-line tools write them ("-h", "--dry-run"); the text before
// the first switch is a piece too, a switch name without its "/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class Env;

// One piece of a command line, as typed.
struct SwitchPiece {
  std::string prefix;       // "/", "-" or "--"; empty for the text before the first switch
  std::string name;         // up to "=" or the first blank, without the prefix
  bool has_equals = false;  // the name is followed at once by "="
  std::string value;        // what follows that "=", trimmed, as typed
  std::string rest;         // without "=" right after the name: what follows it (" =10", " x")
  std::string text;         // the whole piece, prefix included, trimmed
};

// The non-empty pieces of command_line, in order.
std::vector<SwitchPiece> SwitchPieces(std::string_view command_line);

// The value of switch name (with or without its leading "/") on
// command_line: the first occurrence decides. Empty when the switch is
// absent; for a switch without a value ("/EMS", "/EMS=", "/EMS =x") "1", or an
// empty text when empty_when_bare. A value in double quotes loses them.
// Options that begin with "-" are not switches here.
std::string GetSwitchFrom(std::string_view command_line, std::string_view name,
                          bool empty_when_bare);
// GetSwitchFrom on the process's own command line. Never fails: empty on
// any internal failure.
std::string GetSwitch(Env& env, std::string_view name, bool empty_when_bare);
// Whether the process's command line holds the option word ("--help",
// "-h"; letter case aside).
bool OptionGiven(Env& env, std::string_view word);

// A value as GetSwitch gives it: trimmed, and without its double quotes.
std::string SwitchValueOf(const SwitchPiece& piece);

// A lenient switch value (/MAXSEC and the like): its leading number rounded
// half to even ("2.5" gives 2, "10 20" gives 1020, "x" gives 0). False when
// the result lies outside int32.
bool LenientSwitchValue(std::string_view text, int32_t* out);
// A strict switch value (/PCR, /UDR): the whole text a decimal number that
// fits single precision. False otherwise.
bool StrictSwitchValue(std::string_view text, float* out);

}  // namespace tamrel
