/*
 * Checks how kept lines are merged into a list after a purge, on strings alone, with a table of
 * lists, the lines to put back and the exact text expected.
 */
#include "removal/restore_users.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamrel {
namespace {

TEST(WithLinesBackTest, LinesGoBackToTheirPlacesAmongThoseThatStayed) {
  using Lines = std::vector<std::pair<int64_t, std::string>>;
  struct Case {
    const char* name;
    std::string list;  // as the purge left it, and the board after
    // Places count from 0 in the list before the purge, and the lines carry no CR LF. In the first
    // case A, C and E take places 0, 2 and 4, so B and D, which stayed, fill 1 and 3.
    Lines back;
    std::string want;
  } cases[] = {
      {.name = "first, middle and last",
       .list = "B,2\r\nD,4\r\n",
       .back = {{0, "A,1"}, {2, "C,3"}, {4, "E,5"}},
       .want = "A,1\r\nB,2\r\nC,3\r\nD,4\r\nE,5\r\n"},
      {.name = "the board added lines since: they come after",
       .list = "B,2\r\nX,9\r\nY,9\r\n",
       .back = {{0, "A,1"}, {2, "C,3"}},
       .want = "A,1\r\nB,2\r\nC,3\r\nX,9\r\nY,9\r\n"},
      {.name = "places given out of order",
       .list = "B,2\r\n",
       .back = {{2, "C,3"}, {0, "A,1"}},
       .want = "A,1\r\nB,2\r\nC,3\r\n"},
      {.name = "an empty list",
       .list = "",
       .back = {{0, "A,1"}, {1, "B,2"}},
       .want = "A,1\r\nB,2\r\n"},
      {.name = "a last line without its ending is ended",
       .list = "B,2",
       .back = {{0, "A,1"}},
       .want = "A,1\r\nB,2\r\n"},
      {.name = "nothing to put back", .list = "A,1\r\n", .back = {}, .want = "A,1\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithLinesBack(c.list, c.back), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tamrel
