#include "run/switches.h"

#include <exception>
#include <vector>

#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

// Splits one trimmed piece ("MAXSEC=10") into its name and value. A blank
// before the first "=" ends the name and leaves the switch without a value.
void SplitPiece(const std::string& piece, std::string* name, std::string* value) {
  size_t equals = piece.find('=');
  size_t blank = piece.find(' ');
  if (equals == std::string::npos || blank < equals) {
    *name = piece.substr(0, blank);
    value->clear();
    return;
  }
  *name = piece.substr(0, equals);
  *value = piece.substr(equals + 1);
}

// A value in double quotes: the text after the opening quote, up to the
// closing one when there is one.
std::string Unquote(std::string value) {
  if (value.empty() || value[0] != '"') return value;
  value.erase(0, 1);
  size_t close = value.find('"');
  if (close != std::string::npos) value.erase(close);
  return value;
}

}  // namespace

std::string GetSwitchFrom(std::string_view command_line, std::string_view name,
                          bool empty_when_bare) {
  // The text before the first " /" is a piece like the others, so a first
  // argument without its slash still counts as a switch.
  std::string line = " " + Trim(command_line);
  std::string wanted = ToUpper(Trim(name));
  if (!wanted.empty() && wanted[0] == '/') wanted.erase(0, 1);

  std::vector<std::string> pieces;
  SplitToArray(" /", line, &pieces, 0, 0);
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string piece = Trim(pieces[i]);
    if (piece.empty()) continue;
    std::string piece_name;
    std::string value;
    SplitPiece(piece, &piece_name, &value);
    if (ToUpper(piece_name) != wanted) continue;
    if (TrimLeft(value).empty()) return empty_when_bare ? std::string() : std::string("1");
    return Unquote(Trim(value));
  }
  return std::string();
}

std::string GetSwitch(std::string_view name, bool empty_when_bare) {
  try {
    return GetSwitchFrom(GetEnv()->CommandLine(), name, empty_when_bare);
  } catch (const std::exception&) {
    return std::string();
  }
}

bool LenientSwitchValue(std::string_view text, int32_t* out) {
  return RoundToInt32(LeadingNumber(text), out);
}

bool StrictSwitchValue(std::string_view text, float* out) { return StrictSingle(text, out); }

}  // namespace tamrel
