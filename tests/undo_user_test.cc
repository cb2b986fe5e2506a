// /UNDO=<archive> /USER=<n>: some users of a purge put back, whole runs
// inside the test process. The board then is what a purge that never
// selected them leaves, byte for byte; the rest go back later, and the
// board is as it was before the purge.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_state.h"
#include "common/text.h"
#include "removal/purge_archive.h"
#include "run/exemptions.h"
#include "run_env.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

namespace mh = message_header_layout;

constexpr char kPurge[] = "/NOTCALLED=400";

// The message ids of the user's messages in each base the purge takes them
// from, as "<BASE>: message <id> ".
std::vector<std::string> MessagesOf(const BoardFiles& board, int32_t user) {
  const struct {
    const char* base;
    Int32Field owner;
  } bases[] = {{"EMAIL", mh::kToUserNo}, {"SNTEMAIL", mh::kFromUserNo}, {"ONELINE", mh::kToUserNo}};
  std::vector<std::string> named;
  for (const auto& b : bases) {
    const std::string path = std::string("MSGS/") + b.base;
    std::string problem, orphan;
    for (const BaseMessage& m :
         ReadBaseMessages(board.at(path + ".DAT"), board.at(path + ".BIN"), &problem, &orphan)) {
      const auto* h = reinterpret_cast<const uint8_t*>(m.header.data());
      if (GetInt32(h, b.owner) == user) {
        named.push_back(std::string(b.base) + ": message " +
                        std::to_string(GetInt32(h, mh::kMessageId)) + " ");
      }
    }
  }
  return named;
}

class UndoUserTest : public WholeRunTest {
 protected:
  UndoUserTest() : WholeRunTest(kPurge) {}

  int Run(const std::string& command) {
    env_ = std::make_unique<RunEnv>(PlatformEnv(), command, kWholeRunNow);
    return RunMain(env_.get());
  }
  std::string Out() const { return env_->console_text + env_->stderr_text; }

  // Purges, and answers the archive; purged_ the users it took.
  std::string Purge() {
    EXPECT_EQ(RunMain(run_env()), kExitDone) << run_env()->console_text;
    after_ = ReadGot();
    purged_ = PurgedUsers(before_, after_);
    const std::vector<std::string> names = ArchiveNames(after_);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names.back();
  }

  // What the purge leaves (its lasting files) when it never selects kept;
  // the board on the disk stays as it is.
  BoardFiles PurgedKeeping(const std::set<int32_t>& kept) {
    const BoardFiles now = ReadGot();
    RestoreTo(before_);
    EXPECT_EQ(Run(std::string(kPurge) + " /KEEP=" + UserListText(kept)), kExitDone) << Out();
    const BoardFiles purged = LastingFiles(ReadGot());
    RestoreTo(now);
    return purged;
  }

  // The board against the purge that never selected kept.
  void ExpectAsIfNeverSelected(const std::set<int32_t>& kept, const std::string& step) {
    const BoardFiles got = LastingFiles(ReadGot());
    for (const std::string& p : DifferingFiles(PurgedKeeping(kept), got)) {
      ADD_FAILURE() << step << ": " << p;
    }
  }

  // The purged user with the most holdings (messages, lines, cells, files).
  int32_t RichestPurgedUser() {
    int32_t richest = 0;
    size_t most = 0;
    for (const auto& [user, holdings] : HoldingsOfUsers(before_, purged_)) {
      if (holdings.size() > most) {
        most = holdings.size();
        richest = user;
      }
    }
    return richest;
  }

  std::unique_ptr<RunEnv> env_;
};

// On boards of several seeds: one user back, then a list, then one by
// handle, then the rest with a plain /UNDO.
class UndoUserSeedTest : public UndoUserTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  SampleBoardOptions BoardOptions() const override {
    SampleBoardOptions options = UndoUserTest::BoardOptions();
    options.seed = GetParam();
    return options;
  }
};

TEST_P(UndoUserSeedTest, UsersPutBackAreAsIfNeverSelectedAndTheRestGoBackAfter) {
  const std::string archive = Purge();
  ASSERT_GE(purged_.size(), 6u);
  const int32_t first = RichestPurgedUser();
  ASSERT_GT(HoldingsOf(before_, first).size(), 4u);
  const std::string undo = "/UNDO=" + archive;

  // A dry run names each item and changes nothing.
  ASSERT_EQ(Run(undo + " /USER=" + std::to_string(first) + " /DRYRUN"), kExitDone);
  EXPECT_EQ(ReadGot(), after_);
  std::vector<std::string> items = MessagesOf(before_, first);
  items.push_back("the record of user " + std::to_string(first));
  items.push_back("the index entry of user " + std::to_string(first));
  for (const std::string& item : items) {
    EXPECT_NE(Out().find("       " + item), std::string::npos) << item << " not listed in\n"
                                                               << Out();
  }
  EXPECT_NE(Out().find("1 user(s) would be restored."), std::string::npos) << Out();

  ASSERT_EQ(Run(undo + " /USER=" + std::to_string(first)), kExitDone) << Out();
  EXPECT_NE(Out().find("Putting back user " + std::to_string(first) + " of the purge " + archive),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("1 user(s) restored."), std::string::npos) << Out();
  std::set<int32_t> back = {first};
  ExpectAsIfNeverSelected(back, "one user back");

  // A second time gives nothing.
  const BoardFiles once = ReadGot();
  ASSERT_EQ(Run(undo + " /USER=" + std::to_string(first)), kExitDone);
  EXPECT_NE(Out().find("put back user " + std::to_string(first) + " before; nothing restored."),
            std::string::npos)
      << Out();
  EXPECT_EQ(LastingFiles(ReadGot()), LastingFiles(once));

  // Two more by a list (with a number the purge never took), one by its
  // handle in other letters.
  std::vector<int32_t> rest;
  for (int32_t u : purged_) {
    if (u != first) rest.push_back(u);
  }
  const int32_t second = rest[0], third = rest[rest.size() / 2], fourth = rest.back();
  ASSERT_EQ(Run(undo + " /USER=" + std::to_string(second) + ", " + std::to_string(third) + ",1"),
            kExitDone)
      << Out();
  EXPECT_NE(Out().find("2 user(s) restored."), std::string::npos) << Out();
  back.insert({second, third});
  ExpectAsIfNeverSelected(back, "three users back");

  const size_t handle_at = static_cast<size_t>(fourth - 1) * user_index_layout::kSize;
  const std::string handle = Trim(
      GetText(reinterpret_cast<const uint8_t*>(before_.at("DATA/USERFILE.IDX").data() + handle_at),
              user_index_layout::kHandle));
  std::string other_case = handle;
  for (char& c : other_case) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  ASSERT_FALSE(IsUserList(handle)) << handle;
  ASSERT_EQ(Run(undo + " /USER=\"" + other_case + "\""), kExitDone) << Out();
  back.insert(fourth);
  ExpectAsIfNeverSelected(back, "four users back, the last by handle");

  // The rest with a plain /UNDO of the archive: the board as before.
  ASSERT_EQ(Run(undo), kExitDone) << Out();
  EXPECT_NE(Out().find(std::to_string(purged_.size() - 4) + " user(s) restored."),
            std::string::npos)
      << Out();
  for (const std::string& p : DifferingFiles(LastingFiles(before_), LastingFiles(ReadGot()))) {
    ADD_FAILURE() << "after the rest: " << p;
  }
  EXPECT_TRUE(PurgedUsers(before_, ReadGot()).empty());
  ASSERT_EQ(Run("/UNDO"), kExitDone);
  EXPECT_NE(Out().find("No purge to undo."), std::string::npos) << Out();
}

INSTANTIATE_TEST_SUITE_P(Seeds, UndoUserSeedTest, ::testing::Values(7u, 11u, 23u, 42u));

// A user put back, then a plain /UNDO, then the same user again: each gives
// only what is still in the archive.
TEST_F(UndoUserTest, APlainUndoAfterAUserPutsBackTheOthersOnly) {
  const std::string archive = Purge();
  const int32_t user = *purged_.begin();
  ASSERT_EQ(Run("/UNDO=" + archive + " /USER=" + std::to_string(user)), kExitDone) << Out();
  // A plain /UNDO takes the archive put back in part, and says so.
  ASSERT_EQ(Run("/UNDO /DRYRUN"), kExitDone) << Out();
  EXPECT_NE(Out().find("Would put back the purge " + archive + " (the " +
                       std::to_string(purged_.size() - 1) + " user(s) still in it):"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find(std::to_string(purged_.size() - 1) + " user(s) would be restored."),
            std::string::npos)
      << Out();
  ASSERT_EQ(Run("/UNDO"), kExitDone) << Out();
  EXPECT_NE(Out().find(std::to_string(purged_.size() - 1) + " user(s) restored."),
            std::string::npos)
      << Out();
  EXPECT_EQ(LastingFiles(ReadGot()), LastingFiles(before_));
  ASSERT_EQ(Run("/UNDO=" + archive + " /USER=" + std::to_string(user)), kExitDone);
  EXPECT_NE(Out().find("The purge " + archive + " put back user " + std::to_string(user) +
                       " before; nothing restored."),
            std::string::npos)
      << Out();
  ASSERT_EQ(Run("/ARCHIVES"), kExitDone);
  EXPECT_NE(Out().find(" yes "), std::string::npos) << Out();
  EXPECT_EQ(Out().find("still in it"), std::string::npos) << Out();
}

// An /UNDO of an earlier version, whose notes name a base or a list alone
// (for every user), that stopped after EMAIL's messages went back and
// before it noted so: this version finishes it, and the board is as it was.
TEST_F(UndoUserTest, AnUndoAnEarlierVersionBeganIsFinished) {
  Env& env = *PlatformEnv();
  const std::string archive = Purge();
  // It had put back the personal files, the cells, the lists and EMAIL.
  BoardFiles began = before_;
  for (const char* path : {"MSGS/SNTEMAIL.DAT", "MSGS/SNTEMAIL.BIN", "MSGS/ONELINE.DAT",
                           "MSGS/ONELINE.BIN", "DATA/USERFILE.DAT", "DATA/USERFILE.IDX"}) {
    began[path] = after_.at(path);
  }
  for (const auto& [path, bytes] : after_) {
    const std::string folder = "DATA/TAMREL.ARC/" + archive + "/";
    if (path.starts_with(folder) && path.find('/', folder.size()) == std::string::npos) {
      began[path] = bytes;  // the archive's files, but the personal files moved back
    }
  }
  RestoreTo(began);
  PurgeArchive kept(env, JoinNative(JoinNative(JoinNative(dir(), "DATA"), "TAMREL.ARC"), archive));
  std::vector<ArchiveEntry> done;
  std::string err;
  ASSERT_TRUE(kept.Read(kArchivedDone, &done, &err)) << err;
  ASSERT_GE(done.size(), 4u);
  for (const ArchiveEntry& e : done) {
    const std::string& name = e.fields[0];
    const bool list = name.find_first_of("/\\") != std::string::npos;
    if (!list && name != "EMAIL") continue;
    ASSERT_TRUE(kept.Add(kArchivedUndoing, {name}, &err)) << err;
    if (list) {
      ASSERT_TRUE(kept.Add(kArchivedBack, {name}, &err)) << err;
    }
  }
  ASSERT_TRUE(kept.Flush(&err)) << err;

  ASSERT_EQ(Run("/UNDO"), kExitDone) << Out();
  EXPECT_NE(Out().find(std::to_string(purged_.size()) + " user(s) restored."), std::string::npos)
      << Out();
  for (const std::string& p : DifferingFiles(LastingFiles(before_), LastingFiles(ReadGot()))) {
    ADD_FAILURE() << p;
  }
}

// Between the purge and the put-back the board gives the user's record and
// index entry to somebody new and stores an e-mail: those stay, named in the
// error log (a dry run says so first); what else of the user's can go back
// does; the user is done with, and a second put-back gives nothing.
TEST_F(UndoUserTest, WhatTheBoardReusedStaysAndTheUserIsDoneWith) {
  const std::string archive = Purge();
  ASSERT_GE(purged_.size(), 2u);
  const int32_t user = RichestPurgedUser();
  BoardFiles board = after_;
  GiveToANewcomer(&board, user);
  const size_t r = static_cast<size_t>(user - 1) * user_layout::kSize;
  const size_t i = static_cast<size_t>(user - 1) * user_index_layout::kSize;
  const std::string text = "Stored before the put-back.\r\n";
  AppendMail(&board, 1, 9000001, text);
  RestoreTo(board);
  const std::string undo = "/UNDO=" + archive + " /USER=" + std::to_string(user);

  ASSERT_EQ(Run(undo + " /DRYRUN"), kExitDone);
  EXPECT_NE(Out().find("       the record of user " + std::to_string(user) +
                       ": not put back: the board changed it since the purge\r\n"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("0 user(s) would be restored."), std::string::npos) << Out();
  EXPECT_EQ(ReadGot(), board);

  ASSERT_EQ(Run(undo), kExitProblems) << Out();
  EXPECT_NE(Out().find("Not put back: the record of user " + std::to_string(user) +
                       ": the board changed it since the purge\r\n"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("0 user(s) restored.\r\n1 user(s) could not be restored; NLKERROR.LOG "
                       "says why.\r\n"),
            std::string::npos)
      << Out();
  const BoardFiles got = ReadGot();
  EXPECT_EQ(got.at("DATA/USERFILE.DAT").substr(r, user_layout::kSize),
            board.at("DATA/USERFILE.DAT").substr(r, user_layout::kSize));
  EXPECT_EQ(got.at("DATA/USERFILE.IDX").substr(i, user_index_layout::kSize),
            board.at("DATA/USERFILE.IDX").substr(i, user_index_layout::kSize));
  for (const std::string& what : {"the record of user " + std::to_string(user),
                                  "the index entry of user " + std::to_string(user)}) {
    EXPECT_NE(got.at(kErrorLog).find(what + " is not put back"), std::string::npos)
        << what << "\n"
        << got.at(kErrorLog);
  }
  // The e-mail stored meanwhile comes after the messages put back.
  std::string problem, orphan;
  const std::vector<BaseMessage> mail =
      ReadBaseMessages(got.at("MSGS/EMAIL.DAT"), got.at("MSGS/EMAIL.BIN"), &problem, &orphan);
  EXPECT_EQ(problem, "");
  ASSERT_FALSE(mail.empty());
  EXPECT_EQ(GetInt32(reinterpret_cast<const uint8_t*>(mail.back().header.data()), mh::kMessageId),
            9000001);
  EXPECT_EQ(mail.back().text, text);

  ASSERT_EQ(Run(undo), kExitDone) << Out();
  EXPECT_NE(Out().find("put back user " + std::to_string(user) + " before; nothing restored."),
            std::string::npos)
      << Out();
}

// Two purged users who share a handle (letter case aside), and a handle or a
// list that names nobody of the purge: refused, the candidates named, and
// nothing of the board touched, not even the data stamp.
class UndoUserChoiceTest : public UndoUserTest {
 protected:
  // The board with two of the users the purge takes named "Twin" and
  // "twin" in the index.
  void MakeTwins() {
    Purge();
    ASSERT_GE(purged_.size(), 3u);
    twins_ = {*purged_.begin(), *purged_.rbegin()};
    BoardFiles board = before_;
    std::string& index = board.at("DATA/USERFILE.IDX");
    for (int32_t user : twins_) {
      const size_t at = static_cast<size_t>(user - 1) * user_index_layout::kSize +
                        user_index_layout::kHandle.offset;
      index.replace(at, user_index_layout::kHandle.width,
                    PadText(user == twins_[0] ? "Twin" : "twin", 40, " ", "PAD_RIGHT", true));
    }
    before_ = board;
    RestoreTo(before_);
  }
  std::vector<int32_t> twins_;
};

TEST_F(UndoUserChoiceTest, ANameThatIsNobodyOrTwoIsRefusedBeforeAnythingChanges) {
  ASSERT_NO_FATAL_FAILURE(MakeTwins());
  const std::string archive = Purge();
  const std::string undo = "/UNDO=" + archive;
  const BoardFiles purged = ReadGot();
  const std::string no_one = "/USER=Nobody At All: no user of the purge " + archive +
                             " has that handle; the users still in it:";
  const std::string two = "/USER=TWIN: 2 users of the purge " + archive +
                          " have that handle; /USER=<number> names one of them:";
  int32_t kept = 1;
  while (purged_.count(kept) != 0) ++kept;
  const std::string off_list = "/USER=" + std::to_string(kept) + ": no user of the purge " +
                               archive + " is on that list; the users still in it:";
  const struct {
    std::string command;
    std::string line;
    std::set<int32_t> listed;
  } cases[] = {
      {undo + " /USER=Nobody At All", no_one, purged_},
      {undo + " /USER=TWIN", two, {twins_.begin(), twins_.end()}},
      {undo + " /USER=" + std::to_string(kept) + " /DRYRUN", off_list, purged_},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Run(c.command), kExitUsage) << c.command << "\n" << Out();
    EXPECT_NE(env_->console_text.find(c.line + "\r\n"), std::string::npos) << Out();
    EXPECT_NE(env_->console_text.find("Nothing was changed."), std::string::npos) << Out();
    for (int32_t user : purged_) {
      const std::string line =
          "\r\n" + PadText(std::to_string(user), 6, " ", "PAD_LEFT", true) + " ";
      EXPECT_EQ(env_->console_text.find(line) != std::string::npos, c.listed.count(user) != 0)
          << c.command << ": user " << user << "\n"
          << Out();
    }
    EXPECT_EQ(ReadGot(), purged) << c.command;
  }

  // A number picks one of the two; /ARCHIVES /USER tells where each is.
  ASSERT_EQ(Run(undo + " /USER=" + std::to_string(twins_[1])), kExitDone) << Out();
  ASSERT_EQ(Run("/ARCHIVES /USER=twin"), kExitDone) << Out();
  EXPECT_NE(Out().find("User " + std::to_string(twins_[0]) + " (Twin) is in the archive " +
                       archive + ": tamrel " + undo + " /USER=" + std::to_string(twins_[0]) +
                       " puts them back.\r\n"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("User " + std::to_string(twins_[1]) + " (twin) was in the archive " +
                       archive + " and is put back.\r\n"),
            std::string::npos)
      << Out();
  // Now one of them is left in the archive with that handle.
  ASSERT_EQ(Run(undo + " /USER=tWiN"), kExitDone) << Out();
  EXPECT_NE(Out().find("1 user(s) restored."), std::string::npos) << Out();
  ASSERT_EQ(Run("/ARCHIVES /USER=Nobody At All"), kExitDone);
  EXPECT_NE(Out().find("No archive holds a user /USER=Nobody At All names.\r\n"), std::string::npos)
      << Out();
  // /ARCHIVES: put back in part, and who is still in it.
  std::set<int32_t> still(purged_);
  for (int32_t user : twins_) still.erase(user);
  ASSERT_EQ(Run("/ARCHIVES"), kExitDone);
  EXPECT_NE(Out().find(" in part    "), std::string::npos) << Out();
  EXPECT_NE(Out().find("  still in it: " + UserListText(still) + "\r\n"), std::string::npos)
      << Out();
}

}  // namespace
}  // namespace tamrel::test
