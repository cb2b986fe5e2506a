/*
 * Turns the sysop's exemption texts into a form that can be asked about one user at a time, and
 * turns user numbers back into such a text. KeepList::Parse reads item by item, then sorts and
 * merges the ranges; Contains depends on that order for its binary search. Exemptions::Keeps joins
 * both kinds of exemption, and either one is enough to keep a user.
 */
#include "run/exemptions.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "board/flags.h"
#include "common/text.h"

namespace tamrel {
namespace {

// One user number: digits only, so that a sign or a fraction is refused
// rather than read some lenient way and exempting a user nobody named.
bool ParseUserNumber(std::string_view text, int32_t* out) {
  // Trims the ends only, so a blank inside a number, as in "1 2", is refused below.
  std::string digits = Trim(text);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  int32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Digits alone can still be out of range: 2147483648 comes back as an error in ec, and 0 fails
  // the last test.
  if (ec != std::errc() || ptr != end || value < 1) return false;
  *out = value;
  return true;
}

// "7" or "10-20".
bool ParseItem(std::string_view item, std::pair<int32_t, int32_t>* range) {
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseUserNumber(item, &range->first)) return false;
    range->second = range->first;
    return true;
  }
  // A second dash leaves the high part unreadable.
  return ParseUserNumber(item.substr(0, dash), &range->first) &&
         ParseUserNumber(item.substr(dash + 1), &range->second) && range->first <= range->second;
}

}  // namespace

bool KeepList::Contains(int32_t user) const {
  // Finds the first range that starts after user, so only the one before it can hold the number.
  // With 1-1, 5-5 and 10-20, user 15 lands on 10-20 and is kept; user 7 lands on 5-5 and is not.
  auto after = std::upper_bound(
      ranges_.begin(), ranges_.end(), user,
      [](int32_t u, const std::pair<int32_t, int32_t>& range) { return u < range.first; });
  if (after == ranges_.begin()) return false;
  return user <= std::prev(after)->second;
}

bool KeepList::Parse(std::string_view text, KeepList* list) {
  std::vector<std::pair<int32_t, int32_t>> ranges;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::pair<int32_t, int32_t> range;
    // For the last item comma is npos, and substr clamps the huge length to the end of the text.
    // After a trailing comma the item is empty and is refused.
    if (!ParseItem(text.substr(start, comma - start), &range)) return false;
    ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Sorted and merged, so that a lookup for each selected user is one binary
  // search however the sysop wrote the list.
  std::sort(ranges.begin(), ranges.end());
  // Touched only once every item has been read, which leaves the caller's list as it was on a
  // refusal.
  list->ranges_.clear();
  for (const auto& range : ranges) {
    auto& merged = list->ranges_;
    // The + 1 joins ranges that merely touch: 1-4 and 5-9 become 1-9. It is done in 64 bits
    // because a range may end at 2147483647.
    if (!merged.empty() &&
        static_cast<int64_t>(range.first) <= static_cast<int64_t>(merged.back().second) + 1) {
      // The earlier range may reach further: 5-7 after 1-20 must leave the end at 20.
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return true;
}

bool IsUserList(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789, -") == std::string_view::npos;
}

std::string UserListText(const std::set<int32_t>& users) {
  std::string text;
  for (auto it = users.begin(); it != users.end();) {
    const int32_t first = *it;
    int32_t last = first;
    // Extends the run while numbers follow on: 5, 6, 7, 9 gives "5-7,9".
    for (++it; it != users.end() && int64_t{*it} == int64_t{last} + 1; ++it) last = *it;
    if (!text.empty()) text += ",";
    text += DecimalText(first);
    if (last != first) text += "-" + DecimalText(last);
  }
  return text;
}

bool ParseKeepFlags(std::string_view text, std::string* flags) {
  std::string made = MakeFlags(text);
  if (Trim(made).empty()) return false;
  *flags = made;
  return true;
}

bool Exemptions::Keeps(int32_t user, std::string_view user_flags) const {
  if (users.Contains(user)) return true;
  return !flags.empty() && CompareFlags(user_flags, flags);
}

}  // namespace tamrel
