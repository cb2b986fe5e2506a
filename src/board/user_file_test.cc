/*
 * Checks the user file calls by laying down known bytes, making a call and comparing the returned
 * record, the file and the error log. Single-result tests start the failure flag at 7 where
 * success is expected and at 0 where failure is, so a flag left untouched shows up. A FaultEnv
 * takes the place of the platform Env where a test needs a huge file size, a failing read or
 * write, or a trace of the writes. Tables of failing cases build a fresh board per case, because
 * the log check wants exactly one entry.
 */
#include "board/user_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>

#include "board/sys_paths.h"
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
using test::WriteBytesAtOffset;
using test::WriteFileBytes;

constexpr size_t kSize = user_layout::kSize;

// Bytes that differ at every position of a record and from record to record.
std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Neighbouring bytes differ by 31 modulo 251, and the sequence repeats after 251 positions.
    // The seed shifts the start: the first byte is 8 for seed 1 and 15 for seed 2, so a read from
    // the wrong record does not match.
    s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + 1) % 251);
  }
  return s;
}

// Comparing the raw bytes catches differences that a check of a few decoded fields would miss.
std::string RawOf(const UserRecord& u) {
  return std::string(reinterpret_cast<const char*>(u.raw.data()), u.raw.size());
}

bool LoggedOnce(const BoardBuilder& b, const std::string& procedure) {
  std::vector<std::string> log = b.ErrorLog();
  // rfind with position 0 matches at the start of the entry and nowhere else, so this is a prefix
  // test. A second log entry fails the check even when the first one is right.
  return log.size() == 1 && LogEntryOf(log[0]).rfind("modNalk " + procedure + " - ", 0) == 0;
}

TEST(UserFileTest, CountIsWholeRecords) {
  Env& env = *PlatformEnv();
  // The sizes sit around the record boundary: 1047 bytes are one short of a record, and 2100 bytes
  // are two records with 4 bytes left over.
  struct Case {
    const char* name;
    bool present;
    size_t size;
    int32_t want;
  } cases[] = {
      {"missing", false, 0, 0}, {"empty", true, 0, 0},         {"partial", true, 1047, 0},
      {"one", true, 1048, 1},   {"2100 bytes", true, 2100, 2}, {"three", true, 3 * kSize, 3},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.present) WriteFileBytes(b.DataFile("USERFILE.DAT"), std::string(c.size, 'x'));
    EXPECT_EQ(GetUserCount(env), c.want) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

TEST(UserFileTest, CountBeyondInt32IsLoggedFailure) {
  BoardBuilder b;
  WriteFileBytes(b.DataFile("USERFILE.DAT"), "");
  FaultEnv env;
  // This size holds 2^31 records, one more than int32_t can represent. The int64_t factors keep
  // the product from overflowing, and faking the size avoids making such a file.
  env.FakeSize("USERFILE.DAT", int64_t{1048} * (int64_t{1} << 31));
  EXPECT_EQ(GetUserCount(env), 0);
  EXPECT_TRUE(LoggedOnce(b, "GetUserCount"));
}

TEST(UserFileTest, GetUserReadsItsOwnRecord) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // Two whole records and 500 bytes of a third, 2596 bytes in all, so that user 3 is cut short and
  // user 4 starts past the end.
  const std::string file = Pattern(kSize, 1) + Pattern(kSize, 2) + Pattern(500, 3);
  WriteFileBytes(b.DataFile("USERFILE.DAT"), file);
  struct Case {
    int32_t number;
    std::string want_raw;
  } cases[] = {
      {1, Pattern(kSize, 1)},
      {2, Pattern(kSize, 2)},
      // A partial last record reads as far as the file goes.
      {3, Pattern(500, 3) + std::string(kSize - 500, '\0')},
      {4, std::string(kSize, '\0')},
      // Far past the end: the offset must not wrap.
      {std::numeric_limits<int32_t>::max(), std::string(kSize, '\0')},
  };
  for (const Case& c : cases) {
    int16_t failed = 7;
    UserRecord u = GetUser(env, c.number, &failed);
    EXPECT_EQ(failed, 0) << c.number;
    EXPECT_EQ(RawOf(u), c.want_raw) << c.number;
    // The handle is the first 40 bytes of the record, returned without trimming.
    EXPECT_EQ(u.handle, c.want_raw.substr(0, 40)) << c.number;
  }
  EXPECT_TRUE(b.ErrorLog().empty());
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.DAT")), file), "");
}

TEST(UserFileTest, GetUserDecodesFields) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  UserRecord in = BoardBuilder::User("Sysop", "Sam Smith");
  in.flags = "AZ";
  in.security_level = 255;
  // A negative value comes back unchanged only if the field is decoded as signed.
  in.calls = -3;
  in.last_call = 1372437000;
  // Another user takes record 1, so that reading user 2 needs an offset other than zero.
  b.AddUser(BoardBuilder::User("First", "One"));
  b.AddUser(in);
  int16_t failed = 7;
  UserRecord u = GetUser(env, 2, &failed);
  EXPECT_EQ(failed, 0);
  // Text comes back padded with spaces to its field width: 5 + 35 makes 40 for the handle, 9 + 31
  // makes 40 for the real name and 2 + 24 makes 26 for the flags.
  EXPECT_EQ(u.handle, "Sysop" + std::string(35, ' '));
  EXPECT_EQ(u.real_name, "Sam Smith" + std::string(31, ' '));
  EXPECT_EQ(u.flags, "AZ" + std::string(24, ' '));
  EXPECT_EQ(u.security_level, 255);
  EXPECT_EQ(u.calls, -3);
  EXPECT_EQ(u.last_call, 1372437000);
}

TEST(UserFileTest, GetUserFailuresLogOnceAndLeaveZeros) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    int32_t number;
    bool file_present;
  } cases[] = {
      {"user 0", 0, true},
      {"negative user", -1, true},
      {"lowest int32", std::numeric_limits<int32_t>::min(), true},
      {"missing file", 1, false},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    // The pattern has nonzero bytes, so an all-zero result shows that nothing was read from the
    // file for a rejected number.
    if (c.file_present) WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(2 * kSize, 1));
    int16_t failed = 0;
    UserRecord u = GetUser(env, c.number, &failed);
    EXPECT_EQ(failed, -1) << c.name;
    EXPECT_EQ(RawOf(u), std::string(kSize, '\0')) << c.name;
    EXPECT_TRUE(LoggedOnce(b, "GetUser")) << c.name;
    if (c.file_present) {
      EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.DAT")), Pattern(2 * kSize, 1)), "")
          << c.name;
    } else {
      // A failed read must not leave a new, empty user file behind.
      EXPECT_FALSE(PathExists(b.DataFile("USERFILE.DAT"))) << c.name;
    }
  }
}

TEST(UserFileTest, ReadErrorFailsAndLogs) {
  BoardBuilder b;
  WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(kSize, 1));
  FaultEnv env;
  // The file exists and the user number is valid, so the failure can come only from the injected
  // fault.
  env.FailReads("USERFILE.DAT");
  int16_t failed = 0;
  UserRecord u = GetUser(env, 1, &failed);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(RawOf(u), std::string(kSize, '\0'));
  EXPECT_TRUE(LoggedOnce(b, "GetUser"));
}

TEST(UserFileTest, ReadThenWriteBackKeepsEveryByte) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  const std::string file = Pattern(kSize, 1) + Pattern(kSize, 2) + Pattern(kSize, 3);
  WriteFileBytes(b.DataFile("USERFILE.DAT"), file);
  int16_t failed = 7;
  UserRecord u = GetUser(env, 2, &failed);
  ASSERT_EQ(failed, 0);
  ASSERT_TRUE(PutUser(env, 2, u));
  // Comparing all 3144 bytes shows both that decoding and encoding lose nothing and that the
  // records on either side are left alone.
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.DAT")), file), "");
}

TEST(UserFileTest, PutUserPadsAndCutsText) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  b.AddUser(BoardBuilder::User("Old", "Old Name"));
  // The handle is 5 characters too long for its 40-byte field. Without the cut, the excess would
  // run into the real name at offset 40.
  UserRecord u = BoardBuilder::User(std::string(45, 'H'), "Bob");
  u.signature1 = "sig";
  ASSERT_TRUE(PutUser(env, 1, u));
  std::string file = ReadFileBytes(b.DataFile("USERFILE.DAT"));
  // The size is unchanged, so the record was replaced in place and not appended.
  ASSERT_EQ(file.size(), kSize);
  EXPECT_EQ(file.substr(0, 40), std::string(40, 'H'));
  EXPECT_EQ(file.substr(40, 40), "Bob" + std::string(37, ' '));
  EXPECT_EQ(file.substr(502, 160), "sig" + std::string(157, ' '));
}

TEST(UserFileTest, PutUserCreatesMissingFileAndWritesAtItsNumber) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // Record 2 starts at byte 1048, so writing it to a missing file also brings the space of record
  // 1 into being. The file is then 2096 bytes long and counts as two users.
  ASSERT_TRUE(PutUser(env, 2, BoardBuilder::User("Two", "")));
  std::string file = ReadFileBytes(b.DataFile("USERFILE.DAT"));
  ASSERT_EQ(file.size(), 2 * kSize);
  EXPECT_EQ(file.substr(kSize, 3), "Two");
  EXPECT_EQ(GetUserCount(env), 2);
  EXPECT_TRUE(b.ErrorLog().empty());
}

TEST(UserFileTest, PutUserFailuresLogOnceAndLeaveFile) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    int32_t number;
    bool remove_data_dir;
  } cases[] = {
      {"user 0", 0, false},
      {"negative user", -5, false},
      {"data directory missing", 1, true},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (!c.remove_data_dir) WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(kSize, 1));
    // With the directory gone the file cannot be created, which makes a valid user number fail.
    if (c.remove_data_dir) std::filesystem::remove_all(b.paths().data_dir);
    EXPECT_FALSE(PutUser(env, c.number, BoardBuilder::User("X", "Y"))) << c.name;
    EXPECT_TRUE(LoggedOnce(b, "PutUser")) << c.name;
    if (!c.remove_data_dir) {
      EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.DAT")), Pattern(kSize, 1)), "")
          << c.name;
    }
  }
}

TEST(UserFileTest, DataDirIsTrimmed) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  b.AddUser(BoardBuilder::User("Alice", "Alice A"));
  SystemPaths padded = b.paths();
  // The spaces go on both ends of the directory. The path is expected without them, and the read
  // and the count must reach the same file as before.
  padded.data_dir = "  " + padded.data_dir + "  ";
  SetLoadedPaths(padded);
  EXPECT_EQ(UserFilePath(), b.paths().data_dir + "\\USERFILE.DAT");
  int16_t failed = 7;
  EXPECT_EQ(GetUser(env, 1, &failed).handle.substr(0, 5), "Alice");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(GetUserCount(env), 1);
}

TEST(UserFileTest, PutUserFieldsWritesOnlyTheNamedFields) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  const std::string file = Pattern(kSize, 1) + Pattern(kSize, 2);
  WriteFileBytes(b.DataFile("USERFILE.DAT"), file);
  int16_t failed = 7;
  UserRecord u = GetUser(env, 2, &failed);
  ASSERT_EQ(failed, 0);
  // The board changes the record's call count, and a field that lies between
  // two of the named ones, after our read.
  const std::string nine("\x09\x00\x00\x00", 4);
  // Record 2 begins at kSize, so this is offset 385 within it, just beyond the named fields, which
  // end at 383.
  WriteBytesAtOffset(b.DataFile("USERFILE.DAT"), kSize + 385, nine);
  // Offset 377 lies between the security level, which ends at 375, and the deleted field at 381.
  // The single write covers these bytes, so they survive only because they are read again just
  // before it.
  WriteBytesAtOffset(b.DataFile("USERFILE.DAT"), kSize + 377, "\x05\x06");
  u.flags = "";
  u.cleared_on_delete = 0;
  u.security_level = 0;
  u.deleted = 1;
  // The handle is changed in memory but not named in the call, so it must not reach the file.
  u.handle = "not to be written";
  ASSERT_TRUE(PutUserFields(env, 2, u,
                            {user_layout::kFlags, user_layout::kClearedOnDelete,
                             user_layout::kSecurityLevel, user_layout::kDeleted}));

  // The expected file is the original with the board's two changes and the four named fields
  // applied. Empty flags become 26 spaces, and the deleted value 1 is stored low byte first.
  std::string want = file;
  want.replace(kSize + 385, 4, nine);
  want.replace(kSize + 377, 2, "\x05\x06");
  want.replace(kSize + 343, 26, std::string(26, ' '));
  want.replace(kSize + 369, 4, std::string(4, '\0'));
  want.replace(kSize + 373, 2, std::string(2, '\0'));
  want.replace(kSize + 381, 2, std::string("\x01\x00", 2));
  EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.DAT")), want), "");
  EXPECT_TRUE(b.ErrorLog().empty());
}

// A run that stops between two writes must not leave a record with some of
// the fields changed: they go down in one write.
TEST(UserFileTest, PutUserFieldsWritesAllFieldsAtOnce) {
  BoardBuilder b;
  WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(kSize, 1));
  UserRecord u = BoardBuilder::User("X", "Y");
  u.deleted = 1;
  test::FaultEnv env(PlatformEnv());
  // The trace records the file operations, which lets the test count writes; the final bytes alone
  // would look the same after four separate ones.
  env.KeepTrace();
  {
    ASSERT_TRUE(PutUserFields(env, 1, u,
                              {user_layout::kFlags, user_layout::kClearedOnDelete,
                               user_layout::kSecurityLevel, user_layout::kDeleted}));
  }
  EXPECT_EQ(
      std::count_if(env.trace().begin(), env.trace().end(),
                    [](const test::FileOpRecord& r) { return r.op == test::FileOp::kWriteAt; }),
      1);
  // Confirms that the one write carried the new data, since a count alone would accept a write of
  // the old bytes.
  EXPECT_EQ(ReadFileBytes(b.DataFile("USERFILE.DAT")).substr(381, 2), std::string("\x01\x00", 2));
}

TEST(UserFileTest, PutUserFieldsRejectsBadInput) {
  Env& env = *PlatformEnv();
  // The width of 11 runs one byte past the record, from offset 1038 to 1049. The last case starts
  // beyond the end, where subtracting the offset from the record size would wrap if the offset
  // were not tested first.
  struct Case {
    const char* name;
    int32_t number;
    FieldSpan field;
  } cases[] = {
      {"user 0", 0, user_layout::kDeleted},
      {"field past the record", 1, TextField{kSize - 10, 11}},
      {"field starting past the record", 1, Int16Field{kSize + 1}},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(2 * kSize, 1));
    // The valid flags field comes first in the list, so an unchanged file shows that one bad field
    // stops the good one from being written too.
    EXPECT_FALSE(
        PutUserFields(env, c.number, BoardBuilder::User("X", "Y"), {user_layout::kFlags, c.field}))
        << c.name;
    EXPECT_TRUE(LoggedOnce(b, "PutUser")) << c.name;
    EXPECT_EQ(ByteDiff(ReadFileBytes(b.DataFile("USERFILE.DAT")), Pattern(2 * kSize, 1)), "")
        << c.name;
  }
}

TEST(UserFileTest, PutUserFieldsWriteFailureIsLogged) {
  BoardBuilder b;
  WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(kSize, 1));
  FaultEnv env;
  env.FailWrites("USERFILE.DAT");
  EXPECT_FALSE(PutUserFields(env, 1, BoardBuilder::User("X", "Y"), {user_layout::kDeleted}));
  EXPECT_TRUE(LoggedOnce(b, "PutUser"));
}

TEST(UserFileTest, HeldFileServesManyCallsAndRetriesAFailedOpen) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // The reader is made before the file exists. Its first call fails, and a later call on the same
  // object must try the open again.
  HeldFile reader(env, UserFilePath(), OpenMode::kRead);
  int16_t failed = 0;
  GetUser(&reader, 1, &failed);
  EXPECT_EQ(failed, -1);  // no user file yet
  WriteFileBytes(b.DataFile("USERFILE.DAT"), Pattern(kSize, 1) + Pattern(kSize, 2));
  UserRecord second = GetUser(&reader, 2, &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(ByteDiff(RawOf(second), Pattern(kSize, 2)), "");

  HeldFile writer(env, UserFilePath(), OpenMode::kWrite);
  // Going from user 2 back to user 1 shows that a held file does not depend on records being
  // visited in order.
  for (int32_t n : {2, 1}) {
    UserRecord u = GetUser(&reader, n, &failed);
    u.deleted = 1;
    ASSERT_TRUE(PutUserFields(&writer, n, u, {user_layout::kDeleted}));
  }
  for (int32_t n : {1, 2}) {
    // The reader is still held from before the writes, so it must see what the writer stored, not
    // older contents.
    EXPECT_EQ(GetUser(&reader, n, &failed).deleted, 1) << n;
    EXPECT_EQ(failed, 0);
  }
  // The one entry comes from the first read, made while the file was missing.
  EXPECT_TRUE(LoggedOnce(b, "GetUser"));
}

}  // namespace
}  // namespace tamrel
