// A purge and its /UNDO, whole runs inside the test process: what the
// archive holds goes back where the board has not reused its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_state.h"
#include "run/exemptions.h"
#include "run_env.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

// On boards of several seeds.
class UndoTest : public WholeRunTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The purge without the sysop's notice: its e-mail stays, by design.
  UndoTest() : WholeRunTest("/NOTCALLED=400") {}
  SampleBoardOptions BoardOptions() const override {
    SampleBoardOptions options = WholeRunTest::BoardOptions();
    options.seed = GetParam();
    return options;
  }
  int Undo(const std::string& command) {
    undo_ = std::make_unique<RunEnv>(PlatformEnv(), command, kWholeRunNow);
    return RunMain(undo_.get());
  }
  std::unique_ptr<RunEnv> undo_;
};

TEST_P(UndoTest, ThePurgeUndoneLeavesEveryFileAsItWas) {
  ASSERT_EQ(RunMain(run_env()), 0);
  const BoardFiles purged = ReadGot();
  const std::set<int32_t> users = PurgedUsers(before_, purged);
  ASSERT_FALSE(users.empty());

  ASSERT_EQ(Undo("/UNDO /DRYRUN"), 0);
  EXPECT_NE(undo_->console_text.find(std::to_string(users.size()) + " user(s) would be restored."),
            std::string::npos)
      << undo_->console_text;
  EXPECT_EQ(ReadGot(), purged);

  ASSERT_EQ(Undo("/UNDO"), 0);
  EXPECT_NE(undo_->console_text.find(std::to_string(users.size()) + " user(s) restored."),
            std::string::npos)
      << undo_->console_text;
  const BoardFiles got = ReadGot();
  const BoardFiles have = LastingFiles(got);
  for (const std::string& p : DifferingFiles(LastingFiles(before_), have)) ADD_FAILURE() << p;
  EXPECT_TRUE(PurgedUsers(before_, got).empty());

  // Once restored, an archive gives nothing back a second time, by name
  // either; a name no archive has is said so.
  ASSERT_EQ(Undo("/UNDO"), 0);
  EXPECT_NE(undo_->console_text.find("No purge to undo."), std::string::npos);
  std::string name;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(dir()) / "DATA" / "TAMREL.ARC")) {
    name = entry.path().filename().string();
  }
  ASSERT_EQ(name.size(), 15u) << name;  // YYYYMMDD-HHMMSS
  ASSERT_EQ(Undo("/UNDO=" + name), 0);
  EXPECT_NE(undo_->console_text.find("The purge " + name + " was undone before; nothing restored."),
            std::string::npos)
      << undo_->console_text;
  ASSERT_EQ(Undo("/UNDO=20000101-000000"), kExitNoBoard);
  EXPECT_NE(undo_->console_text.find("No purge 20000101-000000 to undo; tamrel /ARCHIVES lists the "
                                     "archives."),
            std::string::npos)
      << undo_->console_text;
  EXPECT_EQ(LastingFiles(ReadGot()), have);
}

// Between the purge and its /UNDO the board stores an e-mail, gives a purged
// user's record and index entry to a new user, casts a vote in a purged
// user's cell and makes a personal file of a purged user's name again: all
// of that stays, is named in the error log, and everything else goes back.
TEST_P(UndoTest, WhatTheBoardWroteSinceThePurgeStays) {
  namespace mh = message_header_layout;
  ASSERT_EQ(RunMain(run_env()), 0);
  BoardFiles board = ReadGot();
  const std::set<int32_t> users = PurgedUsers(before_, board);
  ASSERT_GE(users.size(), 2u);
  const int32_t reused = *users.begin();
  // One with an address book (the sample board gives some users none).
  int32_t voter = 0;
  for (int32_t u : users) {
    if (u != reused && before_.count("DATA/AB" + std::to_string(u) + ".DAT") != 0) voter = u;
  }
  ASSERT_NE(voter, 0);

  // An e-mail to user 1, its text after the last one.
  ASSERT_GE(board.at("MSGS/EMAIL.DAT").size(), mh::kSize);
  const std::string text = "Stored between the purge and its undo.\r\n";
  std::string header = AppendMail(&board, 1, 9000001, text);
  // A new user in a purged user's record and index entry.
  GiveToANewcomer(&board, reused);
  const size_t r = static_cast<size_t>(reused - 1) * user_layout::kSize;
  const size_t i = static_cast<size_t>(reused - 1) * user_index_layout::kSize;
  // A vote in a purged user's cell.
  std::string& votes = board.at("DATA/VOTE1.DAT");
  const size_t cell = static_cast<size_t>(voter - 1) * vote_layout::kCellSize;
  ASSERT_LE(cell + vote_layout::kCellSize, votes.size());
  // A vote unlike the one the purged user had.
  std::string vote("\x7f\x00", vote_layout::kCellSize);
  if (before_.at("DATA/VOTE1.DAT").compare(cell, vote.size(), vote) == 0) vote[0] = '\x7e';
  votes.replace(cell, vote_layout::kCellSize, vote);
  // A personal file of a purged user's name, with new content.
  const std::string book = "DATA/AB" + std::to_string(voter) + ".DAT";
  ASSERT_EQ(board.count(book), 0u);
  ASSERT_EQ(before_.count(book), 1u);
  board[book] = "a new address book";
  const BoardFiles between = board;
  RestoreTo(between);

  // The user whose record the board gave away is not among the restored.
  ASSERT_EQ(Undo("/UNDO /DRYRUN"), 0);
  EXPECT_NE(
      undo_->console_text.find(std::to_string(users.size() - 1) + " user(s) would be restored."),
      std::string::npos)
      << undo_->console_text;
  ASSERT_EQ(Undo("/UNDO"), kExitProblems);
  EXPECT_NE(undo_->console_text.find(std::to_string(users.size() - 1) + " user(s) restored.\r\n" +
                                     "1 user(s) could not be restored; NLKERROR.LOG says why.\r\n"),
            std::string::npos)
      << undo_->console_text;
  const BoardFiles got = ReadGot();
  BoardFiles want = before_;
  for (const char* path :
       {"MSGS/EMAIL.DAT", "MSGS/EMAIL.BIN", "DATA/USERFILE.IDX", "DATA/VOTE1.DAT"}) {
    want[path] = between.at(path);
  }
  // The e-mail after the messages put back; the rest as before the purge.
  want["MSGS/EMAIL.DAT"] = before_.at("MSGS/EMAIL.DAT") + header;
  header.replace(mh::kTextOffset.offset, 4, std::string(4, '\0'));
  std::string moved = want["MSGS/EMAIL.DAT"];
  PutInt32(reinterpret_cast<uint8_t*>(moved.data() + moved.size() - mh::kSize), mh::kTextOffset,
           static_cast<int32_t>(before_.at("MSGS/EMAIL.BIN").size() + 1));
  want["MSGS/EMAIL.DAT"] = moved;
  want["MSGS/EMAIL.BIN"] = before_.at("MSGS/EMAIL.BIN") + text;
  // The reused record keeps the new user; the index entry too.
  want["DATA/USERFILE.DAT"] = before_.at("DATA/USERFILE.DAT");
  want["DATA/USERFILE.DAT"].replace(r, user_layout::kSize, between.at("DATA/USERFILE.DAT"), r,
                                    user_layout::kSize);
  want["DATA/USERFILE.IDX"] = before_.at("DATA/USERFILE.IDX");
  want["DATA/USERFILE.IDX"].replace(i, user_index_layout::kSize, between.at("DATA/USERFILE.IDX"), i,
                                    user_index_layout::kSize);
  // The vote cell keeps the new vote, the others go back.
  want["DATA/VOTE1.DAT"] = before_.at("DATA/VOTE1.DAT");
  want["DATA/VOTE1.DAT"].replace(cell, vote_layout::kCellSize, between.at("DATA/VOTE1.DAT"), cell,
                                 vote_layout::kCellSize);
  want[book] = "a new address book";

  for (const std::string& p : DifferingFiles(LastingFiles(want), LastingFiles(got))) {
    ADD_FAILURE() << p;
  }
  const std::string& log = got.count(kErrorLog) != 0 ? got.at(kErrorLog) : "";
  std::vector<std::string> named = {"the record of user " + std::to_string(reused),
                                    "the index entry of user " + std::to_string(reused),
                                    "AB" + std::to_string(voter) + ".DAT"};
  // A cell that held no vote was not archived: nothing of it to name.
  if (before_.at("DATA/VOTE1.DAT")
          .compare(cell, vote_layout::kCellSize, std::string(vote_layout::kCellSize, '\0')) != 0) {
    named.push_back("the cell of user " + std::to_string(voter));
  }
  for (const std::string& what : named) {
    EXPECT_NE(log.find(what), std::string::npos) << what << " is not named in\n" << log;
  }
  // The address book the board made again stays; the purged one stays in
  // the archive.
  bool archived = false;
  for (const auto& [path, bytes] : got) {
    archived |= IsArchivePath(path) && bytes == before_.at(book);
  }
  EXPECT_TRUE(archived);
}

// Archives older than 30 days go when a purge starts, with their folders of
// personal files; a link among them goes as a link. A dry run keeps them.
class ArchiveCleanupTest : public WholeRunTest {
 protected:
  ArchiveCleanupTest() : WholeRunTest("/NOTCALLED=400 /DRYRUN") {}
};

TEST_F(ArchiveCleanupTest, ArchivesOlderThanThirtyDaysGoWhenAPurgeStarts) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(dir()) / "DATA" / "TAMREL.ARC";
  // "Today" is 2025-06-15: the first is 45 days old, the second 5.
  const fs::path old_one = root / "20250501-120000", young = root / "20250610-120000";
  const fs::path outside = fs::path(root_) / "outside.txt";
  for (const fs::path& d : {old_one / "F0", young / "F0"}) fs::create_directories(d);
  for (const fs::path& f : {old_one / "USERS", old_one / "F0" / "AB9.DAT", young / "USERS",
                            young / "F0" / "AB9.DAT", outside}) {
    std::ofstream(f) << "kept";
  }
  std::error_code no_links;  // Windows may not let this account make one
  fs::create_symlink(outside, old_one / "F0" / "IRC9.DAT", no_links);

  ASSERT_EQ(RunMain(run_env()), 0);  // a dry run
  EXPECT_TRUE(fs::exists(old_one / "F0" / "AB9.DAT"));

  RunEnv purge(PlatformEnv(), "/NOTCALLED=400", kWholeRunNow);
  ASSERT_EQ(RunMain(&purge), 0);
  EXPECT_FALSE(fs::exists(old_one));
  // It goes with a line, on the console and in the purge log.
  const std::string line = "Archive 20250501-120000 removed: it is older than 30 days.\r\n";
  EXPECT_NE(purge.console_text.find(line), std::string::npos) << purge.console_text;
  EXPECT_NE(ReadFileBytes((fs::path(dir()) / "DATA" / "TAMREL.LOG").string()).find(line),
            std::string::npos);
  EXPECT_EQ(purge.console_text.find("20250610-120000 removed"), std::string::npos);
  EXPECT_TRUE(fs::exists(young / "F0" / "AB9.DAT"));
  std::ifstream kept(outside);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "kept") << "a link's target was touched";
}

std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string PadLeft(size_t number, size_t width) {
  std::string text = std::to_string(number);
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Two purges, the newer one without an archive: a plain /UNDO does not reach
// past it to the older one unasked, /ARCHIVES lists both, /UNDO=<name> puts
// back the one named.
class ArchiveListTest : public WholeRunTest {
 protected:
  ArchiveListTest() : WholeRunTest("/NOTCALLED=400 /KEEP=1-30") {}

  int Run(const std::string& command, std::string* out) {
    RunEnv env(PlatformEnv(), command, kWholeRunNow);
    const int status = RunMain(&env);
    *out = env.console_text + env.stderr_text;
    return status;
  }
};

TEST_F(ArchiveListTest, APlainUndoStopsAtANewerPurgeThatKeptNoArchive) {
  namespace fs = std::filesystem;
  ASSERT_EQ(RunMain(run_env()), kExitDone);
  const BoardFiles first = ReadGot();
  const std::set<int32_t> older = PurgedUsers(before_, first);
  std::string out;
  ASSERT_EQ(Run("/NOTCALLED=400 /ARCHIVE=NO", &out), kExitDone);
  const BoardFiles second = ReadGot();
  const std::set<int32_t> newer = PurgedUsers(first, second);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  EXPECT_NE(out.find(std::to_string(newer.size()) + " user(s) purged; no archive kept.\r\n"),
            std::string::npos)
      << out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(dir()) / "DATA" / "TAMREL.ARC")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // Both in the same second: the newer one's name has a suffix.
  const std::string& kept = names[0];
  const std::string& not_kept = names[1];
  ASSERT_EQ(not_kept, kept + "-2");

  ASSERT_EQ(Run("/UNDO", &out), kExitProblems);
  const std::string stopped = "Nothing put back: the newest purge, " + not_kept +
                              ", kept no archive; tamrel /UNDO=" + kept +
                              " puts back the one before.\r\n";
  EXPECT_NE(out.find(stopped), std::string::npos) << out;
  EXPECT_EQ(ReadGot(), second);

  // "2025-06-15" is the day of the purges; both go from the 31st day on.
  // Under the one kept, who is still in it.
  ASSERT_EQ(Run("/ARCHIVES", &out), kExitDone);
  const std::string list =
      "Archive            Users Undone     Removed from\r\n"
      "----------------- ------ ---------- ------------\r\n" +
      PadRight(kept, 17) + " " + PadLeft(older.size(), 6) + " no         07-16-2025\r\n" +
      "  still in it: " + UserListText(older) + "\r\n" + PadRight(not_kept, 17) + " " +
      PadLeft(newer.size(), 6) + " not kept   07-16-2025\r\n";
  EXPECT_NE(out.find(list), std::string::npos) << out;
  EXPECT_EQ(ReadGot(), second);

  ASSERT_EQ(Run("/UNDO=" + kept, &out), kExitDone);
  EXPECT_NE(out.find("Putting back the purge " + kept + ".\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(older.size()) + " user(s) restored.\r\n"), std::string::npos)
      << out;
  EXPECT_EQ(PurgedUsers(before_, ReadGot()), newer);

  // The older one undone, nothing older is left; the newer one gives nothing.
  ASSERT_EQ(Run("/UNDO", &out), kExitProblems);
  EXPECT_NE(out.find("kept no archive; there is no older purge to undo."), std::string::npos)
      << out;
  ASSERT_EQ(Run("/UNDO=" + not_kept, &out), kExitNoBoard);
  EXPECT_NE(out.find("The purge " + not_kept + " kept no archive; nothing can be put back."),
            std::string::npos)
      << out;
  ASSERT_EQ(Run("/ARCHIVES", &out), kExitDone);
  EXPECT_NE(out.find(PadLeft(older.size(), 6) + " yes "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, UndoTest, ::testing::Values(7u, 11u, 23u, 42u));

}  // namespace
}  // namespace tamrel::test
