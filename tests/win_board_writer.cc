// win_board_writer: a Windows board program for the end-to-end tests under
// Wine (scripts/test-windows-live.sh). It stores e-mails and handle-list lines
// into a board the way the board's own programs do while tamrel.exe purges
// it: every file opened by CreateFile shared for reading and writing, never
// for deletion, for one operation, and closed after it. An e-mail is its text
// appended to MSGS\EMAIL.BIN (the length before the append is its text
// position), then MSGS\EMAIL.DAT opened, its length taken and the header
// written at record (length div 582) + 1; a handle-list line is appended to
// HANDLES.UIP. The texts, lines and headers are those of the POSIX writer
// (board_writer.h), and so is the log: "M <k> <to>" for each e-mail and
// "H <k> <user>" for each line, written once the store is complete.
//
//   win_board_writer --main DIR --users N --selected FILE --log FILE
//                    --stop FILE --ready FILE [--pace-us N] [--header-pause-us N]
//                    [--hold EMAIL.BIN|EMAIL.DAT] [--seed N] [--first-k N]
//
// --selected names the users the purge selects (one number a line): one
// e-mail in four goes to one of them, the rest and every line to the others.
// --pace-us sleeps that long between two stores (0: back to back);
// --header-pause-us between taking EMAIL.DAT's length and writing the header;
// --hold keeps that file of MSGS open (shared for reading and writing, not
// for deletion) from the start to the end, across the purge's switch, as a
// board node that keeps its file open does. --first-k numbers the first
// store (MessageId kFirstWriterId + k, its text and line that k's; default
// 1): a second run on the same board starts past the first run's stores, so
// that one log of both names every store once. The program creates the --ready
// file after its first stores and ends, after the store under way, once the
// --stop file exists (or after five minutes). It prints what it did on
// standard output; exit status 0 when every store succeeded.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board_writer.h"

namespace {

namespace mh = tamrel::message_header_layout;

struct Options {
  std::string main;
  int32_t users = 0;
  std::string selected;
  std::string log;
  std::string stop;
  std::string ready;
  int64_t pace_us = 2000;
  int64_t header_pause_us = 0;
  std::string hold;  // a file name below MSGS, empty for none
  uint64_t seed = 12345;
  int64_t first_k = 1;
};

// The same generator as the POSIX writer's.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t operator()(uint64_t n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return (state_ >> 33) % n;
  }
  int32_t Pick(const std::vector<int32_t>& users) { return users[(*this)(users.size())]; }

 private:
  uint64_t state_;
};

void SleepMicros(int64_t us) {
  if (us > 0) ::Sleep(static_cast<DWORD>((us + 999) / 1000));
}

// What went wrong, for standard error.
std::string Failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + " failed with error " + std::to_string(::GetLastError());
}

class Writer {
 public:
  explicit Writer(Options options) : o_(std::move(options)), next_(o_.seed) {}

  int Run();

 private:
  std::string Path(const std::string& name) const { return o_.main + "\\" + name; }
  HANDLE OpenForOneWrite(const std::string& path);
  bool WriteAt(HANDLE h, int64_t offset, const std::string& bytes);
  bool Length(HANDLE h, int64_t* length);
  bool AppendText(const std::string& path, const std::string& bytes, int64_t* length_before);
  bool StoreMail(int64_t k, int32_t from, int32_t to);
  bool StoreOne(int64_t k);
  bool ReadSelection();
  bool Exists(const std::string& path) const {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Options o_;
  Random next_;
  std::vector<int32_t> keepers_, leaving_;
  std::FILE* log_ = nullptr;
  int64_t mails_ = 0, lines_ = 0, retries_ = 0;
  std::string error_;
};

// As the board opens a file: shared for reading and writing, not for
// deletion, created when missing. A moment in which another program holds
// the file without sharing it (a rename or deletion under way) is waited
// out, as the board's programs retry a locked file; each wait is counted.
HANDLE Writer::OpenForOneWrite(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD code = ::GetLastError();
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || attempt >= 5000) {
      error_ = Failure("opening", path);
      return INVALID_HANDLE_VALUE;
    }
    ++retries_;
    ::Sleep(1);
  }
}

bool Writer::Length(HANDLE h, int64_t* length) {
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(h, &li)) return false;
  *length = li.QuadPart;
  return true;
}

bool Writer::WriteAt(HANDLE h, int64_t offset, const std::string& bytes) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  return ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &ov) &&
         done == bytes.size();
}

// Appends at the end as the file's length gives it, the board's way.
bool Writer::AppendText(const std::string& path, const std::string& bytes, int64_t* length_before) {
  HANDLE h = OpenForOneWrite(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  int64_t length = 0;
  bool ok = Length(h, &length) && WriteAt(h, length, bytes);
  if (!ok) error_ = Failure("appending to", path);
  ::CloseHandle(h);
  if (length_before != nullptr) *length_before = length;
  return ok;
}

bool Writer::StoreMail(int64_t k, int32_t from, int32_t to) {
  const std::string text = tamrel::test::WriterText(k);
  int64_t before = 0;
  if (!AppendText(Path("MSGS\\EMAIL.BIN"), text, &before)) return false;
  const std::string header = tamrel::test::WriterHeader(k, from, to, before, text.size());
  const std::string dat = Path("MSGS\\EMAIL.DAT");
  HANDLE h = OpenForOneWrite(dat);
  if (h == INVALID_HANDLE_VALUE) return false;
  int64_t length = 0;
  bool ok = Length(h, &length);
  if (ok) SleepMicros(o_.header_pause_us);
  const auto size = static_cast<int64_t>(mh::kSize);
  ok = ok && WriteAt(h, length / size * size, header);
  if (!ok) error_ = Failure("writing a header into", dat);
  ::CloseHandle(h);
  return ok;
}

// Four stores in six are e-mails, one in four of them to a selected user;
// the rest are handle-list lines of users who stay.
bool Writer::StoreOne(int64_t k) {
  uint64_t action = next_(6);
  if (action < 4) {
    int32_t to = action == 0 && !leaving_.empty() ? next_.Pick(leaving_) : next_.Pick(keepers_);
    if (!StoreMail(k, next_.Pick(keepers_), to)) return false;
    std::fprintf(log_, "M %lld %d\n", static_cast<long long>(k), to);
    ++mails_;
  } else {
    int32_t user = next_.Pick(keepers_);
    if (!AppendText(Path("HANDLES.UIP"), tamrel::test::WriterHandleLine(k, user), nullptr)) {
      return false;
    }
    std::fprintf(log_, "H %lld %d\n", static_cast<long long>(k), user);
    ++lines_;
  }
  // Flushed at once: a store the log misses would not be looked for.
  std::fflush(log_);
  return true;
}

bool Writer::ReadSelection() {
  std::ifstream in(o_.selected);
  if (!in) return false;
  std::set<int32_t> selected;
  for (int32_t u = 0; in >> u;) selected.insert(u);
  leaving_.assign(selected.begin(), selected.end());
  for (int32_t u = 1; u <= o_.users; ++u) {
    if (selected.count(u) == 0) keepers_.push_back(u);
  }
  return !keepers_.empty();
}

int Writer::Run() {
  if (!ReadSelection()) {
    std::fprintf(stderr, "win_board_writer: can't read %s, or nobody stays\n", o_.selected.c_str());
    return 2;
  }
  HANDLE held = INVALID_HANDLE_VALUE;
  if (!o_.hold.empty()) {
    held = OpenForOneWrite(Path("MSGS\\" + o_.hold));
    if (held == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "win_board_writer: %s\n", error_.c_str());
      return 2;
    }
  }
  log_ = std::fopen(o_.log.c_str(), "w");
  if (log_ == nullptr) {
    std::fprintf(stderr, "win_board_writer: can't write %s\n", o_.log.c_str());
    return 2;
  }
  // A writer whose script went away unheard stops by itself, long after any
  // purge it stands beside.
  const ULONGLONG deadline = ::GetTickCount64() + 5 * 60 * 1000;
  bool ready = false;
  bool ok = true;
  for (int64_t k = o_.first_k; ok && !Exists(o_.stop) && ::GetTickCount64() < deadline; ++k) {
    ok = StoreOne(k);
    if (ok && !ready && mails_ >= 3) {
      ready = true;
      if (std::FILE* f = std::fopen(o_.ready.c_str(), "w")) std::fclose(f);
    }
    if (ok) SleepMicros(o_.pace_us);
  }
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  bool closed = std::fclose(log_) == 0;
  std::printf("win_board_writer: %lld e-mails, %lld handle lines, %lld waits for a locked file\n",
              static_cast<long long>(mails_), static_cast<long long>(lines_),
              static_cast<long long>(retries_));
  if (!ok) {
    std::fprintf(stderr, "win_board_writer: %s\n", error_.c_str());
    return 3;
  }
  return closed ? 0 : 4;
}

bool ParseNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "win_board_writer: %s\n"
               "usage: win_board_writer --main DIR --users N --selected FILE --log FILE\n"
               "       --stop FILE --ready FILE [--pace-us N] [--header-pause-us N]\n"
               "       [--hold EMAIL.BIN|EMAIL.DAT] [--seed N] [--first-k N]\n",
               why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    const std::string value = argv[++i];
    int64_t n = 0;
    if (arg == "--main") {
      o.main = value;
    } else if (arg == "--selected") {
      o.selected = value;
    } else if (arg == "--log") {
      o.log = value;
    } else if (arg == "--stop") {
      o.stop = value;
    } else if (arg == "--ready") {
      o.ready = value;
    } else if (arg == "--hold" && (value == "EMAIL.BIN" || value == "EMAIL.DAT")) {
      o.hold = value;
    } else if (arg == "--users" && ParseNumber(value, 1, 10000000, &n)) {
      o.users = static_cast<int32_t>(n);
    } else if (arg == "--pace-us" && ParseNumber(value, 0, 10000000, &n)) {
      o.pace_us = n;
    } else if (arg == "--header-pause-us" && ParseNumber(value, 0, 10000000, &n)) {
      o.header_pause_us = n;
    } else if (arg == "--seed" && ParseNumber(value, 0, INT64_MAX, &n)) {
      o.seed = static_cast<uint64_t>(n);
    } else if (arg == "--first-k" && ParseNumber(value, 1, 1000000000, &n)) {
      o.first_k = n;
    } else {
      return Usage("bad option " + arg + " " + value);
    }
  }
  if (o.main.empty() || o.users == 0 || o.selected.empty() || o.log.empty() || o.stop.empty() ||
      o.ready.empty()) {
    return Usage("--main, --users, --selected, --log, --stop and --ready are needed");
  }
  return Writer(std::move(o)).Run();
}
