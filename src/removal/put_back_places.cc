#include "removal/put_back_places.h"

#include <algorithm>
#include <utility>

namespace tamrel {
namespace {

// Texts lie in the order of their headers, and a purge counts what it cut
// out below a kept text by the headers before it (as it lowers each kept
// header's TextOffset), so a text's place among the texts follows its
// header's place. The items stored during a purge (place -1) come after
// every header that was there; among themselves their texts keep the order
// in which they lay.

// What one purge of the group took, in the terms of the file as that purge
// found it, for carrying a later purge's places and text positions back to
// them.
class TakenBy {
 public:
  void Add(const TakenItem& item) {
    const int64_t size = item.text_at >= 0 ? item.text_size : 0;
    if (item.place >= 0) {
      placed_.emplace_back(item.place, size);
    } else if (item.text_at >= 0 && size > 0) {
      late_.emplace_back(item.text_at, size);
    }
  }

  void Seal() {
    std::sort(placed_.begin(), placed_.end());
    placed_.erase(std::unique(placed_.begin(), placed_.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  placed_.end());
    int64_t bytes = 0;
    for (size_t i = 0; i < placed_.size(); ++i) {
      // Before the i-th place taken lay place - i items that stayed.
      stayed_before_.push_back(placed_[i].first - static_cast<int64_t>(i));
      bytes += placed_[i].second;
      placed_bytes_.push_back(bytes);
    }
    std::sort(late_.begin(), late_.end());
    for (const auto& [at, size] : late_) {
      // Where the text was cut out, in the text file the purge left.
      late_cut_at_.push_back(at - bytes);
      bytes += size;
      late_bytes_.push_back(bytes - placed_bytes());
    }
  }

  // The place, before this purge, of the item at `place` after it: the
  // place-th of those that stayed.
  int64_t PlaceBefore(int64_t place) const {
    auto taken = std::upper_bound(stayed_before_.begin(), stayed_before_.end(), place);
    return place + (taken - stayed_before_.begin());
  }

  // Where the text at `at` after this purge lay before it, for an item at
  // place_before before it (-1: stored during a later purge, after them
  // all): the texts of the headers taken before it came first, and the
  // texts stored during this purge that were cut out at or below it.
  int64_t TextBefore(int64_t place_before, int64_t at) const {
    int64_t lifted = at;
    if (place_before < 0) {
      lifted += placed_bytes();
    } else {
      auto below = std::lower_bound(placed_.begin(), placed_.end(),
                                    std::make_pair(place_before, int64_t{0}));
      const size_t n = static_cast<size_t>(below - placed_.begin());
      if (n > 0) lifted += placed_bytes_[n - 1];
    }
    auto cut = std::upper_bound(late_cut_at_.begin(), late_cut_at_.end(), at);
    const size_t n = static_cast<size_t>(cut - late_cut_at_.begin());
    return n == 0 ? lifted : lifted + late_bytes_[n - 1];
  }

 private:
  int64_t placed_bytes() const { return placed_bytes_.empty() ? 0 : placed_bytes_.back(); }

  std::vector<std::pair<int64_t, int64_t>> placed_;  // place, text bytes
  std::vector<int64_t> stayed_before_;
  std::vector<int64_t> placed_bytes_;              // [i]: bytes of placed_[0..i]
  std::vector<std::pair<int64_t, int64_t>> late_;  // where, how long
  std::vector<int64_t> late_cut_at_;
  std::vector<int64_t> late_bytes_;  // [i]: bytes of late_[0..i]
};

// Counts what is still out before an item, in the earliest purge's terms.
class StillOut {
 public:
  void Add(int64_t place, int64_t text_at, int64_t text_size) {
    const int64_t size = text_at >= 0 ? text_size : 0;
    if (place >= 0) {
      placed_.emplace_back(place, size);
    } else if (text_at >= 0 && size > 0) {
      late_.emplace_back(text_at, size);
    }
  }
  void Seal() {
    std::sort(placed_.begin(), placed_.end());
    std::sort(late_.begin(), late_.end());
    for (const auto* items : {&placed_, &late_}) {
      std::vector<int64_t>& sums = items == &placed_ ? placed_bytes_ : late_bytes_;
      int64_t sum = 0;
      for (const auto& item : *items) sums.push_back(sum += item.second);
    }
  }
  int64_t PlacesBefore(int64_t place) const {
    return std::lower_bound(placed_.begin(), placed_.end(), std::make_pair(place, int64_t{0})) -
           placed_.begin();
  }
  // The text bytes still out before the text of an item at place (-1:
  // stored during its purge) whose text is at `at`.
  int64_t TextBytesBefore(int64_t place, int64_t at) const {
    if (place >= 0) return Sum(placed_bytes_, static_cast<size_t>(PlacesBefore(place)));
    auto late = std::lower_bound(late_.begin(), late_.end(), std::make_pair(at, int64_t{0}));
    return Sum(placed_bytes_, placed_bytes_.size()) +
           Sum(late_bytes_, static_cast<size_t>(late - late_.begin()));
  }

 private:
  static int64_t Sum(const std::vector<int64_t>& sums, size_t n) {
    return n == 0 ? 0 : sums[n - 1];
  }
  std::vector<std::pair<int64_t, int64_t>> placed_, late_;
  std::vector<int64_t> placed_bytes_, late_bytes_;
};

}  // namespace

std::vector<ItemPlace> PlacesOnceBack(const std::vector<TakenItem>& items) {
  size_t purges = 0;
  for (const TakenItem& item : items) purges = std::max(purges, item.purge + 1);
  std::vector<TakenBy> taken(purges);
  for (const TakenItem& item : items) taken[item.purge].Add(item);
  for (TakenBy& t : taken) t.Seal();
  // Every item in the earliest purge's terms.
  std::vector<ItemPlace> early(items.size());
  StillOut out;
  for (size_t i = 0; i < items.size(); ++i) {
    const TakenItem& item = items[i];
    ItemPlace& e = early[i];
    e.place = item.place;
    e.text_at = item.text_at;
    for (size_t p = item.purge; p-- > 0;) {
      if (e.place >= 0) e.place = taken[p].PlaceBefore(e.place);
      if (e.text_at >= 0) e.text_at = taken[p].TextBefore(e.place, e.text_at);
    }
    if (!item.there && !item.back) out.Add(e.place, e.text_at, item.text_size);
  }
  out.Seal();
  std::vector<ItemPlace> now(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const ItemPlace& e = early[i];
    if (e.place >= 0) now[i].place = e.place - out.PlacesBefore(e.place);
    if (e.text_at >= 0) now[i].text_at = e.text_at - out.TextBytesBefore(e.place, e.text_at);
  }
  return now;
}

}  // namespace tamrel
