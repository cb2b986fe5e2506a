/*
 * Answers position questions from sorted byte ranges by a search or a single walk. Add rebuilds
 * the merged ranges and their running sums together, since NewPosition indexes one by a place
 * found in the other. LateTexts keys claims by start, the order Unclaimed needs to find the holes
 * between them.
 */
#include "removal/text_positions.h"

#include <algorithm>

namespace tamrel {

TextRange TextRangeOf(int32_t text_offset, int32_t text_length) {
  if (text_offset < 1) return {};
  int64_t begin = int64_t{text_offset} - 1;
  // Widened to 64 bits before the sum, so a large offset plus length can't overflow.
  return {begin, begin + std::max<int64_t>(text_length, 0)};
}

void RemovedTexts::Add(std::vector<TextRange> ranges) {
  std::erase_if(ranges, [](const TextRange& r) { return r.empty(); });
  ranges.insert(ranges.end(), ranges_.begin(), ranges_.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const TextRange& a, const TextRange& b) { return a.begin < b.begin; });
  ranges_.clear();
  for (const TextRange& r : ranges) {
    // Touching ranges merge too: [0,5) and [5,9) become [0,9); max keeps the longer end when one
    // lies inside another.
    if (!ranges_.empty() && r.begin <= ranges_.back().end) {
      ranges_.back().end = std::max(ranges_.back().end, r.end);
    } else {
      ranges_.push_back(r);
    }
  }
  // One entry more than ranges_, so a search that runs off the end still finds the full total.
  before_.assign(1, 0);
  for (const TextRange& r : ranges_) before_.push_back(before_.back() + r.end - r.begin);
}

int64_t RemovedTexts::NewPosition(int64_t pos) const {
  // The first range that ends above pos: the ones before it lie wholly below.
  auto next = std::partition_point(ranges_.begin(), ranges_.end(),
                                   [&](const TextRange& x) { return x.end <= pos; });
  int64_t removed = before_[static_cast<size_t>(next - ranges_.begin())];
  // With [10,20) and [30,35) removed, 32 loses 10 + 2 and lands at 20.
  if (next != ranges_.end() && next->begin < pos) removed += pos - next->begin;
  return pos - removed;
}

bool RemovedTexts::Overlaps(TextRange r) const {
  if (r.empty()) return false;
  auto next = std::partition_point(ranges_.begin(), ranges_.end(),
                                   [&](const TextRange& x) { return x.end <= r.begin; });
  return next != ranges_.end() && next->begin < r.end;
}

void LateTexts::Claim(TextRange r, int64_t new_begin) {
  if (r.empty() || r.begin < floor_) return;
  // A later claim with the same start replaces the earlier one, its end included.
  claims_.insert_or_assign(r.begin, Claimed{r.end, new_begin});
}

bool LateTexts::PlacedAt(TextRange r, int64_t* new_begin) const {
  auto it = claims_.find(r.begin);
  if (it == claims_.end() || it->second.end != r.end) return false;
  *new_begin = it->second.new_begin;
  return true;
}

std::vector<TextRange> LateTexts::Unclaimed(int64_t end) const {
  std::vector<TextRange> gaps;
  int64_t at = floor_;
  for (const auto& [begin, claimed] : claims_) {
    if (begin >= end) break;
    if (begin > at) gaps.push_back({at, begin});
    // Claims may overlap; max keeps a nested one from moving the walk back.
    at = std::max(at, claimed.end);
  }
  if (at < end) gaps.push_back({at, end});
  return gaps;
}

}  // namespace tamrel
