// End-to-end purges of generated boards by the built tamrel executable.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "board/layouts.h"
#include "board/records.h"
#include "board_state.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;

// Only the board generator gets this moment; the executable isn't told of it. How many users
// /NOTCALLED=400 selects can therefore depend on the day of the run, so the tests take the
// selection from a report and never from fixed numbers.
constexpr int64_t kNow = 1750000000;

// Each test builds its own board, runs the real program in it as a child process and judges the
// result by the files left on disk and the text printed.
class PurgeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Sub("board");
    SampleBoardOptions options;
    options.dir = dir_;
    options.users = 120;
    options.emails = 400;
    options.sent_emails = 120;
    options.oneliners = 30;
    options.now = kNow;
    SampleBoardSummary summary;
    std::string err;
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs on a
    // half-made board.
    ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
    // With the batch gone, whatever changes on the board between two snapshots is the work of the
    // run under test.
    fs::remove(fs::path(dir_) / "ACTCLNUP.BAT");
  }

  // The board's calls date from kNow, so today most of its users have been
  // away 400 days: every run passes /FORCE, as the run-away guard is no part
  // of what these tests check.
  std::string Run(const std::string& args) {
    test::TamrelRun run = test::RunBuiltTamrel(dir_, args + " /FORCE");
    // ASSERT_ macros need a void function, so a bad exit status is only recorded and the caller
    // still gets the output to check.
    EXPECT_EQ(run.status, 0);
    return run.out;
  }

#ifdef _WIN32
  // Sends the program's output and errors into one pipe, takes a single byte and closes the read
  // end, so that later writes fail in the child. The exit status isn't looked at, and args go
  // through as given: unlike with Run, the caller adds /FORCE.
  void RunIntoPipeClosedAfterOneByte(const std::string& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    // Both ends start out inheritable. The read end is taken out again on the next line: a copy of
    // it in the child would keep the pipe alive after the close below, and the child's writes
    // wouldn't fail.
    ASSERT_TRUE(::CreatePipe(&reader, &writer, &inherit, 0));
    ::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    // With NUL as its input, a child that reads meets end of file at once instead of waiting at a
    // console.
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writer;
    startup.hStdError = writer;
    PROCESS_INFORMATION process{};
    std::string line = test::ProgramWord(TAMREL_BINARY) + " " + args;
    // Handles must be inherited for the three standard ones to reach the child; the board is its
    // working directory.
    BOOL started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                    dir_.c_str(), &startup, &process);
    ::CloseHandle(writer);
    ::CloseHandle(nul);
    // This process has already closed its own write end, so the read returns even if the child
    // ends without printing anything, instead of blocking for good.
    if (started) {
      char byte = 0;
      DWORD got = 0;
      ::ReadFile(reader, &byte, 1, &got, nullptr);
    }
    ::CloseHandle(reader);
    // Checked only after the pipe handles are closed, so a failed start leaks none of them, and
    // before the process handles are used, which are null in that case.
    ASSERT_TRUE(started) << line;
    // Two minutes bound the wait, so a purge that hangs fails the test and doesn't stall the whole
    // suite.
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
#else
  // Here head exits after one byte and so closes the read end. The pipeline's status would be that
  // of head, so nothing is checked.
  void RunIntoPipeClosedAfterOneByte(const std::string& args) {
    std::string out;
    test::RunCommand(
        test::InDirectory(dir_, test::ProgramWord(TAMREL_BINARY) + " " + args) + " | head -c 1",
        &out);
  }
#endif

  // Reads the file anew on each call, so calls before and after a run give its two states.
  std::string File(const std::string& rel) const {
    return ReadFileBytes((fs::path(dir_) / rel).string());
  }

  test::TempDir root_;
  std::string dir_;
};

TEST_F(PurgeE2eTest, DryRunReportsAndChangesNothing) {
  test::BoardFiles before = test::ReadBoard(dir_);
  std::string out = Run("/NOTCALLED=400 /DRYRUN /EMS");
  std::set<int32_t> users = test::ReportedUsers(out);
  ASSERT_FALSE(users.empty());
  const std::string nl = test::kConsoleNewline;
  // The newlines on both sides pin the whole number: a bare search for "12 user(s)" would also be
  // met by "112 user(s)".
  EXPECT_NE(out.find(nl + std::to_string(users.size()) + " user(s) would be purged." + nl),
            std::string::npos)
      << out;
  // Reading the path configuration always refreshes its backup; nothing else
  // may change.
  test::BoardFiles after = test::ReadBoard(dir_);
  // The erase proves the backup was written and takes it out of the comparison. It stays in place
  // in the other snapshot, so the equality also requires that the new board had none.
  EXPECT_EQ(after.erase("SYSPATHS.BAK"), 1u);
  EXPECT_EQ(after, before);
}

TEST_F(PurgeE2eTest, PurgedUsersAreMarkedAndTheirTracesAreGone) {
  std::string out = Run("/NOTCALLED=400");
  std::set<int32_t> users = test::ReportedUsers(out);
  ASSERT_GT(users.size(), 3u) << out;

  std::string records = File("DATA/USERFILE.DAT");
  std::string index = File("DATA/USERFILE.IDX");
  for (int32_t u : users) {
    // User numbers start at 1 and records at byte 0: user 3 begins at 2 * kSize.
    const auto* rec = reinterpret_cast<const uint8_t*>(records.data()) +
                      static_cast<size_t>(u - 1) * user_layout::kSize;
    UserRecord user = DecodeUserRecord(rec);
    EXPECT_EQ(user.deleted, 1) << u;
    EXPECT_EQ(user.security_level, 0) << u;
    EXPECT_EQ(user.flags, std::string(26, ' ')) << u;
    // Index entries are 82 bytes long and the marker takes 15 bytes from byte 40 of one, so for
    // user 3 it starts at 2 * 82 + 40 = 204.
    EXPECT_EQ(std::string(index, static_cast<size_t>(u - 1) * 82 + 40, 15), kDeletedMarker) << u;
  }

  // No kept header belongs to a purged user, and each points at its own text.
  struct Base {
    const char* name;
    // The owner's number doesn't sit at the same byte in all three bases, so each one names its
    // own.
    size_t owner_offset;
  } bases[] = {{"EMAIL", 4}, {"SNTEMAIL", 0}, {"ONELINE", 4}};
  for (const auto& base : bases) {
    std::string dat = File(std::string("MSGS/") + base.name + ".DAT");
    std::string bin = File(std::string("MSGS/") + base.name + ".BIN");
    ASSERT_EQ(dat.size() % message_header_layout::kSize, 0u) << base.name;
    // Text offsets count from 1, and each text must start where the one before it ended. Lengths
    // 40 and 25 give offsets 1 and 41 and leave 66 here, which fits a text file of 65 bytes.
    int64_t next_text = 1;
    for (size_t at = 0; at < dat.size(); at += message_header_layout::kSize) {
      const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
      int32_t owner = GetInt32(h, Int32Field{base.owner_offset});
      EXPECT_EQ(users.count(owner), 0u) << base.name << " keeps a message of user " << owner;
      int32_t offset = GetInt32(h, message_header_layout::kTextOffset);
      int32_t length = GetInt32(h, message_header_layout::kTextLength);
      // A header without a text position has had its owner checked by now; it takes no part in the
      // chain of texts.
      if (offset < 1) continue;
      EXPECT_EQ(offset, next_text) << base.name << " header at " << at;
      next_text = offset + length;
    }
    // Text of a purged user left at the end would make the file longer than the headers account
    // for. An empty base passes with 0 + 1 = 1.
    EXPECT_EQ(static_cast<int64_t>(bin.size()) + 1, next_text) << base.name;
  }

  std::string handles = File("HANDLES.UIP");
  for (int32_t u : users) {
    // The commas keep user 12 from matching inside 112 or 120.
    EXPECT_EQ(handles.find("," + std::to_string(u) + ","), std::string::npos) << u;
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "DATA" / ("AB" + std::to_string(u) + ".DAT")));
  }
  std::string log = File("DATA/TAMREL.LOG");
  EXPECT_NE(log.find("User # Handle"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "NLKERROR.LOG")) << File("NLKERROR.LOG");
}

TEST_F(PurgeE2eTest, AClosedOutputPipeDoesNotStopThePurge) {
  // The real run's output is lost after one byte, so the selection has to come from a dry run made
  // first.
  std::string reference = Run("/NOTCALLED=400 /DRYRUN");
  std::set<int32_t> users = test::ReportedUsers(reference);
  ASSERT_FALSE(users.empty());
  // The reader goes away after one byte; the purge must still reach its end.
  RunIntoPipeClosedAfterOneByte("/NOTCALLED=400 /FORCE");
  std::string records = File("DATA/USERFILE.DAT");
  // The set is sorted, so this is the highest number selected, the one a purge working upwards
  // reaches last.
  int32_t last = *users.rbegin();
  UserRecord user = DecodeUserRecord(reinterpret_cast<const uint8_t*>(records.data()) +
                                     static_cast<size_t>(last - 1) * user_layout::kSize);
  EXPECT_EQ(user.deleted, 1);
  EXPECT_NE(File("DATA/TAMREL.LOG").find(std::to_string(last) + " "), std::string::npos);
}

TEST_F(PurgeE2eTest, TheSysopIsMailedThePurgeLog) {
  std::string seq_before = File("DATA/DBSEQ.DAT");
  Run("/NOTCALLED=400 /EMS");
  std::string dat = File("MSGS/EMAIL.DAT");
  std::string bin = File("MSGS/EMAIL.BIN");
  ASSERT_GE(dat.size(), message_header_layout::kSize);
  // New mail is appended, so the notification is the last header of the base.
  const auto* h =
      reinterpret_cast<const uint8_t*>(dat.data()) + dat.size() - message_header_layout::kSize;
  namespace M = message_header_layout;
  EXPECT_EQ(GetInt32(h, M::kFromUserNo), 1);
  EXPECT_EQ(GetInt32(h, M::kToUserNo), 1);
  // The subject is 19 characters and is padded with spaces to 64.
  EXPECT_EQ(GetText(h, M::kSubject), "Tamrel Notification" + std::string(45, ' '));
  EXPECT_EQ(
      GetInt32(h, M::kMessageId),
      GetInt32(reinterpret_cast<const uint8_t*>(File("DATA/DBSEQ.DAT").data()), Int32Field{0}));
  // Together with the check above, this shows that the mail took a new number from the sequence
  // file and didn't reuse the stored one.
  EXPECT_NE(File("DATA/DBSEQ.DAT"), seq_before);
  int32_t offset = GetInt32(h, M::kTextOffset);
  int32_t length = GetInt32(h, M::kTextLength);
  // The mail's text must be the last in the file: offset 101 with length 50 ends at byte 150. The
  // check is fatal because substr below throws on a start past the end.
  ASSERT_EQ(static_cast<size_t>(offset - 1 + length), bin.size());
  std::string text = bin.substr(static_cast<size_t>(offset - 1));
  std::string log = File("DATA/TAMREL.LOG");
  // The mail can equal the whole log because this board has seen just one run.
  EXPECT_EQ(text, log);
  // The same entry reaches the spool file.
  std::string spool = File("DATA/SPOOL.NET");
  EXPECT_EQ(spool.substr(spool.size() - text.size()), text);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "NLKERROR.LOG")) << File("NLKERROR.LOG");
}

// The sysop keeps some of the users /NOTCALLED=400 selects: the first and
// the third to fourth by number, and those of the rest who hold a flag that
// only some of them hold.
class PurgeExemptionsE2eTest : public PurgeE2eTest {
 protected:
  void SetUp() override {
    PurgeE2eTest::SetUp();
    // A dry run leaves the users in place for the test itself, but it already writes SYSPATHS.BAK,
    // so the board is no longer as generated.
    selected_ = test::ReportedUsers(Run("/NOTCALLED=400 /DRYRUN"));
    // Three users are exempted by number; the others must still provide holders of a flag and
    // somebody to purge.
    ASSERT_GE(selected_.size(), 8u);
    std::vector<int32_t> order(selected_.begin(), selected_.end());
    exempt_ = {order[0], order[2], order[3]};
    // Were 5, 9, 12 and 17 the first four selected, this would give "/KEEP=5, 12-17" and leave 9
    // unprotected. The space after the comma makes the list span two words of the command line.
    switches_ = "/NOTCALLED=400 /KEEP=" + std::to_string(order[0]) + ", " +
                std::to_string(order[2]) + "-" + std::to_string(order[3]);
    std::string records = File("DATA/USERFILE.DAT");
    auto flags_of = [&](int32_t u) {
      return DecodeUserRecord(reinterpret_cast<const uint8_t*>(records.data()) +
                              static_cast<size_t>(u - 1) * user_layout::kSize)
          .flags;
    };
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::set<int32_t> holders;
      for (int32_t u : selected_) {
        if (exempt_.count(u) == 0 && flags_of(u).find(letter) != std::string::npos) {
          holders.insert(u);
        }
      }
      // A letter is of use only if somebody holds it and somebody is left to purge. With 20
      // selected and 3 exempt, 17 holders would exempt all 20, while 16 leave one.
      if (holders.empty() || holders.size() + exempt_.size() >= selected_.size()) continue;
      // Written in lower case, as /FLAG would take it.
      switches_ += std::string(" /KEEPFLAG=") + static_cast<char>(letter - 'A' + 'a');
      exempt_.insert(holders.begin(), holders.end());
      break;
    }
    ASSERT_NE(switches_.find("/KEEPFLAG"), std::string::npos) << "no flag some users hold";
    for (int32_t u : selected_) {
      if (exempt_.count(u) == 0) purged_.insert(u);
    }
  }

  // The closing line the report ends with.
  std::string KeptNote() const {
    // Users outside the selection don't count, even where a switch covers them; exempt_ holds
    // selected users only.
    return std::to_string(exempt_.size()) + " user(s) kept by /KEEP or /KEEPFLAG.";
  }

  std::set<int32_t> selected_;  // by the criteria alone
  // exempt_ and purged_ split selected_ between them without overlap.
  std::set<int32_t> exempt_;
  std::set<int32_t> purged_;
  std::string switches_;
};

TEST_F(PurgeExemptionsE2eTest, DryRunCountsTheExemptAndChangesNothing) {
  test::BoardFiles before = test::ReadBoard(dir_);
  std::string out = Run(switches_ + " /DRYRUN /EMS");
  EXPECT_EQ(test::ReportedUsers(out), purged_) << switches_;
  const std::string nl = test::kConsoleNewline;
  // A dry run prints the purge count first and the kept count after it, the reverse of a real
  // run's order.
  const std::string closing =
      std::to_string(purged_.size()) + " user(s) would be purged." + nl + KeptNote() + nl;
  // Taking the smaller length keeps the start in range when the output is shorter than the
  // expected ending.
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), closing.size())), closing) << out;
  // Reading the path configuration always refreshes its backup; nothing else
  // may change.
  test::BoardFiles after = test::ReadBoard(dir_);
  EXPECT_EQ(after.erase("SYSPATHS.BAK"), 1u);
  // The dry run in SetUp has already made a backup, so here it must leave both snapshots.
  before.erase("SYSPATHS.BAK");
  EXPECT_EQ(after, before);
}

TEST_F(PurgeExemptionsE2eTest, ExemptUsersKeepEverythingTheyHold) {
  test::BoardFiles before = test::ReadBoard(dir_);
  std::string out = Run(switches_ + " /EMS");
  test::BoardFiles after = test::ReadBoard(dir_);
  EXPECT_EQ(test::ReportedUsers(out), purged_) << switches_;
  const std::string nl = test::kConsoleNewline;
  // The exempt first, then how many went and where they are kept.
  const std::string closing =
      KeptNote() + nl + std::to_string(purged_.size()) + " user(s) purged; archive ";
  EXPECT_NE(out.find(nl + closing), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(std::string(" (tamrel /UNDO puts them back).") + nl)) << out;
  size_t messages = 0;
  for (int32_t u : exempt_) {
    std::vector<std::string> held = test::HoldingsOf(before, u);
    // A search limited to position 0 matches only at the start, so this counts holdings in the
    // message bases alone.
    messages += static_cast<size_t>(std::count_if(
        held.begin(), held.end(), [](const auto& h) { return h.rfind("MSGS/", 0) == 0; }));
    EXPECT_EQ(test::HoldingsOf(after, u), held) << "user " << u;
  }
  ASSERT_GT(messages, 0u) << "no exempt user owns a message: the check above proves less";
  for (int32_t u : purged_) {
    EXPECT_TRUE(test::MarkedDeleted(after, u)) << u;
    EXPECT_EQ(test::TracesOf(after, u), std::vector<std::string>()) << u;
  }
  // Worked out from the two snapshots and not from the report, so a user deleted without being
  // reported shows up too.
  EXPECT_EQ(test::PurgedUsers(before, after), purged_);
  // The purge log, mailed to the sysop, ends with the count too.
  const std::string& log = after.at(test::kPurgeLog);
  // Lines in the log end in \r\n on every platform, unlike the console output checked above.
  EXPECT_NE(log.find("\r\n" + KeptNote() + "\r\n" + std::to_string(purged_.size()) +
                     " user(s) purged; archive "),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(" (tamrel /UNDO puts them back).\r\n")) << log;
  EXPECT_NE(after.at("MSGS/EMAIL.BIN").find(log), std::string::npos);
  EXPECT_EQ(after.count(test::kErrorLog), 0u) << after[test::kErrorLog];
}

// Nobody left to purge: nothing is deleted and no mail goes out.
TEST_F(PurgeExemptionsE2eTest, KeepingEverySelectedUserChangesNothing) {
  test::BoardFiles before = test::ReadBoard(dir_);
  // The range ends at the largest int32_t, so it covers every user number there can be.
  std::string out = Run("/NOTCALLED=400 /KEEP=1-2147483647 /EMS");
  EXPECT_EQ(test::ReportedUsers(out), std::set<int32_t>());
  const std::string note =
      std::to_string(selected_.size()) + " user(s) kept by /KEEP or /KEEPFLAG.";
  EXPECT_NE(out.find(note), std::string::npos) << out;
  test::BoardFiles after = test::ReadBoard(dir_);
  EXPECT_NE(after.at(test::kPurgeLog).find(note + "\r\n"), std::string::npos);
  // These files may be written even when nobody goes; taking them from both snapshots works
  // whether or not they existed before.
  for (const char* written : {"SYSPATHS.BAK", "NLKDATA.DAT", test::kPurgeLog}) {
    after.erase(written);
    before.erase(written);
  }
  EXPECT_EQ(after, before);
}

TEST_F(PurgeE2eTest, NobodyPurgedMeansNoMail) {
  std::string dat = File("MSGS/EMAIL.DAT");
  // A million days is over 2,700 years, so the criteria select nobody at all, where the /KEEP test
  // above selects users and then exempts them.
  Run("/NOTCALLED=1000000 /EMS");
  EXPECT_EQ(File("MSGS/EMAIL.DAT"), dat);
}

}  // namespace
}  // namespace tamrel
