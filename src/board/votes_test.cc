/*
 * Runs the vote writers against files on disk and compares the whole file afterwards, so a write
 * to a wrong cell shows up as well as a missing one. Files start as a pattern of nonzero bytes,
 * and the expected contents are that pattern with single cells replaced or zeros added. The
 * failing cases also check the log and, for the list functions, the users named in failed.
 */
#include "board/votes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "board_builder.h"
#include "fault_env.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::LogEntryOf;
using test::ReadFileBytes;
using test::WriteFileBytes;

// For the short sizes used here the bytes are all different and nonzero: Pattern(4) is 41 42 43 44
// in hex.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(0x41 + i);
  return s;
}

// The array of three is two cell bytes plus the literal's terminator, so a cell of zero bytes
// passes whole where a C string would end at once.
std::string WithCell(std::string bytes, size_t offset, const char (&cell)[3]) {
  if (bytes.size() < offset + 2) bytes.resize(offset + 2, '\0');
  bytes.replace(offset, 2, cell, 2);
  return bytes;
}

// The value -2 is expected as FE FF and 0x0102 as 02 01, which fixes the low byte first. User 10
// lands at (10 - 1) * 2 = 18. User 4 lands at 6 in a file of 2 bytes, so bytes 2 to 5 must be
// zeros.
TEST(VotesTest, PutUserVoteWritesTheUsersCell) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    int32_t user, vote, value;
    const char* file;
    std::optional<std::string> before;
    std::string want;
  } cases[] = {
      {"user 1 of a new vote 3", 1, 3, 0, "VOTE3.DAT", std::nullopt, std::string(2, '\0')},
      {"user 10 in a longer file", 10, 3, 0, "VOTE3.DAT", Pattern(30),
       WithCell(Pattern(30), 18, "\0\0")},
      {"vote 12", 2, 12, 0, "VOTE12.DAT", Pattern(4), WithCell(Pattern(4), 2, "\0\0")},
      {"negative value", 1, 1, -2, "VOTE1.DAT", Pattern(4), WithCell(Pattern(4), 0, "\xFE\xFF")},
      {"highest value", 2, 1, 32767, "VOTE1.DAT", Pattern(4), WithCell(Pattern(4), 2, "\xFF\x7F")},
      {"lowest value", 1, 1, -32768, "VOTE1.DAT", Pattern(4), WithCell(Pattern(4), 0, "\x00\x80")},
      {"past the end lengthens with zeros", 4, 2, 0x0102, "VOTE2.DAT", Pattern(2),
       WithCell(Pattern(2) + std::string(4, '\0'), 6, "\x02\x01")},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.before) WriteFileBytes(b.DataFile(c.file), *c.before);
    EXPECT_TRUE(PutUserVote(env, c.user, c.vote, c.value)) << c.name;
    EXPECT_EQ(ReadFileBytes(b.DataFile(c.file)), c.want) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

TEST(VotesTest, PutUserVoteFailuresLogOnceAndLeaveFile) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    int32_t user, value;
    bool remove_data_dir;
  } cases[] = {
      {"value 40000", 1, 40000, false},
      {"value -32769", 1, -32769, false},
      {"user 0", 0, 0, false},
      {"negative user", -1, 0, false},
      {"data directory missing", 1, 0, true},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("VOTE1.DAT"), Pattern(6));
    // With the directory gone the open itself fails; the other cases fail on the value or the user
    // number while the file is in place.
    if (c.remove_data_dir) std::filesystem::remove_all(b.paths().data_dir);
    EXPECT_FALSE(PutUserVote(env, c.user, 1, c.value)) << c.name;
    std::vector<std::string> log = b.ErrorLog();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(LogEntryOf(log[0]).rfind("modNalk PutUserVote - ", 0), 0u) << c.name;
    if (!c.remove_data_dir) {
      EXPECT_EQ(ReadFileBytes(b.DataFile("VOTE1.DAT")), Pattern(6)) << c.name;
    }
  }
}

// The removal keeps a user whose vote stays: it has to know which ones.
TEST(VotesTest, PutUserVotesNamesTheUsersItCouldNotClear) {
  Env& env = *PlatformEnv();
  {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("VOTE1.DAT"), Pattern(6));
    std::vector<int32_t> failed;
    // User 0 has no cell, yet users 2 and 3 after it must still be cleared.
    EXPECT_FALSE(PutUserVotes(env, {0, 2, 3}, 1, 0, &failed));
    EXPECT_EQ(failed, std::vector<int32_t>{0});
    EXPECT_EQ(ReadFileBytes(b.DataFile("VOTE1.DAT")),
              WithCell(WithCell(Pattern(6), 2, "\0\0"), 4, "\0\0"));
    EXPECT_EQ(b.ErrorLog().size(), 1u);
  }
  {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("VOTE1.DAT"), Pattern(6));
    test::FaultEnv faults;
    faults.FailOpen("VOTE1.DAT", OpenMode::kWrite);
    // The 9 already in the list must survive, because failures are appended.
    std::vector<int32_t> failed = {9};
    EXPECT_FALSE(PutUserVotes(faults, {1, 3}, 1, 0, &failed));
    EXPECT_EQ(failed, (std::vector<int32_t>{9, 1, 3}));
    EXPECT_EQ(ReadFileBytes(b.DataFile("VOTE1.DAT")), Pattern(6));
    EXPECT_EQ(b.ErrorLog().size(), 1u);
  }
  {
    // VOTE1.DAT is not written first here, so the call has to create it.
    BoardBuilder b;
    std::vector<int32_t> failed;
    EXPECT_TRUE(PutUserVotes(env, {1, 3}, 1, 0, &failed));
    EXPECT_TRUE(failed.empty());
  }
}

// The purge's own clearing: the same cells go to 0 and the same users are
// named as with PutUserVotes, through one open of the file.
TEST(VotesTest, ClearUserVotesNamesTheUsersItCouldNotClear) {
  struct Case {
    const char* name;
    bool fail_open;
    std::vector<int32_t> users;
    std::vector<int32_t> failed;
    std::string after;
  } cases[] = {
      {"user 0 and two cells",
       false,
       {0, 2, 3},
       {0},
       WithCell(WithCell(Pattern(6), 2, "\0\0"), 4, "\0\0")},
      {"past the end lengthens with zeros", false, {5}, {}, Pattern(6) + std::string(4, '\0')},
      {"file can't be opened", true, {1, 3}, {1, 3}, Pattern(6)},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("VOTE1.DAT"), Pattern(6));
    test::FaultEnv env;
    if (c.fail_open) env.FailOpen("VOTE1.DAT", OpenMode::kWrite);
    std::vector<int32_t> failed;
    EXPECT_EQ(ClearUserVotes(env, c.users, 1, &failed), c.failed.empty()) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
    EXPECT_EQ(ReadFileBytes(b.DataFile("VOTE1.DAT")), c.after) << c.name;
    std::vector<std::string> log = b.ErrorLog();
    // One bad user gives one entry, and so does one failed open, though it stands for two users.
    EXPECT_EQ(log.size(), c.failed.empty() ? 0u : 1u) << c.name;
    // ClearUserVotes logs under the name PutUserVote, so the prefix is the same as for the other
    // writers.
    for (const std::string& line : log) {
      EXPECT_EQ(LogEntryOf(line).rfind("modNalk PutUserVote - ", 0), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace tamrel
