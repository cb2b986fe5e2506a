/*
 * Builds sample boards in temporary directories, reads the files back and checks that they agree
 * with the options and with each other. The fixture writes one board before the body of each of
 * its tests runs, and the tests decode its bytes through the layout constants and record codecs.
 * Record sizes, user numbers, text positions and directory names are followed from one file into
 * the next. The command tests start make_board as a separate process and look at its output, its
 * exit code and the files it leaves. The tests of the path limit build directory names of an exact
 * length, so they skip themselves when the temporary directory is already too long.
 */
#include "testing/sample_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "test_util.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::JoinNative;
using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;

// A fixed "today" keeps the generated times independent of the clock; it is also the latest call
// or posting time the tests accept.
constexpr int64_t kNow = 1700000000;

// Removes spaces from both ends and nothing else, so a NUL left in a text field would still make a
// comparison fail. "  ab " gives b = 2 and a last position of 3, hence two characters, "ab"; a
// field of spaces gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a char above 127 may be
  // negative, hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The pointer refers into s and is not checked against its size. Callers keep the string in a
// named variable for as long as they use the pointer, and make sure the offset lies inside it.
const uint8_t* Bytes(const std::string& s, size_t offset) {
  return reinterpret_cast<const uint8_t*>(s.data()) + offset;
}

// Keys are paths relative to root with forward slashes on every platform, so a test can look up
// "DATA/USERFILE.DAT" on Windows as well. Directories leave no entry, so an empty one goes
// unnoticed.
std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), root).generic_string()] = ReadFileBytes(e.path().string());
    }
  }
  return files;
}

// The name of the first file that is missing, extra or different; empty when
// both trees hold the same bytes.
std::string FirstDifference(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) return name;
  }
  // Names present in both trees were compared above; what can remain is a name that a lacks.
  for (const auto& entry : b) {
    if (!a.count(entry.first)) return entry.first;
  }
  return "";
}

class SampleBoardTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on a half-written board. The counts and
  // the seed matter to the tests: UsersIndexAndHandleListAgree needs deleted users, users who
  // never called and handles of full width among these 300, so other values may make it fail.
  void SetUp() override {
    options_.dir = dir_.Sub("b");
    options_.users = 300;
    options_.emails = 500;
    options_.sent_emails = 120;
    options_.oneliners = 30;
    options_.votes = 3;
    options_.seed = 7;
    options_.now = kNow;
    ASSERT_TRUE(MakeSampleBoard(options_, &summary_, &err_)) << err_;
    // With windows_paths off this is a native path, so File() can open files below it.
    main_ = summary_.main_dir;
  }

  std::string File(const std::string& relative) const {
    return ReadFileBytes(JoinNative(main_, relative));
  }

  TempDir dir_;
  SampleBoardOptions options_;
  SampleBoardSummary summary_;
  std::string err_;
  std::string main_;
};

TEST_F(SampleBoardTest, SameSeedGivesSameBytesAndAnotherSeedOthers) {
  auto first = ReadTree(main_);
  // The first tree is already in memory; removing it on disk makes sure the second comparison sees
  // newly written files and no leftovers.
  fs::remove_all(main_);
  ASSERT_TRUE(MakeSampleBoard(options_, &summary_, &err_)) << err_;
  EXPECT_EQ(FirstDifference(first, ReadTree(main_)), "");

  SampleBoardOptions other = options_;
  other.seed = 8;
  // This board goes over the previous one in the same directory. That does no harm, as the files
  // compared below are ones both runs write.
  ASSERT_TRUE(MakeSampleBoard(other, &summary_, &err_)) << err_;
  auto second = ReadTree(main_);
  for (const char* name : {"DATA/USERFILE.DAT", "DATA/USERFILE.IDX", "MSGS/EMAIL.DAT",
                           "MSGS/EMAIL.BIN", "MSGS/SNTEMAIL.BIN", "DATA/VOTE1.DAT"}) {
    EXPECT_NE(first.at(name), second.at(name)) << name;
  }
}

TEST_F(SampleBoardTest, EveryFileHoldsWholeRecords) {
  const size_t users = static_cast<size_t>(options_.users);
  struct Case {
    const char* name;
    size_t record;
    size_t count;  // 0: any number of whole records
  } cases[] = {
      {"SYSPATHS.CFG", sys_paths_layout::kSize, 1},
      {"NLKDATA.DAT", nlk_data_layout::kSize, 1},
      {"DATA/USERFILE.DAT", user_layout::kSize, users},
      {"DATA/USERFILE.IDX", user_index_layout::kSize, users},
      {"DATA/STATTOSK.DAT", stats_layout::kSize, 1},
      {"DATA/DBSEQ.DAT", 4, 1},
      {"DATA/VOTE1.DAT", vote_layout::kCellSize, users},
      {"DATA/VOTE2.DAT", vote_layout::kCellSize, users},
      {"DATA/VOTE3.DAT", vote_layout::kCellSize, 0},
      {"NODE/CONTROL.DAT", node_layout::kSize, 0},
      {"MSGS/EMAIL.DAT", message_header_layout::kSize, static_cast<size_t>(options_.emails)},
      {"MSGS/SNTEMAIL.DAT", message_header_layout::kSize,
       static_cast<size_t>(options_.sent_emails)},
      {"MSGS/ONELINE.DAT", message_header_layout::kSize, static_cast<size_t>(options_.oneliners)},
      {"MSGS/EMAIL.QSC", qsc_layout::kCellSize, users},
      {"MSGS/SNTEMAIL.QSC", qsc_layout::kCellSize, users},
      {"MSGS/ONELINE.QSC", qsc_layout::kCellSize, users},
  };
  // Two checks per file: the size is a multiple of the record size, and where the table gives a
  // count, it is exactly that many records. The emptiness check comes first because 0 bytes would
  // pass the multiple test.
  for (const Case& c : cases) {
    std::string bytes = File(c.name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(bytes.size() % c.record, 0u) << c.name;
    if (c.count != 0) {
      EXPECT_EQ(bytes.size(), c.record * c.count) << c.name;
    }
  }
  // VOTE3.DAT may stop before the last user, so the table leaves its count open and just the upper
  // bound is checked.
  EXPECT_LE(File("DATA/VOTE3.DAT").size(), users * vote_layout::kCellSize);
  EXPECT_FALSE(PathExists(JoinNative(main_, "DATA/VOTE4.DAT")));
  for (const char* empty : {"DATA/VALIDATE.0", "DATA/SPOOL.NET"}) {
    EXPECT_TRUE(PathExists(JoinNative(main_, empty))) << empty;
    EXPECT_EQ(File(empty), "") << empty;
  }
}

// Walks the user file and its index in step, one record per user, while uip_pos moves through
// HANDLES.UIP line by line. The counters gathered on the way prove afterwards that the board holds
// the variety the last checks ask for.
TEST_F(SampleBoardTest, UsersIndexAndHandleListAgree) {
  std::string users = File("DATA/USERFILE.DAT");
  std::string index = File("DATA/USERFILE.IDX");
  std::string uip = File("HANDLES.UIP");
  const int32_t count = options_.users;
  std::set<std::string> handles;
  std::set<int> levels;
  int32_t deleted = 0, never_called = 0, full_width = 0;
  size_t uip_pos = 0;
  for (int32_t u = 1; u <= count; ++u) {
    // User numbers start at 1 and records at 0: user 3 is record 2 in both files.
    size_t n = static_cast<size_t>(u - 1);
    UserRecord r = DecodeUserRecord(Bytes(users, n * user_layout::kSize));
    UserIndexRecord e = DecodeUserIndexRecord(Bytes(index, n * user_index_layout::kSize));
    std::string handle = Trim(r.handle);
    SCOPED_TRACE("user " + std::to_string(u) + " " + handle);
    EXPECT_EQ(e.user_number, u);
    EXPECT_EQ(e.real_name, r.real_name);
    // A deleted user's handle stays in the user record but is replaced by the marker in the index.
    EXPECT_EQ(Trim(e.handle), r.deleted ? kDeletedMarker : handle);
    // Handles are compared without regard to letter case, so "Bob" and "BOB" would count as the
    // same one.
    EXPECT_TRUE(handles.insert(Lower(handle)).second) << "handle not unique";
    // The comma ends the handle in a HANDLES.UIP line, so a handle containing one would shift the
    // fields behind it.
    EXPECT_EQ(handle.find(','), std::string::npos);
    EXPECT_LE(r.last_call, kNow);
    levels.insert(r.security_level);
    if (r.deleted) {
      ++deleted;
      EXPECT_EQ(r.security_level, 0);
      EXPECT_EQ(r.flags, std::string(26, ' '));
    } else {
      // HANDLES.UIP lists the users who are not deleted, in user order.
      std::string line = handle + "," + std::to_string(u) + ",";
      EXPECT_EQ(uip.compare(uip_pos, line.size(), line), 0);
      // Goes past the CR LF to the next line. A deleted user has no line, so the position stays
      // put for that user.
      uip_pos = uip.find("\r\n", uip_pos) + 2;
    }
    if (r.last_call == 0) ++never_called;
    if (handle.size() == user_layout::kHandle.width) ++full_width;
  }
  // Ending exactly at the end of the file shows that no line follows the last user who is not
  // deleted.
  EXPECT_EQ(uip_pos, uip.size());

  UserRecord sysop = DecodeUserRecord(Bytes(users, 0));
  EXPECT_EQ(sysop.security_level, 255);
  EXPECT_EQ(sysop.deleted, 0);
  EXPECT_NE(sysop.email_forward, 1);
  // The variety that purge runs are tried against.
  EXPECT_GT(deleted, 0);
  EXPECT_EQ(deleted, summary_.deleted_users);
  EXPECT_GT(never_called, 0);
  EXPECT_GT(full_width, 0);
  for (int level : {0, 1, 254, 255}) EXPECT_TRUE(levels.count(level)) << level;
  EXPECT_GT(levels.size(), 8u);
}

// Follows the texts of each base through its .BIN file. Positions count from 1 and texts lie
// without gaps: lengths of 100 and 50 give offsets 1 and 101, leave next at 151 and need a .BIN of
// 150 bytes.
TEST_F(SampleBoardTest, MessageTextsLieInHeaderOrder) {
  namespace L = message_header_layout;
  int32_t highest_id = 0;
  for (const std::string base : {"EMAIL", "SNTEMAIL", "ONELINE"}) {
    SCOPED_TRACE(base);
    std::string dat = File("MSGS/" + base + ".DAT");
    std::string bin = File("MSGS/" + base + ".BIN");
    int64_t next = 1;  // where the next stored text must begin
    int32_t network = 0, last_time = 0;
    for (size_t pos = 0; pos + L::kSize <= dat.size(); pos += L::kSize) {
      const uint8_t* h = Bytes(dat, pos);
      int32_t offset = GetInt32(h, L::kTextOffset);
      int32_t length = GetInt32(h, L::kTextLength);
      SCOPED_TRACE("header at " + std::to_string(pos) + ", text " + std::to_string(offset));
      EXPECT_EQ(Trim(GetText(h, L::kTextBase)), base);
      EXPECT_EQ(GetInt32(h, L::kSentCopyFlag), base == "SNTEMAIL" ? 1 : 0);
      EXPECT_EQ(GetText(h, L::kSpare9), std::string(L::kSpare9.width, '\0'));
      // Headers are in order of posting time; equal times are allowed.
      EXPECT_GE(GetInt32(h, L::kPostedTime), last_time);
      EXPECT_LE(GetInt32(h, L::kPostedTime), kNow);
      last_time = GetInt32(h, L::kPostedTime);
      highest_id = std::max(highest_id, GetInt32(h, L::kMessageId));
      ASSERT_GT(length, 0);
      if (offset == 0) {
        // Mail over a network keeps its text in the spool only.
        EXPECT_EQ(base, "EMAIL");
        EXPECT_NE(GetInt16(h, L::kToNetwork), 1);
        ++network;
        // A network mail takes no room in the .BIN file, so next must not move.
        continue;
      }
      int32_t to = GetInt32(h, L::kToUserNo);
      if (GetInt16(h, L::kToNetwork) == 1) {
        EXPECT_TRUE(to >= 1 && to <= options_.users) << to;
      }
      // These are ASSERTs because the substr below needs a position inside the text file.
      ASSERT_EQ(offset, next);
      ASSERT_LE(next - 1 + length, static_cast<int64_t>(bin.size()));
      // The last two bytes of the text: offset 101 and length 50 give index 148, the text covering
      // indexes 100 to 149.
      EXPECT_EQ(bin.substr(static_cast<size_t>(offset - 1 + length - 2), 2), "\r\n");
      next += length;
    }
    EXPECT_EQ(next - 1, static_cast<int64_t>(bin.size())) << "text after the last header";
    if (base == "EMAIL") {
      EXPECT_GT(network, 0);
      EXPECT_EQ(network, summary_.network_emails);
    }
  }
  std::string seq = File("DATA/DBSEQ.DAT");
  // One sequence serves all three bases, which is why highest_id is kept across the loop over
  // them.
  EXPECT_EQ(GetInt32(Bytes(seq, 0), Int32Field{0}), highest_id);
}

TEST_F(SampleBoardTest, PathsAndNetworkFilesNameTheBoardDirectories) {
  std::string cfg = File("SYSPATHS.CFG");
  SystemPaths p = DecodeSystemPaths(Bytes(cfg, 0));
  EXPECT_EQ(Trim(p.main_dir), main_);
  struct Case {
    std::string field;
    const char* dir;
  } cases[] = {{p.data_dir, "DATA"}, {p.text_dir, "TEXT"},    {p.node_dir, "NODE"},
               {p.temp_dir, "TEMP"}, {p.message_dir, "MSGS"}, {p.attach_dir, "ATTACH"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.field), JoinNative(main_, c.dir));
    EXPECT_TRUE(fs::is_directory(Trim(c.field))) << c.field;
  }
  for (size_t k = 1; k <= sys_paths_layout::kFieldCount; ++k) {
    // rfind with position 0 can match at the start alone, so this is a prefix test. It covers all
    // the fields, including those the table above does not name.
    EXPECT_EQ(Trim(GetText(Bytes(cfg, 0), sys_paths_layout::Field(k))).rfind(main_, 0), 0u) << k;
  }

  std::string net4 = File("DATA/NET.4");
  // The line end is part of the search, so a longer directory name that merely begins with NET4
  // would not match.
  std::string netdir = "NETDIR=" + JoinNative(main_, "NET4") + "\r\n";
  EXPECT_NE(net4.find(netdir), std::string::npos) << net4;
  EXPECT_TRUE(PathExists(JoinNative(main_, "NET4/HANDLES.FID")));
  EXPECT_NE(File("DATA/NET.1").find("\r\nSYSTEMID="), std::string::npos);

  std::string control = File("NODE/CONTROL.DAT");
  EXPECT_EQ(GetInt32(Bytes(control, 0), node_layout::kOnlineUser), 1);
}

#ifdef _WIN32
TEST_F(SampleBoardTest, CleanupScriptWritesItsArgumentToAFileOfItsOwn) {
  std::string out;
  std::string script = test::ShellQuote(JoinNative(main_, "ACTCLNUP.BAT"));
  // A one-digit number, too: "echo 5>file" would redirect handle 5.
  ASSERT_EQ(test::RunCommand("call " + script + " 17 && call " + script + " 5", &out, true), 0)
      << out;
  EXPECT_EQ(File("TEMP/CLEANUP.17"), "17\r\n");
  EXPECT_EQ(File("TEMP/CLEANUP.5"), "5\r\n");
}
#else
// Two runs with different arguments must leave two lines, which shows that the second run adds to
// the log and does not replace it.
TEST_F(SampleBoardTest, CleanupScriptAppendsItsArgumentToTheTempLog) {
  std::string out;
  std::string script = JoinNative(main_, "ACTCLNUP.BAT");
  ASSERT_EQ(test::RunCommand("'" + script + "' 17 && '" + script + "' 42", &out, true), 0) << out;
  EXPECT_EQ(File("TEMP/cleanup.log"), "17\n42\n");
}

// The same board for tamrel.exe under Wine: only the texts that name the
// board's directories and the batch file differ.
TEST_F(SampleBoardTest, WindowsPathsNameTheDirectoriesAsWineSeesThem) {
  SampleBoardOptions o = options_;
  // A directory of its own leaves the fixture's board in place for the comparison at the end.
  o.dir = dir_.Sub("w");
  o.windows_paths = true;
  SampleBoardSummary summary;
  ASSERT_TRUE(MakeSampleBoard(o, &summary, &err_)) << err_;
  // summary.main_dir now holds the "Z:" form, which this platform cannot open, so the files are
  // read through the native path.
  const std::string native = SampleBoardMainDir(o.dir);
  std::string wine = "Z:" + native;
  std::replace(wine.begin(), wine.end(), '/', '\\');
  EXPECT_EQ(summary.main_dir, wine);

  auto read = [&](const std::string& name) { return ReadFileBytes(JoinNative(native, name)); };
  std::string cfg = read("SYSPATHS.CFG");
  SystemPaths p = DecodeSystemPaths(Bytes(cfg, 0));
  EXPECT_EQ(Trim(p.main_dir), wine);
  EXPECT_EQ(Trim(p.data_dir), wine + "\\DATA");
  EXPECT_EQ(Trim(p.attach_dir), wine + "\\ATTACH");
  EXPECT_NE(read("DATA/NET.4").find("NETDIR=" + wine + "\\NET4\r\n"), std::string::npos);
  EXPECT_EQ(read("ACTCLNUP.BAT"),
            "@echo off\r\nrem Clean-up after a deleted user; the argument is the user number.\r\n"
            ">\"" +
                wine + "\\TEMP\\CLEANUP.%1\" echo %1\r\n");

  std::map<std::string, std::string> plain = ReadTree(main_);
  std::map<std::string, std::string> windows = ReadTree(native);
  // These three name the board's directories or follow the choice of shell; with them taken out,
  // the two trees must match byte for byte.
  for (const char* name : {"SYSPATHS.CFG", "DATA/NET.4", "ACTCLNUP.BAT"}) {
    plain.erase(name);
    windows.erase(name);
  }
  EXPECT_EQ(FirstDifference(plain, windows), "");

  // "Z:" counts against the 40 characters: MainDir "\\ATTACH" would fit
  // without it.
  const size_t room = sys_paths_layout::kFieldWidth - std::string("Z:/ATTACH").size() + 1;
  // "Z:/ATTACH" has 9 characters, so with a field of 40 the native directory may have 31 and room
  // is 32, one too many. Without "Z:" the same directory would need 32 + 7 = 39 and fit. The 2
  // stands for the separator and at least one x.
  if (dir_.path().size() + 2 > room) GTEST_SKIP() << "temporary directory too long";
  o.dir = JoinNative(dir_.path(), std::string(room - dir_.path().size() - 1, 'x'));
  EXPECT_FALSE(MakeSampleBoard(o, &summary, &err_));
  EXPECT_NE(err_.find("use a shorter directory"), std::string::npos) << err_;
}
#endif

TEST(SampleBoardPathTest, MainDirMayTakeTheFieldWidthButNotMore) {
  TempDir dir;
  // MainDir plus "/ATTACH" is the longest path in SYSPATHS.CFG.
  const size_t fits = sys_paths_layout::kFieldWidth - std::string("/ATTACH").size();
  const size_t base = dir.path().size() + 1;
  if (base + 1 > fits) GTEST_SKIP() << "temporary directory too long: " << dir.path();
  SampleBoardOptions o;
  o.users = 5;
  o.emails = 3;
  o.now = kNow;
  SampleBoardSummary summary;
  std::string err;

  // base counts the separator, so the name comes to fits + 1 characters, one more than allowed.
  // The rejected case runs first, while nothing of the board can exist yet.
  o.dir = JoinNative(dir.path(), std::string(fits - base + 1, 'x'));
  EXPECT_FALSE(MakeSampleBoard(o, &summary, &err));
  EXPECT_NE(err.find("use a shorter directory"), std::string::npos) << err;
  EXPECT_FALSE(PathExists(o.dir)) << "nothing may be written";

  o.dir = JoinNative(dir.path(), std::string(fits - base, 'x'));
  ASSERT_TRUE(MakeSampleBoard(o, &summary, &err)) << err;
  EXPECT_EQ(summary.main_dir.size(), fits);
}

// The program and the library get the same options and must write the same bytes. "--oneline=3" is
// spelt with an equals sign so that both ways of giving a value are tried. The boards lie in
// different directories, so files that name their directories are left out of the comparison.
TEST(SampleBoardCommandTest, OptionsReachTheGenerator) {
  TempDir dir;
  std::string out;
  std::string cmd = test::ProgramWord(MAKE_BOARD_BINARY) + " --dir " +
                    test::ShellQuote(dir.Sub("cli")) +
                    " --users 50 --emails 20 --sntemail 5 --oneline=3 --votes 2 --seed 99 "
                    "--now 1600000000";
  ASSERT_EQ(test::RunCommand(cmd, &out, true), 0) << out;
  EXPECT_EQ(out.rfind("make_board: wrote ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  SampleBoardOptions o;
  o.dir = dir.Sub("lib");
  o.users = 50;
  o.emails = 20;
  o.sent_emails = 5;
  o.oneliners = 3;
  o.votes = 2;
  o.seed = 99;
  o.now = 1600000000;
  SampleBoardSummary summary;
  std::string err;
  ASSERT_TRUE(MakeSampleBoard(o, &summary, &err)) << err;
  for (const char* name : {"DATA/USERFILE.DAT", "MSGS/EMAIL.DAT", "MSGS/SNTEMAIL.BIN",
                           "MSGS/ONELINE.DAT", "DATA/VOTE2.DAT", "DATA/STATTOSK.DAT"}) {
    EXPECT_EQ(ReadFileBytes(JoinNative(dir.Sub("cli"), name)),
              ReadFileBytes(JoinNative(dir.Sub("lib"), name)))
        << name;
  }
  EXPECT_FALSE(PathExists(JoinNative(dir.Sub("cli"), "DATA/VOTE3.DAT")));
}

// Each command line has one thing wrong with it. Besides exit code 1 the output must begin with
// the program's name, which tells its own message from a shell's complaint that the program could
// not be started.
TEST(SampleBoardCommandTest, BadCommandLinesExitWithOne) {
  TempDir dir;
  const std::string ok_dir = " --dir " + test::ShellQuote(dir.Sub("b"));
  const std::string cases[] = {
      "",                     // no --dir
      ok_dir + " --users 0",  // user 1 is the sysop
      ok_dir + " --emails -1",
      ok_dir + " --votes x",
      ok_dir + " --now 2147483648",  // beyond the board's 32-bit times
      ok_dir + " --frobnicate 1",
      ok_dir + " --seed",                                           // value missing
      " --dir " + test::ShellQuote(dir.Sub(std::string(40, 'x'))),  // too long for SYSPATHS.CFG
  };
  for (const std::string& args : cases) {
    std::string out;
    EXPECT_EQ(test::RunCommand(test::ProgramWord(MAKE_BOARD_BINARY) + args, &out, true), 1) << args;
    EXPECT_EQ(out.rfind("make_board: ", 0), 0u) << args << "\n" << out;
  }
  // Most of the cases name this directory, so its absence shows that a bad option is found before
  // anything is created.
  EXPECT_FALSE(PathExists(dir.Sub("b")));
}

}  // namespace
}  // namespace tamrel
