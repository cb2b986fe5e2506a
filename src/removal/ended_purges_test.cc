#include "removal/ended_purges.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "board_builder.h"
#include "common/file_util.h"
#include "removal/delete_user.h"
#include "removal/purge_archive.h"
#include "removal/restore_users.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::ReadFileBytes;
using test::WriteBytesAtOffset;

// The span of a user record the deletion writes in one go.
constexpr size_t kMarkFrom = user_layout::kFlags.offset;
constexpr size_t kMarkTo = user_layout::kDeleted.offset + sizeof(int16_t);

// Three users whose every byte is set; user 2 purged with an archive, as a
// purge that then ended before it was complete leaves them.
class EndedPurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env& env = *PlatformEnv();
    for (int32_t n = 1; n <= 3; ++n)
      board_.AddUser(BoardBuilder::FullUser("User " + std::to_string(n), n));
    users_before_ = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    index_before_ = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
    std::string err;
    archive_ = PurgeArchive::Create(env, Root(), "20261213-031500", &err);
    ASSERT_NE(archive_, nullptr) << err;
    ASSERT_TRUE(DeleteUser(RemovalContext{.env = env, .archive = archive_.get()}, {2}));
    users_marked_ = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
    index_marked_ = ReadFileBytes(board_.DataFile("USERFILE.IDX"));
    ASSERT_NE(users_marked_, users_before_);
    ASSERT_NE(index_marked_, index_before_);
  }

  std::string Root() const { return JoinPath(board_.paths().data_dir, kArchiveDirName); }
  static size_t RecordAt(int32_t n) { return static_cast<size_t>(n - 1) * user_layout::kSize; }
  static size_t EntryAt(int32_t n) { return static_cast<size_t>(n - 1) * user_index_layout::kSize; }

  // User 2's record holds the mark up to byte cut of the deletion's span
  // and the old bytes after it; the index entry the mark's first index_cut
  // bytes.
  void TearMark(size_t cut, size_t index_cut) {
    std::string users = users_before_;
    users.replace(RecordAt(2) + kMarkFrom, cut, users_marked_, RecordAt(2) + kMarkFrom, cut);
    test::WriteFileBytes(board_.DataFile("USERFILE.DAT"), users);
    std::string index = index_before_;
    index.replace(EntryAt(2), index_cut, index_marked_, EntryAt(2), index_cut);
    test::WriteFileBytes(board_.DataFile("USERFILE.IDX"), index);
  }

  BoardBuilder board_;
  std::unique_ptr<PurgeArchive> archive_;
  std::string users_before_, index_before_, users_marked_, index_marked_;
};

// A power cut tears the deletion's one write at a page boundary, or keeps the
// index entry's write and not the record's: the next run's start finishes
// the mark, and /UNDO gives back the record and the entry as they were.
TEST_F(EndedPurgeTest, AMarkBegunIsFinishedAndUndoneByteForByte) {
  Env& env = *PlatformEnv();
  const size_t span = kMarkTo - kMarkFrom;
  struct Case {
    size_t record_cut, index_cut;
  } cases[] = {
      {1, user_index_layout::kSize},
      {13, user_index_layout::kSize},
      {span - 1, user_index_layout::kSize},
      {0, user_index_layout::kSize},
      {span, 50},
      {span / 2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("record torn after " + std::to_string(c.record_cut) + ", index entry after " +
                 std::to_string(c.index_cut));
    TearMark(c.record_cut, c.index_cut);
    FinishEndedPurges(env, Root());
    EXPECT_EQ(test::ByteDiff(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users_marked_), "");
    EXPECT_EQ(test::ByteDiff(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index_marked_), "");

    TearMark(c.record_cut, c.index_cut);
    std::vector<int32_t> back;
    EXPECT_EQ(RestoreUsers(env, {archive_.get()}, {2}, &back), Restored::kAll);
    EXPECT_EQ(back, std::vector<int32_t>{2});
    EXPECT_EQ(test::ByteDiff(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users_before_), "");
    EXPECT_EQ(test::ByteDiff(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index_before_), "");
  }
}

// A user the purge never reached is left to the walk, one it marked whole
// stays so, one the board changed since is left as it is (and logged), and
// an archive that is complete is not looked at.
TEST_F(EndedPurgeTest, OnlyAMarkBegunIsFinished) {
  Env& env = *PlatformEnv();
  TearMark(0, 0);
  FinishEndedPurges(env, Root());
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users_before_);
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.IDX")), index_before_);

  TearMark(kMarkTo - kMarkFrom, user_index_layout::kSize);
  FinishEndedPurges(env, Root());
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), users_marked_);

  TearMark(5, user_index_layout::kSize);
  // The board wrote the security level since (neither the old value nor 0).
  WriteBytesAtOffset(board_.DataFile("USERFILE.DAT"),
                     static_cast<int64_t>(RecordAt(2) + user_layout::kSecurityLevel.offset),
                     std::string("\x07\x00", 2));
  const std::string changed = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
  FinishEndedPurges(env, Root());
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), changed);
  ASSERT_FALSE(board_.ErrorLog().empty());
  EXPECT_NE(board_.ErrorLog().back().find("the board changed it since"), std::string::npos);

  TearMark(5, user_index_layout::kSize);
  std::string err;
  ASSERT_TRUE(archive_->SetState(kArchiveComplete, &err)) << err;
  const std::string torn = ReadFileBytes(board_.DataFile("USERFILE.DAT"));
  FinishEndedPurges(env, Root());
  EXPECT_EQ(ReadFileBytes(board_.DataFile("USERFILE.DAT")), torn);
}

// The archives a finished purge continues are one purge with it, whichever
// of them is named; archives apart stay apart.
TEST_F(EndedPurgeTest, ArchivesThatContinueEachOtherAreOnePurge) {
  Env& env = *PlatformEnv();
  std::string err;
  std::vector<std::string> ended;
  ASSERT_TRUE(EndedPurges(env, Root(), &ended));
  EXPECT_EQ(ended, std::vector<std::string>{archive_->Name()});
  auto second = PurgeArchive::Create(env, Root(), "20261214-031500", &err);
  ASSERT_NE(second, nullptr) << err;
  ASSERT_TRUE(NoteContinued(second.get(), {archive_->Name()}, &err)) << err;
  auto third = PurgeArchive::Create(env, Root(), "20261215-031500", &err);
  ASSERT_NE(third, nullptr) << err;
  ASSERT_TRUE(third->SetState(kArchiveComplete, &err)) << err;
  // The second ended too; the first is continued.
  ASSERT_TRUE(EndedPurges(env, Root(), &ended));
  EXPECT_EQ(ended, std::vector<std::string>{second->Name()});
  const std::vector<std::string> one = {archive_->Name(), second->Name()};
  EXPECT_EQ(OnePurge(env, Root(), archive_->Name()), one);
  EXPECT_EQ(OnePurge(env, Root(), second->Name()), one);
  EXPECT_EQ(OnePurge(env, Root(), third->Name()), std::vector<std::string>{third->Name()});
}

}  // namespace
}  // namespace tamrel
