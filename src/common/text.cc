#include "common/text.h"

namespace tamrel {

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
  if (min_count > 0 && upper < static_cast<size_t>(min_count)) upper = static_cast<size_t>(min_count);
  if (upper == 0) upper = 1;
  result->assign(upper + 1, std::string());
  for (size_t i = 0; i < pieces.size(); ++i) (*result)[i + 1] = std::move(pieces[i]);
  return true;
}

std::string DecimalText(int64_t value) { return std::to_string(value); }

}  // namespace tamrel
