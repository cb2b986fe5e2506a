// The built tamrel executable purging a generated board while another
// process stores e-mail the way the board's programs do: text appended to
// EMAIL.BIN, then EMAIL.DAT opened, its length taken, and the header written
// at record (length div 582) + 1 after a pause of its own. Each pace is run
// as it is and with the purge stopped and continued at random moments, as a
// loaded machine leaves a process without a processor for milliseconds at a
// time. Whatever the pace, nothing the board stores may be lost or point at
// another text, the bases must come back in the order the board's programs
// rely on, each selected user must be either gone with every trace or left
// unmarked with every message, and a rerun once the board is quiet must
// finish them all. A board that pauses between its stores, its purge never
// stopped, is finished in the first run.
//
// CI runs a few purges of each case; TAMREL_LIVE_LOOPS=N runs N of each
// (docs/RELIABILITY.md, "Running the long loops"). Each case prints what its
// purges met, kind by kind.
#ifndef _WIN32  // the board writer is a POSIX process
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "board_state.h"
#include "board_writer.h"
#include "live_checks.h"
#include "run/exit_status.h"
#include "run/purge_log.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;
using test::BaseMessage;
using test::BoardFiles;
using test::OwnTexts;

constexpr int32_t kUsers = 4000;
constexpr int64_t kNow = 1750000000;
// The board's calls date from kNow, so today most of its users have been
// away 400 days: /FORCE lets the run-away guard pass what these tests are about.
constexpr char kSwitches[] = "/NOTCALLED=400 /FORCE";
constexpr const char* kBases[] = {"MSGS/EMAIL", "MSGS/SNTEMAIL", "MSGS/ONELINE"};

// How the board stores.
struct WriterPace {
  const char* name;
  int64_t header_pause_us;  // between taking EMAIL.DAT's length and writing the header
  bool gap_between_stores;  // false: the next store starts at once
  // How long the board stores at most (then it falls quiet and the purge
  // finishes without it), so a purge that can't keep up with it still ends.
  int64_t busy_ms;
  int ci_purges;  // purges of each case in CI (TAMREL_LIVE_LOOPS unset)
};

const WriterPace kPaces[] = {
    {"Pauses1ms", 1000, true, 60000, 2},
    {"Pauses5ms", 5000, true, 60000, 2},
    {"Pauses50ms", 50000, true, 60000, 2},
    {"Pauses1000ms", 1000000, true, 60000, 1},
};
// A board that stores back to back, thousands of e-mails a second, with no
// moment between its stores: a text put into the previous text file in the
// moment of its switch can land after later ones, and a store that measures
// the text file while the purge moves such a text there takes a wrong
// position (the limit docs/RELIABILITY.md names). It stores 3 s at most: a
// purge that falls behind it would otherwise follow gigabytes of stores (and
// text positions past what a header's int32 holds) for the writer's minutes.
// Each purge carries tens of thousands of stores: CI runs one.
const WriterPace kNeverPauses = {"NeverPauses", 0, false, 3000, 1};

struct LiveCase {
  WriterPace pace;
  bool stops;  // the purge stopped and continued at random moments
  // A board that pauses between its stores, beside a purge that is never
  // stopped, has every selected user finished by the first run.
  bool FinishesInTheFirstRun() const { return pace.gap_between_stores && !stops; }
  std::string Name() const { return std::string(pace.name) + (stops ? "WithStops" : ""); }
};

std::ostream& operator<<(std::ostream& os, const LiveCase& c) { return os << c.Name(); }

std::vector<LiveCase> WithAndWithoutStops(const std::vector<WriterPace>& paces) {
  std::vector<LiveCase> cases;
  for (const WriterPace& pace : paces) {
    cases.push_back({pace, false});
    cases.push_back({pace, true});
  }
  return cases;
}

// How often a case runs: TAMREL_LIVE_LOOPS when set to a number from 1 up,
// else ci.
int LoopsOr(int ci) {
  const char* text = std::getenv("TAMREL_LIVE_LOOPS");
  if (text == nullptr || *text == '\0') return ci;
  long long n = std::atoll(text);
  return n >= 1 ? static_cast<int>(n) : ci;
}

// The purges of each case: the case's few for CI (one where the purge is
// stopped: each takes several times as long), unless told otherwise.
int PurgesOf(const LiveCase& c) { return LoopsOr(c.stops ? 1 : c.pace.ci_purges); }

// A fixed seed for each case and purge: a failure comes back when the case
// runs again (as far as the machine's timing lets it).
uint64_t SeedOf(const std::string& name, int purge) {
  uint64_t h = 14695981039346656037ull;
  for (char ch : name) h = (h ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
  return h ^ (static_cast<uint64_t>(purge) * uint64_t{0x9E3779B97F4A7C15});
}

// Stops a run's process (SIGSTOP) and continues it (SIGCONT) at
// pseudo-random moments from a fixed seed until the process ends: it runs
// 1 to 5 ms, is held stopped 1 to 20 ms, runs again, and so on.
class RandomStopper : public test::RunWatcher {
 public:
  explicit RandomStopper(uint64_t seed) : state_(seed) {}
  ~RandomStopper() override { Ended(); }
  RandomStopper(const RandomStopper&) = delete;
  RandomStopper& operator=(const RandomStopper&) = delete;

  void Started(int64_t pid) override {
    thread_ = std::thread([this, pid] { Loop(static_cast<pid_t>(pid)); });
  }
  void Ended() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  int64_t stops() const { return stops_; }
  double seconds_stopped() const { return static_cast<double>(stopped_us_) / 1e6; }
  bool failed() const { return failed_; }

 private:
  int64_t Between(int64_t low, int64_t high) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return low + static_cast<int64_t>((state_ >> 33) % static_cast<uint64_t>(high - low + 1));
  }

  void Loop(pid_t pid) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Running; a process that ends meanwhile ends the loop.
        if (woken_.wait_for(lock, std::chrono::microseconds(Between(1000, 5000)),
                            [this] { return ended_; })) {
          return;
        }
      }
      // The process can't end while it is stopped, so Ended() waits for the
      // continue below and the id still names the process.
      const int64_t hold_us = Between(1000, 20000);
      if (::kill(pid, SIGSTOP) != 0) {
        failed_ = true;
        return;
      }
      const auto stopped_at = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(hold_us));
      if (::kill(pid, SIGCONT) != 0) failed_ = true;
      ++stops_;
      stopped_us_ += std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - stopped_at)
                         .count();
    }
  }

  uint64_t state_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  int64_t stops_ = 0;  // these three are read once the thread has ended
  int64_t stopped_us_ = 0;
  bool failed_ = false;
};

// Runs tamrel on the board in UTC, standard error kept apart. As root the
// run's lock lives in a network namespace of its own, so no other copy on
// the machine meets it.
test::TamrelRun RunOnBoard(const std::string& dir, const std::string& args,
                           test::RunWatcher* watcher = nullptr) {
  test::TamrelRunOptions options;
  options.utc = true;
  options.own_lock_namespace = true;
  options.watcher = watcher;
  return test::RunBuiltTamrel(dir, args, options);
}

int32_t Int32At(const std::string& header, Int32Field f) {
  return GetInt32(reinterpret_cast<const uint8_t*>(header.data()), f);
}

int32_t Int32At(const std::string& dat, size_t record, Int32Field f) {
  return GetInt32(reinterpret_cast<const uint8_t*>(dat.data()) + record * mh::kSize, f);
}

// The lengths of a base's two files, for a trace.
std::string FileLengths(const std::string& base, const BoardFiles& board) {
  const std::string& dat = board.at(base + ".DAT");
  return base + ".DAT " + std::to_string(dat.size()) + " bytes (" +
         std::to_string(dat.size() / mh::kSize) + " headers), " + base + ".BIN " +
         std::to_string(board.at(base + ".BIN").size()) + " bytes";
}

// "header 12 (message 3000045, e-mail 45): TextOffset 1001 TextLength 57"
std::string HeaderTrace(const std::string& dat, size_t record) {
  const int32_t id = Int32At(dat, record, mh::kMessageId);
  std::string trace = "header " + std::to_string(record + 1) + " (message " + std::to_string(id);
  if (id >= test::kFirstWriterId) trace += ", e-mail " + std::to_string(id - test::kFirstWriterId);
  return trace + "): TextOffset " + std::to_string(Int32At(dat, record, mh::kTextOffset)) +
         " TextLength " + std::to_string(Int32At(dat, record, mh::kTextLength));
}

// What the text file holds where a header points: the start of that text.
std::string TextAt(const std::string& bin, int64_t offset, int64_t length) {
  if (offset < 1 || length < 0 || offset - 1 + length > static_cast<int64_t>(bin.size())) {
    return "bytes past the end of the text file";
  }
  std::string start = bin.substr(static_cast<size_t>(offset - 1),
                                 static_cast<size_t>(std::min<int64_t>(length, 48)));
  for (char& ch : start) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return "\"" + start + "...\"";
}

// What a purge met that it must not, by kind.
enum Fault : size_t {
  kLost,         // a message there before, or stored by the board, that is gone
  kDuplicated,   // a message found twice
  kMisdirected,  // a header whose position and length do not name its own text
  kOutOfOrder,   // texts not in header order, a gap, bytes after the last text
  kHalfDone,     // a selected user marked with a trace left, or left with part of a base
  kLeftBehind,   // a selected user not finished where the first run must finish all
  kRerun,        // the rerun of a quiet board did not finish every selected user
  kFaultKinds
};
constexpr const char* kFaultNames[kFaultKinds] = {"lost",
                                                  "duplicated",
                                                  "misdirected header",
                                                  "out of order",
                                                  "selected user left half done",
                                                  "selected user left for the next run",
                                                  "rerun not finishing"};

// The faults of one purge, counted, with the first few traces of each kind.
class Findings {
 public:
  static constexpr size_t kTracesKept = 4;

  // Whether a trace of this kind would still be kept (worth its cost).
  bool Wants(Fault f) const { return traces_[f].size() < kTracesKept; }
  void Add(Fault f, const std::string& trace) {
    ++counts_[f];
    if (Wants(f)) traces_[f].push_back(trace);
  }
  int64_t Count(Fault f) const { return counts_[f]; }
  const std::vector<std::string>& Traces(Fault f) const { return traces_[f]; }

  // One test failure for each kind found; a kind in limits is printed only.
  void Report(const std::set<Fault>& limits = {}) const {
    for (size_t f = 0; f < kFaultKinds; ++f) {
      if (counts_[f] == 0) continue;
      std::string traces;
      for (const std::string& t : traces_[f]) traces += "\n  " + t;
      if (limits.count(static_cast<Fault>(f)) != 0) {
        std::printf(
            "[ limit    ] %s: %lld found (the limit of a put-back under a board that "
            "never pauses; TAMREL_LIVE_STRICT=1 fails it)%s\n",
            kFaultNames[f], static_cast<long long>(counts_[f]), traces.c_str());
        continue;
      }
      ADD_FAILURE() << kFaultNames[f] << ": " << counts_[f] << " found" << traces;
    }
  }

 private:
  std::array<int64_t, kFaultKinds> counts_{};
  std::array<std::vector<std::string>, kFaultKinds> traces_;
};

// The lines of NLKERROR.LOG after its first `from` bytes.
std::vector<std::string> ErrorLogLines(const BoardFiles& board, size_t from = 0) {
  std::vector<std::string> lines;
  auto it = board.find(test::kErrorLog);
  if (it == board.end() || it->second.size() <= from) return lines;
  std::istringstream in(it->second.substr(from));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The users NLKERROR.LOG says were not deleted, each with the file that kept
// them ("user 12 is not deleted: <file> could not be purged ...").
std::map<int32_t, std::string> KeptUsersLogged(const std::vector<std::string>& lines) {
  std::map<int32_t, std::string> kept;
  const std::string user = "user ", not_deleted = " is not deleted: ";
  const std::string could_not = " could not be purged";
  for (const std::string& line : lines) {
    size_t at = line.find(not_deleted);
    size_t to = line.find(could_not, at == std::string::npos ? 0 : at);
    size_t from = line.rfind(user, at);
    if (at == std::string::npos || to == std::string::npos || from == std::string::npos) continue;
    int32_t number = std::atoi(line.substr(from + user.size(), at - from - user.size()).c_str());
    std::string file = line.substr(at + not_deleted.size(), to - at - not_deleted.size());
    size_t msgs = file.find("MSGS/");
    kept[number] = msgs == std::string::npos ? file : file.substr(msgs);
  }
  return kept;
}

// The lines that name a message base or its purge.
std::vector<std::string> BaseLines(const std::vector<std::string>& lines) {
  std::vector<std::string> about_bases;
  for (const std::string& line : lines) {
    for (const char* about : {"EMAIL", "ONELINE", "MSGS", "DeleteUserMessages"}) {
      if (line.find(about) != std::string::npos) {
        about_bases.push_back(line);
        break;
      }
    }
  }
  return about_bases;
}

// Where a base leaves a user's messages that were there before the purge:
// how many it had and how many are left (found by their headers).
struct Share {
  int had = 0;
  int left = 0;
};
using SharesOfUsers = std::map<int32_t, std::map<std::string, Share>>;

// Checks the messages that were in every base before the purge against the
// base now: a kept user's message is there once with its own text; a
// selected user's is counted into *shares (its text checked where it
// stayed).
void CheckBoardMessages(const BoardFiles& before, const BoardFiles& now,
                        const std::set<int32_t>& selected, Findings* f, SharesOfUsers* shares) {
  for (const char* base : kBases) {
    const std::string name(base);
    const Int32Field owner = name == "MSGS/SNTEMAIL" ? mh::kFromUserNo : mh::kToUserNo;
    std::string problem, orphan;
    std::vector<BaseMessage> was = test::ReadBaseMessages(
        before.at(name + ".DAT"), before.at(name + ".BIN"), &problem, &orphan);
    ASSERT_EQ(problem, "") << name << " before the purge";
    const std::string& dat = now.at(name + ".DAT");
    std::vector<BaseMessage> here = OwnTexts(dat, now.at(name + ".BIN"));
    std::map<std::string, std::vector<size_t>> where;  // header -> records holding it
    for (size_t i = 0; i < here.size(); ++i) where[here[i].header].push_back(i);
    for (const BaseMessage& m : was) {
      const int32_t user = Int32At(m.header, owner);
      const int32_t id = Int32At(m.header, mh::kMessageId);
      auto it = where.find(m.header);
      const size_t copies = it == where.end() ? 0 : it->second.size();
      if (selected.count(user) != 0) {
        Share& share = (*shares)[user][name];
        ++share.had;
        share.left += static_cast<int>(copies);
      } else if (copies == 0) {
        f->Add(kLost, name + ": message " + std::to_string(id) + " of user " +
                          std::to_string(user) + " is gone; " + FileLengths(name, now));
      }
      if (copies > 1) {
        f->Add(kDuplicated, name + ": message " + std::to_string(id) + " is there " +
                                std::to_string(copies) + " times");
      }
      for (size_t i = 0; i < copies; ++i) {
        if (here[it->second[i]].text == m.text) continue;
        const size_t r = it->second[i];
        f->Add(kMisdirected, name + ".DAT " + HeaderTrace(dat, r) + " names " +
                                 TextAt(now.at(name + ".BIN"), Int32At(dat, r, mh::kTextOffset),
                                        Int32At(dat, r, mh::kTextLength)) +
                                 " instead of its own text; " + FileLengths(name, now));
      }
    }
  }
}

// The texts of a base lie in header order, one after the other, over the
// whole text file: the first at 1, each next one where the previous one
// ended (headers without a text aside), nothing after the last. No byte is
// left over from an unfinished store: the writer finishes every store before
// the board is read. No partial header trails the header file.
void CheckTextOrder(const std::string& name, const BoardFiles& board, Findings* f) {
  const std::string& dat = board.at(name + ".DAT");
  const int64_t bin_size = static_cast<int64_t>(board.at(name + ".BIN").size());
  int64_t next = 1;
  for (size_t r = 0; r < dat.size() / mh::kSize; ++r) {
    const int64_t offset = Int32At(dat, r, mh::kTextOffset);
    if (offset < 1) continue;
    if (offset != next) {
      std::string how = offset > next ? "a gap of " + std::to_string(offset - next) + " bytes"
                                      : "back " + std::to_string(next - offset) + " bytes";
      f->Add(kOutOfOrder, name + ".DAT " + HeaderTrace(dat, r) + ": its text should start at " +
                              std::to_string(next) + ", where the previous one ended (" + how +
                              "); " + FileLengths(name, board));
    }
    next = offset + Int32At(dat, r, mh::kTextLength);
  }
  if (dat.size() % mh::kSize != 0) {
    f->Add(kOutOfOrder, name + ".DAT ends in a partial header of " +
                            std::to_string(dat.size() % mh::kSize) + " bytes; " +
                            FileLengths(name, board));
  }
  if (next - 1 < bin_size) {
    f->Add(kOutOfOrder, name + ".BIN holds " + std::to_string(bin_size - (next - 1)) +
                            " bytes after the last header's text (which ends before " +
                            std::to_string(next) + "); " + FileLengths(name, board));
  } else if (next - 1 > bin_size) {
    f->Add(kOutOfOrder, name + ": the last header's text ends " +
                            std::to_string(next - 1 - bin_size) +
                            " bytes past the end of the text file; " + FileLengths(name, board));
  }
}

// Every e-mail the writer stored to a user who stays is there exactly once,
// its header's TextOffset and TextLength naming exactly its own text; one to
// a selected user is there at most once, the same way. No header names an
// e-mail the writer never stored.
void CheckStoredMails(const BoardFiles& board, const test::WriterLog& log,
                      const std::set<int32_t>& selected, Findings* f) {
  const std::string& dat = board.at("MSGS/EMAIL.DAT");
  const std::string& bin = board.at("MSGS/EMAIL.BIN");
  std::map<int64_t, std::vector<size_t>> stored;  // k -> its headers
  for (size_t r = 0; r < dat.size() / mh::kSize; ++r) {
    const int32_t id = Int32At(dat, r, mh::kMessageId);
    if (id < test::kFirstWriterId) continue;
    const int64_t k = id - test::kFirstWriterId;
    stored[k].push_back(r);
    const int64_t offset = Int32At(dat, r, mh::kTextOffset);
    const int64_t length = Int32At(dat, r, mh::kTextLength);
    const std::string own = test::WriterText(k);
    if (offset >= 1 && length == static_cast<int64_t>(own.size()) &&
        offset - 1 + length <= static_cast<int64_t>(bin.size()) &&
        bin.compare(static_cast<size_t>(offset - 1), own.size(), own) == 0) {
      continue;
    }
    if (!f->Wants(kMisdirected)) {
      f->Add(kMisdirected, "");
      continue;
    }
    const size_t lies = bin.find(own);
    f->Add(kMisdirected, "MSGS/EMAIL.DAT " + HeaderTrace(dat, r) + " names " +
                             TextAt(bin, offset, length) + "; its own text (" +
                             std::to_string(own.size()) + " bytes) lies " +
                             (lies == std::string::npos ? std::string("nowhere in EMAIL.BIN")
                                                        : "at " + std::to_string(lies + 1)) +
                             "; " + FileLengths("MSGS/EMAIL", board));
  }
  std::set<int64_t> logged;
  for (const test::WriterMail& mail : log.mails) {
    logged.insert(mail.k);
    auto it = stored.find(mail.k);
    const size_t copies = it == stored.end() ? 0 : it->second.size();
    const std::string which = "e-mail " + std::to_string(mail.k) + " to " +
                              (selected.count(mail.to) != 0 ? "selected user " : "user ") +
                              std::to_string(mail.to);
    if (copies == 0 && selected.count(mail.to) == 0) {
      std::string trace = which + " has no header";
      if (f->Wants(kLost)) {
        const size_t lies = bin.find(test::WriterText(mail.k));
        trace += lies == std::string::npos ? "; its text is nowhere in EMAIL.BIN"
                                           : "; its text lies at " + std::to_string(lies + 1);
      }
      f->Add(kLost, trace + "; " + FileLengths("MSGS/EMAIL", board));
    }
    if (copies > 1) {
      std::string records;
      for (size_t r : it->second) records += " " + std::to_string(r + 1);
      f->Add(kDuplicated, which + " has " + std::to_string(copies) + " headers:" + records);
    }
  }
  for (const auto& [k, records] : stored) {
    if (logged.count(k) == 0) {
      f->Add(kMisdirected, "MSGS/EMAIL.DAT " + HeaderTrace(dat, records[0]) +
                               " is of an e-mail the board never stored");
    }
  }
}

// The e-mails of the writer to users who stay whose headers name their own
// texts: k -> how many such headers.
std::map<int64_t, int> KeptMailsWithTheirTexts(const BoardFiles& board, const test::WriterLog& log,
                                               const std::set<int32_t>& selected) {
  std::set<int64_t> to_keepers;
  for (const test::WriterMail& mail : log.mails) {
    if (selected.count(mail.to) == 0) to_keepers.insert(mail.k);
  }
  std::map<int64_t, int> found;
  for (const BaseMessage& m : OwnTexts(board.at("MSGS/EMAIL.DAT"), board.at("MSGS/EMAIL.BIN"))) {
    const int64_t k = Int32At(m.header, mh::kMessageId) - int64_t{test::kFirstWriterId};
    if (to_keepers.count(k) != 0 && m.text == test::WriterText(k)) ++found[k];
  }
  return found;
}

bool IndexMarked(const BoardFiles& board, int32_t user) {
  const std::string& index = board.at("DATA/USERFILE.IDX");
  const size_t at = static_cast<size_t>(user - 1) * user_index_layout::kSize;
  if (at + user_index_layout::kSize > index.size()) return false;
  return DecodeUserIndexRecord(reinterpret_cast<const uint8_t*>(index.data()) + at)
             .handle.rfind(kDeletedMarker, 0) == 0;
}

// What a selected user still holds of what was there before the purge,
// outside the bases (a handle-list line, a vote, a personal file) and in
// them (shares); traced holds the board's traces of the selected users
// (test::TracesOf).
using TracesOfUsers = std::map<int32_t, std::vector<std::string>>;
std::vector<std::string> TracesLeft(const TracesOfUsers& traced, int32_t user,
                                    const SharesOfUsers& shares) {
  std::vector<std::string> traces;
  auto found = traced.find(user);
  for (const std::string& trace :
       found == traced.end() ? std::vector<std::string>() : found->second) {
    // The bases are counted by their messages from before: an e-mail the
    // board stored to the user after the user was done may stay.
    if (trace.rfind(test::kMessageDir, 0) != 0) traces.push_back(trace);
  }
  auto it = shares.find(user);
  if (it != shares.end()) {
    for (const auto& [base, share] : it->second) {
      if (share.left > 0) {
        traces.push_back(std::to_string(share.left) + " of its " + std::to_string(share.had) +
                         " messages in " + base);
      }
    }
  }
  return traces;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

// What one purge met, for the case's tally.
struct PurgeResult {
  Findings findings;
  int64_t mails = 0;         // e-mails the writer stored
  int64_t mails_during = 0;  // of them before the purge ended
  int64_t stops = 0;
  double seconds_stopped = 0;
  bool outlasted = false;               // the purge outlasted the board's busy spell
  std::map<int32_t, std::string> left;  // selected users the first run did not finish
  std::vector<std::string> bases_logged;
};

// The tally of a case's purges, printed when the case ends.
class CaseTally {
 public:
  explicit CaseTally(std::string name) : name_(std::move(name)) {}

  void Add(const PurgeResult& r) {
    ++purges_;
    mails_ += r.mails;
    mails_during_ += r.mails_during;
    stops_ += r.stops;
    seconds_stopped_ += r.seconds_stopped;
    if (r.outlasted) ++outlasted_;
    for (size_t f = 0; f < kFaultKinds; ++f) {
      const Fault fault = static_cast<Fault>(f);
      if (r.findings.Count(fault) == 0) continue;
      ++purges_with_[f];
      found_[f] += r.findings.Count(fault);
      if (first_trace_[f].empty() && !r.findings.Traces(fault).empty()) {
        first_trace_[f] = "purge " + std::to_string(purges_) + ": " + r.findings.Traces(fault)[0];
      }
    }
    if (!r.left.empty()) ++purges_leaving_;
    for (const auto& [user, file] : r.left) ++left_in_[file.empty() ? "(not logged)" : file];
    users_left_ += static_cast<int64_t>(r.left.size());
    bases_logged_ += static_cast<int64_t>(r.bases_logged.size());
  }

  void Print(double seconds) const {
    std::printf(
        "[ tally    ] %s: %d purge(s) in %.1f s, %lld e-mails stored (%lld before the "
        "purges ended)",
        name_.c_str(), purges_, seconds, static_cast<long long>(mails_),
        static_cast<long long>(mails_during_));
    if (stops_ > 0) {
      std::printf(", the purges stopped %lld times for %.1f s in all",
                  static_cast<long long>(stops_), seconds_stopped_);
    }
    if (outlasted_ > 0) {
      std::printf("; %d purge(s) outlasted the board's busy spell (it fell quiet first)",
                  outlasted_);
    }
    std::printf("\n");
    for (size_t f = 0; f < kFaultKinds; ++f) {
      std::printf("[ tally    ]   %-36s %d purge(s), %lld found%s%s\n", kFaultNames[f],
                  purges_with_[f], static_cast<long long>(found_[f]),
                  first_trace_[f].empty() ? "" : "; first: ", first_trace_[f].c_str());
    }
    std::string where;
    for (const auto& [file, users] : left_in_) {
      where += (where.empty() ? "" : ", ") + file + " " + std::to_string(users);
    }
    std::printf(
        "[ tally    ]   left for the next run: %lld user(s) in %d purge(s)%s%s; %lld "
        "line(s) of NLKERROR.LOG about a base\n",
        static_cast<long long>(users_left_), purges_leaving_, where.empty() ? "" : ": ",
        where.c_str(), static_cast<long long>(bases_logged_));
    std::fflush(stdout);
  }

 private:
  std::string name_;
  int purges_ = 0;
  int64_t mails_ = 0, mails_during_ = 0, stops_ = 0;
  double seconds_stopped_ = 0;
  std::array<int, kFaultKinds> purges_with_{};
  std::array<int64_t, kFaultKinds> found_{};
  std::array<std::string, kFaultKinds> first_trace_;
  int outlasted_ = 0;
  int purges_leaving_ = 0;
  int64_t users_left_ = 0, bases_logged_ = 0;
  std::map<std::string, int64_t> left_in_;  // the file that kept them -> users
};

// Waits until the writer has stored a few e-mails and, when it pauses, is
// in its pause: a store is then in flight when the purge starts.
bool WaitForAStoreInFlight(const test::WriterControl* control, bool pauses) {
  return test::WaitUntil(
      [&] { return control->mails.load() >= 3 && (!pauses || control->in_pause.load() == 1); });
}

// Waits until the writer, still storing when the run ended, has stored once
// more, so that its stores surround the whole run.
void WaitForAStoreAfterTheRun(const test::WriterControl* control) {
  EXPECT_TRUE(test::WaitForAnotherStore(control, control->mails.load()))
      << "the writer neither stored again nor stopped";
}

class LiveBoardE2eTest : public ::testing::TestWithParam<LiveCase> {
 protected:
  void MakeBoard() {
    dir_ = root_.Sub("board" + std::to_string(++boards_));
    SampleBoardOptions options;
    options.dir = dir_;
    options.users = kUsers;
    options.emails = 16000;
    options.sent_emails = 1500;
    options.oneliners = 400;
    options.now = kNow;
    SampleBoardSummary summary;
    std::string err;
    ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
    std::filesystem::remove(std::filesystem::path(dir_) / "ACTCLNUP.BAT");
    main_ = SampleBoardMainDir(dir_);
  }

  // The previous board goes before the next is made: a long loop keeps one.
  void RemoveBoard() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts a board writer that stores e-mail at the case's pace, to the
  // selected users now and then, else to the others; answers its process.
  pid_t StartMailWriter(const WriterPace& pace, const std::set<int32_t>& selected,
                        const std::string& log_path, const test::SharedWriterControl& control,
                        std::string* why, int64_t first_k = 1) const {
    std::vector<int32_t> keepers, leaving(selected.begin(), selected.end());
    for (int32_t u = 1; u <= kUsers; ++u) {
      if (selected.count(u) == 0) keepers.push_back(u);
    }
    test::WriterBehaviour behaviour;
    behaviour.mixed = false;
    behaviour.header_pause_us = pace.header_pause_us;
    behaviour.gap_between_writes = pace.gap_between_stores;
    behaviour.busy_ms = pace.busy_ms;
    behaviour.first_k = first_k;
    test::BoardWriterProcess writer(main_, keepers, leaving, log_path, behaviour);
    return test::StartWriter(writer, control, why);
  }

  // One purge with the board writing throughout (stopped and continued at
  // random when the case says so), every check, then a rerun on the quiet
  // board and its checks.
  void PurgeWhileTheBoardStores(const LiveCase& c, int purge, PurgeResult* result) {
    RemoveBoard();
    ASSERT_NO_FATAL_FAILURE(MakeBoard());
    const BoardFiles before = test::ReadBoard(main_);
    test::TamrelRun dry = RunOnBoard(dir_, std::string(kSwitches) + " /DRYRUN");
    ASSERT_EQ(dry.status, 0) << dry.err;
    const std::set<int32_t> selected = test::ReportedUsers(dry.out);
    ASSERT_GT(selected.size(), 50u) << dry.out;
    test::SharedWriterControl control;
    ASSERT_NE(control.get(), nullptr);
    const std::string log_path = root_.Sub("writer" + std::to_string(boards_) + ".log");
    std::string why;
    pid_t child = StartMailWriter(c.pace, selected, log_path, control, &why);
    ASSERT_GT(child, 0) << why;
    bool in_flight = WaitForAStoreInFlight(control.get(), c.pace.header_pause_us > 0);
    const int64_t pauses_at_start = control->pauses.load();
    const uint64_t seed = SeedOf(c.Name(), purge);
    RandomStopper stopper(seed);
    const auto purge_started = std::chrono::steady_clock::now();
    test::TamrelRun run = RunOnBoard(dir_, kSwitches, c.stops ? &stopper : nullptr);
    const double purge_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - purge_started).count();
    result->mails_during = control->mails.load();
    result->outlasted = control->quiet.load() == 1;
    // The same header still waiting: one store spanned the whole purge.
    const bool one_store_spanned = c.pace.header_pause_us > 0 && control->in_pause.load() == 1 &&
                                   control->pauses.load() == pauses_at_start;
    WaitForAStoreAfterTheRun(control.get());
    ASSERT_TRUE(test::StopWriter(child, control.get(), &why)) << why;
    ASSERT_TRUE(in_flight) << "the writer never got going";
    // A board that leaves the purge no quiet moment may keep users for the
    // next run (checked below): the run then says so, and ends with 1.
    const bool left_users = run.out.find(kKeptUsersNote) != std::string::npos;
    ASSERT_EQ(run.status, left_users ? kExitProblems : kExitDone) << run.out << run.err;
    stopper.Ended();
    result->stops = stopper.stops();
    result->seconds_stopped = stopper.seconds_stopped();
    if (c.stops) {
      ASSERT_FALSE(stopper.failed()) << "the purge could not be stopped or continued";
      ASSERT_GT(stopper.stops(), 0) << "the purge ended before its first stop";
    }

    const BoardFiles after = test::ReadBoard(main_);
    const test::WriterLog log = test::BoardWriterProcess::ReadLog(log_path);
    result->mails = static_cast<int64_t>(log.mails.size());
    std::printf(
        "[ writer   ] %s, purge %d (seed %llu): %.1f s, %zu e-mails, %lld of them stored "
        "before the purge ended%s%s",
        c.Name().c_str(), purge, static_cast<unsigned long long>(seed), purge_seconds,
        log.mails.size(), static_cast<long long>(result->mails_during),
        one_store_spanned ? "; one store was in flight across the whole purge" : "",
        result->outlasted ? "; the purge outlasted the board's busy spell" : "");
    if (c.stops) {
      std::printf("; the purge stopped %lld times for %.2f s",
                  static_cast<long long>(stopper.stops()), stopper.seconds_stopped());
    }
    std::printf("\n");

    Findings& f = result->findings;
    for (const char* base : kBases) CheckTextOrder(base, after, &f);
    CheckStoredMails(after, log, selected, &f);
    SharesOfUsers shares;
    ASSERT_NO_FATAL_FAILURE(CheckBoardMessages(before, after, selected, &f, &shares));
    const std::vector<std::string> lines = ErrorLogLines(after);
    result->bases_logged = BaseLines(lines);
    CheckSelection(c, before, after, selected, shares, lines, run.out, result);
    for (const auto& [user, file] : result->left) {
      std::printf("[ left     ] purge %d: user %d, kept by %s\n", purge, user,
                  file.empty() ? "(nothing logged)" : file.c_str());
    }
    for (const std::string& line : result->bases_logged) {
      std::printf("[ logged   ] purge %d: %s\n", purge, line.c_str());
    }

    // The board quiet now, a rerun finishes every selected user and keeps
    // every e-mail the first run kept.
    test::TamrelRun rerun = RunOnBoard(dir_, kSwitches);
    const BoardFiles again = test::ReadBoard(main_);
    if (rerun.status != 0) {
      f.Add(kRerun,
            "the rerun ended with status " + std::to_string(rerun.status) + ": " + rerun.err);
    }
    SharesOfUsers shares_again;
    Findings ignored;  // what the first run did is counted once, above
    ASSERT_NO_FATAL_FAILURE(CheckBoardMessages(before, again, selected, &ignored, &shares_again));
    const std::vector<std::string> rerun_lines =
        ErrorLogLines(again, after.count(test::kErrorLog) ? after.at(test::kErrorLog).size() : 0);
    const TracesOfUsers traced_again = test::TracesOf(again, selected);
    const std::map<int32_t, std::string> kept = KeptUsersLogged(rerun_lines);
    for (int32_t u : selected) {
      std::vector<std::string> traces = TracesLeft(traced_again, u, shares_again);
      if (!test::MarkedDeleted(again, u)) traces.insert(traces.begin(), "not marked deleted");
      if (traces.empty()) continue;
      f.Add(kRerun, "user " + std::to_string(u) + " after the rerun: " + Joined(traces) +
                        (kept.count(u) ? "; kept by " + kept.at(u) : ""));
    }
    for (int32_t u : test::PurgedUsers(before, again)) {
      EXPECT_EQ(selected.count(u), 1u) << "the rerun marked user " << u << ", never selected";
    }
    const std::map<int64_t, int> kept_first = KeptMailsWithTheirTexts(after, log, selected);
    const std::map<int64_t, int> kept_again = KeptMailsWithTheirTexts(again, log, selected);
    for (const auto& [k, copies] : kept_first) {
      auto it = kept_again.find(k);
      if (it == kept_again.end() || it->second != copies) {
        f.Add(kRerun, "the rerun changed e-mail " + std::to_string(k) + " from " +
                          std::to_string(copies) + " header(s) naming its text to " +
                          std::to_string(it == kept_again.end() ? 0 : it->second) + "; " +
                          FileLengths("MSGS/EMAIL", again));
      }
    }
  }

  // Each selected user is marked deleted with no trace left of what was
  // there before, or left unmarked (record and index entry) with every
  // message of a base that kept it, named in NLKERROR.LOG and counted on the
  // console. Where the first run must finish them all, a user left is a
  // fault, and so is any line of NLKERROR.LOG about a base. Nobody else is
  // marked.
  static void CheckSelection(const LiveCase& c, const BoardFiles& before, const BoardFiles& after,
                             const std::set<int32_t>& selected, const SharesOfUsers& shares,
                             const std::vector<std::string>& lines, const std::string& out,
                             PurgeResult* result) {
    Findings& f = result->findings;
    const std::set<int32_t> record_marked = test::PurgedUsers(before, after);
    const std::map<int32_t, std::string> kept = KeptUsersLogged(lines);
    const TracesOfUsers traced = test::TracesOf(after, selected);
    for (int32_t u : selected) {
      const std::string who = "selected user " + std::to_string(u);
      const bool marked = test::MarkedDeleted(after, u);
      if (marked) {
        std::vector<std::string> traces = TracesLeft(traced, u, shares);
        if (!traces.empty())
          f.Add(kHalfDone, who + " is marked deleted but keeps " + Joined(traces));
        continue;
      }
      if (record_marked.count(u) != 0 || IndexMarked(after, u)) {
        f.Add(kHalfDone, who + ": only its " +
                             (record_marked.count(u) != 0 ? "record" : "index entry") +
                             " is marked deleted");
        continue;
      }
      auto it = shares.find(u);
      if (it != shares.end()) {
        for (const auto& [base, share] : it->second) {
          if (share.left > 0 && share.left < share.had) {
            f.Add(kHalfDone, who + " is left unmarked with " + std::to_string(share.left) +
                                 " of its " + std::to_string(share.had) + " messages in " + base);
          }
        }
      }
      auto logged = kept.find(u);
      if (logged == kept.end()) {
        f.Add(kHalfDone, who + " is left unmarked and no line of NLKERROR.LOG names it");
      }
      result->left[u] = logged == kept.end() ? std::string() : logged->second;
      if (c.FinishesInTheFirstRun()) {
        f.Add(kLeftBehind,
              who + " is not finished by the first run" +
                  (logged == kept.end() ? std::string() : "; kept by " + logged->second));
      }
    }
    if (!result->left.empty()) {
      const std::string note = std::to_string(result->left.size()) + kKeptUsersNote;
      EXPECT_NE(out.find(note), std::string::npos) << "the console does not say \"" << note << "\"";
    }
    if (c.FinishesInTheFirstRun()) {
      for (const std::string& line : result->bases_logged) {
        f.Add(kLeftBehind, "a base was logged: " + line);
      }
    }
    for (int32_t u : record_marked) {
      EXPECT_EQ(selected.count(u), 1u) << "user " << u << " was marked deleted, never selected";
    }
  }

  test::TempDir root_;
  std::string dir_, main_;
  int boards_ = 0;
};

// What a purge may meet as a named limit rather than a fault. A board that
// stores back to back can leave no quiet moment for a text file's switch
// within its tries; the previous header file then goes back while the board
// stores, and a header a program wrote into the held file in the instant of
// that rename lands after one it stored next (order only: nothing lost,
// duplicated or misdirected; docs/RELIABILITY.md, Limits).
std::set<Fault> Limits(const LiveCase& c, const PurgeResult& r) {
  const char* strict = std::getenv("TAMREL_LIVE_STRICT");
  if (c.pace.gap_between_stores || (strict != nullptr && std::string(strict) == "1")) return {};
  const bool put_back =
      std::any_of(r.bases_logged.begin(), r.bases_logged.end(), [](const std::string& line) {
        return line.find("switch its text file") != std::string::npos;
      });
  const bool order_only = r.findings.Count(kLost) == 0 && r.findings.Count(kDuplicated) == 0 &&
                          r.findings.Count(kMisdirected) == 0;
  if (!put_back || !order_only) return {};
  return {kOutOfOrder};
}

TEST_P(LiveBoardE2eTest, EveryStoredMailSurvivesOnceInOrderAndTheSelectionIsFinished) {
  const LiveCase& c = GetParam();
  CaseTally tally(c.Name());
  const auto started = std::chrono::steady_clock::now();
  const int purges = PurgesOf(c);
  for (int purge = 1; purge <= purges; ++purge) {
    SCOPED_TRACE("purge " + std::to_string(purge) + " of " + std::to_string(purges));
    PurgeResult result;
    PurgeWhileTheBoardStores(c, purge, &result);
    if (HasFatalFailure()) break;
    result.findings.Report(Limits(c, result));
    tally.Add(result);
  }
  tally.Print(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// An /UNDO of a quiet purge while the board stores: every message the purge
// took goes back to its old place, every e-mail the board stores meanwhile
// stays, once, with its text, after them.
class LiveUndoE2eTest : public LiveBoardE2eTest {
 protected:
  // Once in CI; TAMREL_LIVE_LOOPS times when set.
  void Repeat(const std::string& what, const std::function<void()>& one) {
    const int loops = LoopsOr(1);
    for (int n = 1; n <= loops && !HasFailure(); ++n) {
      SCOPED_TRACE(what + " " + std::to_string(n) + " of " + std::to_string(loops));
      one();
    }
  }
  // A new board, as it is, purged while it is quiet: the users it took.
  void PurgeAQuietBoard(BoardFiles* before, std::set<int32_t>* selected) {
    RemoveBoard();
    ASSERT_NO_FATAL_FAILURE(MakeBoard());
    *before = test::ReadBoard(main_);
    test::TamrelRun purge = RunOnBoard(dir_, kSwitches);
    ASSERT_EQ(purge.status, 0) << purge.err;
    *selected = test::ReportedUsers(purge.out);
    ASSERT_GT(selected->size(), 50u) << purge.out;
  }
  void UndoWhileTheBoardStores(const LiveCase& c);
  void OneUserThenTheRestWhileTheBoardStores(const LiveCase& c);
  // Runs the /UNDO given while a writer stores from first_k on; adds what it
  // stored to *log.
  void RunWhileTheBoardStores(const LiveCase& c, const std::set<int32_t>& selected,
                              const std::string& args, int64_t first_k, test::WriterLog* log,
                              test::TamrelRun* run);
  // The same, then the board checked: the run said it restored that many,
  // still_purged (of before's users) are the ones still gone, and each base
  // is as CheckBasesAfterUndo wants it.
  void UndoAndCheck(const LiveCase& c, const BoardFiles& before, const std::set<int32_t>& selected,
                    const std::string& args, int64_t first_k, size_t restored,
                    const std::set<int32_t>& still_purged, test::WriterLog* log);
};

// Checks each base after an /UNDO with the board storing meanwhile: the
// board's own messages (those of the users still purged aside) in their
// order, then only the writer's, every stored e-mail once with its text.
void CheckBasesAfterUndo(const BoardFiles& before, const BoardFiles& after,
                         const std::set<int32_t>& still_purged, const test::WriterLog& log) {
  const std::vector<std::string> about_bases = BaseLines(ErrorLogLines(after));
  EXPECT_TRUE(about_bases.empty()) << "a base was logged: " << about_bases.front();
  Findings f;
  for (const char* base : kBases) CheckTextOrder(base, after, &f);
  CheckStoredMails(after, log, {}, &f);
  f.Report();
  for (const char* base : kBases) {
    const std::string name(base);
    const Int32Field owner = name == "MSGS/SNTEMAIL" ? mh::kFromUserNo : mh::kToUserNo;
    std::string problem, orphan;
    std::vector<BaseMessage> was = test::ReadBaseMessages(
        before.at(name + ".DAT"), before.at(name + ".BIN"), &problem, &orphan);
    ASSERT_EQ(problem, "") << name << " before the purge";
    std::erase_if(was, [&](const BaseMessage& m) {
      return still_purged.count(Int32At(m.header, owner)) != 0;
    });
    std::vector<BaseMessage> now =
        test::ReadBaseMessages(after.at(name + ".DAT"), after.at(name + ".BIN"), &problem, &orphan);
    EXPECT_EQ(problem, "") << name;
    size_t i = 0;
    for (; i < now.size() && i < was.size(); ++i) {
      if (now[i] != was[i]) break;
    }
    EXPECT_EQ(i, was.size()) << name << ": message " << i << " is not the one that was there";
    for (; i < now.size(); ++i) {
      EXPECT_GE(Int32At(now[i].header, mh::kMessageId), test::kFirstWriterId)
          << name << ": message " << i << " after the board's own";
    }
  }
}

TEST_P(LiveUndoE2eTest, EveryMessageGoesBackAndEveryStoredMailStays) {
  Repeat("/UNDO", [&] { UndoWhileTheBoardStores(GetParam()); });
}

void LiveUndoE2eTest::UndoWhileTheBoardStores(const LiveCase& c) {
  BoardFiles before;
  std::set<int32_t> selected;
  ASSERT_NO_FATAL_FAILURE(PurgeAQuietBoard(&before, &selected));
  test::WriterLog log;
  UndoAndCheck(c, before, selected, "/UNDO", 1, selected.size(), {}, &log);
}

void LiveUndoE2eTest::RunWhileTheBoardStores(const LiveCase& c, const std::set<int32_t>& selected,
                                             const std::string& args, int64_t first_k,
                                             test::WriterLog* log, test::TamrelRun* run) {
  test::SharedWriterControl control;
  ASSERT_NE(control.get(), nullptr);
  const std::string log_path = root_.Sub("undo-writer-" + std::to_string(first_k) + ".log");
  std::string why;
  pid_t child = StartMailWriter(c.pace, selected, log_path, control, &why, first_k);
  ASSERT_GT(child, 0) << why;
  bool in_flight = WaitForAStoreInFlight(control.get(), c.pace.header_pause_us > 0);
  *run = RunOnBoard(dir_, args);
  WaitForAStoreAfterTheRun(control.get());
  ASSERT_TRUE(test::StopWriter(child, control.get(), &why)) << why;
  ASSERT_TRUE(in_flight) << "the writer never got going";
  const test::WriterLog stored = test::BoardWriterProcess::ReadLog(log_path);
  log->mails.insert(log->mails.end(), stored.mails.begin(), stored.mails.end());
  std::printf("[ writer   ] %s: %zu e-mails stored around %s\n", c.Name().c_str(),
              stored.mails.size(), args.c_str());
}

void LiveUndoE2eTest::UndoAndCheck(const LiveCase& c, const BoardFiles& before,
                                   const std::set<int32_t>& selected, const std::string& args,
                                   int64_t first_k, size_t restored,
                                   const std::set<int32_t>& still_purged, test::WriterLog* log) {
  test::TamrelRun run;
  ASSERT_NO_FATAL_FAILURE(RunWhileTheBoardStores(c, selected, args, first_k, log, &run));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(std::to_string(restored) + " user(s) restored."), std::string::npos)
      << run.out;
  const BoardFiles after = test::ReadBoard(main_);
  ASSERT_NO_FATAL_FAILURE(CheckBasesAfterUndo(before, after, still_purged, *log));
  EXPECT_EQ(test::PurgedUsers(before, after), still_purged);
}

// One user of a purge put back while the board stores, then the rest: each
// time every message goes to its old place among those that stayed, and
// every e-mail the board stores meanwhile stays, once, with its text, after
// them.
TEST_P(LiveUndoE2eTest, OneUserGoesBackThenTheRestWhileTheBoardStores) {
  Repeat("put-back", [&] { OneUserThenTheRestWhileTheBoardStores(GetParam()); });
}

void LiveUndoE2eTest::OneUserThenTheRestWhileTheBoardStores(const LiveCase& c) {
  BoardFiles before;
  std::set<int32_t> selected;
  ASSERT_NO_FATAL_FAILURE(PurgeAQuietBoard(&before, &selected));
  const std::vector<std::string> archives = test::ArchiveNames(test::ReadBoard(main_));
  ASSERT_EQ(archives.size(), 1u);
  // The purged user with the most e-mail.
  std::map<int32_t, int> mails;
  const std::string& dat = before.at("MSGS/EMAIL.DAT");
  for (size_t r = 0; r < dat.size() / mh::kSize; ++r) {
    const int32_t to = Int32At(dat, r, mh::kToUserNo);
    if (selected.count(to) != 0) ++mails[to];
  }
  ASSERT_FALSE(mails.empty());
  const int32_t one =
      std::max_element(mails.begin(), mails.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  std::set<int32_t> still(selected);
  still.erase(one);

  test::WriterLog log;
  ASSERT_NO_FATAL_FAILURE(UndoAndCheck(c, before, selected,
                                       "/UNDO=" + archives[0] + " /USER=" + std::to_string(one), 1,
                                       1, still, &log));
  UndoAndCheck(c, before, selected, "/UNDO=" + archives[0], 1000000, still.size(), {}, &log);
}

std::string CaseName(const ::testing::TestParamInfo<LiveCase>& param) { return param.param.Name(); }

INSTANTIATE_TEST_SUITE_P(
    Pauses, LiveBoardE2eTest,
    ::testing::ValuesIn(WithAndWithoutStops({std::begin(kPaces), std::end(kPaces)})), CaseName);
INSTANTIATE_TEST_SUITE_P(BackToBack, LiveBoardE2eTest,
                         ::testing::ValuesIn(WithAndWithoutStops({kNeverPauses})), CaseName);
INSTANTIATE_TEST_SUITE_P(Pauses, LiveUndoE2eTest, ::testing::Values(LiveCase{kPaces[1], false}),
                         CaseName);

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
