/*
 * Checks that index entries are read, written and searched correctly, and that failures set the
 * flag or return false with one log entry. Entries are made through the board builder or as raw
 * patterned bytes, and results are compared with the file itself. The search tests rely on the
 * order of the entries, because the first match wins, and on an index large enough to need several
 * chunks.
 */
#include "board/user_index.h"

#include <gtest/gtest.h>

#include <string>

#include "board_builder.h"
#include "fault_env.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::ByteDiff;
using test::FaultEnv;
using test::LogEntryOf;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr size_t kSize = user_index_layout::kSize;

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Steps of 13 modulo 251 make neighbouring bytes differ, and the seed moves the starting
    // value: the first byte is 8 for seed 1 and 23 for seed 4.
    s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) * 5 + 3) % 251);
  }
  return s;
}

std::string RawOf(const UserIndexRecord& e) {
  return std::string(reinterpret_cast<const char*>(e.raw.data()), e.raw.size());
}

bool LoggedOnce(const BoardBuilder& b, const std::string& procedure) {
  std::vector<std::string> log = b.ErrorLog();
  // rfind with position 0 makes this a prefix test on the module and procedure names.
  return log.size() == 1 && LogEntryOf(log[0]).rfind("modNalk " + procedure + " - ", 0) == 0;
}

TEST(UserIndexTest, GetUserIdxReadsItsOwnEntry) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  b.SetIndexEntry(1, BoardBuilder::IndexEntry("One", "First", 1));
  // The negative user number shows that the stored 16 bits are decoded as signed.
  b.SetIndexEntry(2, BoardBuilder::IndexEntry("Jane Roe", "jr", -2));
  int16_t failed = 7;
  UserIndexRecord e = GetUserIdx(env, 2, &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(e.real_name, "Jane Roe" + std::string(32, ' '));
  EXPECT_EQ(e.handle, "jr" + std::string(38, ' '));
  EXPECT_EQ(e.user_number, -2);
  // Taking the rest of the file from kSize on also checks its length: it must hold exactly two
  // entries.
  EXPECT_EQ(RawOf(e), ReadFileBytes(b.DataFile("USERFILE.IDX")).substr(kSize));
  EXPECT_TRUE(b.ErrorLog().empty());
}

TEST(UserIndexTest, GetUserIdxFailuresLogOnceAndLeaveZeros) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    int32_t number;
    bool file_present;
  } cases[] = {
      {"entry 0", 0, true},
      {"negative entry", -3, true},
      {"missing index", 1, false},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.file_present) WriteFileBytes(b.DataFile("USERFILE.IDX"), Pattern(2 * kSize, 1));
    // Starts at the success value, so the call itself has to set -1.
    int16_t failed = 0;
    UserIndexRecord e = GetUserIdx(env, c.number, &failed);
    EXPECT_EQ(failed, -1) << c.name;
    EXPECT_EQ(RawOf(e), std::string(kSize, '\0')) << c.name;
    EXPECT_TRUE(LoggedOnce(b, "GetUserIdx")) << c.name;
    if (c.file_present) {
      EXPECT_EQ(ReadFileBytes(b.DataFile("USERFILE.IDX")), Pattern(2 * kSize, 1)) << c.name;
    }
  }
}

TEST(UserIndexTest, PutUserIdxWritesOneEntryAndKeepsTheRest) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // Three entries, so that the one being replaced has a neighbour on each side that must stay as
  // it is.
  const std::string file = Pattern(3 * kSize, 1);
  WriteFileBytes(b.DataFile("USERFILE.IDX"), file);
  UserIndexRecord e = BoardBuilder::IndexEntry("Real Name", kDeletedMarker, 2);
  ASSERT_TRUE(PutUserIdx(env, 2, e));
  std::string want = file;
  // The new entry is spelled out byte by byte: 9 + 31 for the real name, 15 + 25 for the handle
  // and 2 for the number, low byte first, which makes 82.
  want.replace(kSize, kSize,
               "Real Name" + std::string(31, ' ') + "!-*<DELETED>*-!" + std::string(25, ' ') +
                   std::string("\x02\x00", 2));
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.IDX")), want), "");
  EXPECT_TRUE(b.ErrorLog().empty());
}

TEST(UserIndexTest, EntryReadAndWrittenBackIsUnchanged) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  const std::string file = Pattern(2 * kSize, 4);
  WriteFileBytes(b.DataFile("USERFILE.IDX"), file);
  int16_t failed = 7;
  UserIndexRecord e = GetUserIdx(env, 2, &failed);
  ASSERT_EQ(failed, 0);
  ASSERT_TRUE(PutUserIdx(env, 2, e));
  // The pattern is not sensible text, so this shows that decoding and encoding do not tidy up what
  // they were given.
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.IDX")), file), "");
}

TEST(UserIndexTest, PutUserIdxCreatesMissingIndex) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  ASSERT_TRUE(PutUserIdx(env, 1, BoardBuilder::IndexEntry("A", "B", 1)));
  EXPECT_EQ(ReadFileBytes(b.DataFile("USERFILE.IDX")).size(), kSize);
}

TEST(UserIndexTest, PutUserIdxFailuresLogOnce) {
  struct Case {
    const char* name;
    int32_t number;
    bool fail_writes;
  } cases[] = {{"entry 0", 0, false}, {"negative entry", -1, false}, {"write error", 1, true}};
  for (const Case& c : cases) {
    BoardBuilder b;
    // An existing entry is laid down first, so that a write which should have been refused would
    // show as a change.
    WriteFileBytes(b.DataFile("USERFILE.IDX"), Pattern(kSize, 1));
    FaultEnv env;
    if (c.fail_writes) env.FailWrites("USERFILE.IDX");
    EXPECT_FALSE(PutUserIdx(env, c.number, BoardBuilder::IndexEntry("A", "B", 1))) << c.name;
    EXPECT_TRUE(LoggedOnce(b, "PutUserIdx")) << c.name;
    EXPECT_EQ(ReadFileBytes(b.DataFile("USERFILE.IDX")), Pattern(kSize, 1)) << c.name;
  }
}

TEST(UserIndexTest, FindUserMatchesTrimmedNamesRegardlessOfCase) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  b.SetIndexEntry(1, BoardBuilder::IndexEntry("Alice Early", "Shadow", 1));
  b.SetIndexEntry(2, BoardBuilder::IndexEntry("John Doe", "Johnny", 2));
  // This entry and the next share the deleted marker as handle. A search for the marker gives 3,
  // the earlier of the two.
  b.SetIndexEntry(3, BoardBuilder::IndexEntry("Del Eted", kDeletedMarker, 3));
  b.SetIndexEntry(4, BoardBuilder::IndexEntry("Also Gone", kDeletedMarker, 4));
  // Entries 5 and 6 cross over: "Zed" is the real name here and the handle of the next entry, so a
  // search for it stops here.
  b.SetIndexEntry(5, BoardBuilder::IndexEntry("Zed", "Johnny B", 5));
  b.SetIndexEntry(6, BoardBuilder::IndexEntry("Shadow", "Zed", 6));
  // A real name of spaces trims to nothing and so matches an empty search. It comes before entry
  // 10, which is blank in both names, so the answer is 7.
  b.SetIndexEntry(7, BoardBuilder::IndexEntry("    ", "Blank", 7));
  b.SetIndexEntry(8, BoardBuilder::IndexEntry("Wide Number", "w", -1));
  // The stored number 77 differs from position 9, which shows that the search returns what the
  // entry holds.
  b.SetIndexEntry(9, BoardBuilder::IndexEntry("Moved", "m", 77));
  b.SetIndexEntry(10, BoardBuilder::IndexEntry("", "", 10));
  struct Case {
    const char* name;
    int32_t want;
  } cases[] = {
      {"  JOHN doe ", 2},
      {"john doe", 2},
      {"john  doe", 0},
      {"johnny", 2},
      {"Johnny B", 5},
      // Handle of entry 6, real name of the earlier entry 5.
      {"zed", 5},
      // Real name of entry 6, handle of the earlier entry 1.
      {"SHADOW", 1},
      {"del eted", 3},
      {"!-*<DELETED>*-!", 3},
      {"!-*<deleted>*-!", 3},
      {"", 7},
      {"   ", 7},
      {"wide number", -1},
      {"MOVED", 77},
      {"Nobody", 0},
      {"John Doe.", 0},
  };
  for (const Case& c : cases) {
    int16_t failed = 7;
    EXPECT_EQ(FindUser(env, c.name, &failed), c.want) << '"' << c.name << '"';
    EXPECT_EQ(failed, 0) << '"' << c.name << '"';
  }
  EXPECT_TRUE(b.ErrorLog().empty());
}

TEST(UserIndexTest, FindUserScansAcrossChunksAndIgnoresPartialEntry) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // More than two chunks of 1024 entries, with 452 left for the third. The names looked up include
  // the last entry of one chunk and the first of the next, such as 1024 and 1025.
  const int32_t kCount = 2500;
  for (int32_t n = 1; n <= kCount; ++n) {
    b.SetIndexEntry(
        n, BoardBuilder::IndexEntry("User " + std::to_string(n), "h", static_cast<int16_t>(n)));
  }
  // Half an entry at the end whose name would otherwise match.
  std::string partial(kSize / 2, ' ');
  // The 41 bytes hold the complete 40-byte real name, so a scan that used the partial entry would
  // find it.
  partial.replace(0, 7, "Partial");
  // Placed directly after the last whole entry, at byte 205000.
  test::WriteBytesAtOffset(b.DataFile("USERFILE.IDX"), int64_t{kCount} * int64_t{kSize}, partial);
  struct Case {
    const char* name;
    int32_t want;
  } cases[] = {{"user 1", 1},       {"user 1024", 1024}, {"user 1025", 1025}, {"User 2048", 2048},
               {"user 2049", 2049}, {"user 2500", 2500}, {"partial", 0}};
  for (const Case& c : cases) {
    int16_t failed = 7;
    EXPECT_EQ(FindUser(env, c.name, &failed), c.want) << c.name;
    EXPECT_EQ(failed, 0) << c.name;
  }
}

TEST(UserIndexTest, FindUserOnEmptyMissingOrUnreadableIndex) {
  struct Case {
    const char* name;
    bool present, fail_reads;
    int16_t want_flag;
  } cases[] = {
      {"empty index", true, false, 0},
      {"missing index", false, false, -1},
      {"read error", true, true, -1},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.present) WriteFileBytes(b.DataFile("USERFILE.IDX"), "");
    // An empty index has nothing to read, so the read fault needs an entry in the file before it
    // can show.
    if (c.fail_reads) b.SetIndexEntry(1, BoardBuilder::IndexEntry("Ann", "a", 1));
    FaultEnv env;
    if (c.fail_reads) env.FailReads("USERFILE.IDX");
    int16_t failed = 7;
    EXPECT_EQ(FindUser(env, "Ann", &failed), 0) << c.name;
    EXPECT_EQ(failed, c.want_flag) << c.name;
    // An empty index is an ordinary search without a match and logs nothing, while a missing or
    // unreadable one is a failure. Both return 0, so a caller needs the flag to tell them apart.
    if (c.want_flag == 0) {
      EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
    } else {
      EXPECT_TRUE(LoggedOnce(b, "FindUser")) << c.name;
    }
  }
}

}  // namespace
}  // namespace tamrel
