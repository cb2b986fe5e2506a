#include "removal/delete_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board/layouts.h"
#include "board/records.h"
#include "board_builder.h"
#include "removal/scrub_user.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

// A user whose every byte is set, so that a stray write shows.
UserRecord FullUser(const std::string& handle, int32_t seed) {
  UserRecord u = BoardBuilder::User(handle, handle + " Real");
  for (size_t i = 0; i < u.raw.size(); ++i) {
    u.raw[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed)) % 251 + 1);
  }
  UserRecord decoded = DecodeUserRecord(u.raw.data());
  decoded.handle = u.handle;
  decoded.real_name = u.real_name;
  decoded.flags = "ABC                       ";
  decoded.security_level = 20;
  return decoded;
}

std::string Encoded(const UserRecord& u) {
  std::string bytes(user_layout::kSize, '\0');
  EncodeUserRecord(u, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

class DeleteUserTest : public ::testing::Test {
 protected:
  std::string UserBytes(int32_t n) {
    return ReadFileBytes(board_.DataFile("USERFILE.DAT"))
        .substr(static_cast<size_t>(n - 1) * user_layout::kSize, user_layout::kSize);
  }
  std::string IndexBytes(int32_t n) {
    return ReadFileBytes(board_.DataFile("USERFILE.IDX"))
        .substr(static_cast<size_t>(n - 1) * user_index_layout::kSize, user_index_layout::kSize);
  }

  BoardBuilder board_;
};

TEST_F(DeleteUserTest, MarksExactlyTheFourFieldsAndTheIndexEntry) {
  UserRecord keep = FullUser("Keeper", 1);
  UserRecord gone = FullUser("Goner", 2);
  board_.AddUser(keep);
  board_.AddUser(gone);
  std::string before = ReadFileBytes(board_.DataFile("USERFILE.DAT"));

  ASSERT_TRUE(DeleteUser({2}));

  EXPECT_EQ(UserBytes(1), before.substr(0, user_layout::kSize));
  std::string want = Encoded(gone);
  auto* w = reinterpret_cast<uint8_t*>(want.data());
  PutText(w, user_layout::kFlags, "");
  PutInt32(w, user_layout::kClearedOnDelete, 0);
  PutInt16(w, user_layout::kSecurityLevel, 0);
  PutInt16(w, user_layout::kDeleted, 1);
  EXPECT_EQ(test::ByteDiff(UserBytes(2), want), "");

  std::string entry = IndexBytes(2);
  EXPECT_EQ(entry.substr(0, 40), "Goner Real" + std::string(30, ' '));
  EXPECT_EQ(entry.substr(40, 40), std::string("!-*<DELETED>*-!") + std::string(25, ' '));
  EXPECT_EQ(entry.substr(80, 2), std::string("\x02\x00", 2));
  EXPECT_EQ(IndexBytes(1).substr(40, 6), "Keeper");
}

TEST_F(DeleteUserTest, DeletingTwiceChangesNothingMore) {
  board_.AddUser(FullUser("Twice", 3));
  ASSERT_TRUE(DeleteUser({1}));
  std::string users = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
  std::string index = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  ASSERT_TRUE(DeleteUser({1}));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users);
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index);
}

TEST_F(DeleteUserTest, AUserTheIndexCannotNameIsMarkedAndLogged) {
  // User 32768: the record is marked, the index entry stays, the others go on.
  UserRecord high = FullUser("High", 4);
  board_.AddUser(FullUser("Low", 5));
  board_.SetUser(32768, high);
  board_.SetIndexEntry(32768, BoardBuilder::IndexEntry("High Real", "High", 0));
  std::string index_before = IndexBytes(32768);

  EXPECT_FALSE(DeleteUser({1, 32768}));

  EXPECT_EQ(DecodeUserRecord(reinterpret_cast<const uint8_t*>(UserBytes(32768).data())).deleted,
            1);
  EXPECT_EQ(IndexBytes(32768), index_before);
  EXPECT_EQ(IndexBytes(1).substr(40, 15), "!-*<DELETED>*-!");
  std::vector<std::string> log = board_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("modNalk DeleteUser - "), std::string::npos) << log[0];
}

TEST_F(DeleteUserTest, AFailedRecordWriteLeavesTheIndexAlone) {
  board_.AddUser(FullUser("Stuck", 6));
  std::string index = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  test::FaultEnv env;
  env.FailWrites("USERFILE.DAT");
  ScopedEnv scoped(&env);
  EXPECT_FALSE(DeleteUser({1}));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index);
}

class ScrubUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.AddUser(BoardBuilder::User("One", "One"));
    board_.AddUser(BoardBuilder::User("Two", "Two"));
    board_.AddUser(BoardBuilder::User("Three", "Three"));
  }
  BoardBuilder board_;
};

TEST_F(ScrubUserTest, VotesAndPersonalFilesStopAtTheFirstGap) {
  const std::string cells = std::string("\x01\x00\x02\x00\x03\x00", 6);
  for (int vote : {1, 2, 4}) {
    WriteFileBytes(board_.DataFile("VOTE" + std::to_string(vote) + ".DAT"), cells);
  }
  for (const char* name : {"MM2.1", "MM2.2", "MM2.4", "AB2.DAT", "IRC2.DAT", "MM3.1"}) {
    WriteFileBytes(board_.DataFile(name), "x");
  }

  ASSERT_TRUE(ScrubUser({2}));

  const std::string cleared = std::string("\x01\x00\x00\x00\x03\x00", 6);
  EXPECT_EQ(ReadFileBytes(board_.DataFile("VOTE1.DAT")), cleared);
  EXPECT_EQ(ReadFileBytes(board_.DataFile("VOTE2.DAT")), cleared);
  EXPECT_EQ(ReadFileBytes(board_.DataFile("VOTE4.DAT")), cells);
  for (const char* name : {"MM2.1", "MM2.2", "AB2.DAT", "IRC2.DAT"}) {
    EXPECT_FALSE(PathExists(board_.DataFile(name))) << name;
  }
  EXPECT_TRUE(PathExists(board_.DataFile("MM2.4")));
  EXPECT_TRUE(PathExists(board_.DataFile("MM3.1")));
}

// The numbered files go from the top: one that can't be deleted keeps the
// lower ones, so that the next run still finds all that are left.
TEST_F(ScrubUserTest, APersonalFileThatStaysKeepsTheLowerNumbers) {
  class KeepsMm22 : public EnvWrapper {
   public:
    KeepsMm22() : EnvWrapper(PlatformEnv()) {}
    bool RemoveFile(const std::string& path, std::string* err) override {
      if (path.size() >= 5 && path.substr(path.size() - 5) == "MM2.2") {
        *err = "Permission denied";
        return false;
      }
      return EnvWrapper::RemoveFile(path, err);
    }
  };
  for (const char* name : {"MM2.1", "MM2.2", "MM2.3"}) WriteFileBytes(board_.DataFile(name), "x");
  KeepsMm22 env;
  {
    ScopedEnv scoped(&env);
    ASSERT_TRUE(ScrubUser({2}));
  }
  EXPECT_FALSE(PathExists(board_.DataFile("MM2.3")));
  EXPECT_TRUE(PathExists(board_.DataFile("MM2.2")));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("MM2.1")), "x");
  std::vector<std::string> log = board_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("modNalk ScrubUser - can't delete "), std::string::npos) << log[0];

  ASSERT_TRUE(ScrubUser({2}));
  EXPECT_FALSE(PathExists(board_.DataFile("MM2.2")));
  EXPECT_FALSE(PathExists(board_.DataFile("MM2.1")));
}

// Names that differ only in letter case are two files only where the file
// system tells case apart.
#ifndef _WIN32
TEST_F(ScrubUserTest, PersonalFilesAreFoundRegardlessOfLetterCase) {
  // Names as a board copied from DOS may hold them; where a name is there as
  // written and in another case too, the one as written goes.
  for (const char* name : {"mm2.1", "Mm2.2", "mm2.4", "AB2.DAT", "ab2.dat", "irc2.Dat", "mm3.1",
                           "MM22.1"}) {
    WriteFileBytes(board_.DataFile(name), "x");
  }

  ASSERT_TRUE(ScrubUser({2}));

  for (const char* name : {"mm2.1", "Mm2.2", "AB2.DAT", "irc2.Dat"}) {
    EXPECT_FALSE(PathExists(board_.DataFile(name))) << name;
  }
  for (const char* name : {"mm2.4", "ab2.dat", "mm3.1", "MM22.1"}) {
    EXPECT_TRUE(PathExists(board_.DataFile(name))) << name;
  }
}
#endif  // _WIN32

TEST_F(ScrubUserTest, FiltersBothHandleLists) {
  WriteFileBytes(board_.MainFile("HANDLES.UIP"), "One,1\r\nTwo,2\r\nThree,3\r\n");
  std::string netdir = board_.root() + "/net4";
  WriteFileBytes(netdir + "/HANDLES.FID", "One,1,a\r\nThree,3,c\r\n");
  WriteFileBytes(board_.DataFile("NET.4"), "NAME=Four\r\nNETDIR=" + netdir + "\r\n");

  ASSERT_TRUE(ScrubUser({1, 2}));

  EXPECT_EQ(ReadFileBytes(board_.MainFile("HANDLES.UIP")), "Three,3\r\n");
  EXPECT_EQ(ReadFileBytes(netdir + "/HANDLES.FID"), "Three,3,c\r\n");
}

TEST_F(ScrubUserTest, AHandleListFailureSkipsTheLaterSteps) {
  WriteFileBytes(board_.MainFile("HANDLES.UIP"), "Two,2\r\n");
  WriteFileBytes(board_.DataFile("VOTE1.DAT"), std::string(6, '\x05'));
  WriteFileBytes(board_.DataFile("AB2.DAT"), "x");
  test::FaultEnv env;
  env.FailOpen("HANDLES.UIP", OpenMode::kRead);
  ScopedEnv scoped(&env);

  EXPECT_FALSE(ScrubUser({2}));

  EXPECT_EQ(ReadFileBytes(board_.MainFile("HANDLES.UIP")), "Two,2\r\n");
  EXPECT_EQ(ReadFileBytes(board_.DataFile("VOTE1.DAT")), std::string(6, '\x05'));
  EXPECT_TRUE(PathExists(board_.DataFile("AB2.DAT")));
  ASSERT_EQ(board_.ErrorLog().size(), 1u);
  EXPECT_NE(board_.ErrorLog()[0].find("modNalk ScrubUser - "), std::string::npos);
}

// Waits (boundedly) until the file holds at least n lines.
std::string WaitForLines(const std::string& path, size_t n) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = ReadFileBytes(path);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

#ifdef _WIN32
TEST_F(ScrubUserTest, CleanupBatchGetsTheUserNumberAsItsOneArgument) {
  // A file per run: two runs at once could collide on one.
  WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"),
                 "@echo off\r\n>\"" + board_.TempFile("cleanup") + "%~1.log\" echo [%~1][%~2]\r\n");
  StartCleanupBatch({2, 3});
  for (const std::string user : {"2", "3"}) {
    EXPECT_EQ(WaitForLines(board_.TempFile("cleanup" + user + ".log"), 1), "[" + user + "][]\r\n");
  }
}
#else
TEST_F(ScrubUserTest, CleanupBatchGetsTheUserNumberAsItsOneArgument) {
  std::string marker = board_.TempFile("cleanup.log");
  WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"),
                 "#!/bin/sh\necho \"$#:$1\" >> '" + marker + "'\n");
  StartCleanupBatch({2, 3});
  std::string text = WaitForLines(marker, 2);
  EXPECT_NE(text.find("1:2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1:3\n"), std::string::npos) << text;
}
#endif

}  // namespace
}  // namespace tamrel
