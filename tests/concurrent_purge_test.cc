// A purge of a large generated board by the built tamrel executable while a
// second process writes to the board the way the board's own programs do:
// e-mails (text, then header), handle-list lines and single user-record
// fields, each through a file opened for that one write. Nothing the writer
// adds may be lost, and every appended e-mail must point at its own text.
#ifndef _WIN32  // the writer is a forked process
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "board/layouts.h"
#include "board/records.h"
#include "board/sample_board.h"
#include "test_util.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
namespace mh = message_header_layout;
namespace ul = user_layout;
using test::ReadFileBytes;

constexpr int32_t kUsers = 15000;
constexpr int32_t kEmails = 60000;
constexpr int32_t kNotCalled = 2900;
constexpr int32_t kFirstWriterId = 3000000;  // above every number the board has drawn
constexpr int64_t kDay = 86400;

const uint8_t* Bytes(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const uint8_t*>(s.data()) + at;
}

// The text of the writer's e-mail k: unique, of varying length, CR LF lines.
std::string WriterText(int64_t k) {
  std::string text = "Message " + std::to_string(k) + " stored by a node during the purge.\r\n";
  for (int64_t line = 0; line < k % 37; ++line) {
    text += "Line " + std::to_string(line) + " of message " + std::to_string(k) +
            ": the quick brown fox jumps over the lazy dog.\r\n";
  }
  return text;
}

std::string WriterHandleLine(int64_t k, int32_t user) {
  return "Writer Handle " + std::to_string(k) + "," + std::to_string(user) + ",Writer Real Name," +
         std::to_string(k) + "\r\n";
}

// One write of the board: open, write, close.
bool AppendOnce(const std::string& path, const std::string& bytes, int64_t* length_before) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (length_before != nullptr) *length_before = st.st_size;
  ok = ok && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

bool WriteAtOnce(const std::string& path, int64_t offset, const void* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, data, n, offset) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

// What the writer did, in the order it did it.
struct FieldWrite {
  int32_t user;
  size_t offset;
  int32_t value;
};
struct WriterMail {
  int64_t k;
  int32_t to;
};
struct WriterLog {
  std::vector<WriterMail> mails;
  std::vector<std::pair<int64_t, int32_t>> lines;  // k, user
  std::vector<FieldWrite> fields;
};

// The board's side, run in a forked child until *stop is set. Records each
// completed write as one line of its log file.
class BoardWriterProcess {
 public:
  BoardWriterProcess(std::string main_dir, std::vector<int32_t> keepers,
                     std::vector<int32_t> leaving, std::string log_path)
      : main_(std::move(main_dir)),
        keepers_(std::move(keepers)),
        leaving_(std::move(leaving)),
        log_path_(std::move(log_path)) {}

  // The child's whole life; answers its exit status.
  int Run(const std::atomic<int>* stop) {
    std::FILE* log = std::fopen(log_path_.c_str(), "w");
    if (log == nullptr) return 2;
    uint64_t rng = 12345;
    auto next = [&rng](uint64_t n) {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      return (rng >> 33) % n;
    };
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t k = 0;
    while (stop->load() == 0) {
      ++k;
      uint64_t action = next(8);
      bool ok = true;
      if (action < 4) {
        // Mostly to users who stay, now and then to one who is being purged.
        int32_t to = action == 0 ? Pick(leaving_, next) : Pick(keepers_, next);
        ok = AppendMail(k, Pick(keepers_, next), to);
        if (ok) std::fprintf(log, "M %lld %d\n", static_cast<long long>(k), to);
      } else if (action < 6) {
        int32_t user = Pick(keepers_, next);
        ok = AppendOnce(Path("HANDLES.UIP"), WriterHandleLine(k, user), nullptr);
        if (ok) std::fprintf(log, "H %lld %d\n", static_cast<long long>(k), user);
      } else {
        // Fields that belong to the board, never to the purge: a keeper's last
        // call and calls, a leaving user's posts.
        FieldWrite w{};
        if (action == 6) {
          w = {Pick(keepers_, next), ul::kLastCall.offset,
               static_cast<int32_t>(now - static_cast<int64_t>(next(10 * kDay)))};
        } else if (next(2) == 0) {
          w = {Pick(keepers_, next), ul::kCalls.offset, static_cast<int32_t>(next(100000))};
        } else {
          w = {Pick(leaving_, next), ul::kPosts.offset, static_cast<int32_t>(next(100000))};
        }
        uint8_t bytes[4];
        PutInt32(bytes, Int32Field{0}, w.value);
        ok = WriteAtOnce(
            DataPath("USERFILE.DAT"),
            int64_t{w.user - 1} * static_cast<int64_t>(ul::kSize) + static_cast<int64_t>(w.offset),
            bytes, sizeof bytes);
        if (ok) std::fprintf(log, "F %d %zu %d\n", w.user, w.offset, w.value);
      }
      if (!ok) {
        std::fclose(log);
        return 3;
      }
      // A board far busier than any: a write about every millisecond. (One
      // that never pauses between writes keeps a base from ever holding
      // still, and the purge then leaves that base as it is.)
      ::usleep(static_cast<useconds_t>(300 + next(1500)));
    }
    return std::fclose(log) == 0 ? 0 : 4;
  }

  static WriterLog ReadLog(const std::string& path) {
    WriterLog log;
    std::istringstream in(ReadFileBytes(path));
    std::string kind;
    while (in >> kind) {
      if (kind == "M") {
        WriterMail m{};
        in >> m.k >> m.to;
        log.mails.push_back(m);
      } else if (kind == "H") {
        std::pair<int64_t, int32_t> line;
        in >> line.first >> line.second;
        log.lines.push_back(line);
      } else {
        FieldWrite w{};
        in >> w.user >> w.offset >> w.value;
        log.fields.push_back(w);
      }
    }
    return log;
  }

 private:
  template <typename Next>
  static int32_t Pick(const std::vector<int32_t>& users, Next& next) {
    return users[next(users.size())];
  }
  std::string Path(const std::string& name) const { return main_ + "/" + name; }
  std::string DataPath(const std::string& name) const { return main_ + "/DATA/" + name; }

  // As the board stores an e-mail: the text at the end of EMAIL.BIN, then the
  // header, whose text position is the text file's length before the text.
  bool AppendMail(int64_t k, int32_t from, int32_t to) {
    std::string text = WriterText(k);
    int64_t before = 0;
    if (!AppendOnce(main_ + "/MSGS/EMAIL.BIN", text, &before)) return false;
    std::string header(mh::kSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(header.data());
    PutInt32(h, mh::kFromUserNo, from);
    PutInt32(h, mh::kToUserNo, to);
    PutText(h, mh::kFromName, "Writer " + std::to_string(from));
    PutText(h, mh::kToName, "Writer " + std::to_string(to));
    PutInt16(h, mh::kFromNetwork, 1);
    PutInt16(h, mh::kToNetwork, 1);
    PutInt32(h, mh::kMessageId, static_cast<int32_t>(kFirstWriterId + k));
    PutText(h, mh::kSubject, "Written during the purge");
    PutText(h, mh::kTextBase, "EMAIL");
    PutInt32(h, mh::kTextOffset, static_cast<int32_t>(before + 1));
    PutInt32(h, mh::kTextLength, static_cast<int32_t>(text.size()));
    return AppendOnce(main_ + "/MSGS/EMAIL.DAT", header, nullptr);
  }

  std::string main_;
  std::vector<int32_t> keepers_;
  std::vector<int32_t> leaving_;
  std::string log_path_;
};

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

  // The writer runs from before tamrel starts until after it ends.
  auto* stop = static_cast<std::atomic<int>*>(::mmap(nullptr, sizeof(std::atomic<int>),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<int>(0);
  const std::string log_path = root_.Sub("writer.log");
  BoardWriterProcess writer(SampleBoardMainDir(dir_), keepers, leaving, log_path);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(writer.Run(stop));
  ::usleep(50000);

  std::string out;
  int status = test::RunCommand("cd '" + dir_ + "' && TZ=UTC " TAMREL_BINARY " /NOTCALLED=" +
                                    std::to_string(kNotCalled) + " </dev/null",
                                &out);
  ::usleep(50000);
  stop->store(1);
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ::munmap(stop, sizeof(std::atomic<int>));
  ASSERT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << child_status;
  ASSERT_EQ(status, 0);
  ASSERT_NE(out.find("User #"), std::string::npos)
      << "tamrel did not run (another copy holds the system-wide lock?):\n"
      << out;
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "NLKERROR.LOG")) << File("NLKERROR.LOG");

  const WriterLog log = BoardWriterProcess::ReadLog(log_path);
  std::printf("[ writer   ] %zu e-mails, %zu handle lines, %zu user fields\n", log.mails.size(),
              log.lines.size(), log.fields.size());
  ASSERT_GT(log.mails.size(), 100u) << "the writer hardly ran during the purge";

  // Who was purged, from the purge log.
  std::set<int32_t> purged;
  {
    std::istringstream lines(File("DATA/TAMREL.LOG"));
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i) {
      if (i >= 5 && line.size() >= 6) purged.insert(std::stoi(line.substr(0, 6)));
    }
  }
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
