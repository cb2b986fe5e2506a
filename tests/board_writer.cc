/*
 * Plays a board that goes on writing while a purge runs, and logs what it stored. The text and
 * header builders depend on their arguments alone, so a test can rebuild the expected bytes from
 * the numbers involved. On POSIX, StartWriter saves the writer's settings beside the control file
 * and starts a child, which loads them, maps the same control and enters Run. Run repeats WriteOne
 * until the test sets stop or time runs out, and a write is logged once it has succeeded.
 */
#include "board_writer.h"

#include <fstream>

#include "board/layouts.h"
#include "board/record_codec.h"

namespace tamrel::test {

namespace mh = message_header_layout;

std::string WriterHeader(int64_t k, int32_t from, int32_t to, int64_t text_before,
                         size_t text_length) {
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
  // The stored offset counts from 1: text appended to an empty file gets 1, text after 1200 bytes
  // gets 1201.
  PutInt32(h, mh::kTextOffset, static_cast<int32_t>(text_before + 1));
  PutInt32(h, mh::kTextLength, static_cast<int32_t>(text_length));
  return header;
}

std::string WriterText(int64_t k) {
  std::string text = "Message " + std::to_string(k) + " stored by a node during the purge.\r\n";
  // The number of extra lines cycles with k, so neighbouring e-mails differ in length: k = 36 adds
  // 36, k = 37 none, k = 40 three.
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

// Reads word by word, taking any kind but M and H as a field. A file that can't be opened yields
// an empty log.
WriterLog ReadWriterLog(const std::string& path) {
  WriterLog log;
  std::ifstream in(path, std::ios::binary);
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

}  // namespace tamrel::test

#ifndef _WIN32

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <new>
#include <thread>

#include "board/layouts.h"
#include "board/records.h"
#include "child_program.h"

namespace tamrel::test {
namespace {

namespace ul = user_layout;

constexpr int64_t kDay = 86400;

// One write of the board: open, write at the end, close.
bool AppendOnce(const std::string& path, const std::string& bytes, int64_t* length_before) {
  // O_APPEND has the kernel choose the end of the file at the moment of the write, so bytes
  // another process appended since the open are not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (length_before != nullptr) *length_before = st.st_size;
  ok = ok && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// Overwrites n bytes in place. Without O_CREAT a missing file is a failure, not a new file with a
// hole before offset.
bool WriteAtOnce(const std::string& path, int64_t offset, const void* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, data, n, offset) == static_cast<ssize_t>(n);
  return ::close(fd) == 0 && ok;
}

}  // namespace

// A linear congruential generator whose state wraps modulo 2^64. The fixed seed gives each run the
// same sequence of draws.
class BoardWriterProcess::Random {
 public:
  uint64_t operator()(uint64_t n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used. n
    // must not be 0, hence Load refuses empty user lists.
    return (state_ >> 33) % n;
  }
  int32_t Pick(const std::vector<int32_t>& users) { return users[(*this)(users.size())]; }

 private:
  uint64_t state_ = 12345;
};

BoardWriterProcess::BoardWriterProcess(std::string main_dir, std::vector<int32_t> keepers,
                                       std::vector<int32_t> leaving, std::string log_path,
                                       WriterBehaviour behaviour)
    : main_(std::move(main_dir)),
      keepers_(std::move(keepers)),
      leaving_(std::move(leaving)),
      log_path_(std::move(log_path)),
      behaviour_(behaviour) {}

std::string BoardWriterProcess::Path(const std::string& name) const { return main_ + "/" + name; }

int BoardWriterProcess::Run(WriterControl* control) {
  // The destructor sets ended on whichever return is taken, so a test in WaitForAnotherStore does
  // not wait on for a writer that failed.
  struct Ended {
    WriterControl* control;
    ~Ended() { control->ended.store(1); }
  } ended{control};
  std::FILE* log = std::fopen(log_path_.c_str(), "w");
  if (log == nullptr) return 2;
  Random next;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A writer whose test went away unheard stops by itself, long after any
  // purge it stands beside; one with a busy spell stops when it is over.
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::minutes(5);
  if (behaviour_.busy_ms > 0) {
    deadline = std::min(deadline, started + std::chrono::milliseconds(behaviour_.busy_ms));
  }
  for (int64_t k = behaviour_.first_k; control->stop.load() == 0; ++k) {
    // Time and stop are looked at only between writes, so a write once begun is finished before
    // the loop ends.
    if (std::chrono::steady_clock::now() > deadline) {
      control->quiet.store(1);
      break;
    }
    if (!WriteOne(k, next, now, control, log)) {
      std::fclose(log);
      return 3;
    }
    // A board far busier than any: a write about every millisecond.
    if (behaviour_.gap_between_writes) ::usleep(static_cast<useconds_t>(300 + next(1500)));
  }
  return std::fclose(log) == 0 ? 0 : 4;
}

bool BoardWriterProcess::WriteOne(int64_t k, Random& next, int64_t now, WriterControl* control,
                                  std::FILE* log) {
  // In a mixed run 0 to 3 store an e-mail, 4 and 5 a handle line, 6 and 7 a field; drawing from
  // four leaves e-mails only. Action 0 is the mail to a leaving user, one e-mail in four either
  // way.
  uint64_t action = behaviour_.mixed ? next(8) : next(4);
  if (action < 4) {
    int32_t to = action == 0 ? next.Pick(leaving_) : next.Pick(keepers_);
    if (!AppendMail(k, next.Pick(keepers_), to, control)) return false;
    std::fprintf(log, "M %lld %d\n", static_cast<long long>(k), to);
    // Flushed at once: a store the log misses would not be looked for.
    std::fflush(log);
    // Counted after the flush, so a test that sees the higher count finds the line in the log.
    control->mails.fetch_add(1);
    return true;
  }
  if (action < 6) {
    int32_t user = next.Pick(keepers_);
    if (!AppendOnce(Path("HANDLES.UIP"), WriterHandleLine(k, user), nullptr)) return false;
    std::fprintf(log, "H %lld %d\n", static_cast<long long>(k), user);
    return true;
  }
  // Fields that belong to the board, never to the purge: a keeper's last
  // call and calls, a leaving user's posts.
  FieldWrite w{};
  if (action == 6) {
    w = {next.Pick(keepers_), ul::kLastCall.offset,
         static_cast<int32_t>(now - static_cast<int64_t>(next(10 * kDay)))};
  } else if (next(2) == 0) {
    w = {next.Pick(keepers_), ul::kCalls.offset, static_cast<int32_t>(next(100000))};
  } else {
    w = {next.Pick(leaving_), ul::kPosts.offset, static_cast<int32_t>(next(100000))};
  }
  uint8_t bytes[4];
  PutInt32(bytes, Int32Field{0}, w.value);
  // User numbers count from 1, records from 0: user 3's record starts at 2 * kSize.
  if (!WriteAtOnce(
          Path("DATA/USERFILE.DAT"),
          int64_t{w.user - 1} * static_cast<int64_t>(ul::kSize) + static_cast<int64_t>(w.offset),
          bytes, sizeof bytes)) {
    return false;
  }
  std::fprintf(log, "F %d %zu %d\n", w.user, w.offset, w.value);
  return true;
}

// As the board stores an e-mail: the text at the end of EMAIL.BIN, its
// position the text file's length before it; then the header file opened,
// its length taken and the header written at record (length div 582) + 1.
bool BoardWriterProcess::AppendMail(int64_t k, int32_t from, int32_t to, WriterControl* control) {
  std::string text = WriterText(k);
  int64_t before = 0;
  // The text goes first, so the header is written only once its text is stored. If the header then
  // fails, the text stays behind unlogged.
  if (!AppendOnce(Path("MSGS/EMAIL.BIN"), text, &before)) return false;
  std::string header = WriterHeader(k, from, to, before, text.size());
  int fd = ::open(Path("MSGS/EMAIL.DAT").c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && behaviour_.header_pause_us > 0) {
    // Raised before in_pause, so whoever sees in_pause at 1 finds this pause counted already.
    control->pauses.fetch_add(1);
    control->in_pause.store(1);
    std::this_thread::sleep_for(std::chrono::microseconds(behaviour_.header_pause_us));
    control->in_pause.store(0);
  }
  // Uses the length taken before the pause, whatever happened to the file since. The division
  // drops an incomplete last record: with 582-byte records a length of 1200 gives 2 whole ones and
  // position 1164.
  int64_t at = st.st_size / static_cast<int64_t>(mh::kSize) * static_cast<int64_t>(mh::kSize);
  ok = ok && ::pwrite(fd, header.data(), header.size(), at) == static_cast<ssize_t>(header.size());
  return ::close(fd) == 0 && ok;
}

WriterLog BoardWriterProcess::ReadLog(const std::string& path) { return ReadWriterLog(path); }

// The main directory, the log's path, one line each; the behaviour; then
// the count of keepers and the keepers, the same for leaving.
bool BoardWriterProcess::Save(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  // Each path has its own line because Load takes it with getline, which keeps blanks; a path must
  // hold no line break.
  out << main_ << "\n"
      << log_path_ << "\n"
      << behaviour_.mixed << " " << behaviour_.header_pause_us << " "
      << behaviour_.gap_between_writes << " " << behaviour_.busy_ms << " " << behaviour_.first_k
      << "\n";
  for (const std::vector<int32_t>* users : {&keepers_, &leaving_}) {
    out << users->size();
    for (int32_t u : *users) out << " " << u;
    out << "\n";
  }
  // Closing before the check brings out errors in writing the last buffered bytes.
  out.close();
  return !out.fail();
}

bool BoardWriterProcess::Load(const std::string& path, BoardWriterProcess* writer) {
  std::ifstream in(path);
  std::getline(in, writer->main_);
  std::getline(in, writer->log_path_);
  WriterBehaviour& b = writer->behaviour_;
  in >> b.mixed >> b.header_pause_us >> b.gap_between_writes >> b.busy_ms >> b.first_k;
  for (std::vector<int32_t>* users : {&writer->keepers_, &writer->leaving_}) {
    size_t n = 0;
    in >> n;
    // A count that can't be read must not size the list: on overflow the stream leaves n at its
    // largest value.
    users->resize(in ? n : 0);
    for (int32_t& u : *users) in >> u;
  }
  return !in.fail() && !writer->keepers_.empty() && !writer->leaving_.empty();
}

namespace {

// The file of a SharedWriterControl, mapped; nullptr when it can't be.
WriterControl* MapControl(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return nullptr;
  void* p = MAP_FAILED;
  // A new file is empty; without a size, touching the mapping would raise SIGBUS.
  if (!create || ::ftruncate(fd, sizeof(WriterControl)) == 0) {
    p = ::mmap(nullptr, sizeof(WriterControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  // Only the creator constructs the block. The writer's process takes it as it stands, since
  // constructing it again would clear a stop already set.
  return create ? new (p) WriterControl() : static_cast<WriterControl*>(p);
}

// The writer's process: args are the control's file and the writer's.
const ChildProgram kBoardWriter("board-writer", [](const std::vector<std::string>& args) {
  // The statuses 6 to 8 differ from those of Run, so the number in StopWriter's message tells
  // which step failed.
  if (args.size() != 2) return 6;
  BoardWriterProcess writer("", {}, {}, "");
  if (!BoardWriterProcess::Load(args[1], &writer)) return 7;
  WriterControl* control = MapControl(args[0], false);
  if (control == nullptr) return 8;
  int status = writer.Run(control);
  ::munmap(control, sizeof(WriterControl));
  return status;
});

}  // namespace

// path() needs dir_, which is declared before control_ and so made first. A failed mapping leaves
// control_ null, which StartWriter reports.
SharedWriterControl::SharedWriterControl() : control_(MapControl(path(), true)) {}

SharedWriterControl::~SharedWriterControl() {
  if (control_ != nullptr) {
    control_->~WriterControl();
    ::munmap(control_, sizeof(WriterControl));
  }
}

pid_t StartWriter(const BoardWriterProcess& writer, const SharedWriterControl& control,
                  std::string* why) {
  const std::string spec = control.dir().Sub("writer");
  if (control.get() == nullptr || !writer.Save(spec)) {
    *why = "can't give the writer its control and work in " + control.dir().path();
    return -1;
  }
  return kBoardWriter.Start({control.path(), spec}, why);
}

// mails is a count the caller read earlier: with 5 it waits for the sixth. True does not prove a
// new e-mail, since quiet and ended also end the wait.
bool WaitForAnotherStore(const WriterControl* control, int64_t mails) {
  return WaitUntil([&] {
    return control->mails.load() > mails || control->quiet.load() == 1 ||
           control->ended.load() == 1;
  });
}

bool StopWriter(pid_t child, WriterControl* control, std::string* why) {
  // Set before the wait, which would otherwise last until the writer's own deadline. The wait
  // reaps the child, so its pid is spent afterwards.
  control->stop.store(1);
  const int status = WaitForExit(child);
  if (status != 0) {
    *why = "the writer ended with status " + std::to_string(status) + " (-1: by a signal)";
    return false;
  }
  return true;
}

}  // namespace tamrel::test

#endif  // _WIN32
