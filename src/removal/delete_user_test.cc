#include "removal/delete_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "board_builder.h"
#include "common/file_util.h"
#include "fault_env.h"
#include "removal/scrub_user.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::LogEntryOf;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

std::string Encoded(const UserRecord& u) {
  std::string bytes(user_layout::kSize, '\0');
  EncodeUserRecord(u, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

std::string UserBytesOf(const BoardBuilder& board, int32_t n) {
  return ReadFileBytes(board.DataFile("USERFILE.DAT"))
      .substr(static_cast<size_t>(n - 1) * user_layout::kSize, user_layout::kSize);
}

std::string IndexBytesOf(const BoardBuilder& board, int32_t n) {
  return ReadFileBytes(board.DataFile("USERFILE.IDX"))
      .substr(static_cast<size_t>(n - 1) * user_index_layout::kSize, user_index_layout::kSize);
}

class DeleteUserTest : public ::testing::Test {
 protected:
  std::string UserBytes(int32_t n) { return UserBytesOf(board_, n); }
  std::string IndexBytes(int32_t n) { return IndexBytesOf(board_, n); }

  BoardBuilder board_;
};

TEST_F(DeleteUserTest, MarksExactlyTheFourFieldsAndTheIndexEntry) {
  Env& env = *PlatformEnv();
  UserRecord keep = BoardBuilder::FullUser("Keeper", 1);
  UserRecord gone = BoardBuilder::FullUser("Goner", 2);
  board_.AddUser(keep);
  board_.AddUser(gone);
  std::string before = ReadFileBytes(board_.DataFile("USERFILE.DAT"));

  ASSERT_TRUE(DeleteUser(RemovalContext{.env = env}, {2}));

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
  Env& env = *PlatformEnv();
  board_.AddUser(BoardBuilder::FullUser("Twice", 3));
  ASSERT_TRUE(DeleteUser(RemovalContext{.env = env}, {1}));
  std::string users = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
  std::string index = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  ASSERT_TRUE(DeleteUser(RemovalContext{.env = env}, {1}));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users);
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index);
}

TEST_F(DeleteUserTest, AUserTheIndexCannotNameIsMarkedAndLogged) {
  Env& env = *PlatformEnv();
  // User 32768: the record is marked, the index entry stays, the others go on.
  UserRecord high = BoardBuilder::FullUser("High", 4);
  board_.AddUser(BoardBuilder::FullUser("Low", 5));
  board_.SetUser(32768, high);
  board_.SetIndexEntry(32768, BoardBuilder::IndexEntry("High Real", "High", 0));
  std::string index_before = IndexBytes(32768);

  EXPECT_FALSE(DeleteUser(RemovalContext{.env = env}, {1, 32768}));

  EXPECT_EQ(DecodeUserRecord(reinterpret_cast<const uint8_t*>(UserBytes(32768).data())).deleted, 1);
  EXPECT_EQ(IndexBytes(32768), index_before);
  EXPECT_EQ(IndexBytes(1).substr(40, 15), "!-*<DELETED>*-!");
  std::vector<std::string> log = board_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("modNalk DeleteUser - "), std::string::npos) << log[0];
}

TEST_F(DeleteUserTest, AFailedRecordWriteLeavesTheIndexAloneAndStartsNoCleanup) {
  board_.AddUser(BoardBuilder::FullUser("Stuck", 6));
  WriteFileBytes(board_.MainFile("ACTCLNUP.BAT"), "");
  std::string index = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
  test::FaultEnv env;
  env.FailWrites("USERFILE.DAT");
  env.RecordStarts();
  EXPECT_FALSE(DeleteUser(RemovalContext{.env = env}, {1}));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index);
  EXPECT_TRUE(env.started().empty());
}

// A message base header with the fields the purge reads; the rest zero.
std::string MailHeader(int32_t to, int32_t offset, int32_t length) {
  std::string h(message_header_layout::kSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutInt32(p, message_header_layout::kFromUserNo, 1);
  PutInt32(p, message_header_layout::kToUserNo, to);
  PutInt32(p, message_header_layout::kTextOffset, offset);
  PutInt32(p, message_header_layout::kTextLength, length);
  return h;
}

// Users 1 to 3, and traces of users 2 and 3 in every kind of file the scrub
// rids of them: a mail each in EMAIL, a line each in HANDLES.UIP, a vote
// cell each in VOTE1.DAT and personal files; user 2 has a line in network
// 4's HANDLES.FID. MainDir holds ACTCLNUP.BAT.
class TracedBoard {
 public:
  TracedBoard() {
    for (int32_t n = 1; n <= 3; ++n)
      board.AddUser(BoardBuilder::FullUser("User" + std::to_string(n), n));
    WriteFileBytes(board.MessageFile("EMAIL.DAT"),
                   MailHeader(2, 1, 3) + MailHeader(1, 4, 3) + MailHeader(3, 7, 3));
    WriteFileBytes(board.MessageFile("EMAIL.BIN"), "twoonethr");
    WriteFileBytes(board.MainFile("HANDLES.UIP"), "User1,1\r\nUser2,2\r\nUser3,3\r\n");
    WriteFileBytes(FidFile(), "User2,2,a\r\nUser1,1,b\r\n");
    WriteFileBytes(board.DataFile("NET.4"), "NAME=Four\r\nNETDIR=" + board.root() + "/net4\r\n");
    WriteFileBytes(board.DataFile("VOTE1.DAT"), std::string("\x01\x00\x02\x00\x03\x00", 6));
    for (const char* name : {"MM2.1", "AB2.DAT", "IRC3.DAT"}) {
      WriteFileBytes(board.DataFile(name), "x");
    }
    WriteFileBytes(board.MainFile("ACTCLNUP.BAT"), "");
    users_before = ReadFileBytes(board.DataFile("USERFILE.DAT"));
    index_before = ReadFileBytes(board.DataFile("USERFILE.IDX"));
  }

  std::string FidFile() const { return board.root() + "/net4/HANDLES.FID"; }
  std::string UserBytes(int32_t n) const { return UserBytesOf(board, n); }
  std::string IndexBytes(int32_t n) const { return IndexBytesOf(board, n); }
  std::string UserBytesBefore(int32_t n) const {
    return users_before.substr(static_cast<size_t>(n - 1) * user_layout::kSize, user_layout::kSize);
  }
  std::string IndexBytesBefore(int32_t n) const {
    return index_before.substr(static_cast<size_t>(n - 1) * user_index_layout::kSize,
                               user_index_layout::kSize);
  }

  // Every trace of users 2 and 3 is gone, and both are marked deleted.
  void ExpectBothDeleted() const {
    EXPECT_EQ(ReadFileBytes(board.MessageFile("EMAIL.DAT")), MailHeader(1, 1, 3));
    EXPECT_EQ(ReadFileBytes(board.MessageFile("EMAIL.BIN")), "one");
    EXPECT_EQ(ReadFileBytes(board.MainFile("HANDLES.UIP")), "User1,1\r\n");
    EXPECT_EQ(ReadFileBytes(FidFile()), "User1,1,b\r\n");
    EXPECT_EQ(ReadFileBytes(board.DataFile("VOTE1.DAT")), std::string("\x01\x00\0\0\0\0", 6));
    for (const char* name : {"MM2.1", "AB2.DAT", "IRC3.DAT"}) {
      EXPECT_FALSE(PathExists(board.DataFile(name))) << name;
    }
    for (int32_t n : {2, 3}) {
      EXPECT_EQ(DecodeUserRecord(reinterpret_cast<const uint8_t*>(UserBytes(n).data())).deleted, 1)
          << n;
      EXPECT_EQ(IndexBytes(n).substr(40, 15), "!-*<DELETED>*-!") << n;
    }
  }

  BoardBuilder board;
  std::string users_before, index_before;
};

// Whatever file keeps a user (its traces there could not be removed), the
// user's record and index entry stay as they were, the clean-up batch is not
// started for the user, one line names the user and the file, and the next
// run, with the fault gone, finishes the user.
TEST(KeptUserTest, AUserAFileKeptStaysUntilTheNextRunFinishesIt) {
  struct Case {
    const char* name;
    std::function<void(test::FaultEnv*)> fault;
    std::string SystemPaths::*dir;  // where the file named for the kept users is
    const char* file;
    std::vector<int32_t> kept;  // of the selected users 2 and 3
  };
  const Case cases[] = {
      {"a message base that can't be read",
       [](test::FaultEnv* env) { env->FailReads("EMAIL.DAT"); },
       &SystemPaths::message_dir,
       "EMAIL.DAT",
       {2, 3}},
      {"a handle list that can't be read",
       [](test::FaultEnv* env) { env->FailOpen("HANDLES.UIP", OpenMode::kRead); },
       &SystemPaths::main_dir,
       "HANDLES.UIP",
       {2, 3}},
      {"a network list that can't be read (it names a handle list)",
       [](test::FaultEnv* env) { env->FailOpen("NET.4", OpenMode::kRead); },
       &SystemPaths::data_dir,
       "NET.4",
       {2, 3}},
      {"a vote file that can't be written",
       [](test::FaultEnv* env) { env->FailOpen("VOTE1.DAT", OpenMode::kWrite); },
       &SystemPaths::data_dir,
       "VOTE1.DAT",
       {2, 3}},
      {"a personal file that can't be deleted",
       [](test::FaultEnv* env) { env->FailRemove("AB2.DAT"); },
       &SystemPaths::data_dir,
       "AB2.DAT",
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracedBoard b;
    const std::string file = JoinPath(b.board.paths().*c.dir, c.file);
    test::FaultEnv env;
    env.RecordStarts();
    c.fault(&env);
    KeptUsers kept;
    { EXPECT_FALSE(DeleteUser(RemovalContext{.env = env}, {2, 3}, &kept)); }

    std::vector<std::string> want_started, want_logged, logged;
    for (int32_t n : {2, 3}) {
      if (std::count(c.kept.begin(), c.kept.end(), n) == 0) {
        want_started.push_back(std::to_string(n));
        EXPECT_FALSE(kept.Contains(n)) << n;
        continue;
      }
      EXPECT_EQ(kept.FileOf(n), file) << n;
      EXPECT_EQ(b.UserBytes(n), b.UserBytesBefore(n)) << n;
      EXPECT_EQ(b.IndexBytes(n), b.IndexBytesBefore(n)) << n;
      want_logged.push_back("modNalk DeleteUser - user " + std::to_string(n) + " is not deleted: " +
                            file + " could not be purged of the user; the next purge tries again");
    }
    for (const std::string& line : b.board.ErrorLog()) {
      std::string entry = LogEntryOf(line);
      if (entry.rfind("modNalk DeleteUser - ", 0) == 0) logged.push_back(entry);
    }
    EXPECT_EQ(kept.size(), c.kept.size());
    EXPECT_EQ(logged, want_logged);
    EXPECT_EQ(env.started(), want_started);
    EXPECT_EQ(b.UserBytes(1), b.UserBytesBefore(1));

    // The next run selects both again; with the fault gone it finishes them.
    test::FaultEnv healthy;
    healthy.RecordStarts();
    {
      KeptUsers none;
      EXPECT_TRUE(DeleteUser(RemovalContext{.env = healthy}, {2, 3}, &none));
      EXPECT_TRUE(none.empty());
    }
    b.ExpectBothDeleted();
    EXPECT_EQ(healthy.started(), (std::vector<std::string>{"2", "3"}));
  }
}

// The same board without a fault: both users go in one run, as before.
TEST(KeptUserTest, AHealthyBoardKeepsNobody) {
  TracedBoard b;
  test::FaultEnv env;
  env.RecordStarts();
  KeptUsers kept;
  EXPECT_TRUE(DeleteUser(RemovalContext{.env = env}, {2, 3}, &kept));
  EXPECT_TRUE(kept.empty());
  b.ExpectBothDeleted();
  EXPECT_EQ(env.started(), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(b.board.ErrorLog().empty());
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

// A run that ended between writing one of its own lists' work copy and
// putting it in place leaves the copy in DataDir: the next run's start
// removes it, and nothing of the board's beside it.
TEST_F(ScrubUserTest, TheNextStartRemovesTheWorkCopiesOfTheRunsOwnLists) {
  Env& env = *PlatformEnv();
  const std::string users = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
  for (const char* name : {"TAMREL.CLN.tamrel-work", "TAMREL.WRN.tamrel-work"}) {
    WriteFileBytes(board_.DataFile(name), "left by a run that ended");
  }
  WriteFileBytes(board_.DataFile("TAMREL.CLN"), "5\r\n");
  RemoveInterruptedWork(env);
  EXPECT_FALSE(PathExists(board_.DataFile("TAMREL.CLN.tamrel-work")));
  EXPECT_FALSE(PathExists(board_.DataFile("TAMREL.WRN.tamrel-work")));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("TAMREL.CLN")), "5\r\n");
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users);
}

TEST_F(ScrubUserTest, VotesAndPersonalFilesStopAtTheFirstGap) {
  Env& env = *PlatformEnv();
  const std::string cells = std::string("\x01\x00\x02\x00\x03\x00", 6);
  for (int vote : {1, 2, 4}) {
    WriteFileBytes(board_.DataFile("VOTE" + std::to_string(vote) + ".DAT"), cells);
  }
  for (const char* name : {"MM2.1", "MM2.2", "MM2.4", "AB2.DAT", "IRC2.DAT", "MM3.1"}) {
    WriteFileBytes(board_.DataFile(name), "x");
  }

  KeptUsers kept;
  ASSERT_TRUE(ScrubUser(RemovalContext{.env = env}, {2}, &kept));
  EXPECT_TRUE(kept.empty());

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
// lower ones, so that the next run still finds all that are left, and keeps
// its user.
TEST_F(ScrubUserTest, APersonalFileThatStaysKeepsTheLowerNumbersAndTheUser) {
  for (const char* name : {"MM2.1", "MM2.2", "MM2.3"}) WriteFileBytes(board_.DataFile(name), "x");
  test::FaultEnv env;
  env.FailRemove("MM2.2");
  {
    KeptUsers kept;
    EXPECT_FALSE(ScrubUser(RemovalContext{.env = env}, {2}, &kept));
    EXPECT_EQ(kept.FileOf(2), JoinPath(board_.paths().data_dir, "MM2.2"));
  }
  EXPECT_FALSE(PathExists(board_.DataFile("MM2.3")));
  EXPECT_TRUE(PathExists(board_.DataFile("MM2.2")));
  EXPECT_EQ(ReadFileBytes(board_.DataFile("MM2.1")), "x");
  std::vector<std::string> log = board_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("modNalk ScrubUser - can't delete "), std::string::npos) << log[0];

  KeptUsers kept;
  ASSERT_TRUE(ScrubUser(RemovalContext{.env = *PlatformEnv()}, {2}, &kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(PathExists(board_.DataFile("MM2.2")));
  EXPECT_FALSE(PathExists(board_.DataFile("MM2.1")));
}

// Names that differ only in letter case are two files only where the file
// system tells case apart.
#ifndef _WIN32
TEST_F(ScrubUserTest, PersonalFilesAreFoundRegardlessOfLetterCase) {
  Env& env = *PlatformEnv();
  // Names as a board copied from DOS may hold them; where a name is there as
  // written and in another case too, the one as written goes.
  for (const char* name :
       {"mm2.1", "Mm2.2", "mm2.4", "AB2.DAT", "ab2.dat", "irc2.Dat", "mm3.1", "MM22.1"}) {
    WriteFileBytes(board_.DataFile(name), "x");
  }

  KeptUsers kept;
  ASSERT_TRUE(ScrubUser(RemovalContext{.env = env}, {2}, &kept));

  for (const char* name : {"mm2.1", "Mm2.2", "AB2.DAT", "irc2.Dat"}) {
    EXPECT_FALSE(PathExists(board_.DataFile(name))) << name;
  }
  for (const char* name : {"mm2.4", "ab2.dat", "mm3.1", "MM22.1"}) {
    EXPECT_TRUE(PathExists(board_.DataFile(name))) << name;
  }
}
#endif  // _WIN32

TEST_F(ScrubUserTest, FiltersBothHandleLists) {
  Env& env = *PlatformEnv();
  WriteFileBytes(board_.MainFile("HANDLES.UIP"), "One,1\r\nTwo,2\r\nThree,3\r\n");
  std::string netdir = board_.root() + "/net4";
  WriteFileBytes(netdir + "/HANDLES.FID", "One,1,a\r\nThree,3,c\r\n");
  WriteFileBytes(board_.DataFile("NET.4"), "NAME=Four\r\nNETDIR=" + netdir + "\r\n");

  KeptUsers kept;
  ASSERT_TRUE(ScrubUser(RemovalContext{.env = env}, {1, 2}, &kept));

  EXPECT_EQ(ReadFileBytes(board_.MainFile("HANDLES.UIP")), "Three,3\r\n");
  EXPECT_EQ(ReadFileBytes(netdir + "/HANDLES.FID"), "Three,3,c\r\n");
}

// A failed step no longer ends the scrub: the user it keeps is not marked
// deleted, and the later steps leave the next run less to do.
TEST_F(ScrubUserTest, AHandleListFailureKeepsTheUsersAndTheLaterStepsGoOn) {
  WriteFileBytes(board_.MainFile("HANDLES.UIP"), "Two,2\r\n");
  WriteFileBytes(board_.DataFile("VOTE1.DAT"), std::string(6, '\x05'));
  WriteFileBytes(board_.DataFile("AB2.DAT"), "x");
  test::FaultEnv env;
  env.FailOpen("HANDLES.UIP", OpenMode::kRead);

  KeptUsers kept;
  EXPECT_FALSE(ScrubUser(RemovalContext{.env = env}, {2}, &kept));

  EXPECT_EQ(kept.FileOf(2), JoinPath(board_.paths().main_dir, "HANDLES.UIP"));
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFileBytes(board_.MainFile("HANDLES.UIP")), "Two,2\r\n");
  EXPECT_EQ(ReadFileBytes(board_.DataFile("VOTE1.DAT")),
            std::string("\x05\x05\x00\x00\x05\x05", 6));
  EXPECT_FALSE(PathExists(board_.DataFile("AB2.DAT")));
  ASSERT_EQ(board_.ErrorLog().size(), 1u);
  EXPECT_NE(board_.ErrorLog()[0].find("modNalk ScrubUser - "), std::string::npos);
}

}  // namespace
}  // namespace tamrel
