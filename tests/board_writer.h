// The board's side of an end-to-end purge: a process that writes to a
// generated board the way the board's own programs do while the built tamrel
// executable purges it. Each write goes through a file opened for that one
// write: an e-mail is its text appended to EMAIL.BIN (the length before the
// append is its text position), then EMAIL.DAT opened, its length taken and
// the header written at record (length div 582) + 1; a handle-list line is
// appended whole; a user-record field is written in place.
//
// What the writers store and the log they keep are the same everywhere (the
// Windows board program, tests/win_board_writer.cc, stores the same e-mails
// and lines); the writer process below is POSIX only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>

#include <atomic>
#include <cstdio>

#include "test_util.h"
#endif

namespace tamrel::test {

// Message numbers of the writer's e-mails start above every number a
// generated board has drawn: MessageId = kFirstWriterId + k for store k.
inline constexpr int32_t kFirstWriterId = 3000000;

// The text of the writer's e-mail k: unique, naming k, of varying length,
// CR LF lines.
std::string WriterText(int64_t k);
std::string WriterHandleLine(int64_t k, int32_t user);
// The header of e-mail k from one user to another whose text of text_length
// bytes went into the text file when it held text_before bytes.
std::string WriterHeader(int64_t k, int32_t from, int32_t to, int64_t text_before,
                         size_t text_length);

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

// Reads a writer's log: one line per completed write, "M <k> <to>" for an
// e-mail, "H <k> <user>" for a handle-list line, "F <user> <offset> <value>"
// for a user-record field.
WriterLog ReadWriterLog(const std::string& path);

#ifndef _WIN32  // the writer below is a POSIX process

// What the writer does.
struct WriterBehaviour {
  // Handle-list lines and user-record fields besides e-mails; false stores
  // e-mails only.
  bool mixed = true;
  // Microseconds between taking EMAIL.DAT's length and writing the header
  // (a board program that pauses between its steps); 0 for none.
  int64_t header_pause_us = 0;
  // A random 0.3 to 1.8 ms between two writes; false stores back to back.
  bool gap_between_writes = true;
  // Milliseconds the writer stores for at most, from its start; then it
  // ends by itself, as a busy spell of the board ends (0: only the writer's
  // own bound, long after any purge).
  int64_t busy_ms = 0;
  // The number of the first store (MessageId kFirstWriterId + first_k): a
  // second writer on the same board starts past the first one's stores.
  int64_t first_k = 1;
};

// Shared between the test and the writer's process (a file both map).
struct WriterControl {
  std::atomic<int> stop{0};        // set by the test: finish the current write and end
  std::atomic<int> in_pause{0};    // 1 while a header waits in its pause
  std::atomic<int64_t> pauses{0};  // pauses begun
  std::atomic<int64_t> mails{0};   // e-mails stored completely
  std::atomic<int> quiet{0};       // set by the writer: it stopped by itself (its time was up)
  std::atomic<int> ended{0};       // set by the writer as it ends, for whatever reason
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the control block is shared between processes");

// Runs in a process of its own until control->stop is set or its time is up. Records each
// completed write as one line of its log file. Mail goes now and then (one in four) to
// a user of leaving, else to one of keepers; senders, lines and most fields
// are keepers'.
class BoardWriterProcess {
 public:
  BoardWriterProcess(std::string main_dir, std::vector<int32_t> keepers,
                     std::vector<int32_t> leaving, std::string log_path,
                     WriterBehaviour behaviour = {});

  // The process's whole life; answers its exit status (0 when every write
  // succeeded and the log was written).
  int Run(WriterControl* control);

  // What the writer is given, in a file for its process to read; false when
  // it could not be written, or read back.
  bool Save(const std::string& path) const;
  static bool Load(const std::string& path, BoardWriterProcess* writer);

  static WriterLog ReadLog(const std::string& path);

 private:
  class Random;
  std::string Path(const std::string& name) const;
  bool AppendMail(int64_t k, int32_t from, int32_t to, WriterControl* control);
  bool WriteOne(int64_t k, Random& next, int64_t now, WriterControl* control, std::FILE* log);

  std::string main_;
  std::vector<int32_t> keepers_;
  std::vector<int32_t> leaving_;
  std::string log_path_;
  WriterBehaviour behaviour_;
};

// A WriterControl in a file of its own (in a temporary directory) that this
// process and a writer's map; unmapped and removed on destruction.
class SharedWriterControl {
 public:
  SharedWriterControl();
  ~SharedWriterControl();
  SharedWriterControl(const SharedWriterControl&) = delete;
  SharedWriterControl& operator=(const SharedWriterControl&) = delete;
  WriterControl* get() const { return control_; }
  WriterControl* operator->() const { return control_; }
  // The directory that holds the file, for what else the writer is given.
  const TempDir& dir() const { return dir_; }
  std::string path() const { return dir_.Sub("control"); }

 private:
  TempDir dir_;
  WriterControl* control_ = nullptr;
};

// Starts a process of its own (the test binary's board-writer program) that
// runs writer, sharing control; answers its pid (-1, with *why, when it
// could not start).
pid_t StartWriter(const BoardWriterProcess& writer, const SharedWriterControl& control,
                  std::string* why);
// Waits until the writer has stored an e-mail more than the `mails` it had
// stored (or has stopped storing: its time was up, or it ended); false only
// when it did neither within the wait's bound (WaitUntil).
bool WaitForAnotherStore(const WriterControl* control, int64_t mails);
// Sets stop and waits for the child; true when it ended with status 0.
bool StopWriter(pid_t child, WriterControl* control, std::string* why);

#endif  // _WIN32

}  // namespace tamrel::test
