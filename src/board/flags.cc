/*
 * Reduces free text to a set of access letters and tests two such sets for a common member.
 * CompareFlags passes both arguments through MakeFlags, so letter case, order, repeats and
 * separators make no difference. An exception is logged and ends as an empty string or false, so a
 * failure matches nothing.
 */
#include "board/flags.h"

#include <exception>

#include "common/error_log.h"
#include "common/text.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr size_t kFlagCount = 26;

}  // namespace

std::string MakeFlags(std::string_view text) {
  try {
    std::string letters;
    for (char c : text) {
      if (c != ' ') letters += c;
    }
    letters = ToUpper(letters);
    if (letters.empty()) return std::string(kFlagCount, ' ');
    std::string flags(kFlagCount, ' ');
    for (char c : letters) {
      if (c >= 'A' && c <= 'Z') flags[static_cast<size_t>(c - 'A')] = c;
    }
    // Leading spaces go too: "ca" gives "A C" but "C" gives just "C", so an index in the result
    // need not be the letter's position.
    return Trim(flags);
  } catch (const std::exception& e) {
    LogFailure("MakeFlags", kModule, e.what());
    return std::string();
  }
}

bool CompareFlags(std::string_view user_flags, std::string_view wanted_flags) {
  try {
    std::string user = MakeFlags(user_flags);
    for (char c : MakeFlags(wanted_flags)) {
      // Gaps are spaces in both strings; without the first test "B D" and "A C" would match on the
      // space.
      if (c != ' ' && user.find(c) != std::string::npos) return true;
    }
    return false;
  } catch (const std::exception& e) {
    LogFailure("CompareFlags", kModule, e.what());
    return false;
  }
}

}  // namespace tamrel
