// The built tamrel executable on boards whose file system works against it:
// a disk that fills up, files that belong to the board's account or that the
// running account may not write, a main directory the run can't write, links
// out of the board, and a kept header with an empty text. Whatever a run
// can't do, it leaves the user it could not finish as it was (the next run
// finishes them), keeps every file's owner, group and mode, never touches
// what a link points at outside the board except to rewrite a linked base or
// list at its target, and says so where the sysop will see it.
#ifndef _WIN32  // owners, modes, links and mounts are POSIX
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_builder.h"
#include "board_state.h"
#include "run/exit_status.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
namespace mh = message_header_layout;
using test::BoardFiles;

constexpr int32_t kUsers = 120;
constexpr int64_t kNow = 1750000000;
// The board's calls date from kNow, so today most of its users have been
// away 400 days: /FORCE lets the run-away guard pass what these tests are about.
constexpr char kSwitches[] = "/NOTCALLED=400 /FORCE";
// An account and a group nobody on a test machine uses: the board's own.
constexpr uid_t kBoardUid = 4242;
constexpr gid_t kBoardGid = 4243;

const char* const kBases[] = {"MSGS/EMAIL", "MSGS/SNTEMAIL", "MSGS/ONELINE"};

// Runs tamrel on the board in UTC, standard error kept apart, as the test's
// account or (uid >= 0) as that one. As root the run's lock lives in a
// network namespace of its own, so no other copy on the machine meets it.
test::TamrelRun RunOnBoard(const std::string& dir, const std::string& args, int64_t uid = -1,
                           int64_t gid = -1) {
  test::TamrelRunOptions options;
  options.utc = true;
  options.uid = uid;
  options.gid = gid;
  options.own_lock_namespace = true;
  return test::RunBuiltTamrel(dir, args, options);
}

// The generated board every test here starts from (the same bytes each time).
void MakeBoard(const std::string& dir) {
  SampleBoardOptions options;
  options.dir = dir;
  options.users = kUsers;
  options.emails = 400;
  options.sent_emails = 120;
  options.oneliners = 60;
  options.now = kNow;
  SampleBoardSummary summary;
  std::string err;
  ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
  fs::remove(fs::path(dir) / "ACTCLNUP.BAT");
}

std::string Record(const BoardFiles& board, int32_t user) {
  return board.at("DATA/USERFILE.DAT")
      .substr(size_t(user - 1) * user_layout::kSize, user_layout::kSize);
}
std::string IndexEntry(const BoardFiles& board, int32_t user) {
  return board.at("DATA/USERFILE.IDX")
      .substr(size_t(user - 1) * user_index_layout::kSize, user_index_layout::kSize);
}

// A user the run left exactly as it was: not marked, record and index entry
// byte for byte as before.
void ExpectUntouched(const BoardFiles& before, const BoardFiles& after, int32_t user) {
  EXPECT_FALSE(test::MarkedDeleted(after, user)) << "user " << user << " is marked deleted";
  EXPECT_EQ(test::ByteDiff(Record(after, user), Record(before, user)), "")
      << "the record of user " << user << " changed";
  EXPECT_EQ(test::ByteDiff(IndexEntry(after, user), IndexEntry(before, user)), "")
      << "the index entry of user " << user << " changed";
}

// A user the run finished: marked, and not a trace left on the board.
void ExpectFinished(const BoardFiles& after, int32_t user) {
  EXPECT_TRUE(test::MarkedDeleted(after, user)) << "user " << user << " is not marked deleted";
  for (const std::string& trace : test::TracesOf(after, user)) {
    ADD_FAILURE() << "user " << user << " is marked deleted but " << trace << " remains";
  }
}

// Every user the run marked has no trace left; every other one is as before.
void ExpectMarkedOnlyWhenGone(const BoardFiles& before, const BoardFiles& after) {
  for (int32_t u = 1; u <= kUsers; ++u) {
    if (test::MarkedDeleted(before, u)) continue;
    if (test::MarkedDeleted(after, u)) {
      ExpectFinished(after, u);
    } else {
      ExpectUntouched(before, after, u);
    }
  }
}

// The selected users that own a message of base (by sender in SNTEMAIL).
std::set<int32_t> Owners(const BoardFiles& board, const std::string& base,
                         const std::set<int32_t>& selected) {
  std::set<int32_t> owners;
  const std::string& dat = board.at(base + ".DAT");
  Int32Field owner = base == "MSGS/SNTEMAIL" ? mh::kFromUserNo : mh::kToUserNo;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    int32_t u = GetInt32(reinterpret_cast<const uint8_t*>(dat.data()) + at, owner);
    if (selected.count(u) != 0) owners.insert(u);
  }
  return owners;
}

// Whether a line of log names both the file and the user (as a number of its
// own, not part of another).
bool LogNames(const std::string& log, const std::string& file, int32_t user) {
  std::istringstream lines(log);
  const std::string number = std::to_string(user);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(file) == std::string::npos) continue;
    for (size_t at = line.find(number); at != std::string::npos; at = line.find(number, at + 1)) {
      bool starts = at == 0 || !std::isdigit(static_cast<unsigned char>(line[at - 1]));
      size_t end = at + number.size();
      bool ends = end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]));
      if (starts && ends) return true;
    }
  }
  return false;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " mode 0" << std::oct << (o.mode & 07777) << std::dec;
}
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Gives dir and everything below it (links themselves, not their targets)
// to uid:gid.
void ChownTree(const std::string& dir, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0) << dir;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

class HostileFsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another account must be able to reach the boards below the temp dir.
    fs::permissions(root_.path(), fs::perms(0755));
  }

  // A fresh board; answers its main directory.
  std::string NewBoard(const std::string& name) {
    std::string dir = root_.Sub(name);
    MakeBoard(dir);
    return SampleBoardMainDir(dir);
  }

  static std::set<int32_t> Selection(const std::string& dir) {
    test::TamrelRun dry = RunOnBoard(dir, std::string(kSwitches) + " /DRYRUN");
    EXPECT_EQ(dry.status, 0) << dry.err;
    return test::ReportedUsers(dry.out);
  }

  // Skips unless the test may give files to the board's account (root,
  // outside a user namespace that lacks that account).
  void SkipUnlessRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another account are made here";
    const std::string probe = root_.Sub("probe");
    test::WriteFileBytes(probe, "");
    if (::lchown(probe.c_str(), kBoardUid, kBoardGid) != 0) {
      GTEST_SKIP() << "can't give a file to " << kBoardUid << ":" << kBoardGid << ": "
                   << std::strerror(errno);
    }
  }

  test::TempDir root_;
};

// A file the running account may not write is not replaced: the base keeps
// its bytes and its mode, and every selected user with a message in it stays
// as they were, named in the error log, while the others are finished.
TEST_F(HostileFsE2eTest, AReadOnlyBaseIsNotReplacedAndItsUsersStay) {
  const std::string dir = NewBoard("board");
  const std::set<int32_t> selected = Selection(dir);
  for (const char* ext : {".DAT", ".BIN"}) {
    fs::permissions(dir + "/MSGS/ONELINE" + ext, fs::perms(0444));
  }
  const BoardFiles before = test::ReadBoard(dir);
  const std::set<int32_t> stay = Owners(before, "MSGS/ONELINE", selected);
  ASSERT_FALSE(stay.empty()) << "no selected user has a oneliner";
  ASSERT_LT(stay.size(), selected.size());

  test::TamrelRun run = RunOnBoard(dir, kSwitches);
  // A scheduler sees that users stay: the closing line on standard error too.
  ASSERT_EQ(run.status, kExitProblems) << run.err;
  EXPECT_NE(run.err.find(" problem(s) logged in NLKERROR.LOG."), std::string::npos) << run.err;
  const BoardFiles after = test::ReadBoard(dir);
  for (const char* ext : {".DAT", ".BIN"}) {
    const std::string file = std::string("MSGS/ONELINE") + ext;
    EXPECT_EQ(test::ByteDiff(after.at(file), before.at(file)), "") << file << " was rewritten";
    EXPECT_EQ(OwnerOf(dir + "/" + file).mode, mode_t{0444}) << file;
  }
  const std::string log = after.count(test::kErrorLog) ? after.at(test::kErrorLog) : "";
  for (int32_t u : selected) {
    if (stay.count(u) != 0) {
      ExpectUntouched(before, after, u);
      EXPECT_TRUE(LogNames(log, "ONELINE", u)) << "no line names user " << u << ":\n" << log;
    } else {
      ExpectFinished(after, u);
    }
  }
}

// Run as root (as a scheduler runs it) on a board that belongs to the board's
// account: every file the purge rewrites comes back with the owner, group
// and mode it had, so the board can go on writing it.
TEST_F(HostileFsE2eTest, RewrittenFilesKeepTheirOwnerGroupAndMode) {
  SkipUnlessRoot();
  if (IsSkipped()) return;
  const std::string dir = NewBoard("board");
  const std::set<int32_t> selected = Selection(dir);
  ASSERT_NO_FATAL_FAILURE(ChownTree(dir, kBoardUid, kBoardGid));
  const std::map<std::string, mode_t> modes = {
      {"MSGS/EMAIL.DAT", 0660},    {"MSGS/EMAIL.BIN", 0640},   {"MSGS/SNTEMAIL.DAT", 0600},
      {"MSGS/SNTEMAIL.BIN", 0664}, {"MSGS/ONELINE.DAT", 0640}, {"MSGS/ONELINE.BIN", 0660},
      {"HANDLES.UIP", 0640},       {"NET4/HANDLES.FID", 0660}};
  std::map<std::string, Owner> owners;
  for (const auto& [file, mode] : modes) {
    ASSERT_EQ(::chmod((dir + "/" + file).c_str(), mode), 0) << file;
    owners[file] = OwnerOf(dir + "/" + file);
  }
  const BoardFiles before = test::ReadBoard(dir);

  test::TamrelRun run = RunOnBoard(dir, kSwitches);
  ASSERT_EQ(run.status, 0) << run.err;
  const BoardFiles after = test::ReadBoard(dir);
  EXPECT_NE(after.at("MSGS/EMAIL.DAT"), before.at("MSGS/EMAIL.DAT")) << "nothing was purged";
  EXPECT_NE(after.at("HANDLES.UIP"), before.at("HANDLES.UIP")) << "nothing was purged";
  for (const auto& [file, owner] : owners) {
    EXPECT_EQ(OwnerOf(dir + "/" + file), owner) << file;
  }
  for (int32_t u : selected) ExpectFinished(after, u);
}

// Every base holds its texts in header order with nothing after the last
// one, and every message of a user who was not selected is still there with
// its text. (A selected user whom a file kept from being marked may have lost
// traces in the other files already: the next run finishes the user.)
void ExpectBasesWholeAndKeptMessagesKept(const BoardFiles& before, const BoardFiles& after,
                                         const std::set<int32_t>& selected) {
  for (const char* base : kBases) {
    const std::string name(base);
    Int32Field owner = name == "MSGS/SNTEMAIL" ? mh::kFromUserNo : mh::kToUserNo;
    std::string problem, orphan;
    std::vector<test::BaseMessage> was = test::ReadBaseMessages(
        before.at(name + ".DAT"), before.at(name + ".BIN"), &problem, &orphan);
    std::vector<test::BaseMessage> now =
        test::ReadBaseMessages(after.at(name + ".DAT"), after.at(name + ".BIN"), &problem, &orphan);
    EXPECT_EQ(problem, "") << name;
    EXPECT_EQ(orphan.size(), 0u) << name;
    std::multiset<std::pair<std::string, std::string>> have;
    for (const test::BaseMessage& m : now) have.insert({m.header, m.text});
    for (const test::BaseMessage& m : was) {
      int32_t u = GetInt32(reinterpret_cast<const uint8_t*>(m.header.data()), owner);
      if (u >= 1 && u <= kUsers && (test::MarkedDeleted(after, u) || selected.count(u))) continue;
      EXPECT_EQ(have.count({m.header, m.text}), 1u) << name << " lost a message of user " << u;
    }
  }
}

// Run as the board's account on a board where something in the message
// directory is root's: whatever the account can't write or read is not
// replaced, and the selected users with a message in that base stay as they
// were, named in the error log, while the others are finished. Without a
// base named, whichever users the run could not finish stay as they were.
TEST_F(HostileFsE2eTest, TheBoardsAccountLeavesWhatItMayNotWrite) {
  SkipUnlessRoot();
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> roots;  // made root's, with this mode
    const char* kept_base;                              // left as it is, or nullptr
  };
  const Case cases[] = {
      {"a base of root's, mode 0644",
       {{"MSGS/SNTEMAIL.DAT", 0644}, {"MSGS/SNTEMAIL.BIN", 0644}},
       "MSGS/SNTEMAIL"},
      {"a text file it can't read", {{"MSGS/EMAIL.BIN", 0600}}, "MSGS/EMAIL"},
      {"a message directory it can't write", {{"MSGS", 0755}}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = NewBoard("board" + std::to_string(++n));
    const std::set<int32_t> selected = Selection(dir);
    ASSERT_NO_FATAL_FAILURE(ChownTree(dir, kBoardUid, kBoardGid));
    for (const auto& [file, mode] : c.roots) {
      std::string path = dir + "/" + file;
      ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0) << file;
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << file;
    }
    const BoardFiles before = test::ReadBoard(dir);
    const std::set<int32_t> stay =
        c.kept_base ? Owners(before, c.kept_base, selected) : std::set<int32_t>{};
    if (c.kept_base != nullptr) {
      ASSERT_FALSE(stay.empty()) << "no selected user has a message in " << c.kept_base;
      ASSERT_LT(stay.size(), selected.size());
    }

    test::TamrelRun run = RunOnBoard(dir, kSwitches, kBoardUid, kBoardGid);
    ASSERT_NE(run.out.find("User #"), std::string::npos) << run.out << run.err;
    const BoardFiles after = test::ReadBoard(dir);
    EXPECT_EQ(run.status, after.count(test::kErrorLog) != 0 ? kExitProblems : kExitDone) << run.err;
    for (const auto& [file, mode] : c.roots) {
      EXPECT_EQ(OwnerOf(dir + "/" + file), (Owner{0, 0, mode})) << file;
      if (after.count(file) != 0) {
        EXPECT_EQ(test::ByteDiff(after.at(file), before.at(file)), "") << file << " was rewritten";
      }
    }
    if (c.kept_base != nullptr) {
      for (const char* ext : {".DAT", ".BIN"}) {
        std::string file = std::string(c.kept_base) + ext;
        EXPECT_EQ(test::ByteDiff(after.at(file), before.at(file)), "") << file << " changed";
      }
    }
    ExpectMarkedOnlyWhenGone(before, after);
    ExpectBasesWholeAndKeptMessagesKept(before, after, selected);
    const std::string log = after.count(test::kErrorLog) ? after.at(test::kErrorLog) : "";
    const std::string base_name = c.kept_base ? fs::path(c.kept_base).filename().string() : "";
    for (int32_t u : selected) {
      if (stay.count(u) != 0) {
        ExpectUntouched(before, after, u);
        EXPECT_TRUE(LogNames(log, base_name, u)) << "no line names user " << u << ":\n" << log;
      } else if (c.kept_base != nullptr) {
        ExpectFinished(after, u);
      } else if (!test::MarkedDeleted(after, u)) {
        EXPECT_TRUE(LogNames(log, "", u)) << "no line names unfinished user " << u << ":\n" << log;
      }
    }
  }
}

// Run as the board's account on a board whose main directory it can't write:
// the run finds it before it reports a user, says so on standard error,
// ends with 77 and changes nothing, not even the data stamp.
TEST_F(HostileFsE2eTest, AMainDirectoryTheRunCannotWriteStopsItBeforeAnythingChanges) {
  SkipUnlessRoot();
  if (IsSkipped()) return;
  const std::string dir = NewBoard("board");
  ASSERT_NO_FATAL_FAILURE(ChownTree(dir, kBoardUid, kBoardGid));
  ASSERT_EQ(::lchown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const BoardFiles before = test::ReadBoard(dir);

  test::TamrelRun run = RunOnBoard(dir, kSwitches, kBoardUid, kBoardGid);
  EXPECT_EQ(run.status, kExitNoWrite) << run.err;
  EXPECT_EQ(run.out.find("User #"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "This account may not write " + dir + " of the board; nothing was changed.\n");
  EXPECT_EQ(test::DifferingFiles(before, test::ReadBoard(dir)), std::vector<std::string>{});
}

// A purged user's personal file that is a link to a file outside the board
// goes as a link: its target keeps every byte.
TEST_F(HostileFsE2eTest, APersonalFileThatIsALinkGoesWithoutItsTarget) {
  const std::string dir = NewBoard("board");
  const std::set<int32_t> selected = Selection(dir);
  int32_t user = 0;
  for (int32_t u : selected) {
    if (fs::exists(dir + "/DATA/MM" + std::to_string(u) + ".1")) {
      user = u;
      break;
    }
  }
  ASSERT_NE(user, 0) << "no selected user has personal files";
  const std::string target = root_.Sub("precious.txt");
  test::WriteFileBytes(target, "a file of the system, not of the board\n");
  const std::string link = dir + "/DATA/MM" + std::to_string(user) + ".1";
  fs::remove(link);
  fs::create_symlink(target, link);

  test::TamrelRun run = RunOnBoard(dir, kSwitches);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link is still there";
  EXPECT_EQ(test::ReadFileBytes(target), "a file of the system, not of the board\n");
  ExpectFinished(test::ReadBoard(dir), user);
}

// A base's file or a handle list that is a link to a file outside the board
// is rewritten at its target: the link stays a link to the same file, which
// now holds what a purge of the unlinked board writes, and no copy is left
// beside the link or the target.
TEST_F(HostileFsE2eTest, ALinkedBaseOrHandleListIsRewrittenAtItsTarget) {
  const std::string reference = NewBoard("reference");
  test::TamrelRun clean = RunOnBoard(reference, kSwitches);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const BoardFiles purged = test::ReadBoard(reference);

  int n = 0;
  for (const char* file : {"MSGS/EMAIL.DAT", "MSGS/EMAIL.BIN", "HANDLES.UIP"}) {
    SCOPED_TRACE(file);
    const std::string dir = NewBoard("board" + std::to_string(++n));
    const std::string elsewhere = root_.Sub("elsewhere" + std::to_string(n));
    fs::create_directory(elsewhere);
    const std::string link = dir + "/" + file;
    const std::string target = elsewhere + "/" + fs::path(file).filename().string();
    fs::rename(link, target);
    fs::create_symlink(target, link);

    test::TamrelRun run = RunOnBoard(dir, kSwitches);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
    if (fs::is_symlink(link)) {
      EXPECT_EQ(fs::read_symlink(link), target);
    }
    EXPECT_EQ(test::ByteDiff(test::ReadFileBytes(target), purged.at(file)), "")
        << "the target does not hold the purged content";
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(elsewhere)) {
      ++entries;
      EXPECT_EQ(e.path(), target) << "left beside the target";
    }
    EXPECT_EQ(entries, 1u);
    std::set<std::string> names, reference_names;
    for (const auto& e : fs::directory_iterator(fs::path(link).parent_path())) {
      names.insert(e.path().filename().string());
    }
    for (const auto& e : fs::directory_iterator(fs::path(reference + "/" + file).parent_path())) {
      reference_names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, reference_names) << "files beside the link differ from a clean purge's";
  }
}

// A kept header with an empty text whose position is where a removed text
// starts shares no byte with it: the base is purged like any other. Tried
// after a kept text and between two removed texts (which the purge may see
// as one removed stretch).
TEST_F(HostileFsE2eTest, AnEmptyTextOverlapsNothing) {
  const struct {
    const char* name;
    bool after_a_removed_text;
  } cases[] = {{"after a kept text", false}, {"between two removed texts", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = NewBoard("board" + std::to_string(++n));
    const std::set<int32_t> selected = Selection(dir);
    const std::string dat_path = dir + "/MSGS/EMAIL.DAT";
    std::string dat = test::ReadFileBytes(dat_path);
    auto header = [&dat](size_t i) {
      return reinterpret_cast<uint8_t*>(dat.data()) + i * mh::kSize;
    };
    auto has_text = [&](size_t i) {
      return GetInt32(header(i), mh::kTextOffset) >= 1 && GetInt32(header(i), mh::kTextLength) > 0;
    };
    const size_t count = dat.size() / mh::kSize;
    // The first removed message with a text whose previous text is kept.
    size_t at = 0, previous = count;
    for (; at < count; ++at) {
      if (!has_text(at)) continue;
      if (selected.count(GetInt32(header(at), mh::kToUserNo)) != 0 && previous < count &&
          selected.count(GetInt32(header(previous), mh::kToUserNo)) == 0) {
        break;
      }
      previous = at;
    }
    ASSERT_LT(at, count) << "no removed mail follows a kept one";
    const int32_t removed_user = GetInt32(header(at), mh::kToUserNo);
    if (c.after_a_removed_text) {
      // The text after it goes too: the empty one then sits between them.
      do {
        ++at;
      } while (at < count && !has_text(at));
      ASSERT_LT(at, count);
      PutInt32(header(at), mh::kToUserNo, removed_user);
    }
    int32_t kept = 0;
    for (int32_t u = 1; u <= kUsers && kept == 0; ++u) {
      if (selected.count(u) == 0) kept = u;
    }
    std::string empty = dat.substr(at * mh::kSize, mh::kSize);
    auto* h = reinterpret_cast<uint8_t*>(empty.data());
    constexpr int32_t kEmptyId = 2999999;
    PutInt32(h, mh::kToUserNo, kept);
    PutInt32(h, mh::kMessageId, kEmptyId);
    PutInt32(h, mh::kTextLength, 0);
    dat.insert(at * mh::kSize, empty);
    test::WriteFileBytes(dat_path, dat);

    test::TamrelRun run = RunOnBoard(dir, kSwitches);
    ASSERT_EQ(run.status, 0) << run.err;
    const BoardFiles after = test::ReadBoard(dir);
    if (after.count(test::kErrorLog) != 0) {
      EXPECT_EQ(after.at(test::kErrorLog).find("EMAIL"), std::string::npos)
          << after.at(test::kErrorLog);
    }
    std::string problem, orphan;
    std::vector<test::BaseMessage> messages = test::ReadBaseMessages(
        after.at("MSGS/EMAIL.DAT"), after.at("MSGS/EMAIL.BIN"), &problem, &orphan);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(orphan, "");
    size_t found = 0;
    for (const test::BaseMessage& m : messages) {
      const auto* kept_header = reinterpret_cast<const uint8_t*>(m.header.data());
      if (GetInt32(kept_header, mh::kMessageId) != kEmptyId) continue;
      ++found;
      EXPECT_EQ(GetInt32(kept_header, mh::kTextLength), 0);
      EXPECT_EQ(m.text, "");
    }
    EXPECT_EQ(found, 1u) << "the kept message with an empty text";
    ExpectFinished(after, removed_user);
  }
}

// A real small file system, full up to a chosen number of free bytes. Needs
// root to mount; skipped otherwise.
class FullDiskE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    mount_ = root_.Sub("fs");
    fs::create_directory(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      GTEST_SKIP() << "could not mount a tmpfs at " << mount_ << ": " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // The board again, alone on the file system.
  std::string FreshBoard() {
    for (const auto& e : fs::directory_iterator(mount_)) fs::remove_all(e.path());
    MakeBoard(mount_ + "/b");
    return SampleBoardMainDir(mount_ + "/b");
  }

  int64_t FreeBytes() const {
    struct statvfs st {};
    if (::statvfs(mount_.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

  // Fills the file system with a file beside the board until about free
  // bytes remain; answers what remains.
  int64_t LeaveFree(int64_t free) {
    std::FILE* f = std::fopen(FillerPath().c_str(), "wb");
    if (f == nullptr) return FreeBytes();
    const std::string chunk(4096, 'x');
    for (int64_t left = FreeBytes() - free; left > 0; left -= int64_t(chunk.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, int64_t(chunk.size())));
      if (std::fwrite(chunk.data(), 1, n, f) != n || std::fflush(f) != 0) break;
    }
    std::fclose(f);
    return FreeBytes();
  }
  std::string FillerPath() const { return mount_ + "/filler"; }

  test::TempDir root_;
  std::string mount_;
  bool mounted_ = false;
};

// The files two boards may differ in after equal purges: the logs and the
// data stamp.
BoardFiles WithoutLogs(BoardFiles board) {
  for (auto it = board.begin(); it != board.end();) {
    const std::string& path = it->first;
    bool log = path == test::kPurgeLog || path == test::kErrorLog ||
               fs::path(path).filename() == "NLKDATA.DAT" || test::IsArchivePath(path);
    it = log ? board.erase(it) : std::next(it);
  }
  return board;
}

// Swept across the free space a purge needs: a run on a full disk marks only
// users it rid of every trace, leaves every other user as they were and
// loses nothing; a second run with room then leaves the board exactly as one
// clean purge does.
TEST_F(FullDiskE2eTest, ARunOutOfRoomLeavesWhatTheNextRunFinishes) {
  std::string dir = FreshBoard();
  const BoardFiles before = test::ReadBoard(dir);
  test::TamrelRun clean_run = RunOnBoard(dir, kSwitches);
  ASSERT_EQ(clean_run.status, 0) << clean_run.err;
  const BoardFiles clean = test::ReadBoard(dir);
  ASSERT_GT(test::PurgedUsers(before, clean).size(), 3u);
  // The room a purge needs is about what it writes anew: the purged bases
  // and handle lists (each is written as a work copy beside the old one).
  int64_t need = 16384;
  for (const auto& [path, bytes] : clean) {
    if (path.rfind(test::kMessageDir, 0) == 0 || path == "HANDLES.UIP" ||
        path == "NET4/HANDLES.FID") {
      need += static_cast<int64_t>(bytes.size());
    }
  }
  const size_t selected = test::PurgedUsers(before, clean).size();

  constexpr int kSteps = 16;
  for (int step = 0; step <= kSteps; ++step) {
    dir = FreshBoard();
    const int64_t free = LeaveFree(need * step / kSteps);
    SCOPED_TRACE(std::to_string(free) + " bytes free");
    test::TamrelRun full = RunOnBoard(dir, kSwitches);
    const BoardFiles first = test::ReadBoard(dir);
    // Whatever it met is a problem logged (or shown on standard error when
    // the log can't take it): never a status of success.
    EXPECT_EQ(full.status,
              first.count(test::kErrorLog) == 0 && full.err.empty() ? kExitDone : kExitProblems)
        << full.err;
    ExpectMarkedOnlyWhenGone(before, first);
    std::vector<std::string> leftovers;
    for (const std::string& problem : test::CompareFaultedRun(before, clean, first, &leftovers)) {
      ADD_FAILURE() << "after the run on a full disk: " << problem;
    }
    const std::string log = first.count(test::kErrorLog) ? first.at(test::kErrorLog) : "";
    if (test::PurgedUsers(before, first).size() < selected) {
      EXPECT_TRUE(!log.empty() || full.err.find("Error: ") != std::string::npos)
          << "users were left unfinished and nothing says why; the run printed:\n"
          << full.out << full.err;
    }
    std::printf("[ full     ] %lld bytes free: %zu users marked, %zu error-log bytes\n",
                static_cast<long long>(free), test::PurgedUsers(before, first).size(), log.size());

    fs::remove(FillerPath());
    test::TamrelRun rerun = RunOnBoard(dir, kSwitches);
    EXPECT_TRUE(rerun.status == kExitDone || rerun.status == kExitProblems) << rerun.err;
    for (const std::string& difference :
         test::DifferingFiles(WithoutLogs(clean), WithoutLogs(test::ReadBoard(dir)))) {
      ADD_FAILURE() << "after a rerun with room, not as a clean purge: " << difference;
    }
  }
}

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
