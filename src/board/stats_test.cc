/*
 * Checks number drawing and the statistics record against files on a freshly built board. The
 * tests put starting bytes in place, make the call, and compare the answer along with the failure
 * flag, the file left behind or the error log. Faults come from FaultEnv or from deleting the data
 * directory.
 */
#include "board/stats.h"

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
using test::ByteDiff;
using test::FaultEnv;
using test::LogEntryOf;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Builds the stored form by hand, low byte first, so the tests do not lean on the codec they
// exercise: 41 becomes 29 00 00 00 in hex.
std::string Int32Bytes(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}

// As 37 is odd, the first 256 values all differ (11, 48, 85 and so on), so a byte moved to another
// place shows up.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 37 + 11) % 256);
  return s;
}

// rfind at position 0 can match at the start alone, making this a prefix test; the description
// after the dash is left unchecked.
bool LoggedOnce(const BoardBuilder& b, const std::string& procedure) {
  std::vector<std::string> log = b.ErrorLog();
  return log.size() == 1 && LogEntryOf(log[0]).rfind("modNalk " + procedure + " - ", 0) == 0;
}

// Covers how a stored value leads to the next one. In the short file the single byte 7 reads as 7,
// and the file then holds the four bytes of 8; 5000000 gives 5000001, which is past the limit and
// becomes 1.
TEST(StatsTest, GetSeqNumDrawsAndStoresTheNextNumber) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    std::optional<std::string> before;
    int32_t want;
  } cases[] = {
      {"missing file", std::nullopt, 2},
      {"empty file", std::string(), 2},
      {"zero", Int32Bytes(0), 1},
      {"ordinary", Int32Bytes(41), 42},
      {"last below the limit", Int32Bytes(3999998), 3999999},
      {"limit wraps to 1", Int32Bytes(3999999), 1},
      {"above the limit", Int32Bytes(5000000), 1},
      {"negative is not corrected", Int32Bytes(-5), -4},
      {"short file", std::string("\x07", 1), 8},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.before) WriteFileBytes(b.DataFile("DBSEQ.DAT"), *c.before);
    // Starts at 7, a value the call does not set, so the 0 expected below proves the flag was
    // written.
    int16_t failed = 7;
    EXPECT_EQ(GetSeqNum(env, &failed), c.want) << c.name;
    EXPECT_EQ(failed, 0) << c.name;
    EXPECT_EQ(ReadFileBytes(b.DataFile("DBSEQ.DAT")), Int32Bytes(c.want)) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

// The third call reads back the 1 stored by the second, which shows that the wrap reaches the file
// as well as the answer.
TEST(StatsTest, GetSeqNumWrapsOnSuccessiveCalls) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  WriteFileBytes(b.DataFile("DBSEQ.DAT"), Int32Bytes(3999998));
  int16_t failed = 7;
  EXPECT_EQ(GetSeqNum(env, &failed), 3999999);
  EXPECT_EQ(GetSeqNum(env, &failed), 1);
  EXPECT_EQ(GetSeqNum(env, &failed), 2);
  EXPECT_EQ(failed, 0);
}

// The cases stop at different steps: the check for a successor, the write of 11, and the opening
// of the file.
TEST(StatsTest, GetSeqNumFailuresKeepTheStoredNumber) {
  struct Case {
    const char* name;
    int32_t stored;
    bool fail_writes, remove_data_dir;
  } cases[] = {
      {"no successor", 2147483647, false, false},
      {"write error", 10, true, false},
      {"data directory missing", 10, false, true},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("DBSEQ.DAT"), Int32Bytes(c.stored));
    if (c.remove_data_dir) std::filesystem::remove_all(b.paths().data_dir);
    FaultEnv env;
    if (c.fail_writes) env.FailWrites("DBSEQ.DAT");
    int16_t failed = 0;
    EXPECT_EQ(GetSeqNum(env, &failed), 0) << c.name;
    EXPECT_EQ(failed, -1) << c.name;
    EXPECT_TRUE(LoggedOnce(b, "GetSeqNum")) << c.name;
    if (!c.remove_data_dir) {
      EXPECT_EQ(ReadFileBytes(b.DataFile("DBSEQ.DAT")), Int32Bytes(c.stored)) << c.name;
    }
  }
}

TEST(StatsTest, GetStatToskDatDecodesTheCounters) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  std::string file = Pattern(88);
  // Bytes 52 to 75 hold the six counters, four bytes each, in the order file, message, email; the
  // pattern around them checks raw.
  file.replace(52, 24,
               Int32Bytes(1) + Int32Bytes(2) + Int32Bytes(3) + Int32Bytes(4) + Int32Bytes(-5) +
                   Int32Bytes(600000));
  WriteFileBytes(b.DataFile("STATTOSK.DAT"), file + "more bytes");
  int16_t failed = 7;
  StatsRecord s = GetStatToskDat(env, &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(s.file_count1, 1);
  EXPECT_EQ(s.file_count2, 2);
  EXPECT_EQ(s.message_count1, 3);
  EXPECT_EQ(s.message_count2, 4);
  EXPECT_EQ(s.email_count1, -5);
  EXPECT_EQ(s.email_count2, 600000);
  EXPECT_EQ(std::string(s.raw.begin(), s.raw.end()), file);
}

// A short file is no failure: 60 bytes are read and 28 zeros follow. A missing one gives zeros
// too, but with the flag and a log entry.
TEST(StatsTest, GetStatToskDatReadsShortFileAndFailsOnMissingOne) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    int16_t want_flag;
    std::string want_raw;
  } cases[] = {
      {"short file", Pattern(60), 0, Pattern(60) + std::string(28, '\0')},
      {"missing file", std::nullopt, -1, std::string(88, '\0')},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.file) WriteFileBytes(b.DataFile("STATTOSK.DAT"), *c.file);
    int16_t failed = 7;
    StatsRecord s = GetStatToskDat(env, &failed);
    EXPECT_EQ(failed, c.want_flag) << c.name;
    EXPECT_EQ(std::string(s.raw.begin(), s.raw.end()), c.want_raw) << c.name;
    if (c.want_flag == 0) {
      EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
    } else {
      EXPECT_TRUE(LoggedOnce(b, "GetStatToskDat")) << c.name;
    }
  }
}

TEST(StatsTest, StatsReadAndWrittenBackKeepEveryByte) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // Twelve bytes longer than the record, to show that writing the first 88 leaves the tail in
  // place.
  const std::string file = Pattern(100);
  WriteFileBytes(b.DataFile("STATTOSK.DAT"), file);
  int16_t failed = 7;
  StatsRecord s = GetStatToskDat(env, &failed);
  ASSERT_EQ(failed, 0);
  ASSERT_TRUE(PutStatToskDat(env, s));
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("STATTOSK.DAT")), file), "");

  s.email_count1 += 1;
  s.email_count2 += 1;
  ASSERT_TRUE(PutStatToskDat(env, s));
  std::string want = file;
  // The email counters sit at 68 and 72, so just these 8 bytes may differ.
  want.replace(68, 8, Int32Bytes(s.email_count1) + Int32Bytes(s.email_count2));
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("STATTOSK.DAT")), want), "");
}

TEST(StatsTest, PutStatToskDatCreatesOrFails) {
  Env& env = *PlatformEnv();
  {
    BoardBuilder b;
    StatsRecord s;
    s.message_count2 = 9;
    ASSERT_TRUE(PutStatToskDat(env, s));
    std::string want(88, '\0');
    // message_count2 is the fifth-from-start word's neighbour at 52 + 3 * 4 = 64, the fourth
    // counter.
    want.replace(64, 4, Int32Bytes(9));
    EXPECT_EQ(ReadFileBytes(b.DataFile("STATTOSK.DAT")), want);
  }
  {
    BoardBuilder b;
    std::filesystem::remove_all(b.paths().data_dir);
    EXPECT_FALSE(PutStatToskDat(env, StatsRecord{}));
    EXPECT_TRUE(LoggedOnce(b, "PutStatToskDat"));
  }
}

}  // namespace
}  // namespace tamrel
