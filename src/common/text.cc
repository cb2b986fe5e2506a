/*
 * Trims, splits, searches, wraps and pads byte strings, and turns text into numbers. Decimal
 * numbers are read in two stages: ScanDecimal copies the characters into a clean form, and
 * ConvertDecimal hands that form to std::from_chars. The lenient path (LeadingNumber, ClampToLong)
 * stops at the first character that does not fit, while the strict path through StrictDecimal
 * demands that the whole trimmed text was used. No state is kept between calls, and the strict
 * readers and RoundToInt32 write *out only on success.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

namespace tamrel {
namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The characters the lenient number reader skips wherever they stand.
bool IsNumberBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The decimal order of magnitude of a clean number text ("-12.5e3" is 4):
// the power of ten of its first non-zero digit, plus its exponent. Only the
// sign matters, to tell an overflow from an underflow.
int64_t DecimalOrder(std::string_view clean) {
  size_t exp_at = clean.find('e');
  std::string_view mantissa = clean.substr(0, exp_at);
  if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  // For "12.5" the point is at 2 and the first non-zero digit at 0, which gives 1. For "0.0001"
  // they are at 1 and 5, which gives -4; with e400 behind it the sum is 396, an overflow.
  int64_t order = first < point ? static_cast<int64_t>(point - first) - 1
                                : -static_cast<int64_t>(first - point);
  int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view digits = clean.substr(exp_at + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    for (char c : digits) {
      // Digits past the cap are dropped, so an exponent of any length stays below 10^10 and cannot
      // overflow int64_t.
      if (exponent < 1000000000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent;
}

// Converts a clean number text ([-]digits[.digits][e[-]digits]) with correct
// rounding and without regard to the process locale. A value too small for T
// becomes 0; one too large sets *out to infinity and answers false.
template <typename T>
bool ConvertDecimal(const std::string& clean, T* out) {
  const char* end = clean.data() + clean.size();
  T value{};
  auto [ptr, ec] = std::from_chars(clean.data(), end, value, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc()) {
    *out = value;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  bool negative = clean[0] == '-';
  // from_chars reports overflow and underflow with the same error and leaves value unchanged, so
  // the order of magnitude decides: 1e-400 has order -400 and becomes 0, 1e400 has order 400 and
  // becomes infinity.
  if (DecimalOrder(clean) < 0) {
    *out = negative ? -T(0) : T(0);
    return true;
  }
  *out = negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  return false;
}

// Reads [sign] digits [. digits] [E [sign] digits] from text at *pos into
// *clean, in the form ConvertDecimal takes. With lenient set, blanks, tabs and
// line feeds between the characters are skipped. An exponent without digits
// is left unread. Answers false (and reads nothing) when the mantissa has no
// digit.
bool ScanDecimal(std::string_view text, bool lenient, size_t* pos, std::string* clean) {
  size_t i = *pos;
  // Gives the byte as a non-negative int, or -1 at the end, so the two cannot be confused. In
  // lenient mode it also moves i past blanks, so that text[i] is the character just peeked.
  auto peek = [&]() -> int {
    while (lenient && i < text.size() && IsNumberBlank(text[i])) ++i;
    return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
  };
  auto read_digits = [&](std::string* into) {
    size_t n = 0;
    while (IsDigit(peek())) {
      into->push_back(text[i++]);
      ++n;
    }
    return n;
  };
  std::string number;
  int c = peek();
  if (c == '+' || c == '-') {
    // A plus sign is dropped because from_chars does not accept one in front of a number.
    if (c == '-') number.push_back('-');
    ++i;
  }
  size_t digits = read_digits(&number);
  if (peek() == '.') {
    number.push_back('.');
    ++i;
    digits += read_digits(&number);
  }
  if (digits == 0) return false;
  *pos = i;
  // The mantissa is already committed to *pos. The exponent is collected apart and joined only
  // when it has digits, so "1ex" gives "1" with *pos at the "e".
  c = peek();
  if (c == 'e' || c == 'E') {
    ++i;
    std::string exponent = "e";
    c = peek();
    if (c == '+' || c == '-') {
      if (c == '-') exponent.push_back('-');
      ++i;
    }
    if (read_digits(&exponent) > 0) {
      number += exponent;
      *pos = i;
    }
  }
  *clean = std::move(number);
  return true;
}

// The &H / &O form of the lenient reader; text starts after the "&".
double LeadingRadixNumber(std::string_view text) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && IsNumberBlank(text[i])) ++i;
  };
  skip();
  if (i == text.size()) return 0;
  char kind = text[i++];
  int radix = (kind == 'H' || kind == 'h') ? 16 : (kind == 'O' || kind == 'o') ? 8 : 0;
  if (radix == 0) return 0;
  double value = 0;
  for (;;) {
    skip();
    if (i == text.size()) break;
    char c = text[i];
    // A character that is no digit gets the value radix, so one test ends the loop for it and for
    // a digit too high for the base: "O8" gives 0, "H1F" gives 1 * 16 + 15 = 31.
    int digit = IsDigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : radix;
    if (digit >= radix) break;
    value = value * radix + digit;
    ++i;
  }
  return value;
}

template <typename T>
bool StrictDecimal(std::string_view text, T* out) {
  std::string trimmed = Trim(text);
  size_t pos = 0;
  std::string clean;
  // The position check turns a partial read into a failure: in "1e" the scan stops at position 1
  // of 2.
  if (!ScanDecimal(trimmed, false, &pos, &clean) || pos != trimmed.size()) return false;
  T value{};
  // On overflow ConvertDecimal writes an infinity; the local value takes it, so that *out stays
  // untouched.
  if (!ConvertDecimal(clean, &value)) return false;
  *out = value;
  return true;
}

}  // namespace

std::string Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

std::string TrimLeft(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool SplitToArray(std::string_view delimiter, std::string_view text,
                  std::vector<std::string>* result, int32_t limit, int32_t min_count) {
  std::vector<std::string> pieces;
  if (!text.empty()) {
    if (delimiter.empty()) {
      pieces.emplace_back(text);
    } else {
      size_t pos = 0;
      for (;;) {
        // With limit 2, "a,b,c" is cut once: after "a" the list holds one piece, 1 < 1 fails, and
        // "b,c" becomes the last piece.
        bool may_cut = limit < 1 || static_cast<int64_t>(pieces.size()) < limit - 1;
        size_t hit = may_cut ? text.find(delimiter, pos) : std::string_view::npos;
        if (hit == std::string_view::npos) {
          pieces.emplace_back(text.substr(pos));
          break;
        }
        pieces.emplace_back(text.substr(pos, hit - pos));
        pos = hit + delimiter.size();
      }
    }
  }
  size_t upper = pieces.size();
  if (min_count > 0 && upper < static_cast<size_t>(min_count))
    upper = static_cast<size_t>(min_count);
  if (upper == 0) upper = 1;
  // The pieces are already copies, so text and delimiter may refer to strings inside *result,
  // which is overwritten here.
  result->assign(upper + 1, std::string());
  for (size_t i = 0; i < pieces.size(); ++i) (*result)[i + 1] = std::move(pieces[i]);
  return true;
}

int32_t CountText(std::string_view text, std::string_view find, int32_t start) {
  if (text.empty() || find.empty() || start < 0) return 0;
  size_t pos = start == 0 ? 0 : static_cast<size_t>(start) - 1;
  int32_t count = 0;
  while (pos < text.size()) {
    size_t hit = text.find(find, pos);
    if (hit == std::string_view::npos) break;
    ++count;
    // Moving on by one character, not by find.size(), is what counts overlaps: "aa" is found in
    // "aaa" at 0 and at 1.
    pos = hit + 1;
  }
  return count;
}

std::string ReplaceText(std::string_view text, std::string_view find, std::string_view replacement,
                        int32_t count) {
  if (find.empty() || replacement == find || text.find(find) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  size_t pos = 0;
  for (int32_t done = 0; count < 1 || done < count; ++done) {
    size_t hit = text.find(find, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + find.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string StripTrailing(std::string_view text, std::string_view suffix, bool trim_spaces) {
  std::string out = trim_spaces ? TrimRight(text) : std::string(text);
  // An empty suffix would match forever; it strips nothing.
  if (suffix.empty()) return out;
  // The suffix is not empty here, so each pass shortens out and the loop ends. Trimming again
  // after each cut exposes a suffix that stood before spaces.
  while (out.ends_with(suffix)) {
    out.resize(out.size() - suffix.size());
    if (trim_spaces) out = TrimRight(out);
  }
  return out;
}

std::string StripTrailingCrLf(std::string_view text, bool trim_spaces) {
  return StripTrailing(text, kCrLf, trim_spaces);
}

std::string ColorCode(std::string_view text) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return std::string();
  std::string code = "\x03";
  code += ToUpper(trimmed.substr(0, 1));
  return code;
}

bool ParseBool(std::string_view text) {
  std::string word = ToLower(Trim(text));
  if (word.empty() || word == "false" || word == "n" || word == "no" || word == "off") {
    return false;
  }
  double value = 0;
  return !(StrictNumber(word, &value) && value == 0);
}

int32_t ClampToLong(std::string_view text) {
  constexpr int32_t kBound = std::numeric_limits<int32_t>::max();
  double value = LeadingNumber(text);
  // The bounds come first so that an infinity is clamped; RoundToInt32 would refuse it and leave
  // rounded at 0.
  if (value >= kBound) return kBound;
  if (value <= -kBound) return -kBound;
  int32_t rounded = 0;
  RoundToInt32(value, &rounded);
  return rounded;
}

std::string WordWrap(std::string_view text, int32_t width, bool ignore_color_codes) {
  if (width <= 0 || text.size() < static_cast<size_t>(width)) return std::string(text);
  // CR LF pairs must go first: replacing single CRs first would turn each pair into two line feeds
  // and add an empty line.
  const std::string flat = ReplaceText(ReplaceText(text, kCrLf, "\n", 0), "\r", "\n", 0);
  const std::string_view all(flat);
  const size_t span = static_cast<size_t>(width);
  std::string result;
  size_t p = 0;  // always <= all.size(), so substr never throws
  for (;;) {
    // Codes are counted only in the first span characters, not in the part the window gains. With
    // width 4, "^1^2^3 abcdef" (^ standing for code 3) has two there, so w becomes 8.
    size_t w = span;
    if (ignore_color_codes) {
      // Colour codes take two characters each and show none.
      w += 2 * static_cast<size_t>(CountText(all.substr(p, span), "\x03", 1));
    }
    std::string_view piece = all.substr(p, w);
    size_t lf = piece.find('\n');
    if (lf != std::string_view::npos) {
      result.append(piece.substr(0, lf)).append(kCrLf);
      p += lf + 1;
      continue;
    }
    // A window filled exactly is not taken for the end: "abcd" at width 4 gets a line end, and the
    // next, empty window returns.
    if (piece.size() < w) return result.append(piece);
    size_t last_break = piece.find_last_of(" -");
    // w is at least 1, so take is too; p therefore advances and the loop ends.
    size_t take = last_break == std::string_view::npos ? w : last_break + 1;
    result.append(piece.substr(0, take)).append(kCrLf);
    p += take;
  }
}

std::string PadText(std::string_view text, int32_t width, std::string_view fill,
                    std::string_view mode, bool cut) {
  try {
    // Compared as int64_t, a negative width is below any size, so it is dealt with here and extra
    // below cannot wrap around.
    if (static_cast<int64_t>(text.size()) > width) {
      if (!cut) return std::string(text);
      if (width < 0) return std::string();
      return std::string(text.substr(0, static_cast<size_t>(width)));
    }
    char fill_char = fill.empty() ? ' ' : fill[0];
    size_t extra = static_cast<size_t>(width) - text.size();
    std::string how = ToUpper(Trim(mode));
    if (how == "PAD_LEFT") return std::string(extra, fill_char).append(text);
    if (how == "PAD_CENTER") {
      size_t left = extra / 2;
      return std::string(left, fill_char).append(text).append(extra - left, fill_char);
    }
    return std::string(text).append(extra, fill_char);
  } catch (const std::exception&) {
    return std::string();
  }
}

double LeadingNumber(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsNumberBlank(text[pos])) ++pos;
  if (pos < text.size() && text[pos] == '&') return LeadingRadixNumber(text.substr(pos + 1));
  std::string clean;
  if (!ScanDecimal(text, true, &pos, &clean)) return 0;
  double value = 0;
  // The answer can be ignored: on overflow value already holds the signed infinity to return.
  ConvertDecimal(clean, &value);
  return value;
}

bool RoundToInt32(double value, int32_t* out) {
  if (!std::isfinite(value)) return false;
  double rounded = std::round(value);
  // std::round takes halves away from zero, so exact halves are redone at half scale: 2.5 / 2 =
  // 1.25 rounds to 1 and gives 2, 3.5 / 2 = 1.75 rounds to 2 and gives 4.
  if (std::fabs(value - std::trunc(value)) == 0.5) rounded = 2.0 * std::round(value / 2.0);
  // The test follows the rounding, so 2147483647.4 still fits, and precedes the cast, which is
  // undefined for a value outside int32.
  if (rounded < -2147483648.0 || rounded > 2147483647.0) return false;
  *out = static_cast<int32_t>(rounded);
  return true;
}

bool StrictNumber(std::string_view text, double* out) { return StrictDecimal(text, out); }

bool StrictSingle(std::string_view text, float* out) { return StrictDecimal(text, out); }

bool StrictInt32(std::string_view text, int32_t* out) {
  double value = 0;
  if (!StrictNumber(text, &value) || value != std::trunc(value)) return false;
  if (value < -2147483648.0 || value > 2147483647.0) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

std::string DecimalText(int64_t value) { return std::to_string(value); }

}  // namespace tamrel
