/*
 * Checks the description of the e-mail base and then sends whole e-mails through WriteEmail,
 * comparing the files left on disk. The fixture writes a board with known counters and keeps
 * copies of the statistics and user files. Tests build the expected bytes from those copies, so a
 * byte changed by mistake fails as surely as a counter that was not raised. The cases cover a
 * plain notice, the length limit, forwarding, an unreadable sender and the optional arguments.
 */
#include "mail/email.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/records.h"
#include "board/sys_paths.h"
#include "mail_test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::ByteDiff;
using test::MailEnv;
using test::Padded;
using test::PathExists;
using test::ReadFileBytes;
using test::ReadHeaders;
using test::ReadStream;
using test::SetOnline;
using test::StreamEntry;
using test::TextOf;
using test::WriteFileBytes;

TEST(EmailTest, SetEmailInfoDescribesThePersonalEmailBase) {
  BoardBuilder b;
  SystemPaths paths = b.paths();
  // Without its outer blanks the path up to and including BOARD is exactly 32 characters, so the
  // cut drops "\LONG". The blanks must go first, or they would use up part of the 32.
  paths.attach_dir = "  C:\\NALK\\ATTACHMENTS\\OF\\THE\\BOARD\\LONG  ";
  SetLoadedPaths(paths);
  MessageBaseInfo info = SetEmailInfo();
  EXPECT_EQ(info.base_name, "EMAIL");
  EXPECT_EQ(info.base_dir, "C:\\NALK\\ATTACHMENTS\\OF\\THE\\BOARD");
  EXPECT_EQ(info.base_title, "Personal Email");
  EXPECT_EQ(info.setting1, 1);
  EXPECT_EQ(info.setting2, "");
  EXPECT_EQ(info.settings3, (std::array<int16_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(info.setting4, 0);
  EXPECT_EQ(info.tagline_number, 0);
  EXPECT_EQ(info.name_mode, 0);
  EXPECT_EQ(info.settings5, (std::array<int16_t, 3>{0, 0, 0}));
  EXPECT_EQ(info.hold_for_validation, 0);
  EXPECT_EQ(info.settings6, (std::array<int16_t, 2>{0, 0}));
  EXPECT_EQ(info.base_type, "E");
  EXPECT_EQ(KindOf(info), BaseKind::kEmail);
}

// The board as a purge run leaves it: user 1 (the sysop) online on node 0,
// statistics and a message counter in place, a fixed clock.
class SysopNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(b_.DataFile("NET.1"), "SYSTEMID=NALKBBS\r\n");
    WriteFileBytes(b_.DataFile("DBSEQ.DAT"), std::string("\x63\x00\x00\x00", 4));  // 99
    stats_.assign(stats_layout::kSize, '\0');
    // Neighbouring bytes differ, so a counter written at the wrong place shows up in the
    // comparison.
    for (size_t i = 0; i < stats_.size(); ++i) stats_[i] = static_cast<char>(i + 1);
    WriteFileBytes(b_.DataFile("STATTOSK.DAT"), stats_);
    UserRecord sysop = BoardBuilder::User("The Sysop", "Sam Sysop");
    sysop.emails_sent = 41;
    sysop.signature1 = "never added";
    b_.AddUser(sysop);
    b_.AddUser(BoardBuilder::User("Deputy", "Dee Puty"));
    // Being online on node 0 is what makes a new e-mail leave a notice in IN0.QUE.
    SetOnline(b_, 0, 1);
    // The copy is taken once both users are in the file and before any mail is sent; it is the
    // base for the expected bytes.
    users_ = ReadFileBytes(b_.DataFile("USERFILE.DAT"));
  }

  // One stored e-mail raises both e-mail counters by 1 and leaves the other bytes as they were.
  std::string StatsWithEmailCounted() const {
    std::string want = stats_;
    auto* p = reinterpret_cast<uint8_t*>(want.data());
    PutInt32(p, stats_layout::kEmailCount1, GetInt32(p, stats_layout::kEmailCount1) + 1);
    PutInt32(p, stats_layout::kEmailCount2, GetInt32(p, stats_layout::kEmailCount2) + 1);
    return want;
  }

  std::string UsersWithSysopCounted() const {
    std::string want = users_;
    auto* p = reinterpret_cast<uint8_t*>(want.data());
    // User 1's record starts the file, so the field's offset within a record is also its offset in
    // the file. SetUp stored 41, and one sent e-mail makes 42.
    PutInt32(p, user_layout::kEmailsSent, 42);
    return want;
  }

  BoardBuilder b_;
  MailEnv env_;
  std::string stats_, users_;
};

// The sysop is both sender and recipient, so one e-mail touches the sender's counter, the
// recipient's notice and the statistics together.
TEST_F(SysopNoticeTest, LandsInTheSysopsMailFromTheSysop) {
  const std::string log = "Tamrel purge log\r\nUser 7 purged  \r\n\r\n\r\n";
  ASSERT_TRUE(WriteEmail(env_, 1, "1", "Tamrel Notification", log, "", false, 0, ""));

  // The blanks and repeated line ends at the end of the log shrink to a single CR LF. The sysop's
  // signature is absent because the signature choice is 0.
  const std::string text = "Tamrel purge log\r\nUser 7 purged\r\n";
  std::vector<MessageHeader> headers = ReadHeaders(b_.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(headers.size(), 1u);
  const MessageHeader& h = headers[0];
  EXPECT_EQ(h.from_user_no, 1);
  EXPECT_EQ(h.to_user_no, 1);
  EXPECT_EQ(h.from_name, Padded("The Sysop", 40));
  EXPECT_EQ(h.to_name, Padded("The Sysop", 40));
  EXPECT_EQ(h.from_system_id, Padded("NALKBBS", 80));
  EXPECT_EQ(h.to_system_id, Padded("NALKBBS", 80));
  // Local mail resolves to system and network "0", but the stored header names this board by its
  // own id on network 1.
  EXPECT_EQ(h.from_network, 1);
  EXPECT_EQ(h.to_network, 1);
  EXPECT_EQ(h.posted_time, test::kMailNow);
  // The counter file held 99; the message takes 100, and 100 (hex 64) is what the file holds
  // afterwards.
  EXPECT_EQ(h.message_id, 100);
  EXPECT_EQ(h.aux_long1, 0);
  EXPECT_EQ(h.aux_long2, 0);
  EXPECT_EQ(h.subject, Padded("Tamrel Notification", 64));
  EXPECT_EQ(h.date_text, Padded("Fri Jun 28, 2013 20:47:06 +0200", 40));
  EXPECT_EQ(h.sent_copy_flag, 0);
  EXPECT_EQ(h.attach_size, 0);
  EXPECT_EQ(h.attach_name, std::string(12, ' '));
  EXPECT_EQ(h.attach_path, std::string(64, ' '));
  EXPECT_EQ(h.text_base, Padded("EMAIL", 8));
  // Text offsets count from 1, so the first text in an empty base starts at 1.
  EXPECT_EQ(h.text_offset, 1);
  EXPECT_EQ(h.text_length, static_cast<int32_t>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.raw.data()) + 494, 88),
            std::string(88, '\0'));

  EXPECT_EQ(ReadFileBytes(b_.MessageFile("EMAIL.BIN")), text);
  // The spool entry is the header, byte for byte as in the base, followed directly by the text.
  EXPECT_EQ(ByteDiff(ReadFileBytes(b_.DataFile("SPOOL.NET")),
                     ReadFileBytes(b_.MessageFile("EMAIL.DAT")) + text),
            "");
  EXPECT_EQ(ReadFileBytes(b_.NodeFile("IN0.QUE")), test::EmailNotice("The Sysop"));
  EXPECT_EQ(ByteDiff(ReadFileBytes(b_.DataFile("USERFILE.DAT")), UsersWithSysopCounted()), "");
  EXPECT_EQ(ByteDiff(ReadFileBytes(b_.DataFile("STATTOSK.DAT")), StatsWithEmailCounted()), "");
  EXPECT_EQ(ReadFileBytes(b_.DataFile("DBSEQ.DAT")), std::string("\x64\x00\x00\x00", 4));
  // No copy for the sender was asked for, so the file of sent mail is not even created.
  EXPECT_FALSE(PathExists(b_.MessageFile("SNTEMAIL.DAT")));
  EXPECT_TRUE(b_.ErrorLog().empty());
}

TEST_F(SysopNoticeTest, LongLogIsCutAt30000Characters) {
  std::string log;
  while (log.size() < 40000) log += "User purged because of inactivity\r\n";
  ASSERT_TRUE(WriteEmail(env_, 1, "1", "Tamrel Notification", log, "", false, 0, ""));
  std::vector<MessageHeader> headers = ReadHeaders(b_.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].text_length, 30000);
  EXPECT_EQ(TextOf(b_, headers[0]), log.substr(0, 30000));
  EXPECT_EQ(ReadStream(b_.DataFile("SPOOL.NET"))[0].text, log.substr(0, 30000));
}

// Writes the forwarding fields straight into user 1's record at the start of the file. The own
// system id with network 1 makes user 2 the local target.
TEST_F(SysopNoticeTest, ForwardedToAnotherLocalUser) {
  std::string users = users_;
  auto* p = reinterpret_cast<uint8_t*>(users.data());
  PutInt16(p, user_layout::kEmailForward, 1);
  PutInt32(p, user_layout::kForwardUserNumber, 2);
  PutText(p, user_layout::kForwardSystem, "NALKBBS");
  PutInt16(p, user_layout::kForwardNetwork, 1);
  WriteFileBytes(b_.DataFile("USERFILE.DAT"), users);
  // Node 0 now belongs to the target, so the notice expected there is the one for Deputy, still
  // naming the sysop as sender.
  SetOnline(b_, 0, 2);
  ASSERT_TRUE(WriteEmail(env_, 1, "1", "Tamrel Notification", "log", "", false, 0, ""));
  std::vector<MessageHeader> headers = ReadHeaders(b_.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].from_user_no, 1);
  EXPECT_EQ(headers[0].to_user_no, 2);
  EXPECT_EQ(headers[0].to_name, Padded("Deputy", 40));
  EXPECT_EQ(ReadFileBytes(b_.NodeFile("IN0.QUE")), test::EmailNotice("The Sysop"));
}

// With no users, neither sender nor recipient can be read. The failure must come before anything
// is written: no base, no spool entry and unchanged statistics.
TEST_F(SysopNoticeTest, EmptyUserFileStoresNothing) {
  WriteFileBytes(b_.DataFile("USERFILE.DAT"), "");
  EXPECT_FALSE(WriteEmail(env_, 1, "1", "Tamrel Notification", "log", "", false, 0, ""));
  EXPECT_FALSE(PathExists(b_.MessageFile("EMAIL.DAT")));
  EXPECT_FALSE(PathExists(b_.DataFile("SPOOL.NET")));
  EXPECT_EQ(ReadFileBytes(b_.DataFile("STATTOSK.DAT")), stats_);
}

// Gives each optional argument a value that leaves a visible trace. The name "Deputy" becomes user
// 2, signature choice 1 adds signature1, and the kept copy appears as one header in SNTEMAIL.DAT.
// The expected text fixes the order: body, signature, footer, then the line naming the attachment.
TEST_F(SysopNoticeTest, PassesTheOtherArgumentsThrough) {
  // The path mixes both kinds of separator; the stored name is the part after the last one, in
  // capitals.
  const std::string attachment = b_.root() + "/main\\report.txt";
  WriteFileBytes(b_.MainFile("report.txt"), "abc");
  WriteFileBytes(b_.TextFile("FOOT.TXT"), "footer");
  ASSERT_TRUE(WriteEmail(env_, 1, "Deputy", "Subject", "body", attachment, true, 1, "FOOT.TXT"));
  std::vector<MessageHeader> headers = ReadHeaders(b_.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].to_user_no, 2);
  EXPECT_EQ(headers[0].attach_name, Padded("REPORT.TXT", 12));
  EXPECT_EQ(TextOf(b_, headers[0]),
            "body\r\n\r\n\r\nnever added\r\n\r\nfooter\r\n\r\n--------------\r\n"
            "Attached file: REPORT.TXT\r\n");
  EXPECT_EQ(ReadHeaders(b_.MessageFile("SNTEMAIL.DAT")).size(), 1u);
}

}  // namespace
}  // namespace tamrel
