#include "run/switches.h"

#include <exception>
#include <vector>

#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether a piece begins at line[i] (i >= 1): a "/" after a blank, or a "-"
// after a blank that a letter or a second "-" follows. A "-" before a digit
// stays in the value it is part of ("/KEEP=1, -5" is one piece).
bool PieceStartsAt(const std::string& line, size_t i) {
  if (line[i - 1] != ' ') return false;
  if (line[i] == '/') return true;
  return line[i] == '-' && i + 1 < line.size() &&
         (IsAsciiLetter(line[i + 1]) || line[i + 1] == '-');
}

// Splits one trimmed piece into its parts. A blank before the first "="
// ends the name and leaves the switch without a value.
SwitchPiece PieceOf(std::string text) {
  SwitchPiece piece;
  for (const char* prefix : {"--", "-", "/"}) {
    if (text.starts_with(prefix)) {
      piece.prefix = prefix;
      break;
    }
  }
  std::string body = text.substr(piece.prefix.size());
  size_t equals = body.find('=');
  size_t blank = body.find(' ');
  if (equals == std::string::npos || blank < equals) {
    piece.name = body.substr(0, blank);
    if (blank != std::string::npos) piece.rest = Trim(body.substr(blank));
  } else {
    piece.name = body.substr(0, equals);
    piece.has_equals = true;
    piece.value = Trim(body.substr(equals + 1));
  }
  piece.text = std::move(text);
  return piece;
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

std::vector<SwitchPiece> SwitchPieces(std::string_view command_line) {
  // The text before the first switch is a piece like the others, so a first
  // argument without its slash still counts as a switch.
  const std::string line = " " + Trim(command_line);
  std::vector<SwitchPiece> pieces;
  size_t start = 1;
  for (size_t i = 1; i <= line.size(); ++i) {
    if (i < line.size() && !PieceStartsAt(line, i)) continue;
    std::string text = Trim(line.substr(start, i - start));
    if (!text.empty()) pieces.push_back(PieceOf(std::move(text)));
    start = i;
  }
  return pieces;
}

std::string SwitchValueOf(const SwitchPiece& piece) { return Unquote(piece.value); }

std::string GetSwitchFrom(std::string_view command_line, std::string_view name,
                          bool empty_when_bare) {
  std::string wanted = ToUpper(Trim(name));
  if (!wanted.empty() && wanted[0] == '/') wanted.erase(0, 1);
  for (const SwitchPiece& piece : SwitchPieces(command_line)) {
    if (piece.prefix.starts_with('-') || ToUpper(piece.name) != wanted) continue;
    if (piece.value.empty()) return empty_when_bare ? std::string() : std::string("1");
    return SwitchValueOf(piece);
  }
  return std::string();
}

std::string GetSwitch(Env& env, std::string_view name, bool empty_when_bare) {
  try {
    return GetSwitchFrom(env.CommandLine(), name, empty_when_bare);
  } catch (const std::exception&) {
    return std::string();
  }
}

bool OptionGiven(Env& env, std::string_view word) {
  for (const SwitchPiece& piece : SwitchPieces(env.CommandLine())) {
    if (piece.prefix.starts_with('-') && ToLower(piece.prefix + piece.name) == ToLower(word)) {
      return true;
    }
  }
  return false;
}

bool LenientSwitchValue(std::string_view text, int32_t* out) {
  return RoundToInt32(LeadingNumber(text), out);
}

bool StrictSwitchValue(std::string_view text, float* out) { return StrictSingle(text, out); }

}  // namespace tamrel
