// Exemptions: users a purge never takes, whatever its criteria select. The
// sysop names them by user number (/KEEP=1,5,10-20) or by access flag
// (/KEEPFLAG=S). Not to be confused with KeptUsers (removal/kept_users.h),
// the selected users a failing file kept from deletion this time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel {

// A set of user numbers, held as sorted, disjoint ranges.
class KeepList {
 public:
  bool Contains(int32_t user) const;
  bool empty() const { return ranges_.empty(); }
  // The ranges, first and last included, ascending and merged where they
  // overlap or touch.
  const std::vector<std::pair<int32_t, int32_t>>& ranges() const { return ranges_; }

  // Reads a list of user numbers and ranges separated by commas, blanks
  // allowed around each number ("1,5, 10-20", "10 - 20"). Each number is
  // decimal digits only, 1 to 2147483647; a range is low-high with low <=
  // high. Duplicates and overlaps are allowed. False, with *list unchanged,
  // for anything else: an empty text or item ("", ",", "1,,2"), a sign, a
  // half range ("1-", "-5"), a reversed one ("5-2"), a number out of range.
  static bool Parse(std::string_view text, KeepList* list);

 private:
  std::vector<std::pair<int32_t, int32_t>> ranges_;
};

// Whether a value is meant as such a list (it holds only digits, commas,
// blanks and dashes, whether it reads as one or not); /USER takes anything
// else as a handle.
bool IsUserList(std::string_view text);
// The users as such a list, ranges where numbers follow each other:
// "5,17,200-210"; empty for none.
std::string UserListText(const std::set<int32_t>& users);

// The flags of a /KEEPFLAG value as MakeFlags gives them (letters A to Z;
// case, blanks and punctuation make no difference). False when the text
// holds no letter A to Z at all: such a value would silently keep nobody.
bool ParseKeepFlags(std::string_view text, std::string* flags);

// What a run exempts. Empty members exempt nobody.
struct Exemptions {
  KeepList users;     // from /KEEP
  std::string flags;  // from /KEEPFLAG, as ParseKeepFlags gives it

  // True when user is on the list or holds at least one of the flags.
  // user_flags is the user record's Flags field as stored.
  bool Keeps(int32_t user, std::string_view user_flags) const;
};

}  // namespace tamrel
