// The text-position arithmetic of a message base purge, apart from any file:
// which bytes of the old text file go, where a kept text lands in the new
// text file, and which texts the board appended during the purge have been
// claimed by a header so far.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace tamrel {

// Bytes [begin, end) of a text file.
struct TextRange {
  int64_t begin = 0;
  int64_t end = 0;
  bool empty() const { return begin >= end; }
  bool operator==(const TextRange&) const = default;
};

// The text a header's TextOffset (1-based) and TextLength name; empty for
// a header without text (TextOffset below 1: network mail). A negative
// length counts as 0.
TextRange TextRangeOf(int32_t text_offset, int32_t text_length);

// The texts removed from the old text file: sorted, disjoint ranges.
class RemovedTexts {
 public:
  // Adds ranges (in any order, overlapping or touching each other or the
  // ranges already there); empty ones are ignored.
  void Add(std::vector<TextRange> ranges);
  // Where old byte position pos lands in the new text file: pos less the
  // removed bytes below it (a position inside a removed text lands where
  // that text was cut out).
  int64_t NewPosition(int64_t pos) const;
  // True when the non-empty range r shares a byte with a removed text. An
  // empty text overlaps nothing.
  bool Overlaps(TextRange r) const;
  // The removed ranges, sorted and disjoint.
  const std::vector<TextRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<TextRange> ranges_;
  std::vector<int64_t> before_{0};  // [i]: bytes of ranges_[0..i)
};

// The texts appended to the old text file beyond a floor (its length when
// the purge first read it), as far as headers claim them, and where each
// claimed text went in the new text file.
class LateTexts {
 public:
  explicit LateTexts(int64_t floor = 0) : floor_(floor) {}
  int64_t floor() const { return floor_; }
  // Records that a header claims r, which went to new_begin in the new text
  // file (-1: it went nowhere, its message was removed). A range that is
  // empty or below the floor is not recorded.
  void Claim(TextRange r, int64_t new_begin);
  // Where a text claimed before with exactly this range went; false when
  // no header claimed exactly r.
  bool PlacedAt(TextRange r, int64_t* new_begin) const;
  // The bytes of [floor, end) that no header claims, in order.
  std::vector<TextRange> Unclaimed(int64_t end) const;

 private:
  struct Claimed {
    int64_t end;
    int64_t new_begin;
  };
  int64_t floor_;
  std::map<int64_t, Claimed> claims_;  // by begin
};

}  // namespace tamrel
