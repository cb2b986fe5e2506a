/*
 * Checks SaveDb from outside: a test prepares board files, stores a message and then reads back
 * the message bases, spool, node queue, user file, statistics and error log. The fixture's SetUp
 * builds the same small board for every test; Store shortens the call, while Last, UserAt, Stats
 * and Log decode what it left on disk. MailEnv is the Env handed to SaveDb, and through it tests
 * make a copy, open or write fail, hide the time zone, hook into opens and count writes. Expected
 * results are mostly whole files or padded fields, so a stray byte next to the intended change
 * also shows.
 */
#include "mail/save_db.h"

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

#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/records.h"
#include "mail_test_util.h"

namespace tamrel {
namespace {

// The stored name of an attachment with a long name: the 8.3 name in upper
// case. POSIX makes the first of the "~1" kind; Windows volumes have names of
// their own (Wine's end in a hash), so there the file system is asked.
std::string StoredShortName(const std::string& source, const std::string& posix_name) {
#ifdef _WIN32
  (void)posix_name;
  char buf[300];
  // On success the result is the length without the terminating null; when the buffer is too small
  // it is the size needed, and on failure 0. Both bad results give a text that no stored name can
  // equal, so the comparison fails and names the source.
  DWORD n = ::GetShortPathNameA(source.c_str(), buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return "<no short name of " + source + ">";
  std::string name(buf, n);
  // Keeps what follows the last separator. Without a separator, npos + 1 wraps to 0 and nothing is
  // erased.
  name.erase(0, name.find_last_of("\\/") + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
#else
  (void)source;
  return posix_name;
#endif
}

using test::BoardBuilder;
using test::ByteDiff;
using test::LogEntryOf;
using test::MailEnv;
using test::Padded;
using test::PathExists;
using test::ReadFileBytes;
using test::ReadHeaders;
using test::ReadStream;
using test::SetOnline;
using test::StreamEntry;
using test::TextOf;
using test::WriteBytesAtOffset;
using test::WriteFileBytes;

// The gap before a signature, footer, tagline or attachment note. After a plain body it follows
// the body's own CR LF, so "Hi" and a signature are three line ends apart, but a signature and a
// footer only two.
constexpr char kCrLf2[] = "\r\n\r\n";

// Statistics in which neighbouring bytes differ and the six counters hold 100 to 105. A counter
// raised in the wrong place, or a record rewritten from zeros, therefore shows up in a byte
// comparison.
std::string StatsBytes() {
  std::string s(stats_layout::kSize, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(200 - i);
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  PutInt32(p, stats_layout::kFileCount1, 100);
  PutInt32(p, stats_layout::kFileCount2, 101);
  PutInt32(p, stats_layout::kMessageCount1, 102);
  PutInt32(p, stats_layout::kMessageCount2, 103);
  PutInt32(p, stats_layout::kEmailCount1, 104);
  PutInt32(p, stats_layout::kEmailCount2, 105);
  return s;
}

// A board with id BOARD on network 1, users 1 (Sysop, with signatures),
// 2 (Eve) and 3 (Frank), statistics, and a fixed clock.
class SaveDbTest : public ::testing::Test {
 protected:
  // The order of the AddUser calls gives the user numbers that the tests rely on. Network 3 is
  // listed so that "5@OTHER*3" can be resolved, and the sender's three counters start at different
  // values (7, 8, 9) so that raising the wrong one is noticed. Nobody is online on node 0 until a
  // test calls SetOnline again.
  void SetUp() override {
    WriteFileBytes(b_.DataFile("NET.1"), "SYSTEMID=BOARD\r\n");
    WriteFileBytes(b_.DataFile("NETWORKS.LST"), "1,0\r\n3,0\r\n");
    WriteFileBytes(b_.DataFile("STATTOSK.DAT"), StatsBytes());
    UserRecord sysop = BoardBuilder::User("Sysop", "Sam Sysop");
    // The blanks and the blank line at the end are there to be trimmed: the stored text must hold
    // just "Sig one".
    sysop.signature1 = "Sig one  \r\n  \r\n";
    sysop.signature2 = "Sig two";
    sysop.emails_sent = 7;
    sysop.uploads = 8;
    sysop.posts = 9;
    b_.AddUser(sysop);
    b_.AddUser(BoardBuilder::User("Eve", "Eve Real"));
    b_.AddUser(BoardBuilder::User("Frank", "Frank Real"));
    std::filesystem::create_directories(b_.root() + "/files");
    SetOnline(b_, 0, 0);
  }

  static MessageBaseInfo Base(const char* name, const char* type) {
    MessageBaseInfo info;
    info.base_name = name;
    info.base_type = type;
    return info;
  }

  bool Store(const MessageBaseInfo& info, const std::string& address, const std::string& body,
             const std::string& attachment = "", bool keep_copy = false, int32_t signature = 0,
             const std::string& footer = "", const std::string& from = "1") {
    // The arguments 11 and 22 are the two aux values, kept different so that swapping them would
    // be visible in a header.
    return SaveDb(env_, info, from, address, "Subject", body, attachment, 11, 22, keep_copy,
                  signature, footer);
  }

  // The last header of a base and the text it points at.
  StreamEntry Last(const std::string& base) {
    // Headers are appended, so the last one belongs to the latest store. An empty base is reported
    // with ADD_FAILURE because the fatal ASSERT macros cannot be used in a function that returns a
    // value; the caller goes on with an empty entry.
    std::vector<MessageHeader> headers = ReadHeaders(b_.MessageFile(base + ".DAT"));
    if (headers.empty()) {
      ADD_FAILURE() << base << ".DAT holds no header";
      return {};
    }
    return {headers.back(), TextOf(b_, headers.back())};
  }

  // A file below the test's own directory, as a board path.
  std::string SourceFile(const std::string& name, const std::string& content) {
    // The file is written with a forward slash, but the path returned has a backslash before the
    // name, so SaveDb has to cope with board-style paths on POSIX too.
    WriteFileBytes(b_.root() + "/files/" + name, content);
    return b_.root() + "/files\\" + name;
  }

  UserRecord UserAt(int32_t number) {
    // User numbers start at 1 while records start at offset 0, so user 2 is read at 1 * kSize. The
    // number must belong to a record that is in the file. The file is read anew on each call, so
    // the result shows what is on disk now.
    const std::string bytes = ReadFileBytes(b_.DataFile("USERFILE.DAT"));
    return DecodeUserRecord(reinterpret_cast<const uint8_t*>(bytes.data()) +
                            static_cast<size_t>(number - 1) * user_layout::kSize);
  }

  StatsRecord Stats() {
    const std::string bytes = ReadFileBytes(b_.DataFile("STATTOSK.DAT"));
    return DecodeStatsRecord(reinterpret_cast<const uint8_t*>(bytes.data()));
  }

  std::vector<std::string> Log() {
    std::vector<std::string> entries;
    for (const std::string& line : b_.ErrorLog()) entries.push_back(LogEntryOf(line));
    return entries;
  }

  BoardBuilder b_;
  MailEnv env_;
};

TEST_F(SaveDbTest, BodyIsWrappedAndEndsInOneCrLf) {
  // 20 times "word " is 100 characters. The 16th word fills columns 76 to 79 and its space is
  // column 80, so the last space within 79 columns is column 75. The break comes after it: the
  // first line keeps 75 characters with its trailing space, and five words go to the next line,
  // where the final space is trimmed.
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "word ";
    return s;
  }();
  const std::string codes = test::Color('1') + test::Color('2') + test::Color('3');
  // Lone CR and LF survive in the 5-character body but become CR LF in the 84-character one, which
  // is longer than a line. In the colour case 78 visible characters fit on one line; counting the
  // three codes as well would push it past 79 and split it.
  struct Case {
    const char* name;
    std::string body, want;
  } cases[] = {
      {"short", "Hi", "Hi\r\n"},
      {"short keeps lone CR and LF", "a\rb\nc", "a\rb\nc\r\n"},
      {"trailing blank lines and spaces", "Hello  \r\n\r\n   \r\n  ", "Hello\r\n"},
      {"wrapped at the last space within 79", words,
       words.substr(0, 75) + "\r\n" + "word word word word word\r\n"},
      {"colour codes do not count", codes + std::string(78, 'x') + "\nnext",
       codes + std::string(78, 'x') + "\r\nnext\r\n"},
      {"long body gets CR LF breaks only", std::string(70, 'a') + "\rb\nc" + std::string(10, 'd'),
       std::string(70, 'a') + "\r\nb\r\nc" + std::string(10, 'd') + "\r\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", c.body)) << c.name;
    StreamEntry e = Last("EMAIL");
    EXPECT_EQ(e.text, c.want) << c.name;
    // The length in the header includes the closing CR LF, so "Hi" is stored with length 4.
    EXPECT_EQ(e.header.text_length, static_cast<int32_t>(c.want.size())) << c.name;
  }
}

TEST_F(SaveDbTest, SignatureFooterAndTagline) {
  WriteFileBytes(b_.TextFile("FOOTER.TXT"), "Footer line  \r\n\r\n");
  WriteFileBytes(b_.TextFile("EMPTY.TXT"), "");
  WriteFileBytes(b_.TextFile("TAGLINE.3"), "Tag!\r\n");
  // Choices that lead to no text, such as signature 3, a missing or empty file, or tagline 0 or
  // -3, leave the body without even the separating blank lines, and the store still succeeds. The
  // tagline number is the extension of the file, so 3 reads TAGLINE.3. The footer name is given
  // with blanks around it, which must be trimmed before the file is looked up.
  struct Case {
    const char* name;
    const char* type;
    int32_t signature;
    std::string footer;
    int16_t tagline;
    std::string want;
  } cases[] = {
      {"signature 1, trimmed", "E", 1, "", 0, std::string("Hi\r\n") + kCrLf2 + "Sig one\r\n"},
      {"signature 2", "E", 2, "", 0, std::string("Hi\r\n") + kCrLf2 + "Sig two\r\n"},
      {"no signature 3", "E", 3, "", 0, "Hi\r\n"},
      {"footer", "E", 0, " FOOTER.TXT ", 0, std::string("Hi\r\n") + kCrLf2 + "Footer line\r\n"},
      {"footer for e-mail only", "M", 0, "FOOTER.TXT", 0, "Hi\r\n"},
      {"empty footer file", "E", 0, "EMPTY.TXT", 0, "Hi\r\n"},
      {"missing footer file", "E", 0, "NONE.TXT", 0, "Hi\r\n"},
      {"tagline", "M", 0, "", 3, std::string("Hi\r\n") + kCrLf2 + "Tag!\r\n"},
      {"missing tagline file", "M", 0, "", 4, "Hi\r\n"},
      {"negative tagline number", "M", 0, "", -3, "Hi\r\n"},
      {"all three in order", "E", 1, "FOOTER.TXT", 3,
       std::string("Hi\r\n") + kCrLf2 + "Sig one" + kCrLf2 + "Footer line" + kCrLf2 + "Tag!\r\n"},
  };
  for (const Case& c : cases) {
    MessageBaseInfo info = Base("GENERAL", c.type);
    info.tagline_number = c.tagline;
    ASSERT_TRUE(Store(info, "2", "Hi", "", false, c.signature, c.footer)) << c.name;
    EXPECT_EQ(Last("GENERAL").text, c.want) << c.name;
  }
}

TEST_F(SaveDbTest, BlankSignatureAddsNothing) {
  UserRecord sysop = UserAt(1);
  // Trimming leaves nothing of this signature, so the separator must be dropped with it; deciding
  // before trimming would store blank lines after "Hi".
  sysop.signature1 = "   \r\n";
  b_.SetUser(1, sysop);
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi", "", false, 1));
  EXPECT_EQ(Last("EMAIL").text, "Hi\r\n");
}

TEST_F(SaveDbTest, TextIsCutAt30000Characters) {
  // The cut comes after wrapping and can remove the closing CR LF. 40000 characters give 506 full
  // lines and a rest of 26. Each full line takes 81 bytes with its CR LF, so 30000 bytes hold 370
  // lines (29970 bytes) and 30 more characters, and the stored text ends in the middle of a line.
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", std::string(40000, 'a')));
  std::string wrapped;
  for (int i = 0; i < 40000 / 79; ++i) wrapped += std::string(79, 'a') + "\r\n";
  wrapped += std::string(40000 % 79, 'a') + "\r\n";
  StreamEntry e = Last("EMAIL");
  EXPECT_EQ(e.header.text_length, 30000);
  EXPECT_EQ(ByteDiff(e.text, wrapped.substr(0, 30000)), "");
  EXPECT_EQ(ReadFileBytes(b_.MessageFile("EMAIL.BIN")).size(), 30000u);
}

TEST_F(SaveDbTest, AttachmentIsStoredUnderItsShortName) {
  struct Case {
    const char* name;
    const char* type;
    std::string file;
    std::string stored;
    std::string notes;  // after "Hi"
  } cases[] = {
      {"long name, e-mail", "E", "My Report.txt", "MYREPO~1.TXT",
       std::string(kCrLf2) + "--------------\r\nAttached file: MYREPO~1.TXT\r\n" +
           "Original filename: My Report.txt\r\n" +
           "The filename was changed for compatibility reasons.\r\n"},
      {"short name in lower case, e-mail", "E", "notes.txt", "NOTES.TXT",
       std::string(kCrLf2) + "--------------\r\nAttached file: NOTES.TXT\r\n"},
      {"long name, message base", "M", "Long Name.doc", "LONGNA~1.DOC",
       std::string(kCrLf2) + "--------------\r\nOriginal filename: Long Name.doc\r\n" +
           "The filename was changed for compatibility reasons.\r\n"},
      {"short name, message base", "M", "SHORT.DOC", "SHORT.DOC", "\r\n"},
  };
  for (const Case& c : cases) {
    const std::string source = SourceFile(c.file, "attached " + c.file);
    // Only names with a "~" depend on the volume; the others are the plain name in upper case on
    // every platform.
    const std::string stored =
        c.stored.find('~') == std::string::npos ? c.stored : StoredShortName(source, c.stored);
    std::string notes = c.notes;
    // Puts the name this volume really gave into the expected note. The notes for a message base
    // do not mention the stored name, so a long name there finds nothing to replace.
    if (size_t at = notes.find(c.stored); at != std::string::npos) {
      notes.replace(at, c.stored.size(), stored);
    }
    ASSERT_TRUE(Store(Base("GENERAL", c.type), "2", "Hi", "  " + source + "  ")) << c.name;
    StreamEntry e = Last("GENERAL");
    EXPECT_EQ(e.text, "Hi" + notes) << c.name;
    // The folder below AttachDir is the sender's number, here 1. The name field is padded to 12
    // characters and the path field to 64.
    const std::string stored_path = b_.paths().attach_dir + "\\1\\" + stored;
    EXPECT_EQ(e.header.attach_name, Padded(stored, 12)) << c.name;
    EXPECT_EQ(e.header.attach_path, Padded(stored_path, 64)) << c.name;
    // The content is "attached " (9 characters) followed by the file name, so every case has a
    // size that follows from its name: "notes.txt" gives 18.
    EXPECT_EQ(e.header.attach_size, static_cast<int32_t>(c.file.size() + 9)) << c.name;
    EXPECT_EQ(ReadFileBytes(b_.AttachFile("1/" + stored)), "attached " + c.file) << c.name;
    EXPECT_TRUE(PathExists(b_.root() + "/files/" + c.file)) << c.name << ": source kept";
  }
}

TEST_F(SaveDbTest, NoAttachmentForWildcardsOrMissingFiles) {
  // The file exists so that both patterns, "*.txt" and "a.tx?", would match it. This shows that a
  // wildcard is refused rather than expanded to a file.
  SourceFile("a.txt", "x");
  for (const std::string& attachment :
       {std::string("   "), b_.root() + "/files\\*.txt", b_.root() + "/files\\a.tx?",
        b_.root() + "/files\\missing.txt"}) {
    ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi", attachment)) << attachment;
    StreamEntry e = Last("EMAIL");
    EXPECT_EQ(e.text, "Hi\r\n") << attachment;
    EXPECT_EQ(e.header.attach_size, 0) << attachment;
    EXPECT_EQ(e.header.attach_name, std::string(12, ' ')) << attachment;
    EXPECT_EQ(e.header.attach_path, std::string(64, ' ')) << attachment;
  }
  // The sender's attachment folder must not be created either when there is nothing to copy.
  EXPECT_FALSE(PathExists(b_.AttachFile("1")));
}

TEST_F(SaveDbTest, FailedAttachmentCopyGivesSizeZero) {
  const std::string source = SourceFile("data.bin", "12345");
  // The older file is 26 bytes long and the source 5. Size 0 therefore proves that neither the
  // source's size nor that of a file already at the target ends up in the header when the copy
  // fails. The store itself still succeeds and the name stays in the header.
  WriteFileBytes(b_.AttachFile("1/DATA.BIN"), "an older file of that name");
  env_.FailCopyTo("DATA.BIN");
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi", source));
  StreamEntry e = Last("EMAIL");
  EXPECT_EQ(e.header.attach_size, 0);
  EXPECT_EQ(e.header.attach_name, Padded("DATA.BIN", 12));
}

TEST_F(SaveDbTest, LocalEmailGoesToTheBaseTheSpoolAndTheNode) {
  SetOnline(b_, 0, 2);
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "Eve", "Hi"));
  StreamEntry e = Last("EMAIL");
  EXPECT_EQ(e.header.to_user_no, 2);
  EXPECT_EQ(e.text, "Hi\r\n");
  std::vector<StreamEntry> spool = ReadStream(b_.DataFile("SPOOL.NET"));
  ASSERT_EQ(spool.size(), 1u);
  // The base is new, so EMAIL.DAT is exactly one header. A spool entry is that same header, byte
  // for byte, directly followed by the text.
  EXPECT_EQ(ByteDiff(ReadFileBytes(b_.DataFile("SPOOL.NET")),
                     ReadFileBytes(b_.MessageFile("EMAIL.DAT")) + "Hi\r\n"),
            "");
  EXPECT_EQ(ReadFileBytes(b_.NodeFile("IN0.QUE")), test::EmailNotice("Sysop"));
  EXPECT_FALSE(PathExists(b_.DataFile("VALIDATE.0")));
}

TEST_F(SaveDbTest, NoNodeNoticeWhenTheRecipientIsNotOnline) {
  // Frank (3) is online while the mail is for Eve (2), so a notice sent to whoever occupies the
  // node would be caught.
  SetOnline(b_, 0, 3);
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_EQ(ReadFileBytes(b_.NodeFile("IN0.QUE")), "");
}

TEST_F(SaveDbTest, RecipientWithoutANumberGetsNoNodeNotice) {
  // Forwarding to a name on no network leaves local mail without a number;
  // the notice must not go to whoever is online.
  UserRecord eve = UserAt(2);
  eve.email_forward = 1;
  eve.forward_name = "Far Joe";
  eve.forward_system = "ELSEWHERE";
  // Network 0 keeps the mail local, so it is still filed in EMAIL, but its header has user number
  // 0 and the name of the other system.
  eve.forward_network = 0;
  b_.SetUser(2, eve);
  SetOnline(b_, 0, 3);
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi"));
  StreamEntry e = Last("EMAIL");
  EXPECT_EQ(e.header.to_user_no, 0);
  EXPECT_EQ(e.header.to_system_id, Padded("ELSEWHERE", 80));
  EXPECT_EQ(e.text, "Hi\r\n");
  EXPECT_EQ(ReadFileBytes(b_.NodeFile("IN0.QUE")), "");
}

TEST_F(SaveDbTest, NetworkEmailGoesToTheSpoolOnly) {
  // The online user has the same number as the remote recipient. A notice chosen by the bare 5 of
  // "5@OTHER*3" would reach the wrong person, so the header must carry user number 0 and keep "5"
  // only as a name.
  SetOnline(b_, 0, 5);
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "5@OTHER*3", "Hi"));
  EXPECT_FALSE(PathExists(b_.MessageFile("EMAIL.DAT")));
  EXPECT_FALSE(PathExists(b_.MessageFile("EMAIL.BIN")));
  std::vector<StreamEntry> spool = ReadStream(b_.DataFile("SPOOL.NET"));
  ASSERT_EQ(spool.size(), 1u);
  const MessageHeader& h = spool[0].header;
  // Offset 0 means that no .BIN file holds the text; it follows the header in the spool. Stored
  // texts count from 1.
  EXPECT_EQ(h.text_offset, 0);
  EXPECT_EQ(h.to_user_no, 0);
  EXPECT_EQ(h.to_name, Padded("5", 40));
  EXPECT_EQ(h.to_system_id, Padded("OTHER", 80));
  EXPECT_EQ(h.from_system_id, Padded("BOARD", 80));
  EXPECT_EQ(h.to_network, 3);
  EXPECT_EQ(spool[0].text, "Hi\r\n");
  EXPECT_EQ(ReadFileBytes(b_.NodeFile("IN0.QUE")), "");
}

TEST_F(SaveDbTest, OtherBasesGoToTheSpoolOrTheValidationFile) {
  // Any value but 0 holds a message, as the -1 case shows, and e-mail is spooled regardless.
  // Unlike e-mail, a message addressed over a network is also filed in its own base, which is why
  // Last works for every case here.
  struct Case {
    const char* name;
    const char* type;
    int16_t hold;
    const char* address;
    bool spool, validate;
  } cases[] = {
      {"message base", "M", 0, "2", true, false},
      {"message base held for validation", "M", 1, "2", false, true},
      {"file base held for validation", "F", -1, "2", false, true},
      {"base of no kind", "X", 0, "2", true, false},
      {"e-mail ignores the hold", "E", 1, "2", true, false},
      {"message base over a network", "M", 0, "5@OTHER*3", true, false},
  };
  for (const Case& c : cases) {
    // Both files grow by appending, so they are removed before each case to hold one entry at
    // most. GENERAL.DAT is left to grow, and the expected entry is built from its last header.
    std::filesystem::remove(b_.DataFile("SPOOL.NET"));
    std::filesystem::remove(b_.DataFile("VALIDATE.0"));
    MessageBaseInfo info = Base("GENERAL", c.type);
    info.hold_for_validation = c.hold;
    ASSERT_TRUE(Store(info, c.address, "Hi")) << c.name;
    StreamEntry e = Last("GENERAL");
    EXPECT_EQ(e.text, "Hi\r\n") << c.name << ": the header points at its text";
    const std::string entry = ReadFileBytes(b_.MessageFile("GENERAL.DAT"))
                                  .substr(ReadFileBytes(b_.MessageFile("GENERAL.DAT")).size() -
                                          message_header_layout::kSize) +
                              "Hi\r\n";
    EXPECT_EQ(ReadFileBytes(b_.DataFile("SPOOL.NET")), c.spool ? entry : "") << c.name;
    EXPECT_EQ(ReadFileBytes(b_.DataFile("VALIDATE.0")), c.validate ? entry : "") << c.name;
  }
  EXPECT_FALSE(PathExists(b_.NodeFile("IN0.QUE")));
}

TEST_F(SaveDbTest, HeaderFieldsAndTheSentCopy) {
  WriteFileBytes(b_.DataFile("DBSEQ.DAT"), std::string("\x29\x00\x00\x00", 4));  // 41
  // These 5 bytes make the sent copy's text start at offset 6, while EMAIL.BIN is new and starts
  // at 1. A header that reused the offset of the other base would be wrong in one of them.
  WriteFileBytes(b_.MessageFile("SNTEMAIL.BIN"), "older");
  const std::string source = SourceFile("Big Picture.jpeg", "jpeg");
  // The subject is 63 characters, four blanks and an "x". Cutting at 64 keeps one blank and drops
  // the "x", which equals the 63 characters padded to 64. The blanks around both user numbers have
  // to be trimmed.
  ASSERT_TRUE(SaveDb(env_, Base("EMAIL", "E"), " 1 ", " 2 ",
                     "A subject of more than sixty-four characters, cut at sixty-four    x", "Hi",
                     source, 11, 22, true, 0, ""));
  StreamEntry e = Last("EMAIL");
  const MessageHeader& h = e.header;
  EXPECT_EQ(h.from_user_no, 1);
  EXPECT_EQ(h.to_user_no, 2);
  EXPECT_EQ(h.from_name, Padded("Sysop", 40));
  EXPECT_EQ(h.to_name, Padded("Eve", 40));
  EXPECT_EQ(h.from_system_id, Padded("BOARD", 80));
  EXPECT_EQ(h.to_system_id, Padded("BOARD", 80));
  EXPECT_EQ(h.from_network, 1);
  EXPECT_EQ(h.to_network, 1);
  EXPECT_EQ(h.posted_time, test::kMailNow);
  // The number in DBSEQ.DAT is the last one used, stored low byte first: 41 there gives this
  // message 42.
  EXPECT_EQ(h.message_id, 42);
  EXPECT_EQ(h.aux_long1, 11);
  EXPECT_EQ(h.aux_long2, 22);
  EXPECT_EQ(h.subject,
            Padded("A subject of more than sixty-four characters, cut at sixty-four", 64));
  EXPECT_EQ(h.date_text, Padded("Fri Jun 28, 2013 20:47:06 +0200", 40));
  EXPECT_EQ(h.sent_copy_flag, 0);
  EXPECT_EQ(h.attach_name, Padded(StoredShortName(source, "BIGPIC~1.JPE"), 12));
  EXPECT_EQ(h.attach_size, 4);
  EXPECT_EQ(h.text_base, Padded("EMAIL", 8));
  EXPECT_EQ(h.text_offset, 1);
  EXPECT_EQ(h.text_length, static_cast<int32_t>(e.text.size()));
  // These 88 bytes are covered by none of the field checks above, so they are compared in the raw
  // record and must be zero.
  const std::string spares(reinterpret_cast<const char*>(h.raw.data()) + 494, 88);
  EXPECT_EQ(spares, std::string(88, '\0'));

  StreamEntry copy = Last("SNTEMAIL");
  EXPECT_EQ(copy.text, e.text);
  EXPECT_EQ(copy.header.text_offset, 6);
  // The copy starts as the stored header, message number included, and differs only in the fields
  // set here. The attachment fields are cleared although the text still carries the note about the
  // file.
  MessageHeader want = h;
  want.text_base = Padded("SNTEMAIL", 8);
  want.sent_copy_flag = 1;
  want.attach_size = 0;
  want.attach_name = std::string(12, ' ');
  want.attach_path = std::string(64, ' ');
  want.text_offset = 6;
  std::string want_bytes(message_header_layout::kSize, '\0');
  EncodeMessageHeader(want, reinterpret_cast<uint8_t*>(want_bytes.data()));
  const std::string sent = ReadFileBytes(b_.MessageFile("SNTEMAIL.DAT"));
  EXPECT_EQ(ByteDiff(sent, want_bytes), "");
}

TEST_F(SaveDbTest, SentCopyOfNetworkEmailHoldsItsText) {
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "5@OTHER*3", "Hi", "", true));
  StreamEntry copy = Last("SNTEMAIL");
  // The spooled header has offset 0, so the copy cannot take it over; it needs its own text in
  // SNTEMAIL.BIN and an offset pointing there.
  EXPECT_EQ(copy.header.text_offset, 1);
  EXPECT_EQ(copy.text, "Hi\r\n");
  EXPECT_EQ(ReadStream(b_.DataFile("SPOOL.NET"))[0].header.text_offset, 0);
}

TEST_F(SaveDbTest, EveryHeaderPointsAtItsOwnTextAfterSeveralStores) {
  // The offset must come from the real end of the file at each store, not from the previous
  // header. The 33 bytes here put "first" and its CR LF at 34 to 40, the foreign text takes 41 to
  // 49, and the second message starts at 50. SNTEMAIL gets no foreign text, so its second text
  // starts at 8.
  WriteFileBytes(b_.MessageFile("EMAIL.BIN"), "text of a message stored before\r\n");
  const char* bodies[] = {"first", "the second message", "3", "fourth and last"};
  for (const char* body : bodies) {
    ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", body, "", true)) << body;
    // Another program's text lands between two stores.
    WriteBytesAtOffset(b_.MessageFile("EMAIL.BIN"),
                       static_cast<int64_t>(ReadFileBytes(b_.MessageFile("EMAIL.BIN")).size()),
                       "foreign\r\n");
  }
  for (const char* base : {"EMAIL", "SNTEMAIL"}) {
    std::vector<MessageHeader> headers = ReadHeaders(b_.MessageFile(std::string(base) + ".DAT"));
    ASSERT_EQ(headers.size(), 4u) << base;
    for (size_t i = 0; i < headers.size(); ++i) {
      EXPECT_EQ(TextOf(b_, headers[i]), std::string(bodies[i]) + "\r\n") << base << " " << i;
    }
  }
}

TEST_F(SaveDbTest, StopsWriteNothing) {
  struct Case {
    const char* name;
    const char* base;
    const char* from;
    const char* address;
  } cases[] = {
      {"blank base name", "   ", "1", "2"},
      {"empty base name", "", "1", "2"},
      {"sender 0", "EMAIL", "0", "2"},
      {"negative sender", "EMAIL", "-1", "2"},
      {"sender without a number", "EMAIL", "abc", "2"},
      {"sender above the user count", "EMAIL", "4", "2"},
      {"unknown recipient", "EMAIL", "1", "Nobody"},
      {"recipient 0", "EMAIL", "1", "0"},
  };
  for (const Case& c : cases) {
    // Eve is online and a sent copy is requested, so a stop that came too late would leave a node
    // notice or a copy behind. DBSEQ.DAT must be missing as well: a refused message uses up no
    // number.
    SetOnline(b_, 0, 2);
    EXPECT_FALSE(Store(Base(c.base, "E"), c.address, "Hi", "", true, 0, "", c.from)) << c.name;
    for (const char* file : {"EMAIL.DAT", "EMAIL.BIN", "SNTEMAIL.DAT", "SNTEMAIL.BIN"}) {
      EXPECT_FALSE(PathExists(b_.MessageFile(file))) << c.name << " " << file;
    }
    EXPECT_FALSE(PathExists(b_.DataFile("SPOOL.NET"))) << c.name;
    EXPECT_FALSE(PathExists(b_.DataFile("DBSEQ.DAT"))) << c.name;
    EXPECT_FALSE(PathExists(b_.NodeFile("IN0.QUE"))) << c.name;
    EXPECT_EQ(UserAt(1).emails_sent, 7) << c.name;
    EXPECT_EQ(ReadFileBytes(b_.DataFile("STATTOSK.DAT")), StatsBytes()) << c.name;
  }
  // Only the failed read of user 0 is logged, by the routine that read it.
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("modNalk GetUser - ", 0), 0u) << log[0];
}

TEST_F(SaveDbTest, EmptyUserFileStops) {
  // With no users at all, sender 1 lies above the user count and the store stops as it does for
  // sender 4 on the full board.
  WriteFileBytes(b_.DataFile("USERFILE.DAT"), "");
  EXPECT_FALSE(Store(Base("EMAIL", "E"), "1", "Hi"));
  EXPECT_FALSE(PathExists(b_.MessageFile("EMAIL.DAT")));
}

TEST_F(SaveDbTest, CountsByTheKindOfBase) {
  // Lower case "e" counts like "E". "X" has no counter, so its empty fields are not used and both
  // files must stay as they were.
  struct Case {
    const char* type;
    int32_t UserRecord::*user_counter;
    Int32Field first, second;
  } cases[] = {
      {"E", &UserRecord::emails_sent, stats_layout::kEmailCount1, stats_layout::kEmailCount2},
      {"e", &UserRecord::emails_sent, stats_layout::kEmailCount1, stats_layout::kEmailCount2},
      {"F", &UserRecord::uploads, stats_layout::kFileCount1, stats_layout::kFileCount2},
      {"M", &UserRecord::posts, stats_layout::kMessageCount1, stats_layout::kMessageCount2},
      {"X", nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    WriteFileBytes(b_.DataFile("STATTOSK.DAT"), StatsBytes());
    // The user file is not reset between cases, so the expectation starts from its present bytes:
    // "E" raises emails_sent from 7 to 8, then "e" raises it to 9. The statistics are reset and go
    // from 104 and 105 to 105 and 106 both times.
    const std::string users_before = ReadFileBytes(b_.DataFile("USERFILE.DAT"));
    std::string users_want = users_before;
    std::string stats_want = StatsBytes();
    if (c.user_counter != nullptr) {
      UserRecord u = UserAt(1);
      ++(u.*c.user_counter);
      // User 1's record is at the start of the file, so it can be encoded at offset 0. Comparing
      // the whole file also proves that the other users are untouched.
      EncodeUserRecord(u, reinterpret_cast<uint8_t*>(users_want.data()));
      auto* s = reinterpret_cast<uint8_t*>(stats_want.data());
      PutInt32(s, c.first, GetInt32(s, c.first) + 1);
      PutInt32(s, c.second, GetInt32(s, c.second) + 1);
    }
    ASSERT_TRUE(Store(Base("GENERAL", c.type), "2", "Hi")) << c.type;
    EXPECT_EQ(ByteDiff(ReadFileBytes(b_.DataFile("USERFILE.DAT")), users_want), "") << c.type;
    EXPECT_EQ(ByteDiff(ReadFileBytes(b_.DataFile("STATTOSK.DAT")), stats_want), "") << c.type;
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(SaveDbTest, CountingKeepsWhatTheBoardChangedMeanwhile) {
  // While the store runs, the board records a call of user 1 and changes
  // bytes of the statistics that the tool does not count.
  env_.on_open = [this](const std::string& name, OpenMode mode) {
    if (name != "STATTOSK.DAT" || mode != OpenMode::kRead) return;
    UserRecord u = UserAt(1);
    u.calls = 99;
    b_.SetUser(1, u);
    WriteBytesAtOffset(b_.DataFile("STATTOSK.DAT"), 0, "BOARD");
    // Sets the second e-mail counter to 16, low byte first. Counting over a fresh read gives 17;
    // writing back the older value of 105 plus one would give 106.
    WriteBytesAtOffset(b_.DataFile("STATTOSK.DAT"), 72, std::string("\x10\x00\x00\x00", 4));
  };
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_EQ(UserAt(1).calls, 99);
  EXPECT_EQ(UserAt(1).emails_sent, 8);
  StatsRecord s = Stats();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.raw.data()), 5), "BOARD");
  EXPECT_EQ(s.email_count1, 105);
  EXPECT_EQ(s.email_count2, 17);
}

TEST_F(SaveDbTest, MissingStatisticsStoreWithoutCounting) {
  std::filesystem::remove(b_.DataFile("STATTOSK.DAT"));
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_EQ(Last("EMAIL").text, "Hi\r\n");
  EXPECT_EQ(ReadStream(b_.DataFile("SPOOL.NET")).size(), 1u);
  // The sender's counter stays at 7 too: without statistics neither of the two is raised, and the
  // file is not created. The log entry comes from the routine that reads the statistics, not from
  // SaveDb.
  EXPECT_EQ(UserAt(1).emails_sent, 7);
  EXPECT_FALSE(PathExists(b_.DataFile("STATTOSK.DAT")));
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("modNalk GetStatToskDat - ", 0), 0u) << log[0];
}

TEST_F(SaveDbTest, CounterAtItsLimitIsAFailureAfterStoring) {
  UserRecord sysop = UserAt(1);
  // One more would overflow the 32-bit counter. By then the message is already stored and stays
  // so; the false result tells of the counting alone, and the statistics are not raised either.
  sysop.emails_sent = std::numeric_limits<int32_t>::max();
  b_.SetUser(1, sysop);
  EXPECT_FALSE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_EQ(Last("EMAIL").text, "Hi\r\n");
  EXPECT_EQ(UserAt(1).emails_sent, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ReadFileBytes(b_.DataFile("STATTOSK.DAT")), StatsBytes());
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("modNalk SaveDb - ", 0), 0u) << log[0];
}

TEST_F(SaveDbTest, EachFileIsWrittenOnce) {
  WriteFileBytes(b_.DataFile("DBSEQ.DAT"), std::string(4, '\0'));
  ASSERT_TRUE(Store(Base("EMAIL", "E"), "2", "Hi", "", true));
  for (const char* file : {"DBSEQ.DAT", "EMAIL.BIN", "EMAIL.DAT", "SPOOL.NET", "SNTEMAIL.BIN",
                           "SNTEMAIL.DAT", "USERFILE.DAT", "STATTOSK.DAT"}) {
    // A file that was not written is missing from the map and reads as 0, so the check catches a
    // skipped write as well as a repeated one.
    EXPECT_EQ(env_.writes[file], 1) << file;
  }
}

TEST_F(SaveDbTest, UnknownTimeZoneFailsBeforeAnyMessageFile) {
  // The header's date text ends in the zone offset, such as +0200, so the header cannot be built
  // without it. The failure has to come before a message number is drawn, hence the check on
  // DBSEQ.DAT.
  env_.zone_known = false;
  EXPECT_FALSE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_FALSE(PathExists(b_.MessageFile("EMAIL.DAT")));
  EXPECT_FALSE(PathExists(b_.MessageFile("EMAIL.BIN")));
  EXPECT_FALSE(PathExists(b_.DataFile("SPOOL.NET")));
  EXPECT_FALSE(PathExists(b_.DataFile("DBSEQ.DAT")));
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("modNalk SaveDb - ", 0), 0u) << log[0];
}

TEST_F(SaveDbTest, FailedTextWriteLeavesNoHeader) {
  // The text is written before the header so that a failure here leaves no header pointing at text
  // that does not exist. Spooling and counting come later and must not happen.
  env_.FailWrites("EMAIL.BIN");
  EXPECT_FALSE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_EQ(ReadFileBytes(b_.MessageFile("EMAIL.DAT")), "");
  EXPECT_FALSE(PathExists(b_.DataFile("SPOOL.NET")));
  EXPECT_EQ(UserAt(1).emails_sent, 7);
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("SaveDb - "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("EMAIL.BIN"), std::string::npos) << log[0];
}

TEST_F(SaveDbTest, FailedSpoolWriteIsLogged) {
  // The base is written before the spool, so this failure leaves a complete message in EMAIL
  // although SaveDb returns false.
  env_.FailOpen("SPOOL.NET", OpenMode::kWrite);
  EXPECT_FALSE(Store(Base("EMAIL", "E"), "2", "Hi"));
  EXPECT_EQ(Last("EMAIL").text, "Hi\r\n");  // what was written stays
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("SaveDb - "), std::string::npos) << log[0];
}

}  // namespace
}  // namespace tamrel
