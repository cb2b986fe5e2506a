#include "removal/text_positions.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamrel {
namespace {

TEST(TextRangeOfTest, OffsetsBelowOneAndNegativeLengthsNameNoText) {
  EXPECT_EQ(TextRangeOf(11, 5), (TextRange{10, 15}));
  EXPECT_TRUE(TextRangeOf(0, 40).empty());
  EXPECT_TRUE(TextRangeOf(-3, 40).empty());
  EXPECT_TRUE(TextRangeOf(7, -2).empty());
  EXPECT_EQ(TextRangeOf(7, -2).begin, 6);
}

// Texts at 1 (10 bytes), 11 (5) and 16 (8), as in the purge's example, and
// more around them.
TEST(RemovedTextsTest, MergesRangesAndMovesPositionsDown) {
  RemovedTexts removed;
  removed.Add({{10, 15}, {30, 40}, {40, 45}, {50, 50}});
  removed.Add({{12, 20}});
  ASSERT_EQ(removed.ranges(), (std::vector<TextRange>{{10, 20}, {30, 45}}));
  struct Case {
    int64_t pos, want;
  } cases[] = {
      {0, 0},    // before every removed text
      {10, 10},  // where the first removed text began
      {15, 10},  // inside it: where it was cut out
      {20, 10},  // right after it
      {25, 15}, {30, 20}, {44, 20}, {45, 20}, {60, 35},
  };
  for (const Case& c : cases) EXPECT_EQ(removed.NewPosition(c.pos), c.want) << c.pos;
}

TEST(RemovedTextsTest, OnlyTextsThatShareAByteOverlap) {
  RemovedTexts removed;
  removed.Add({{10, 20}, {20, 30}});  // two removed texts side by side
  struct Case {
    TextRange r;
    bool overlaps;
  } cases[] = {
      {{0, 10}, false},
      {{30, 31}, false},
      {{9, 11}, true},
      {{29, 35}, true},
      {{15, 16}, true},
      // An empty text overlaps nothing, wherever it points: at the start of
      // a removed text, between two, or inside one.
      {{10, 10}, false},
      {{20, 20}, false},
      {{25, 25}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removed.Overlaps(c.r), c.overlaps) << c.r.begin << ".." << c.r.end;
  }
  EXPECT_EQ(removed.NewPosition(20), 10);  // an empty text between them lands where they were
}

TEST(LateTextsTest, ClaimsBelowTheFloorAreNotRecorded) {
  LateTexts late(100);
  late.Claim({50, 60}, 7);
  late.Claim({100, 100}, 7);
  int64_t at = 0;
  EXPECT_FALSE(late.PlacedAt({50, 60}, &at));
  EXPECT_EQ(late.Unclaimed(120), (std::vector<TextRange>{{100, 120}}));
}

TEST(LateTextsTest, TellsWhereEachClaimedTextWentAndWhatIsLeft) {
  LateTexts late(100);
  late.Claim({110, 120}, 40);
  late.Claim({100, 110}, -1);  // a removed user's text: it went nowhere
  late.Claim({130, 135}, 50);
  int64_t at = 0;
  ASSERT_TRUE(late.PlacedAt({110, 120}, &at));
  EXPECT_EQ(at, 40);
  ASSERT_TRUE(late.PlacedAt({100, 110}, &at));
  EXPECT_EQ(at, -1);
  EXPECT_FALSE(late.PlacedAt({110, 119}, &at));  // not exactly a claimed text
  // The bytes between the claims and after the last one, up to the end given.
  EXPECT_EQ(late.Unclaimed(140), (std::vector<TextRange>{{120, 130}, {135, 140}}));
  EXPECT_EQ(late.Unclaimed(125), (std::vector<TextRange>{{120, 125}}));
  EXPECT_TRUE(late.Unclaimed(120).empty());
}

}  // namespace
}  // namespace tamrel
