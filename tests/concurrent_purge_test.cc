// A purge of a large generated board by the built tamrel executable while a
// second process writes to the board the way the board's own programs do:
// e-mails (text, then header), handle-list lines and single user-record
// fields, each through a file opened for that one write. Nothing the writer
// adds may be lost, and every appended e-mail must point at its own text.
#ifndef _WIN32  // the writer is a POSIX process
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "board/layouts.h"
#include "board/records.h"
#include "board_writer.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
namespace mh = message_header_layout;
namespace ul = user_layout;
using test::BoardWriterProcess;
using test::FieldWrite;
using test::kFirstWriterId;
using test::ReadFileBytes;
using test::WriterHandleLine;
using test::WriterLog;
using test::WriterMail;
using test::WriterText;

constexpr int32_t kUsers = 15000;
constexpr int32_t kEmails = 60000;
constexpr int32_t kNotCalled = 2900;
constexpr int64_t kDay = 86400;

const uint8_t* Bytes(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const uint8_t*>(s.data()) + at;
}

// A header's text, or why it has none that fits the text file.
struct TextOf {
  bool ok = false;
  std::string text;
};

TextOf HeaderText(const uint8_t* h, const std::string& bin) {
  int32_t offset = GetInt32(h, mh::kTextOffset);
  int32_t length = GetInt32(h, mh::kTextLength);
  TextOf t;
  if (offset < 1) {
    t.ok = true;
    return t;
  }
  if (length < 0 ||
      static_cast<uint64_t>(offset) - 1 + static_cast<uint64_t>(length) > bin.size()) {
    return t;
  }
  t.ok = true;
  t.text = bin.substr(static_cast<size_t>(offset - 1), static_cast<size_t>(length));
  return t;
}

class ConcurrentPurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.Sub("board");
    SampleBoardOptions options;
    options.dir = dir_;
    options.users = kUsers;
    options.emails = kEmails;
    options.sent_emails = 2000;
    options.oneliners = 1000;
    options.now = static_cast<int64_t>(std::time(nullptr));
    SampleBoardSummary summary;
    std::string err;
    ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
    fs::remove(fs::path(dir_) / "ACTCLNUP.BAT");
  }

  std::string File(const std::string& rel) const {
    return ReadFileBytes((fs::path(dir_) / rel).string());
  }

  test::TempDir root_;
  std::string dir_;
};

// Days since the last call as the purge counts them in UTC.
int64_t DaysSince(int32_t last_call, int64_t now) {
  auto day = [](int64_t t) { return t >= 0 ? t / kDay : (t - kDay + 1) / kDay; };
  return day(now) - day(last_call);
}

TEST_F(ConcurrentPurgeTest, BoardWritesDuringThePurgeAreKept) {
  const std::string users_before = File("DATA/USERFILE.DAT");
  const std::string email_dat_before = File("MSGS/EMAIL.DAT");
  const std::string email_bin_before = File("MSGS/EMAIL.BIN");
  const std::string handles_before = File("HANDLES.UIP");
  ASSERT_EQ(users_before.size(), size_t{kUsers} * ul::kSize);

  // Users the purge surely takes and users it surely keeps (two days of
  // margin around the limit); the writer touches only these.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<int32_t> keepers, leaving;
  for (int32_t u = 1; u <= kUsers; ++u) {
    UserRecord r = DecodeUserRecord(Bytes(users_before, size_t(u - 1) * ul::kSize));
    int64_t days = DaysSince(r.last_call, now);
    bool in_range = r.security_level >= 1 && r.security_level <= 254;
    if (in_range && days >= kNotCalled + 2) leaving.push_back(u);
    if (!in_range || days <= kNotCalled - 2) keepers.push_back(u);
  }
  ASSERT_GT(leaving.size(), 200u);

  // The writer runs from before tamrel starts until after it ends: it has
  // stored before the run, and stores once more after it.
  test::SharedWriterControl control;
  ASSERT_NE(control.get(), nullptr);
  const std::string log_path = root_.Sub("writer.log");
  BoardWriterProcess writer(SampleBoardMainDir(dir_), keepers, leaving, log_path);
  std::string why;
  pid_t child = test::StartWriter(writer, control, &why);
  ASSERT_GT(child, 0) << why;
  const bool going = test::WaitForAnotherStore(control.get(), 0) && control->mails.load() > 0;
  const int64_t mails_before = control->mails.load();

  test::TamrelRunOptions utc;
  utc.utc = true;
  test::TamrelRun run = test::RunBuiltTamrel(dir_, "/NOTCALLED=" + std::to_string(kNotCalled), utc);
  const int64_t mails_after = control->mails.load();
  const bool stored_after =
      test::WaitForAnotherStore(control.get(), mails_after) && control->mails.load() > mails_after;
  ASSERT_TRUE(test::StopWriter(child, control.get(), &why)) << why;
  ASSERT_TRUE(going && stored_after) << "the writer did not store throughout the purge";
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.out.find("User #"), std::string::npos) << run.out << run.err;
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "NLKERROR.LOG")) << File("NLKERROR.LOG");

  const WriterLog log = BoardWriterProcess::ReadLog(log_path);
  std::printf(
      "[ writer   ] %zu e-mails (%lld while tamrel ran), %zu handle lines, %zu user "
      "fields\n",
      log.mails.size(), static_cast<long long>(mails_after - mails_before), log.lines.size(),
      log.fields.size());
  ASSERT_GT(mails_after, mails_before) << "the writer stored nothing while tamrel ran";

  // Who was purged, from the purge log.
  const std::set<int32_t> purged = test::ReportedUsers(File("DATA/TAMREL.LOG"));
  for (int32_t u : leaving) ASSERT_EQ(purged.count(u), 1u) << "user " << u << " was not purged";
  for (int32_t u : keepers) ASSERT_EQ(purged.count(u), 0u) << "user " << u << " was purged";

  // EMAIL: every header points at its own text, the texts cover the text
  // file with nothing between them, and each message is where it should be.
  const std::string dat = File("MSGS/EMAIL.DAT");
  const std::string bin = File("MSGS/EMAIL.BIN");
  ASSERT_EQ(dat.size() % mh::kSize, 0u);
  std::map<int32_t, std::string> texts;    // message number -> text now
  std::map<int64_t, int64_t> text_ranges;  // offset -> length
  for (size_t at = 0; at < dat.size(); at += mh::kSize) {
    const uint8_t* h = Bytes(dat, at);
    int32_t id = GetInt32(h, mh::kMessageId);
    TextOf t = HeaderText(h, bin);
    ASSERT_TRUE(t.ok) << "message " << id << " points past the text file";
    ASSERT_TRUE(texts.emplace(id, t.text).second) << "message " << id << " is there twice";
    EXPECT_TRUE(purged.count(GetInt32(h, mh::kToUserNo)) == 0 || id >= kFirstWriterId)
        << "message " << id << " of a purged user is still there";
    if (GetInt32(h, mh::kTextOffset) >= 1) {
      text_ranges[GetInt32(h, mh::kTextOffset)] = GetInt32(h, mh::kTextLength);
    }
  }
  int64_t next_text = 1;
  for (const auto& [offset, length] : text_ranges) {
    ASSERT_EQ(offset, next_text) << "text bytes without a header, or shared by two";
    next_text = offset + length;
  }
  EXPECT_EQ(next_text, static_cast<int64_t>(bin.size()) + 1) << "text bytes without a header";

  // The board's own messages: those of users who stay are kept, text and all.
  for (size_t at = 0; at < email_dat_before.size(); at += mh::kSize) {
    const uint8_t* h = Bytes(email_dat_before, at);
    int32_t id = GetInt32(h, mh::kMessageId);
    if (purged.count(GetInt32(h, mh::kToUserNo)) != 0) continue;
    auto it = texts.find(id);
    ASSERT_NE(it, texts.end()) << "message " << id << " was lost";
    ASSERT_EQ(it->second, HeaderText(h, email_bin_before).text) << "message " << id;
  }
  // The writer's messages: every one to a user who stays is there with its
  // own text; one to a purged user is either gone or whole.
  for (const WriterMail& m : log.mails) {
    auto it = texts.find(static_cast<int32_t>(kFirstWriterId + m.k));
    if (purged.count(m.to) == 0) {
      ASSERT_NE(it, texts.end()) << "the writer's message " << m.k << " was lost";
    }
    if (it != texts.end()) {
      ASSERT_EQ(it->second, WriterText(m.k)) << "the writer's message " << m.k;
    }
  }

  // HANDLES.UIP: the lines of the users who stay and every line the writer
  // added are there; no line of a purged user is.
  const std::string handles = File("HANDLES.UIP");
  std::set<std::string> lines_now;
  {
    size_t start = 0;
    for (size_t end; (end = handles.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines_now.insert(handles.substr(start, end - start + 2));
    }
    ASSERT_EQ(start, handles.size()) << "HANDLES.UIP ends inside a line";
  }
  {
    size_t start = 0;
    for (size_t end; (end = handles_before.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      std::string line = handles_before.substr(start, end - start + 2);
      size_t comma = line.find(',');
      int32_t user = std::stoi(line.substr(comma + 1));
      EXPECT_EQ(lines_now.count(line), purged.count(user) == 0 ? 1u : 0u) << line;
    }
  }
  for (const auto& [k, user] : log.lines) {
    ASSERT_EQ(lines_now.count(WriterHandleLine(k, user)), 1u) << "the writer's line " << k;
  }

  // USERFILE.DAT: the snapshot, with every field the writer wrote, and the
  // four deletion fields of each purged user; not one other byte differs.
  std::string expected = users_before;
  for (const FieldWrite& w : log.fields) {
    PutInt32(reinterpret_cast<uint8_t*>(expected.data()) + size_t(w.user - 1) * ul::kSize,
             Int32Field{w.offset}, w.value);
  }
  for (int32_t u : purged) {
    uint8_t* r = reinterpret_cast<uint8_t*>(expected.data()) + size_t(u - 1) * ul::kSize;
    PutText(r, ul::kFlags, "");
    PutInt32(r, ul::kClearedOnDelete, 0);
    PutInt16(r, ul::kSecurityLevel, 0);
    PutInt16(r, ul::kDeleted, 1);
  }
  const std::string users_after = File("DATA/USERFILE.DAT");
  ASSERT_EQ(users_after.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(users_after[i], expected[i])
        << "USERFILE.DAT differs in user " << i / ul::kSize + 1 << " at offset " << i % ul::kSize;
  }
}

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
