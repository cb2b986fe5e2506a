#include "live_checks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tamrel::test {
namespace {

// A user the run left unmarked must hold what it held before. A vote cell
// past the end of VOTE<n>.DAT is no vote, as the board reads it: a purge of
// others that lengthens the file gives the user a cell of zeros, which is
// the same holding; a vote that is gone is not.
TEST(LiveChecksTest, AnUnmarkedUserKeepsItsVotesAsTheBoardReadsThem) {
  const std::string zeros(2, '\0');
  struct Case {
    const char* name;
    std::string before, after;  // DATA/VOTE1.DAT; user 2's cell is bytes 2 and 3
    size_t problems;
  } cases[] = {
      {"past the end before, zeros after", std::string("\x01\x00", 2),
       std::string("\x01\x00", 2) + zeros, 0},
      {"zeros before, past the end after", std::string("\x01\x00", 2) + zeros,
       std::string("\x01\x00", 2), 0},
      {"half a cell past the end", std::string("\x01\x00\x00", 3),
       std::string("\x01\x00", 2) + zeros, 0},
      {"a vote cleared", std::string("\x01\x00\x05\x00", 4), std::string("\x01\x00", 2) + zeros, 1},
      {"a vote cut off with the file", std::string("\x01\x00\x05\x00", 4),
       std::string("\x01\x00", 2), 1},
  };
  for (const Case& c : cases) {
    std::set<int32_t> unmarked;
    const std::vector<std::string> problems =
        CheckUsers({{"DATA/VOTE1.DAT", c.before}}, {{"DATA/VOTE1.DAT", c.after}}, {2},
                   UnmarkedUsers::kWhole, &unmarked);
    EXPECT_EQ(unmarked, (std::set<int32_t>{2})) << c.name;
    EXPECT_EQ(problems.size(), c.problems) << c.name;
  }
}

}  // namespace
}  // namespace tamrel::test
