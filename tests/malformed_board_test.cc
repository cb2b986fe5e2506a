// Hostile boards: each file of a small generated board truncated, made a
// directory, denied, or filled with impossible values; directories missing;
// paths cut by their 40-character fields. A whole run of Main (in-process,
// with the switches "/NOTCALLED=1000 /EMS") must give each its defined
// failure, log one line where the system logs (NLKERROR.LOG), never crash,
// and lose nothing that belongs to a user who stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "board/sys_paths.h"
#include "board_builder.h"
#include "board_state.h"
#include "common/app_version.h"
#include "fault_env.h"
#include "platform/env.h"
#include "run/exit_status.h"
#include "run/purge_log.h"
#include "run/startup.h"
#include "run_env.h"
#include "test_util.h"
#include "testing/sample_board.h"
#include "whole_run.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
namespace mh = message_header_layout;
namespace ul = user_layout;
using test::ReadFileBytes;
using test::RunEnv;
using test::WriteFileBytes;

// The generated board, the last-call dates set in PrepareBoard and the second environment of the
// table test share this clock, so "yesterday" is counted back from the time that environment is
// given.
constexpr int64_t kNow = test::kWholeRunNow;
// PrepareBoard patches this many records without looking at the file's size, so the generated user
// file must hold at least as many. The table also needs clearly more than five users, since one
// case cuts the file inside the sixth record.
constexpr int32_t kUsers = 24;
// The numbers 2 and 5 also stand as literals in the tests below: in the calls of Purged, the byte
// offsets of the index and vote checks, the two log lines per kept user and the expected report
// texts. A change here has to be carried into all of those.
const std::set<int32_t> kPurged = {2, 5};  // the users the run selects

// A message of a base as it stands in its files.
struct Message {
  // User numbers as the header gives them. BaseKept takes one of the two as the owner of the
  // message, depending on the base.
  int32_t from, to;
  std::string text;
  // Sender, recipient and text are compared, but not where the text lies. A message whose text
  // moved to another position in the text file during the run therefore still counts as unchanged.
  bool operator==(const Message&) const = default;
};

// Decodes a header file and its text file into a map by message number. When two headers carry the
// same number, the later one replaces the earlier.
std::map<int32_t, Message> Messages(const std::string& dat, const std::string& bin) {
  std::map<int32_t, Message> messages;
  // A partial record at the end is ignored: 20 whole headers and 100 bytes more give 20 messages.
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
    // Widened to 64 bits because the table puts INT32_MAX into both fields of one header. The sum
    // below is then 2147483646 + 2147483647 = 4294967293, which would overflow 32 bits.
    int64_t offset = GetInt32(h, mh::kTextOffset), length = GetInt32(h, mh::kTextLength);
    std::string text;
    // Text positions count from 1. Position 11 with length 5 means bytes 10 to 14 and needs a text
    // file of at least 15 bytes. A header that points outside the file gets an empty text instead
    // of an error, so a spoiled but kept message can still be compared before and after the run.
    if (offset >= 1 && length >= 0 && offset - 1 + length <= static_cast<int64_t>(bin.size())) {
      text = bin.substr(static_cast<size_t>(offset - 1), static_cast<size_t>(length));
    }
    messages[GetInt32(h, mh::kMessageId)] = {GetInt32(h, mh::kFromUserNo),
                                             GetInt32(h, mh::kToUserNo), text};
  }
  return messages;
}

class MalformedBoardTest : public test::WholeRunTest {
 public:
  MalformedBoardTest() : WholeRunTest("/NOTCALLED=1000 /EMS") {}

  // The table leans on these amounts. SetEmailHeader and OverlapKeptText fail their case unless
  // some e-mail with a text goes to user 2 or 5 and some to another user, and the vote cases name
  // VOTE1.DAT and VOTE2.DAT. The fixed seed keeps the content from varying between runs of the
  // test.
  SampleBoardOptions BoardOptions() const override {
    SampleBoardOptions options;
    options.users = kUsers;
    options.emails = 80;
    options.sent_emails = 30;
    options.oneliners = 12;
    options.votes = 2;
    options.seed = 11;
    options.now = kNow;
    return options;
  }

  // Everybody called yesterday but users 2 and 5, who never came back.
  void PrepareBoard() override {
    // The whole file is patched in memory and written back once, so the fields not named here keep
    // what the generator gave them.
    std::string users = File("DATA/USERFILE.DAT");
    for (int32_t u = 1; u <= kUsers; ++u) {
      // User numbers start at 1 and records at 0: user 5 begins at 4 * kSize.
      uint8_t* r = reinterpret_cast<uint8_t*>(users.data()) + size_t(u - 1) * ul::kSize;
      bool leaving = kPurged.count(u) != 0;
      // 86400 seconds are one day. The field has 32 bits, so kNow must stay below 2^31 for the
      // cast to keep its value.
      PutInt32(r, ul::kLastCall, static_cast<int32_t>(leaving ? 1 : kNow - 86400));
      // A level other than 0 makes the purge visible here, since UsersKept expects 0 in a purged
      // record.
      if (leaving) PutInt16(r, ul::kSecurityLevel, 10);
    }
    WriteFileBytes(Path("DATA/USERFILE.DAT"), users);
  }

  // Pass rel without a leading slash: joining an absolute path would discard the board's
  // directory.
  std::string Path(const std::string& rel) const { return (fs::path(dir()) / rel).string(); }
  std::string File(const std::string& rel) const { return ReadFileBytes(Path(rel)); }
  // The board as the run found it.
  const test::BoardFiles& before() const { return before_; }
  // In the table test this comes after the spoiling and before the run. Taken earlier, the defect
  // itself would be reported as a loss; taken later, the damage done by the run would go
  // unnoticed.
  void TakeBefore() { before_ = test::ReadBoard(dir()); }

  // Runs Main in the board's main directory; answers the error log's
  // entries as "module procedure", sorted.
  std::vector<std::string> Run(Env* env, int status = kExitDone) {
    EXPECT_EQ(RunMain(env), status);
    std::vector<std::string> tags;
    std::string log = File("NLKERROR.LOG");
    for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      std::string entry = test::LogEntryOf(log.substr(start, end - start));
      tags.push_back(entry.substr(0, entry.find(" - ")));
    }
    std::sort(tags.begin(), tags.end());
    return tags;
  }

  // The messages of the users who stay are all there, each with its text.
  testing::AssertionResult BaseKept(const std::string& base, bool by_sender) const {
    // The lookup with at() throws when the snapshot lacks a file, so the table test asks for the
    // base's .DAT first and leaves out the bases its case lists as spoiled.
    auto old_messages =
        Messages(before_.at("MSGS/" + base + ".DAT"), before_.at("MSGS/" + base + ".BIN"));
    auto now = Messages(File("MSGS/" + base + ".DAT"), File("MSGS/" + base + ".BIN"));
    for (const auto& [id, m] : old_messages) {
      // The owner of a message is its sender in SNTEMAIL and its recipient in the other bases.
      // Messages owned by users 2 and 5 are passed over whether or not the run purged them.
      if (kPurged.count(by_sender ? m.from : m.to) != 0) continue;
      auto it = now.find(id);
      // The loop goes over the old messages, so one that the run added, such as the notification
      // to the sysop, is no failure.
      if (it == now.end()) return testing::AssertionFailure() << base << " lost message " << id;
      if (!(it->second == m)) {
        return testing::AssertionFailure() << base << " message " << id << " changed";
      }
    }
    return testing::AssertionSuccess();
  }

  // When purged, the purged users' records are marked; nothing else of the
  // user file changed but the sysop's count of e-mails sent.
  testing::AssertionResult UsersKept(bool purged = true) const {
    // The expected file is built from the snapshot by making the permitted changes in it; whatever
    // still differs afterwards is an error.
    std::string want = before_.at("DATA/USERFILE.DAT");
    std::string got = File("DATA/USERFILE.DAT");
    // Equal sizes are needed before the loop below may index both files with one counter. The
    // check also holds the run to leaving a partial last record at its length.
    if (got.size() != want.size()) {
      return testing::AssertionFailure()
             << "USERFILE.DAT is " << got.size() << " bytes, was " << want.size();
    }
    // Without a purge the set is empty and the snapshot's records are expected as they were.
    for (int32_t u : purged ? kPurged : std::set<int32_t>{}) {
      uint8_t* r = reinterpret_cast<uint8_t*>(want.data()) + size_t(u - 1) * ul::kSize;
      PutText(r, ul::kFlags, "");
      PutInt32(r, ul::kClearedOnDelete, 0);
      PutInt16(r, ul::kSecurityLevel, 0);
      PutInt16(r, ul::kDeleted, 1);
    }
    // The sysop's mail counter counts the notification, which is sent also
    // when every selected user stays (then it counts one mail at most).
    auto* sysop = reinterpret_cast<uint8_t*>(want.data());
    int32_t sent = GetInt32(reinterpret_cast<const uint8_t*>(got.data()), ul::kEmailsSent);
    // After a purge the counter found is taken over as it is. Without one, only an increase by
    // exactly one is taken over: from 7, both 7 and 8 pass, while 9 stays different from the
    // expected file and fails in the loop below.
    if (purged || sent == GetInt32(sysop, ul::kEmailsSent) + 1) {
      PutInt32(sysop, ul::kEmailsSent, sent);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (got[i] != want[i]) {
        // Turns the byte position into a user number counted from 1 and an offset inside the
        // record, which can be looked up in the user layout.
        return testing::AssertionFailure() << "USERFILE.DAT differs in user " << i / ul::kSize + 1
                                           << " at offset " << i % ul::kSize;
      }
    }
    return testing::AssertionSuccess();
  }

  // Answers false when the file ends before the user's record does, so an emptied file counts as
  // "not purged". For user 5 the file needs 5 * kSize bytes; the case with 500 bytes more still
  // has that record whole.
  bool Purged(int32_t user) const {
    std::string users = File("DATA/USERFILE.DAT");
    if (users.size() < size_t(user) * ul::kSize) return false;
    return GetInt16(reinterpret_cast<const uint8_t*>(users.data()) + size_t(user - 1) * ul::kSize,
                    ul::kDeleted) == 1;
  }
};

TEST_F(MalformedBoardTest, AnIntactBoardIsPurgedWithoutALogLine) {
  EXPECT_EQ(Run(run_env()), std::vector<std::string>{});
  const RunEnv& env = *run_env();
  EXPECT_TRUE(Purged(2) && Purged(5)) << env.console_text;
  EXPECT_TRUE(UsersKept());
  EXPECT_TRUE(BaseKept("EMAIL", false));
  EXPECT_TRUE(BaseKept("SNTEMAIL", true));
  EXPECT_TRUE(BaseKept("ONELINE", false));
  std::string log = File("DATA/TAMREL.LOG");
  EXPECT_NE(log.find("\r\n     2 "), std::string::npos) << log;
  EXPECT_NE(log.find("\r\n     5 "), std::string::npos) << log;
  EXPECT_EQ(log.find(kKeptUsersNote), std::string::npos) << log;
  EXPECT_EQ(env.console_text.find(kKeptUsersNote), std::string::npos) << env.console_text;
  EXPECT_EQ(log.find(kProblemsNote), std::string::npos) << log;
  EXPECT_EQ(env.stderr_text, "");
}

// Spoilers and checks for the table below.
using Spoil = std::function<void(MalformedBoardTest*)>;
using Extra = std::function<void(MalformedBoardTest*, const RunEnv&)>;

// The arguments are captured by value because the returned function runs later, when its case
// comes up.
Spoil Truncate(std::string rel, size_t size) {
  return [=](MalformedBoardTest* t) {
    std::string bytes = t->File(rel);
    // The cut must really remove something, or the case would test an intact file. The assertion
    // leaves just this lambda; the table test looks for the failure afterwards.
    ASSERT_GT(bytes.size(), size) << rel;
    WriteFileBytes(t->Path(rel), bytes.substr(0, size));
  };
}

// The file has to go first, since a directory can't be made over it. Removing a name that doesn't
// exist is no error, so this also works for files the board may not have yet.
Spoil MakeDirectory(std::string rel) {
  return [=](MalformedBoardTest* t) {
    fs::remove(t->Path(rel));
    fs::create_directory(t->Path(rel));
  };
}

// Takes the directory with everything in it, so its files are missing from the snapshot as well.
Spoil RemoveDirectory(std::string rel) {
  return [=](MalformedBoardTest* t) { fs::remove_all(t->Path(rel)); };
}

// Sets a field of the first header of EMAIL whose recipient is (or, with
// to == 0, is not) a purged user and whose text lies in the text file.
Spoil SetEmailHeader(bool purged_recipient, Int32Field field, int32_t value) {
  // With purged_recipient true the message chosen is addressed to user 2 or 5, with false to
  // anybody else. One header is changed and the rest of the base stays intact.
  return [=](MalformedBoardTest* t) {
    std::string dat = t->File("MSGS/EMAIL.DAT");
    for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
      auto* h = reinterpret_cast<uint8_t*>(dat.data()) + at;
      // The comparison of the two truth values skips recipients of the wrong kind. A position
      // below 1 marks a header without a usable text, where a changed length or position would not
      // make the intended defect.
      if ((kPurged.count(GetInt32(h, mh::kToUserNo)) != 0) != purged_recipient ||
          GetInt32(h, mh::kTextOffset) < 1) {
        continue;
      }
      PutInt32(h, field, value);
      WriteFileBytes(t->Path("MSGS/EMAIL.DAT"), dat);
      return;
    }
    // Reached when no header fits. Failing here keeps a case from passing on a board that was
    // never spoiled.
    FAIL() << "no such message in EMAIL";
  };
}

// Points the first message of a purged user into the text of the last kept
// message before it.
void OverlapKeptText(MalformedBoardTest* t) {
  std::string dat = t->File("MSGS/EMAIL.DAT");
  // 0 means that no kept message was seen yet; usable positions start at 1.
  int32_t kept_offset = 0;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    auto* h = reinterpret_cast<uint8_t*>(dat.data()) + at;
    if (GetInt32(h, mh::kTextOffset) < 1) continue;
    if (kPurged.count(GetInt32(h, mh::kToUserNo)) == 0) {
      // Overwritten by each further kept message, so the nearest one before the purged user's
      // message wins. With kept texts at 1 and 101 and a purged one at 201, the purged header ends
      // up pointing to 101.
      kept_offset = GetInt32(h, mh::kTextOffset);
    } else if (kept_offset > 0) {
      // The length stays as it was; the shared start is enough to make the two texts overlap.
      PutInt32(h, mh::kTextOffset, kept_offset);
      WriteFileBytes(t->Path("MSGS/EMAIL.DAT"), dat);
      return;
    }
  }
  FAIL() << "no such message in EMAIL";
}

// Field k of SYSPATHS.CFG: the path of rel below the main directory, with a
// directory of that long name made there, cut (as the configuration program
// does) to the field's 40 characters.
Spoil LongPath(size_t k, std::string rel) {
  return [=](MalformedBoardTest* t) {
    std::string full = t->Path(rel);
    // A path that fits its field would not be cut and the case would prove nothing.
    ASSERT_GT(full.size(), sys_paths_layout::kFieldWidth);
    // The directory exists under its full name, so what fails in the run is the cut path and not a
    // missing directory.
    fs::create_directories(full);
    std::string cfg = t->File("SYSPATHS.CFG");
    PutText(reinterpret_cast<uint8_t*>(cfg.data()), sys_paths_layout::Field(k), full);
    WriteFileBytes(t->Path("SYSPATHS.CFG"), cfg);
  };
}

// The file is as it was before the run (or, when there was none, still
// is not there).
Extra SameFile(std::string rel) {
  // The comparison is with the snapshot taken after the spoiling. A file cut to 100 bytes by its
  // case must therefore still have those 100 bytes.
  return [=](MalformedBoardTest* t, const RunEnv&) {
    auto was = t->before().find(rel);
    if (was == t->before().end()) {
      // The run must not create a file that wasn't there.
      EXPECT_FALSE(fs::exists(t->Path(rel))) << rel << " was made";
    } else {
      EXPECT_EQ(t->File(rel), was->second) << rel << " changed";
    }
  };
}

// Not a file of the board written, SYSPATHS.BAK and the data stamp
// included: a run that stops before it touches anything.
Extra Untouched() {
  return [](MalformedBoardTest* t, const RunEnv& env) {
    EXPECT_EQ(test::DifferingFiles(t->before(), test::ReadBoard(t->Path(""))),
              std::vector<std::string>{});
    EXPECT_FALSE(env.stderr_text.empty()) << "no line says why";
  };
}

// A defect and what the run must make of it. Only the name and the outcome
// are always given; the rest is named where a case needs it.
struct Case {
  const char* name;
  Spoil spoil = nullptr;                     // spoils the fresh board
  std::set<std::string> read_only = {};      // files that deny writing
  std::vector<std::string> log = {};         // the error log's entries, sorted
  bool purged = false;                       // users 2 and 5 end up marked deleted
  std::set<std::string> spoiled_bases = {};  // bases not held to keeping every message
  Extra extra = nullptr;                     // further checks
  // The run's exit status; -1: kExitProblems when it logs, else kExitDone.
  int status = -1;
};

// Each case with each of the envs, case by case.
template <size_t N>
std::vector<std::pair<const Case&, RunEnv*>> CasesTimesEnvs(const Case (&cases)[N],
                                                            std::vector<RunEnv*> envs) {
  // The pairs refer to the cases and don't copy them, so the array must outlive the result. Two
  // environments give two successive runs of each case.
  std::vector<std::pair<const Case&, RunEnv*>> runs;
  for (const Case& c : cases) {
    for (RunEnv* env : envs) runs.emplace_back(c, env);
  }
  return runs;
}

TEST_F(MalformedBoardTest, EachDefectGetsItsFailureAndLosesNothing) {
  const std::string kGetUserIdx = "modNalk GetUserIdx", kPutUser = "modNalk PutUser",
                    kPutUserIdx = "modNalk PutUserIdx", kPurge = "modStartup PurgeUsers",
                    kSaveDb = "modNalk SaveDb", kBase = "modNalk DeleteUserMessages",
                    kPaths = "modNalk GetSysPathsCfg", kStamp = "modTamrel UpdateNlkDat";
  // One line for each of users 2 and 5 when a file keeps them.
  const std::string kKept = "modNalk DeleteUser";
  const std::string kVersionSlot =
      std::string(kAppVersion) + std::string(15 - sizeof kAppVersion + 1, ' ');
  const Case cases[] = {
      // Records cut short.
      {.name = "USERFILE.DAT ends in a partial record",
       .spoil = Truncate("DATA/USERFILE.DAT", 5 * ul::kSize + 500),
       .purged = true},
      {.name = "USERFILE.DAT is empty",
       .spoil = Truncate("DATA/USERFILE.DAT", 0),
       .purged = false,
       .extra =
           [](MalformedBoardTest*, const RunEnv& env) {
             EXPECT_NE(env.console_text.find("------\r\n      \r\n"), std::string::npos)
                 << env.console_text;
           }},
      {.name = "USERFILE.IDX is shorter than the user file",
       .spoil = Truncate("DATA/USERFILE.IDX", 3 * 82 + 10),
       .purged = true,
       .extra =
           [](MalformedBoardTest* t, const RunEnv&) {
             std::string idx = t->File("DATA/USERFILE.IDX"),
                         was = t->before().at("DATA/USERFILE.IDX");
             ASSERT_EQ(idx.size(), 5u * 82);
             EXPECT_EQ(idx.substr(0, 82), was.substr(0, 82));
             EXPECT_EQ(idx.substr(2 * 82, 92), was.substr(2 * 82, 92));
             EXPECT_EQ(idx.substr(82 + 40, 15), kDeletedMarker);
             EXPECT_EQ(idx.substr(4 * 82 + 40, 15), kDeletedMarker);
           }},
      {.name = "SYSPATHS.CFG is short and SYSPATHS.BAK whole",
       .spoil =
           [](MalformedBoardTest* t) {
             WriteFileBytes(t->Path("SYSPATHS.BAK"), t->File("SYSPATHS.CFG"));
             Truncate("SYSPATHS.CFG", 100)(t);
           },
       .purged = true,
       .extra =
           [](MalformedBoardTest* t, const RunEnv&) {
             EXPECT_EQ(t->File("SYSPATHS.CFG"), t->before().at("SYSPATHS.BAK"));
           }},
      {.name = "SYSPATHS.CFG is short without a backup",
       .spoil = Truncate("SYSPATHS.CFG", 100),
       .purged = false,
       .extra =
           [](MalformedBoardTest* t, const RunEnv& env) {
             // The rest of the record is NUL-filled: the data directory's path
             // breaks off inside its field and names no board, which the run
             // finds before it writes anything.
             // Where the cut falls at a separator, it names the board's own
             // directory or one above it (the length of the temp directory's
             // name decides), there before the run; any other cut names
             // nothing the run may make.
             const std::string data = t->Path("DATA");
             const std::string cut = data.substr(0, 20);
             auto separator = [](char c) { return c == '/' || c == '\\'; };
             if (!separator(cut.back()) && !separator(data[cut.size()])) {
               EXPECT_FALSE(fs::exists(cut)) << cut << " was written";
             }
             EXPECT_FALSE(fs::exists(t->Path("SYSPATHS.BAK")));
             EXPECT_NE(env.stderr_text.find("No board: the data directory "), std::string::npos)
                 << env.stderr_text;
           },
       .status = kExitNoBoard},
      {.name = "NLKDATA.DAT is short",
       .spoil = Truncate("NLKDATA.DAT", 100),
       .purged = true,
       .extra =
           [&](MalformedBoardTest* t, const RunEnv&) {
             std::string stamp = t->File("NLKDATA.DAT");
             ASSERT_EQ(stamp.size(), nlk_data_layout::kSize);
             EXPECT_EQ(stamp.substr(0, 100), t->before().at("NLKDATA.DAT"));
             EXPECT_EQ(stamp.substr(216, 15), kVersionSlot);
           }},
      {.name = "EMAIL.DAT ends in a partial record",
       .spoil = Truncate("MSGS/EMAIL.DAT", 20 * mh::kSize + 100),
       .purged = true,
       .extra = [](MalformedBoardTest* t,
                   const RunEnv&) { EXPECT_EQ(t->File("MSGS/EMAIL.DAT").size() % mh::kSize, 0u); }},
      {.name = "SNTEMAIL.BIN is shorter than its headers say",
       .spoil = Truncate("MSGS/SNTEMAIL.BIN", 900),
       .purged = true},
      {.name = "CONTROL.DAT is short", .spoil = Truncate("NODE/CONTROL.DAT", 50), .purged = true},
      {.name = "STATTOSK.DAT is short",
       .spoil = Truncate("DATA/STATTOSK.DAT", 40),
       .purged = true,
       .extra =
           [](MalformedBoardTest* t, const RunEnv&) {
             // The e-mail counters are counted; what the file held stays.
             std::string stats = t->File("DATA/STATTOSK.DAT");
             ASSERT_GE(stats.size(), stats_layout::kEmailCount2.offset + 4);
             EXPECT_EQ(stats.substr(0, 40), t->before().at("DATA/STATTOSK.DAT"));
             EXPECT_EQ(GetInt32(reinterpret_cast<const uint8_t*>(stats.data()),
                                stats_layout::kEmailCount1),
                       1);
           }},
      {.name = "DBSEQ.DAT is short",
       .spoil = Truncate("DATA/DBSEQ.DAT", 2),
       .purged = true,
       .extra = [](MalformedBoardTest* t,
                   const RunEnv&) { EXPECT_EQ(t->File("DATA/DBSEQ.DAT").size(), 4u); }},
      {.name = "VOTE1.DAT is shorter than the user file",
       .spoil = Truncate("DATA/VOTE1.DAT", 3),
       .purged = true,
       .extra =
           [](MalformedBoardTest* t, const RunEnv&) {
             std::string votes = t->File("DATA/VOTE1.DAT");
             EXPECT_EQ(votes, t->before().at("DATA/VOTE1.DAT").substr(0, 2) + std::string(8, '\0'));
           }},
      {.name = "EMAIL.QSC is short",
       .spoil = Truncate("MSGS/EMAIL.QSC", 5),
       .purged = true,
       .extra =
           [](MalformedBoardTest* t, const RunEnv&) {
             std::string qsc = t->File("MSGS/EMAIL.QSC");
             ASSERT_EQ(qsc.size(), 20u);
             EXPECT_EQ(qsc.substr(0, 4), t->before().at("MSGS/EMAIL.QSC").substr(0, 4));
             EXPECT_EQ(qsc.substr(4, 4), std::string(4, '\0'));
             EXPECT_EQ(qsc.substr(16, 4), std::string(4, '\0'));
           }},
      // Impossible numbers in message headers.
      {.name = "a purged user's message has a negative text length",
       .spoil = SetEmailHeader(true, mh::kTextLength, -100),
       .purged = true},
      {.name = "a purged user's message has a negative text position",
       .spoil = SetEmailHeader(true, mh::kTextOffset, -5),
       .purged = true},
      {.name = "a purged user's message runs to the largest length",
       .spoil = SetEmailHeader(true, mh::kTextLength, INT32_MAX),
       .log = {kBase, kKept, kKept},
       .purged = false},
      {.name = "a purged user's message points into a kept one's text",
       .spoil = OverlapKeptText,
       .log = {kBase, kKept, kKept},
       .purged = false},
      {.name = "a kept message points past the end of the text file",
       .spoil = SetEmailHeader(false, mh::kTextOffset, 50000000),
       .purged = true},
      {.name = "a kept message has the largest position and length",
       .spoil =
           [](MalformedBoardTest* t) {
             SetEmailHeader(false, mh::kTextOffset, INT32_MAX)(t);
             SetEmailHeader(false, mh::kTextLength, INT32_MAX)(t);
           },
       .purged = true},
      {.name = "a kept message has the smallest position",
       .spoil = SetEmailHeader(false, mh::kTextOffset, INT32_MIN),
       .purged = true},
      // A directory where a file should be.
      {.name = "USERFILE.DAT is a directory",
       .spoil = MakeDirectory("DATA/USERFILE.DAT"),
       .purged = false,
       .extra = Untouched(),
       .status = kExitNoBoard},
      {.name = "USERFILE.IDX is a directory",
       .spoil = MakeDirectory("DATA/USERFILE.IDX"),
       // The entries can't be read, so they are not changed.
       .log = {kGetUserIdx, kGetUserIdx},
       .purged = true},
      {.name = "EMAIL.DAT is a directory",
       .spoil = MakeDirectory("MSGS/EMAIL.DAT"),
       .log = {kSaveDb},
       .purged = true,
       .spoiled_bases = {"EMAIL"}},
      {.name = "EMAIL.BIN is a directory",
       .spoil = MakeDirectory("MSGS/EMAIL.BIN"),
       .log = {kBase, kKept, kKept, kSaveDb},
       .purged = false,
       .spoiled_bases = {"EMAIL"},
       .extra = SameFile("MSGS/EMAIL.DAT")},
      {.name = "HANDLES.UIP is a directory", .spoil = MakeDirectory("HANDLES.UIP"), .purged = true},
      {.name = "TAMREL.LOG is a directory",
       .spoil = MakeDirectory("DATA/TAMREL.LOG"),
       .log = {kPurge},
       .purged = false},
      {.name = "NLKDATA.DAT is a directory",
       .spoil = MakeDirectory("NLKDATA.DAT"),
       .log = {kStamp},
       .purged = true},
      {.name = "VOTE1.DAT is a directory",
       .spoil = MakeDirectory("DATA/VOTE1.DAT"),
       .purged = true,
       .extra = SameFile("DATA/VOTE2.DAT")},
      {.name = "CONTROL.DAT is a directory",
       .spoil = MakeDirectory("NODE/CONTROL.DAT"),
       .log = {"modNalk GetNode"},
       .purged = true},
      {.name = "STATTOSK.DAT is a directory",
       .spoil = MakeDirectory("DATA/STATTOSK.DAT"),
       .log = {"modNalk GetStatToskDat"},
       .purged = true},
      {.name = "DBSEQ.DAT is a directory",
       .spoil = MakeDirectory("DATA/DBSEQ.DAT"),
       .log = {"modNalk GetSeqNum"},
       .purged = true},
      {.name = "SPOOL.NET is a directory",
       .spoil = MakeDirectory("DATA/SPOOL.NET"),
       .log = {kSaveDb},
       .purged = true},
      {.name = "SYSPATHS.BAK is a directory",
       .spoil = MakeDirectory("SYSPATHS.BAK"),
       .log = {kPaths},
       .purged = true},
      // What can't reach the log goes to standard error, and counts.
      {.name = "NLKERROR.LOG is a directory and the stamp fails",
       .spoil = MakeDirectory("NLKERROR.LOG"),
       .read_only = {"NLKDATA.DAT"},
       .purged = true,
       .status = kExitProblems},
      // Files that deny writing.
      // The run finds them before it reports a user, and changes nothing.
      {.name = "USERFILE.DAT is read-only",
       .read_only = {"USERFILE.DAT"},
       .purged = false,
       .extra = Untouched(),
       .status = kExitNoWrite},
      {.name = "USERFILE.IDX is read-only",
       .read_only = {"USERFILE.IDX"},
       .purged = false,
       .extra = Untouched(),
       .status = kExitNoWrite},
      {.name = "NLKDATA.DAT is read-only",
       .read_only = {"NLKDATA.DAT"},
       .log = {kStamp},
       .purged = true,
       .extra = SameFile("NLKDATA.DAT")},
      {.name = "TAMREL.LOG is read-only",
       .read_only = {"TAMREL.LOG"},
       .log = {kPurge},
       .purged = false,
       .extra = SameFile("DATA/TAMREL.LOG")},
      {.name = "EMAIL.DAT is read-only",
       .read_only = {"EMAIL.DAT"},
       .log = {kBase, kKept, kKept, kSaveDb},
       .purged = false,
       .extra = SameFile("MSGS/EMAIL.DAT")},
      {.name = "EMAIL.BIN is read-only",
       .read_only = {"EMAIL.BIN"},
       .log = {kBase, kKept, kKept, kSaveDb},
       .purged = false,
       .extra = SameFile("MSGS/EMAIL.BIN")},
      {.name = "EMAIL.QSC is read-only",
       .read_only = {"EMAIL.QSC"},
       .log = {kBase, kKept, kKept},
       .purged = false,
       .extra = SameFile("MSGS/EMAIL.QSC")},
      {.name = "HANDLES.UIP is read-only",
       .read_only = {"HANDLES.UIP"},
       .log = {"modNalk ScrubUser", kKept, kKept},
       .purged = false,
       .extra =
           [](MalformedBoardTest* t, const RunEnv& env) {
             SameFile("HANDLES.UIP")(t, env);
             // The report ends with the users that stay and the problems
             // logged, on the console and in the purge log (which is mailed
             // to the sysop).
             const std::string note = std::string("\r\n0") + kPurgedNote + ".\r\n2" +
                                      kKeptUsersNote + "\r\n3" + kProblemsNote + "\r\n";
             EXPECT_NE(env.console_text.find(note), std::string::npos) << env.console_text;
             std::string log = t->File("DATA/TAMREL.LOG");
             EXPECT_EQ(log.substr(log.size() - std::min(log.size(), note.size())), note) << log;
           }},
      {.name = "HANDLES.UIP and NLKERROR.LOG are read-only",
       .read_only = {"HANDLES.UIP", "NLKERROR.LOG"},
       .purged = false,
       .extra =
           [](MalformedBoardTest*, const RunEnv& env) {
             // What can't reach the error log goes to standard error.
             for (const char* entry :
                  {"  modNalk ScrubUser - ", "  modNalk DeleteUser - user 2 is not deleted: ",
                   "  modNalk DeleteUser - user 5 is not deleted: "}) {
               EXPECT_NE(env.stderr_text.find(entry), std::string::npos) << entry << "\n"
                                                                         << env.stderr_text;
             }
             EXPECT_EQ(env.stderr_text.rfind("Error: ", 0), 0u) << env.stderr_text;
             EXPECT_EQ(env.console_text.find("Error: "), std::string::npos) << env.console_text;
           },
       .status = kExitProblems},
      {.name = "VOTE1.DAT is read-only",
       .read_only = {"VOTE1.DAT"},
       .log = {"modNalk PutUserVote", kKept, kKept},
       .purged = false,
       .extra = SameFile("DATA/VOTE1.DAT")},
      {.name = "DBSEQ.DAT is read-only",
       .read_only = {"DBSEQ.DAT"},
       .log = {"modNalk GetSeqNum"},
       .purged = true,
       .extra = SameFile("DATA/DBSEQ.DAT")},
      {.name = "STATTOSK.DAT is read-only",
       .read_only = {"STATTOSK.DAT"},
       .log = {kSaveDb},
       .purged = true,
       .extra = SameFile("DATA/STATTOSK.DAT")},
      {.name = "SPOOL.NET is read-only",
       .read_only = {"SPOOL.NET"},
       .log = {kSaveDb},
       .purged = true,
       .extra = SameFile("DATA/SPOOL.NET")},
      {.name = "SYSPATHS.BAK is read-only",
       .read_only = {"SYSPATHS.BAK"},
       .log = {kPaths},
       .purged = true},
      {.name = "SYSPATHS.CFG is short and read-only, SYSPATHS.BAK whole",
       .spoil =
           [](MalformedBoardTest* t) {
             WriteFileBytes(t->Path("SYSPATHS.BAK"), t->File("SYSPATHS.CFG"));
             Truncate("SYSPATHS.CFG", 100)(t);
           },
       .read_only = {"SYSPATHS.CFG"},
       .log = {kPaths},
       .purged = true,
       .extra = SameFile("SYSPATHS.CFG")},
      {.name = "NLKERROR.LOG is read-only and the stamp fails",
       .read_only = {"NLKERROR.LOG", "NLKDATA.DAT"},
       .purged = true,
       .status = kExitProblems},
      // Missing directories.
      {.name = "DataDir is missing",
       .spoil = RemoveDirectory("DATA"),
       .purged = false,
       .extra = Untouched(),
       .status = kExitNoBoard},
      {.name = "MessageDir is missing",
       .spoil = RemoveDirectory("MSGS"),
       .log = {kSaveDb},
       .purged = true},
      {.name = "TempDir is missing", .spoil = RemoveDirectory("TEMP"), .purged = true},
      {.name = "NodeDir is missing",
       .spoil = RemoveDirectory("NODE"),
       .log = {"modNalk GetNode"},
       .purged = true},
      {.name = "TextDir is missing", .spoil = RemoveDirectory("TEXT"), .purged = true},
      {.name = "network 4's NETDIR is missing", .spoil = RemoveDirectory("NET4"), .purged = true},
      // Paths longer than their 40-character field.
      {.name = "MainDir is longer than its field",
       .spoil = LongPath(1, "MAIN-DIRECTORY-WITH-A-NAME-TOO-LONG-FOR-ITS-FIELD"),
       .purged = false,
       .extra =
           [](MalformedBoardTest* t, const RunEnv& env) {
             EXPECT_NE(env.modal_text.find(
                           " is an invalid directory! Check your path settings in Nalkset."),
                       std::string::npos)
                 << env.modal_text;
             SameFile("NLKDATA.DAT")(t, env);
           },
       .status = kExitNoBoard},
      {.name = "DataDir is longer than its field",
       .spoil = LongPath(3, "DATA-DIRECTORY-WITH-A-NAME-TOO-LONG-FOR-ITS-FIELD"),
       .purged = false,
       .status = kExitNoBoard},
      {.name = "MessageDir is longer than its field",
       .spoil = LongPath(8, "MESSAGE-DIRECTORY-WITH-A-NAME-TOO-LONG"),
       .log = {kSaveDb},
       .purged = true,
       .spoiled_bases = {"EMAIL"},
       .extra = SameFile("MSGS/EMAIL.DAT")},
  };
  // A defect of the board reads the same with the archive of /UNDO as
  // without it: the same lines, the same users purged, nothing lost.
  RunEnv without_archive(PlatformEnv(), "/NOTCALLED=1000 /EMS /ARCHIVE=NO", kNow);
  for (const auto& [c, env] : CasesTimesEnvs(cases, {run_env(), &without_archive})) {
    SCOPED_TRACE(std::string(c.name) + (env == run_env() ? "" : ", /ARCHIVE=NO"));
    MakeBoard();
    if (c.spoil) c.spoil(this);
    if (testing::Test::HasFatalFailure()) return;
    TakeBefore();
    env->ClearOutput();
    test::FaultEnv faults(env);
    for (const std::string& name : c.read_only) faults.DenyWriting(name);
    std::vector<std::string> want = c.log;
    std::sort(want.begin(), want.end());
    const int status = c.status >= 0 ? c.status : want.empty() ? kExitDone : kExitProblems;
    EXPECT_EQ(Run(&faults, status), want) << File("NLKERROR.LOG");
    EXPECT_EQ(Purged(2) && Purged(5), c.purged);
    EXPECT_EQ(Purged(2) || Purged(5), c.purged);
    if (before_.count("DATA/USERFILE.DAT") != 0 && c.read_only.count("USERFILE.DAT") == 0) {
      EXPECT_TRUE(UsersKept(c.purged));
    }
    for (const auto& [base, by_sender] : std::vector<std::pair<std::string, bool>>{
             {"EMAIL", false}, {"SNTEMAIL", true}, {"ONELINE", false}}) {
      if (c.spoiled_bases.count(base) == 0 && before_.count("MSGS/" + base + ".DAT") != 0) {
        EXPECT_TRUE(BaseKept(base, by_sender));
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name.find(".tamrel-work") == std::string::npos &&
                  name.find(".tamrel-undo") == std::string::npos)
          << name << " was left behind";
    }
    if (c.extra) c.extra(this, *env);
  }
}

}  // namespace
}  // namespace tamrel
