#include "mail/message_base.h"

#include <gtest/gtest.h>

#include <string>

#include "board/layouts.h"
#include "mail_test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::ByteDiff;
using test::MailEnv;
using test::ReadFileBytes;
using test::ReadHeaders;
using test::ReadStream;
using test::TextOf;
using test::WriteFileBytes;

namespace L = message_header_layout;

std::string Encoded(const MessageHeader& h) {
  // Filled with 0x7f rather than zero, so that a byte the encoder leaves alone shows up in the
  // comparisons with blanks and NULs.
  std::string bytes(L::kSize, '\x7f');
  EncodeMessageHeader(h, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// The caller sets text_length where a test needs it; text_offset is left to AppendToMessageBase.
MessageHeader Sample(int32_t id) {
  MessageHeader h;
  h.from_user_no = 1;
  h.to_user_no = 2;
  h.from_name = "Sysop";
  h.message_id = id;
  h.text_base = "EMAIL";
  return h;
}

TEST(MessageHeaderTest, NewHeaderHasSpacesInTextsAndNulsInTheSpares) {
  MessageHeader h;
  h.from_name = "Sysop";
  h.text_length = 0x01020304;
  const std::string bytes = Encoded(h);
  EXPECT_EQ(bytes.substr(L::kFromName.offset, L::kFromName.width), test::Padded("Sysop", 40));
  EXPECT_EQ(bytes.substr(L::kAttachName.offset, L::kAttachName.width), std::string(12, ' '));
  EXPECT_EQ(bytes.substr(L::kAttachPath.offset, L::kAttachPath.width), std::string(64, ' '));
  EXPECT_EQ(bytes.substr(L::kSpare8.offset, L::kSpare8.width), std::string(24, '\0'));
  EXPECT_EQ(bytes.substr(L::kSpare9.offset, L::kSpare9.width), std::string(64, '\0'));
  EXPECT_EQ(bytes.substr(L::kSpare1.offset, 2), std::string(2, '\0'));
  EXPECT_EQ(bytes.substr(L::kSpare2.offset, 12), std::string(12, '\0'));
  EXPECT_EQ(bytes.substr(L::kSpare5.offset, 8), std::string(8, '\0'));
  // The lowest byte comes first: 0x01020304 is stored as 04 03 02 01.
  EXPECT_EQ(bytes.substr(L::kTextLength.offset, 4), "\x04\x03\x02\x01");
}

TEST(MessageHeaderTest, DecodeEncodeKeepsEveryByte) {
  std::string bytes(L::kSize, '\0');
  // The pattern runs 11, 48, 85 and so on. As 37 is odd, 256 bytes in a row take on every byte
  // value, and the 582 bytes of a record are more than that. Spares and text fields therefore get
  // values that no normal header has, and the round trip must still keep them.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + 11) % 256);
  MessageHeader h = DecodeMessageHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
  EXPECT_EQ(ByteDiff(Encoded(h), bytes), "");
  // A round trip alone would also pass if two fields were swapped both ways, so one field is
  // checked against its place in the raw bytes.
  EXPECT_EQ(h.text_offset, static_cast<int32_t>(GetInt32(
                               reinterpret_cast<const uint8_t*>(bytes.data()), L::kTextOffset)));
}

TEST(MessageBaseTest, KindAndNameOfTheBase) {
  struct Case {
    const char* type;
    BaseKind want;
  } cases[] = {{"E", BaseKind::kEmail},   {"e", BaseKind::kEmail}, {"f", BaseKind::kFile},
               {"M", BaseKind::kMessage}, {"X", BaseKind::kNone},  {"", BaseKind::kNone},
               {"Ex", BaseKind::kEmail},  {" E", BaseKind::kNone}};
  // The cases cover both letter cases, an unknown letter, an empty type, a type longer than its
  // width and one with a leading blank, which is not trimmed away.
  for (const Case& c : cases) {
    MessageBaseInfo info;
    info.base_type = c.type;
    EXPECT_EQ(KindOf(info), c.want) << "[" << c.type << "]";
  }
  MessageBaseInfo info;
  info.base_name = " MAIL   ";
  EXPECT_EQ(BaseNameOf(info), "MAIL");
  // Twelve characters are cut to the first eight.
  info.base_name = "LONGBASENAME";
  EXPECT_EQ(BaseNameOf(info), "LONGBASE");
}

TEST(MessageBaseTest, MissingFilesStartAtRecordOneAndPositionOne) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  MessageHeader h = Sample(7);
  std::string err;
  ASSERT_TRUE(AppendToMessageBase(env, "EMAIL", &h, "hello\r\n", &err)) << err;
  EXPECT_EQ(h.text_offset, 1);
  std::vector<MessageHeader> headers = ReadHeaders(b.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].text_offset, 1);
  EXPECT_EQ(ReadFileBytes(b.MessageFile("EMAIL.BIN")), "hello\r\n");
}

TEST(MessageBaseTest, EachHeaderPointsAtItsOwnText) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  WriteFileBytes(b.MessageFile("EMAIL.BIN"), "older texts\r\n");
  const char* texts[] = {"one\r\n", "second text\r\n", "3\r\n", "the fourth\r\n"};
  int32_t id = 1;
  for (const char* text : texts) {
    MessageHeader h = Sample(id++);
    h.text_length = static_cast<int32_t>(std::string(text).size());
    std::string err;
    ASSERT_TRUE(AppendToMessageBase(env, "EMAIL", &h, text, &err)) << err;
  }
  std::vector<MessageHeader> headers = ReadHeaders(b.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(headers.size(), 4u);
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].message_id, static_cast<int32_t>(i + 1));
    EXPECT_EQ(TextOf(b, headers[i]), texts[i]) << i;
  }
  EXPECT_EQ(headers[0].text_offset, 14);
}

TEST(MessageBaseTest, PartialRecordAtTheEndIsOverwritten) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  const std::string whole(L::kSize, 'w');
  WriteFileBytes(b.MessageFile("EMAIL.DAT"), whole + std::string(100, 'p'));
  MessageHeader h = Sample(9);
  std::string err;
  ASSERT_TRUE(AppendToMessageBase(env, "EMAIL", &h, "x\r\n", &err)) << err;
  const std::string bytes = ReadFileBytes(b.MessageFile("EMAIL.DAT"));
  ASSERT_EQ(bytes.size(), 2 * L::kSize);
  EXPECT_EQ(bytes.substr(0, L::kSize), whole);
  EXPECT_EQ(ReadHeaders(b.MessageFile("EMAIL.DAT"))[1].message_id, 9);
}

TEST(MessageBaseTest, FailedTextLeavesNoHeader) {
  BoardBuilder b;
  MailEnv env;
  env.FailWrites("EMAIL.BIN");
  MessageHeader h = Sample(1);
  std::string err;
  EXPECT_FALSE(AppendToMessageBase(env, "EMAIL", &h, "x\r\n", &err));
  EXPECT_NE(err.find("EMAIL.BIN"), std::string::npos) << err;
  EXPECT_EQ(ReadFileBytes(b.MessageFile("EMAIL.DAT")), "");
}

TEST(MessageBaseTest, StreamEntryIsHeaderFollowedByText) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  const std::string path = b.DataFile("SPOOL.NET");
  WriteFileBytes(path, "");
  for (int32_t id : {1, 2}) {
    MessageHeader h = Sample(id);
    const std::string text = "text " + std::to_string(id) + "\r\n";
    h.text_length = static_cast<int32_t>(text.size());
    std::string err;
    ASSERT_TRUE(AppendStreamEntry(env, path, h, text, &err)) << err;
  }
  std::vector<test::StreamEntry> entries = ReadStream(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].header.message_id, 2);
  EXPECT_EQ(entries[1].text, "text 2\r\n");
  EXPECT_EQ(ReadFileBytes(path).size(), 2 * L::kSize + 16);
}

TEST(MessageBaseTest, EntriesAndTextsAreWrittenInOneWriteEach) {
  BoardBuilder b;
  MailEnv env;
  std::string err;
  ASSERT_TRUE(AppendStreamEntry(env, b.DataFile("SPOOL.NET"), Sample(1), "abc", &err)) << err;
  MessageHeader h = Sample(2);
  ASSERT_TRUE(AppendToMessageBase(env, "EMAIL", &h, "abc", &err)) << err;
  EXPECT_EQ(env.writes["SPOOL.NET"], 1);
  EXPECT_EQ(env.writes["EMAIL.BIN"], 1);
  EXPECT_EQ(env.writes["EMAIL.DAT"], 1);
}

}  // namespace
}  // namespace tamrel
