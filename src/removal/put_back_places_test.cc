#include "removal/put_back_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tamrel {
namespace {

// A file of items in a model: each item has an owner and a text (or
// none). One purge or two (the second finishing the first) take the items
// of some owners; the board appends between them and after; then the
// owners go back a few at a time. Where each item stands is worked out from
// the model's order, and PlacesOnceBack must say the same.
struct ModelItem {
  int owner = 0;
  int64_t text = 0;  // bytes; -1: no text at all
};

class PlacesModel {
 public:
  explicit PlacesModel(uint32_t seed) : random_(seed) {}

  void Append(int count, int owners) {
    for (int i = 0; i < count; ++i) {
      ModelItem item;
      item.owner = Pick(1, owners);
      const int kind = Pick(0, 9);
      item.text = kind == 0 ? -1 : kind == 1 ? 0 : Pick(1, 300);
      order_.push_back(item);
      in_.push_back(true);
    }
  }

  // A purge of the owners: what it takes, in the terms of the file it
  // found (the items still in, in order).
  void Purge(const std::set<int>& owners) {
    const size_t purge = purges_++;
    int64_t place = 0, at = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
      if (!in_[i]) continue;
      const ModelItem& item = order_[i];
      if (owners.count(item.owner) != 0) {
        taken_.push_back({i, TakenItem{purge, place, item.text < 0 ? -1 : at,
                                       std::max<int64_t>(item.text, 0), false, false}});
        in_[i] = false;
      }
      ++place;
      at += std::max<int64_t>(item.text, 0);
    }
  }

  // Puts back the owners' items, checking where PlacesOnceBack puts each.
  void PutBack(const std::set<int>& owners, const std::string& step) {
    std::vector<TakenItem> items;
    for (auto& [index, item] : taken_) {
      item.back = !item.there && owners.count(order_[index].owner) != 0;
      items.push_back(item);
    }
    for (auto& [index, item] : taken_) {
      if (item.back) in_[index] = true;
    }
    const std::vector<ItemPlace> got = PlacesOnceBack(items);
    // Where each item stands in the file as it is now.
    std::vector<int64_t> place(order_.size(), -1), at(order_.size(), -1);
    int64_t p = 0, a = 0;
    for (size_t i = 0; i < order_.size(); ++i) {
      if (!in_[i]) continue;
      place[i] = p++;
      if (order_[i].text >= 0) at[i] = a;
      a += std::max<int64_t>(order_[i].text, 0);
    }
    for (size_t k = 0; k < taken_.size(); ++k) {
      auto& [index, item] = taken_[k];
      if (!item.there && !item.back) continue;
      EXPECT_EQ(got[k].place, place[index]) << step << ": the place of item " << index;
      EXPECT_EQ(got[k].text_at, at[index]) << step << ": the text of item " << index;
      item.there = true;
      item.back = false;
    }
  }

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::set<int> SomeOwners(int owners, int one_in) {
    std::set<int> some;
    for (int o = 1; o <= owners; ++o) {
      if (Pick(1, one_in) == 1) some.insert(o);
    }
    return some;
  }

 private:
  std::mt19937 random_;
  std::vector<ModelItem> order_;  // every item ever in the file, in its order
  std::vector<bool> in_;
  size_t purges_ = 0;
  std::vector<std::pair<size_t, TakenItem>> taken_;
};

struct PlacesCase {
  const char* name;
  int items;
  int owners;
  bool finished_by_a_second_purge;
  int steps;  // put-backs of a few owners before the rest
};

TEST(PutBackPlacesTest, EachPutBackFindsWhereTheItemsStandHadTheyNeverBeenTaken) {
  const PlacesCase cases[] = {
      {"one purge, one owner back, then the rest", 60, 12, false, 1},
      {"one purge, owners back a few at a time", 200, 40, false, 6},
      {"a purge finished by a second, owners back a few at a time", 200, 40, true, 6},
      {"a purge finished by a second, many steps", 400, 80, true, 20},
      {"one item", 1, 1, false, 1},
  };
  for (const PlacesCase& c : cases) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      const std::string where = std::string(c.name) + ", seed " + std::to_string(seed);
      PlacesModel model(seed);
      model.Append(c.items, c.owners);
      std::set<int> purged = model.SomeOwners(c.owners, 3);
      model.Purge(purged);
      model.Append(c.items / 10, c.owners);  // the board stores between and after
      if (c.finished_by_a_second_purge) {
        // The second run takes what the first left of its owners, and of a
        // few more.
        std::set<int> more = model.SomeOwners(c.owners, 5);
        more.insert(purged.begin(), purged.end());
        model.Purge(more);
        purged = more;
        model.Append(c.items / 10, c.owners);
      }
      std::vector<int> order(purged.begin(), purged.end());
      std::shuffle(order.begin(), order.end(), std::mt19937(seed));
      size_t next = 0;
      for (int step = 1; step <= c.steps && next < order.size(); ++step) {
        std::set<int> few;
        const size_t count = static_cast<size_t>(model.Pick(1, 3));
        for (size_t k = 0; k < count && next < order.size(); ++k) few.insert(order[next++]);
        model.PutBack(few, where + ", step " + std::to_string(step));
      }
      model.PutBack(purged, where + ", the rest");
      if (HasFailure()) return;
    }
  }
}

TEST(PutBackPlacesTest, EverythingBackAtOnceGoesToItsOldPlace) {
  // One purge's items, all back in one go: their places and texts as
  // archived, whatever order they come in.
  const std::vector<TakenItem> items = {
      {0, 4, 100, 10, false, true}, {0, 0, 0, 5, false, true},  {0, 2, -1, 0, false, true},
      {0, -1, 400, 7, false, true}, {0, 3, 20, 0, false, true},
  };
  const std::vector<ItemPlace> got = PlacesOnceBack(items);
  ASSERT_EQ(got.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(got[i].place, items[i].place) << i;
    EXPECT_EQ(got[i].text_at, items[i].text_at) << i;
  }
}

TEST(PutBackPlacesTest, AnItemGoesBeforeTheItemsStillOutAboveIt) {
  // Items at places 1, 3 and 5 (texts 10 bytes each, at 10, 30, 50) of a
  // file whose other items had 10 bytes each too; the middle one goes back
  // alone: place 3 less the one still out below it, text 30 less 10.
  std::vector<TakenItem> items = {
      {0, 1, 10, 10, false, false}, {0, 3, 30, 10, false, true}, {0, 5, 50, 10, false, false}};
  std::vector<ItemPlace> got = PlacesOnceBack(items);
  EXPECT_EQ(got[1].place, 2);
  EXPECT_EQ(got[1].text_at, 20);
  // Then the first: at its old place, the second moving up by it.
  items[1] = {0, 3, 30, 10, true, false};
  items[0].back = true;
  got = PlacesOnceBack(items);
  EXPECT_EQ(got[0].place, 1);
  EXPECT_EQ(got[0].text_at, 10);
  EXPECT_EQ(got[1].place, 3);
  EXPECT_EQ(got[1].text_at, 30);
}

}  // namespace
}  // namespace tamrel
