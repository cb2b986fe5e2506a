// Text helpers shared by the whole tool. None of them logs or throws: a
// failure answers an empty text, 0 or false. Texts are single-byte; positions
// are 1-based where a rule speaks of positions. To trim is to remove spaces
// (and only spaces) at both ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

inline constexpr char kCrLf[] = "\r\n";

std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
// ASCII letter case only; other bytes pass unchanged.
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);

// Splits text at every delimiter into elements 1..n of *result (element 0 is
// always empty). limit >= 1 stops after limit-1 cuts; the list is padded with
// empty elements up to min_count (and holds at least element 1).
bool SplitToArray(std::string_view delimiter, std::string_view text,
                  std::vector<std::string>* result, int32_t limit, int32_t min_count);
// Occurrences of find from position start on (0 counts as 1), overlapping
// ones included. 0 when text or find is empty or start is negative.
int32_t CountText(std::string_view text, std::string_view find, int32_t start);
// Replaces the first count occurrences (every one when count < 1).
std::string ReplaceText(std::string_view text, std::string_view find, std::string_view replacement,
                        int32_t count);
// Removes every trailing repeat of suffix (and, with trim_spaces, the spaces
// before, between and after them). An empty suffix strips nothing.
std::string StripTrailing(std::string_view text, std::string_view suffix, bool trim_spaces);
std::string StripTrailingCrLf(std::string_view text, bool trim_spaces);
// Code 3 followed by the first character of the trimmed text, upper-cased.
std::string ColorCode(std::string_view text);
// False for an empty text, for "false", "n", "no" or "off" in any case and for
// a number equal to 0; true for anything else. Spaces around are ignored.
bool ParseBool(std::string_view text);
// The leading number of text, bounded to -2147483647..2147483647, rounded
// half to even.
int32_t ClampToLong(std::string_view text);
// Breaks text into CR LF separated lines of at most width characters, after
// the last space or hyphen of each where there is one. Line ends become CR LF.
// With ignore_color_codes, colour codes (code 3 and one more character) do
// not count towards the width. A text shorter than width, or a width below 1,
// comes back unchanged.
std::string WordWrap(std::string_view text, int32_t width, bool ignore_color_codes);
// Pads text with the first character of fill (a blank when fill is empty) to
// width; mode: "PAD_LEFT", "PAD_RIGHT" or "PAD_CENTER" (case and surrounding
// spaces ignored; any other counts as right). A longer text is cut to its
// first width characters when cut is set, else returned as it is. Empty on
// failure (a negative width with cut).
std::string PadText(std::string_view text, int32_t width, std::string_view fill,
                    std::string_view mode, bool cut);

// --- Numbers.
// The leading number of a text, read the lenient way: optional sign, digits,
// fraction and exponent, or &H / &O followed by hexadecimal / octal digits;
// blanks, tabs and line feeds inside the number are skipped; reading stops at
// the first character that cannot continue the number. 0 when there is none;
// plus or minus infinity when it is too large for a double.
double LeadingNumber(std::string_view text);
// Rounds half to even into *out; false when the result lies outside int32.
bool RoundToInt32(double value, int32_t* out);
// The whole text, blanks around aside, as a plain decimal number (sign,
// digits, fraction, exponent; C locale, whatever the process locale). False
// for anything else, including a value too large for a double.
bool StrictNumber(std::string_view text, double* out);
// A strict number that fits single precision (rounded to it directly).
bool StrictSingle(std::string_view text, float* out);
// A strict number that is a whole number within int32 (the zone text "+0200"
// gives 200).
bool StrictInt32(std::string_view text, int32_t* out);
// Decimal text of a number: no blanks, a minus sign when negative.
std::string DecimalText(int64_t value);

}  // namespace tamrel
