#include "removal/message_base_purge.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/base_replacement.h"
#include "removal/kept_users.h"
#include "removal/messages_back.h"
#include "removal/purge_archive.h"
#include "removal/text_positions.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr char kProcedure[] = "DeleteUserMessages";

namespace mh = message_header_layout;
constexpr int64_t kHeaderSize = static_cast<int64_t>(mh::kSize);
constexpr size_t kHeadersPerChunk = 128;  // about 73 KiB of headers at a time
constexpr size_t kTextChunk = size_t{256} * 1024;
// Tries at putting a file in place right after a look that found the base
// as it was the look before; past them the file goes in place all the same
// (what the board stores meanwhile is followed after the switch).
constexpr int kSwitchTries = 20;
// Flushes of the work copies before the header file's switch; past them the
// last bytes carried go down with the system's own writing.
constexpr int kFlushRounds = 3;
// Looks at the previous files after the text file's switch for writes that
// were under way in them.
constexpr int kSettleRounds = 2;
constexpr char kStalledStore[] =
    "a message was still being stored when the wait for it ended (a header without its "
    "text, or part of a header); base left as it is";

using Header = std::vector<uint8_t>;

int32_t OffsetOf(const uint8_t* header) { return GetInt32(header, mh::kTextOffset); }

TextRange RangeOf(const uint8_t* header) {
  return TextRangeOf(OffsetOf(header), GetInt32(header, mh::kTextLength));
}

std::string_view Bytes(const Header& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}

// Waiting for the board: short pauses (a board program leaves a moment of a
// millisecond or so between two stores, and the purge has to see it),
// bounded by the time the board shows no progress at all, and by a longer
// time in all (a board that stores without end never leaves a moment free).
class WriterWait {
 public:
  // Takes a pause; false (and no pause) once a bound is reached.
  bool Pause() {
    const AppendWait& settings = AppendWaitSettings();
    // The time in all counts what the looks took as well: a board busy
    // enough makes them slow.
    int64_t spent_ms = (GetEnv()->NowMicros() - start_us_) / 1000;
    if (Idle() || total_ms_ >= settings.busy_ms || spent_ms > settings.busy_ms) return false;
    idle_ms_ += kPauseMs;
    total_ms_ += kPauseMs;
    PauseForWriter(kPauseMs);
    return true;
  }
  void Progress() { idle_ms_ = 0; }
  // The board showed no progress for the idle bound: what it had under way
  // was left unfinished (a program that died), not a store still going on.
  bool Idle() const { return idle_ms_ >= AppendWaitSettings().idle_ms; }

 private:
  static constexpr int64_t kPauseMs = 1;
  int64_t idle_ms_ = 0;
  int64_t total_ms_ = 0;
  int64_t start_us_ = GetEnv()->NowMicros();
};

// One purge of one base. It reads the base once and writes its work copies
// (the removed texts cut out, the kept headers' text positions lowered),
// then follows what the board stores meanwhile until both files are in
// place: first into the work copies, then, once the header file is
// switched, into the new header file (the previous files stay open, so
// whatever the board still writes into them is seen), and last, once the
// text file is switched, the stores that were under way. Texts stay in the
// order of their headers, carried-over messages included.
class BasePurge {
 public:
  enum class Outcome { kNoHeaders, kNothingRemoved, kRewritten, kFailed };

  BasePurge(std::vector<int32_t> users, std::string_view base_name, bool by_sender,
            PurgeArchive* archive)
      : users_(std::move(users)),
        base_(base_name),
        by_sender_(by_sender),
        f_(Trim(LoadedPaths().message_dir), base_),
        archive_(archive) {}

  // The other way (/UNDO): the base rewritten with archived messages put
  // back, through the same work copies, replacement and carry-over.
  BasePurge(std::string_view base_name, std::vector<ArchivedMessage> messages)
      : base_(base_name),
        by_sender_(false),
        f_(Trim(LoadedPaths().message_dir), base_),
        procedure_("RestoreUsers"),
        restoring_(true),
        to_put_back_(std::move(messages)) {}

  Outcome Run() {
    // An unsettled replacement still needs its files, work copies included.
    for (const std::string* left : {&f_.record, &f_.undo}) {
      if (FileExists(*left)) {
        Fail(*left +
             " is left from an interrupted purge that is not put right yet; "
             "base left as it is");
        return Outcome::kFailed;
      }
    }
    KillFile(f_.work_dat);
    KillFile(f_.work_bin);
    // A base the purge emptied gets its messages back all the same.
    if (FileLength(f_.dat) == 0 && !restoring_) return Outcome::kNoHeaders;
    if (!OpenPrevious()) {
      // The users whose messages the base holds are still told, so that only
      // they stay.
      if (old_.dat && old_.dat_seen >= 0) Walk();
      return Outcome::kFailed;
    }
    if (!Walk()) return Outcome::kFailed;
    if (!Flushed()) {
      CloseAll();
      return Outcome::kFailed;
    }
    if (restoring_) back_.emplace(std::move(to_put_back_), late_.floor());
    if (restoring_ ? back_->empty() : owners_.empty()) {
      CloseAll();
      return Outcome::kNothingRemoved;
    }
    if (!WriteWorkCopies() || !PutInPlace()) {
      CloseAll();
      if (!replacing_) RemoveWorkCopies();
      return Outcome::kFailed;
    }
    std::string err;
    if (archive_ != nullptr && !ArchiveDone(archive_, base_, &err)) {
      // The base is purged all the same; /UNDO can't tell, and leaves it.
      LogFailure(procedure_, kModule,
                 base_ + ": can't note the purge in " + archive_->dir() + ": " + err);
    }
    return Outcome::kRewritten;
  }

  // Zeroes the cells of the .QSC file, when there is one, of the users (all
  // of them, or those whose messages the base does not hold when the purge
  // failed); a user whose cell can't be written is kept.
  bool ClearUserValues(KeptUsers* kept, bool failed) {
    std::vector<int32_t> users;
    if (failed && !walked_) return false;
    for (int32_t user : users_) {
      if (!failed || owners_.count(user) == 0) users.push_back(user);
    }
    if (!FileExists(f_.qsc) || users.empty()) return true;
    if (PurgeArchive* archive = archive_) {
      // A cell the archive could not take stays as it is.
      std::vector<int32_t> not_kept;
      ArchiveCells(archive, f_.qsc, users, qsc_layout::kCellSize, &not_kept);
      for (int32_t user : not_kept) {
        if (kept != nullptr) kept->Keep(user, archive->dir());
      }
      std::erase_if(users, [&](int32_t user) {
        return std::find(not_kept.begin(), not_kept.end(), user) != not_kept.end();
      });
    }
    std::string err;
    auto qsc = GetEnv()->OpenFile(f_.qsc, OpenMode::kWrite, &err);
    if (!qsc) {
      if (kept != nullptr) kept->KeepAll(users, f_.qsc);
      return Fail("can't open the user value file: " + err);
    }
    const uint8_t zero[qsc_layout::kCellSize] = {};
    bool all = true;
    for (int32_t user : users) {
      int64_t offset = (int64_t{user} - 1) * static_cast<int64_t>(qsc_layout::kCellSize);
      if (!qsc->WriteAt(offset, zero, sizeof zero, &err)) {
        if (kept != nullptr) kept->Keep(user, f_.qsc);
        if (all) Fail("can't write the user value file: " + err);
        all = false;
      }
    }
    return all;
  }

  // The users the base still holds messages of after a failure: those whose
  // messages were found, or all of them when the headers were not all read.
  void KeepOwners(KeptUsers* kept) const {
    if (kept == nullptr) return;
    if (!walked_) {
      kept->KeepAll(users_, f_.dat);
      return;
    }
    for (int32_t user : owners_) kept->Keep(user, f_.dat);
  }

  std::string failure() const { return base_ + ": " + reason_; }

 private:
  bool Fail(std::string why) {
    if (reason_.empty()) reason_ = std::move(why);
    return false;
  }

  bool Owned(const uint8_t* header) const {
    int32_t owner = GetInt32(header, by_sender_ ? mh::kFromUserNo : mh::kToUserNo);
    return std::binary_search(users_.begin(), users_.end(), owner);
  }

  // --- Reading the base.

  bool OpenPrevious() {
    std::string err;
    old_.dat = GetEnv()->OpenFile(f_.dat, OpenMode::kRead, &err);
    if (!old_.dat) return Fail("can't open the header file: " + err);
    old_.dat_seen = old_.dat->Size(&err);
    if (old_.dat_seen < 0) return Fail("can't measure the header file: " + err);
    dat_start_ = old_.dat_seen;
    old_.bin = GetEnv()->OpenFile(f_.bin, OpenMode::kRead, &err);
    if (!old_.bin) {
      // A missing text file holds no text; one that is there but can't be
      // opened would lose every text if taken as empty.
      if (FileExists(f_.bin)) return Fail("can't open the text file: " + err);
      return true;
    }
    old_.bin_seen = old_.bin->Size(&err);
    if (old_.bin_seen < 0) return Fail("can't measure the text file: " + err);
    bin_start_ = old_.bin_seen;
    return true;
  }

  // Reads the complete headers in bytes [from, to) of file, for
  // visit(at, header); a failed read fails the purge.
  template <typename Visit>
  bool ForEachRecord(File* file, int64_t from, int64_t to, Visit visit) {
    std::string err;
    bool visited = true;
    if (!ForEachHeaderIn(file, from, to, &err, [&](int64_t at, const uint8_t* header) {
          return visited = visit(at, header);
        })) {
      return visited ? Fail("can't read the header file: " + err) : false;
    }
    return true;
  }

  // The first pass: the users' messages among the headers there now, and the
  // end of the last text a header claims. Text bytes after it belong to a
  // message the board is storing (its header comes later) and are handled
  // with the messages stored during the purge.
  bool Walk() {
    int64_t records = old_.dat_seen / kHeaderSize;
    std::vector<TextRange> found;
    int64_t claimed_end = 0;
    bool ok = ForEachRecord(
        old_.dat.get(), 0, records * kHeaderSize, [&](int64_t at, const uint8_t* header) {
          TextRange r = RangeOf(header);
          r.end = std::min(r.end, old_.bin_seen);
          if (!r.empty()) claimed_end = std::max(claimed_end, r.end);
          if (!Owned(header)) return true;
          owners_.insert(GetInt32(header, by_sender_ ? mh::kFromUserNo : mh::kToUserNo));
          found.push_back(r);
          // Into the archive as it is found: holding them all would take
          // memory that grows with the base.
          return ArchiveMessage(at / kHeaderSize, header);
        });
    if (!ok) return false;
    removed_.Add(std::move(found));
    late_ = LateTexts(claimed_end);
    old_.headers_done = records;
    walked_ = true;
    return true;
  }

  // --- The archive.

  // One message with its text (what of it the text file holds); place -1
  // for one the board stored during the purge.
  bool ArchiveMessage(int64_t place, const uint8_t* header) {
    if (archive_ == nullptr) return true;
    TextRange r = RangeOf(header);
    r.end = std::min(r.end, old_.bin_seen);
    std::string text;
    std::string err;
    if (old_.bin && r.begin >= 0 && !r.empty()) {
      text.resize(static_cast<size_t>(r.end - r.begin));
      if (!ReadExactly(old_.bin.get(), r.begin, text.data(), text.size(), &err)) {
        return Fail("can't read a removed text for the archive: " + err);
      }
    }
    std::string_view bytes(reinterpret_cast<const char*>(header), mh::kSize);
    if (!archive_->Add(base_, {place, bytes, text}, &err)) {
      return Fail("can't keep a removed message in " + archive_->dir() + ": " + err);
    }
    return true;
  }

  bool Flushed() {
    std::string err;
    if (archive_ != nullptr && !archive_->Flush(&err)) {
      return Fail("can't flush " + archive_->dir() + ": " + err);
    }
    return true;
  }

  // --- The work copies.

  bool WriteWorkCopies() {
    std::string err;
    new_.dat = GetEnv()->OpenFile(f_.work_dat, OpenMode::kTruncate, &err);
    if (!new_.dat) return Fail("can't create " + f_.work_dat + ": " + err);
    new_.bin = GetEnv()->OpenFile(f_.work_bin, OpenMode::kTruncate, &err);
    if (!new_.bin) return Fail("can't create " + f_.work_bin + ": " + err);
    if (restoring_) return WriteWithMessagesBack() && Flush();
    return WriteKept(old_.headers_done) && CopyText(0, late_.floor()) && Flush();
  }

  // Appends out to the work copy file (its length *size) and empties it.
  template <typename Bytes>
  bool WriteOut(File* file, int64_t* size, const std::string& path, Bytes* out) {
    std::string err;
    if (!out->empty() && !file->WriteAt(*size, out->data(), out->size(), &err)) {
      return Fail("can't write " + path + ": " + err);
    }
    *size += static_cast<int64_t>(out->size());
    out->clear();
    return true;
  }

  // Writes the headers and texts there at the start with the archived
  // messages put back among them.
  bool WriteWithMessagesBack() {
    std::string out;
    bool ok = ForEachRecord(
        old_.dat.get(), 0, old_.headers_done * kHeaderSize, [&](int64_t, const uint8_t* header) {
          back_->AppendHeader({reinterpret_cast<const char*>(header), mh::kSize}, &out);
          return out.size() < kHeadersPerChunk * mh::kSize ||
                 WriteOut(new_.dat.get(), &new_.dat_size, f_.work_dat, &out);
        });
    if (!ok) return false;
    back_->FinishHeaders(&out);
    if (!WriteOut(new_.dat.get(), &new_.dat_size, f_.work_dat, &out)) return false;
    const int64_t floor = late_.floor();
    std::string window;
    std::string err;
    for (int64_t at = 0;;) {
      int64_t end = std::min(floor, at + static_cast<int64_t>(kTextChunk));
      window.resize(static_cast<size_t>(end - at));
      if (end > at && !ReadExactly(old_.bin.get(), at, window.data(), window.size(), &err)) {
        return Fail("can't read the text file: " + err);
      }
      back_->AppendText(at, window, end == floor, &out);
      if (!WriteOut(new_.bin.get(), &new_.bin_size, f_.work_bin, &out)) return false;
      if (end == floor) return true;
      at = end;
    }
  }

  // Where a text below the floor lands in the new text file.
  int64_t NewPosition(int64_t pos) const {
    return back_ ? back_->NewPosition(pos) : removed_.NewPosition(pos);
  }

  bool Flush() {
    std::string err;
    if (!new_.dat->Sync(&err) || !new_.bin->Sync(&err)) {
      return Fail("can't flush the work copies: " + err);
    }
    return true;
  }

  // The new TextOffset of a kept header whose text lies below the floor:
  // the old one less the text removed before it. False when its text shares
  // bytes with a removed one.
  bool KeptOffset(const uint8_t* header, int32_t* offset) const {
    *offset = OffsetOf(header);
    if (*offset < 1) return true;
    TextRange r = RangeOf(header);
    r.end = std::max(r.begin, std::min(r.end, late_.floor()));
    if (removed_.Overlaps(r)) return false;
    *offset = static_cast<int32_t>(removed_.NewPosition(r.begin) + 1);
    return true;
  }

  // Writes the kept headers among the first `records` of the header file.
  bool WriteKept(int64_t records) {
    std::vector<uint8_t> out;
    out.reserve(kHeadersPerChunk * mh::kSize);
    auto flush = [&] { return WriteOut(new_.dat.get(), &new_.dat_size, f_.work_dat, &out); };
    bool ok = ForEachRecord(
        old_.dat.get(), 0, records * kHeaderSize, [&](int64_t, const uint8_t* header) {
          if (Owned(header)) return true;
          int32_t offset = 0;
          if (!KeptOffset(header, &offset)) {
            return Fail(
                "a kept message's text overlaps a removed one "
                "(message " +
                DecimalText(GetInt32(header, mh::kMessageId)) + "); base left as it is");
          }
          size_t at = out.size();
          out.insert(out.end(), header, header + mh::kSize);
          PutInt32(out.data() + at, mh::kTextOffset, offset);
          return out.size() < kHeadersPerChunk * mh::kSize || flush();
        });
    return ok && flush();
  }

  // Appends the old text bytes [from, to) that no removed text covers to the
  // new text file. The text is read in large windows, removed bytes inside
  // a window included, and the kept pieces are gathered into large writes:
  // a purge removes thousands of short texts, and a read and a write for
  // each piece between them would cost more than the copy.
  bool CopyText(int64_t from, int64_t to) {
    std::vector<char> window(kTextChunk);
    std::vector<char> out;
    out.reserve(kTextChunk);
    std::string err;
    auto flush = [&] { return WriteOut(new_.bin.get(), &new_.bin_size, f_.work_bin, &out); };
    const std::vector<TextRange>& removed = removed_.ranges();
    auto next = std::partition_point(removed.begin(), removed.end(),
                                     [&](const TextRange& x) { return x.end <= from; });
    for (int64_t at = from; at < to;) {
      if (next != removed.end() && next->begin <= at) {
        at = std::max(at, next->end);
        ++next;
        continue;
      }
      int64_t window_end = std::min(to, at + static_cast<int64_t>(window.size()));
      if (!ReadExactly(old_.bin.get(), at, window.data(), static_cast<size_t>(window_end - at),
                       &err)) {
        return Fail("can't read the text file: " + err);
      }
      int64_t pos = at;
      while (pos < window_end) {
        if (next != removed.end() && next->begin <= pos) {
          pos = std::max(pos, next->end);  // may lie beyond the window
          ++next;
          continue;
        }
        int64_t piece_end = window_end;
        if (next != removed.end()) piece_end = std::min(piece_end, next->begin);
        out.insert(out.end(), window.data() + (pos - at), window.data() + (piece_end - at));
        if (out.size() >= kTextChunk && !flush()) return false;
        pos = piece_end;
      }
      at = pos;
    }
    return flush();
  }

  // Appends old text bytes r, read from the previous text file, to the work
  // text file; *begin is where they went.
  bool CopyLateText(TextRange r, int64_t* begin) {
    std::string err;
    std::vector<char> text(static_cast<size_t>(r.end - r.begin));
    if (!ReadExactly(old_.bin.get(), r.begin, text.data(), text.size(), &err)) {
      return Fail("can't read the text file: " + err);
    }
    if (!new_.bin->WriteAt(new_.bin_size, text.data(), text.size(), &err)) {
      return Fail("can't write " + f_.work_bin + ": " + err);
    }
    *begin = new_.bin_size;
    new_.bin_size += static_cast<int64_t>(text.size());
    return true;
  }

  // The new TextOffset of a message the board stored during the purge, as
  // the header file's new copy holds it: a text below the floor keeps its
  // place among the kept texts; a later one goes to the end of the work text
  // file (once: a second header for the same text points at the same copy).
  // *keep is false for a message of the users, whose text is left out,
  // where the header may be dropped (it is not yet in a file the board
  // reads). False when the text can't be placed.
  bool PlaceLateMessage(const uint8_t* header, bool may_drop, LateTexts* late, bool* keep,
                        int32_t* offset) {
    TextRange r = RangeOf(header);
    bool drop = may_drop && Owned(header);
    *offset = OffsetOf(header);
    *keep = !drop;
    int64_t begin = 0;
    if (r.empty()) {
      // No text to place: it points where the texts stand now.
      if (*offset >= 1) {
        begin = r.begin < late->floor() ? NewPosition(r.begin) : new_.bin_size;
      }
    } else if (r.begin < late->floor()) {
      if (removed_.Overlaps(r)) {
        // Its text went with a removed one: the message can't stay.
        if (drop) return true;
        return Fail(
            "a message stored during the purge has its text inside a removed one "
            "(message " +
            DecimalText(GetInt32(header, mh::kMessageId)) + "); base left as it is");
      }
      // A message of the users whose text lies among the kept ones came after
      // the users were selected: it stays.
      *keep = true;
      begin = NewPosition(r.begin);
    } else if (late->PlacedAt(r, &begin) && begin >= 0) {
      *keep = true;  // a second header for a text already placed
    } else if (drop) {
      if (!ArchiveMessage(-1, header) || !Flushed()) return false;
      late->Claim(r, -1);
      return true;
    } else {
      if (!CopyLateText(r, &begin)) return false;
      late->Claim(r, begin);
    }
    if (*offset < 1) return true;
    if (begin + 1 > INT32_MAX) return Fail("the text file would grow too long");
    *offset = static_cast<int32_t>(begin + 1);
    return true;
  }

  // --- Looks at the base while the board stores into it.

  // The lengths of the previous text and header files, the text file first:
  // a header seen after it has its text there (the board writes the text
  // first). Before the switch the header file is measured by its name (it
  // is the same file), and a text file the board creates is found.
  bool LookAtPrevious(int64_t* dat_now, int64_t* bin_now) {
    std::string err;
    if (!old_.bin) {
      int64_t size = GetEnv()->FileSize(f_.bin);
      if (size > 0) {
        old_.bin = GetEnv()->OpenFile(f_.bin, OpenMode::kRead, &err);
        if (!old_.bin) return Fail("can't open the text file: " + err);
      }
    }
    // The text file is measured before and after the header file: every
    // text there at the first look that the board finished storing has its
    // header in the header file as measured, and every header there has its
    // text (stored first) in the text file at the second.
    bin_first_look_ = old_.bin ? old_.bin->Size(&err) : 0;
    if (bin_first_look_ >= 0 && !dat_switched_) {
      *dat_now = GetEnv()->FileSize(f_.dat);
      if (*dat_now < 0) err = "can't find " + f_.dat;
    } else {
      *dat_now = bin_first_look_ < 0 ? -1 : old_.dat->Size(&err);
    }
    *bin_now = *dat_now < 0 ? -1 : old_.bin ? old_.bin->Size(&err) : 0;
    if (*bin_now < 0 || *dat_now < 0) return Fail("can't measure the base's files: " + err);
    if (*dat_now < old_.dat_seen || *bin_now < old_.bin_seen) {
      return Fail("the header or text file shrank during the purge; base left as it is");
    }
    return true;
  }

  // Carries the complete headers the board appended to the previous header
  // file up to dat_now into the work header file, in order, with their
  // texts. *waiting: a header's text is not all there yet (the rest waits).
  bool CarryIntoWorkCopies(int64_t dat_now, int64_t bin_now, bool* waiting) {
    return ForEachRecord(old_.dat.get(), old_.headers_done * kHeaderSize,
                         dat_now / kHeaderSize * kHeaderSize,
                         [&](int64_t, const uint8_t* header) {
                           if (RangeOf(header).end > bin_now) {
                             *waiting = true;
                             return false;
                           }
                           bool keep = false;
                           int32_t offset = 0;
                           if (!PlaceLateMessage(header, true, &late_, &keep, &offset))
                             return false;
                           if (keep) {
                             Header h(header, header + mh::kSize);
                             PutInt32(h.data(), mh::kTextOffset, offset);
                             std::string err;
                             if (!new_.dat->WriteAt(new_.dat_size, h.data(), h.size(), &err)) {
                               return Fail("can't write " + f_.work_dat + ": " + err);
                             }
                             new_.dat_size += kHeaderSize;
                           }
                           ++old_.headers_done;
                           return true;
                         }) ||
           *waiting;
  }

  // True when the header file ends in part of a header that the board is
  // writing. One that was there when the purge began is left over from a
  // write that never finished: a header goes down in one write.
  bool HeaderUnderWay(int64_t dat_now) const {
    return dat_now % kHeaderSize != 0 && dat_now != dat_start_;
  }

  // No store visibly under way: no header part-way written or waiting for
  // its text, and no text that no header claims.
  bool Quiet(int64_t dat_now, int64_t bin_now, bool waiting) const {
    return !waiting && !HeaderUnderWay(dat_now) && dat_now / kHeaderSize == old_.headers_done &&
           late_.Unclaimed(std::min(bin_now, bin_first_look_)).empty();
  }

  // --- Putting the new files in place.

  // The header file goes in place at a quiet moment: right after a look that
  // found no store under way and the base as the look before found it. A
  // board that is never quiet for the idle bound gets it switched all the
  // same; the stores then under way are followed after the switch.
  bool PutInPlace() {
    std::string err;
    if (carry_late_ && !old_.bin) {
      // A text file the board creates from here on must be one the purge
      // holds, or a text stored into it just before the switch is lost.
      old_.bin = GetEnv()->OpenFile(f_.bin, OpenMode::kWrite, &err);
      if (!old_.bin) return Fail("can't create the text file: " + err);
    }
    WriterWait wait;
    bool give_up = false;
    for (int tries = 0, flushes = 0;;) {
      int64_t dat_now = 0, bin_now = 0;
      bool waiting = false;
      if (!LookAtPrevious(&dat_now, &bin_now)) return false;
      if (dat_now != old_.dat_seen || bin_now != old_.bin_seen) wait.Progress();
      if (!CarryIntoWorkCopies(dat_now, bin_now, &waiting)) return false;
      old_.dat_seen = dat_now;
      old_.bin_seen = bin_now;
      if (!Quiet(dat_now, bin_now, waiting) && !give_up) {
        give_up = !wait.Pause();
        if (give_up && (waiting || HeaderUnderWay(dat_now))) return Fail(kStalledStore);
        if (give_up && wait.Idle()) stale_below_ = bin_now;
        continue;
      }
      if (flushes++ < kFlushRounds && !Flush()) return false;
      if (!StartReplacement()) return false;
      // Where a replaced file does not stay open to its holders, nobody may
      // hold it across its replacement, the purge included.
      if (!carry_late_) return SwitchBothClosed();
      if (!LookAtPrevious(&dat_now, &bin_now)) return Settle(Stage::kNotReplaced);
      bool unchanged = dat_now == old_.dat_seen && bin_now == old_.bin_seen;
      if (unchanged || ++tries >= kSwitchTries) break;
    }
    if (!ReplaceFileOrRewrite(f_.work_dat, f_.dat, &err)) {
      Fail("can't replace the header file: " + err);
      return Settle(Stage::kNotReplaced);
    }
    // The work header file is the base's header file from here on.
    dat_switched_ = true;
    return FollowHeaderFileSwitch();
  }

  // Writes the recovery record (again, with the counts as they are now) and,
  // the first time, gives the header file its second name.
  bool StartReplacement() {
    std::string err;
    replacing_ = true;
    if (!WriteRecoveryRecord(f_, new_.dat_size / kHeaderSize, old_.headers_done, &err)) {
      Fail("can't write the recovery record: " + err);
      return Settle(Stage::kNotReplaced);
    }
    if (!linked_ && !GetEnv()->LinkFile(f_.dat, f_.undo, &err)) {
      Fail("can't keep the header file under a second name: " + err);
      return Settle(Stage::kNotReplaced);
    }
    linked_ = true;
    return true;
  }

  // Without holding the files: the two replacements right after each other.
  // Text bytes no header claims go after the texts first, as they do where
  // the switch is followed.
  bool SwitchBothClosed() {
    int64_t unclaimed = 0;
    for (TextRange gap : late_.Unclaimed(old_.bin_seen)) {
      int64_t begin = 0;
      if (!CopyLateText(gap, &begin)) return Settle(Stage::kNotReplaced);
      unclaimed += std::max<int64_t>(0, gap.end - std::max(gap.begin, bin_start_));
    }
    CloseAll();
    std::string err;
    if (!ReplaceFileOrRewrite(f_.work_dat, f_.dat, &err)) {
      Fail("can't replace the header file: " + err);
      return Settle(Stage::kNotReplaced);
    }
    if (!ReplaceFileOrRewrite(f_.work_bin, f_.bin, &err)) {
      Fail("can't replace the text file: " + err);
      return Settle(Stage::kDatReplaced);
    }
    LogUnclaimed(unclaimed);
    return Settle(Stage::kReplaced);
  }

  // A header in the new header file that the purge has to give a text
  // position in the new text file: a copy the purge appended of a header
  // the board wrote into the previous header file, or a header the board
  // wrote into the new one, pointing into the previous text file.
  struct LateHeader {
    int64_t at;  // byte offset in the new header file
    Header bytes;
    bool ours;
  };

  // With the new header file in place and the previous text file still
  // there: every header stored from now on points into the previous text
  // file. Once the stores that had begun before the switch are done, the
  // texts of the headers after the kept ones go to the end of the work text
  // file in the order of their headers, the work text file goes in place,
  // and those headers get their new positions.
  bool FollowHeaderFileSwitch() {
    new_dat_seen_ = new_.dat_size;
    seen_ = late_;
    bin_at_t1_ = new_.bin_size;
    // A store whose text went into the text file before the switch may have
    // measured the previous header file: it is waited for, and so is one
    // that may have measured the new one before a copy of the purge's went
    // down there (it would write over the copy).
    std::string err;
    int64_t begun = old_.bin->Size(&err);
    if (begun < 0) {
      Fail("can't measure the text file: " + err);
      return Settle(Stage::kDatReplaced);
    }
    WriterWait wait;
    bool give_up = false;
    for (int tries = 0;;) {
      int64_t dat_now = 0, bin_now = 0;
      bool waiting = false;
      int64_t heard = new_dat_seen_;
      if (!LookAtPrevious(&dat_now, &bin_now) || !LookAtNewHeaders(&waiting) ||
          !CopyOldHeaders(dat_now, bin_now, &waiting)) {
        return Settle(Stage::kDatReplaced);
      }
      if (dat_now != old_.dat_seen || bin_now != old_.bin_seen || heard != new_dat_seen_) {
        wait.Progress();
      }
      old_.dat_seen = dat_now;
      old_.bin_seen = bin_now;
      bool under_way = waiting || HeaderUnderWay(dat_now);
      if (!to_copy_.empty() && !under_way && !StoreUnderWay() && !AppendCopies()) {
        return Settle(Stage::kDatReplaced);
      }
      bool ready = !under_way && to_copy_.empty() && AllClaimedBelow(std::max(begun, copy_guard_));
      if (!ready && !give_up) {
        give_up = !wait.Pause();
        // A text without its header that showed no progress for the idle
        // bound is a store that died: it holds no copy back any more, and
        // the next look appends them.
        if (give_up && wait.Idle()) stale_below_ = std::max(stale_below_, bin_now);
        if (give_up && (under_way || (!to_copy_.empty() && StoreUnderWay()))) {
          Fail(kStalledStore);
          return Settle(Stage::kDatReplaced);
        }
        continue;
      }
      // Nothing copies a header of the previous header file into the new one
      // after the text file's switch: one still waiting to go there fails
      // the purge rather than be dropped.
      if (!to_copy_.empty()) {
        Fail(kStalledStore);
        return Settle(Stage::kDatReplaced);
      }
      if (!BuildTail()) return Settle(Stage::kDatReplaced);
      int64_t bin_after = 0;
      if (!LookAtPrevious(&dat_now, &bin_after)) return Settle(Stage::kDatReplaced);
      if ((bin_after == bin_now && dat_now == old_.dat_seen) || ++tries >= kSwitchTries) break;
    }
    if (!ReplaceFileOrRewrite(f_.work_bin, f_.bin, &err)) {
      Fail("can't replace the text file: " + err);
      return Settle(Stage::kDatReplaced);
    }
    text_switched_ = true;
    bin_at_switch_ = new_.bin_size;
    // The base is purged; what follows carries the stores that were under way.
    tail_end_old_ = old_.bin_seen;
    if (!MoveTextsSinceTheTail() || !ApplyFixes() || !FollowTextFileSwitch()) {
      LogFailure(procedure_, kModule, failure());
      reason_.clear();
    }
    return Settle(Stage::kReplaced);
  }

  // Reads the headers the board wrote into the new header file since the
  // last look. A place that held one of the purge's copies and now holds
  // another header was taken by a board program that measured the file
  // before the copy went down: the copy is appended again.
  bool LookAtNewHeaders(bool* waiting) {
    std::string err;
    int64_t size = new_.dat->Size(&err);
    if (size < 0) return Fail("can't measure the header file: " + err);
    if (size % kHeaderSize != 0) *waiting = true;
    // Only a copy of the purge's can be written over (the board writes at
    // the end as it measured it); each is read again.
    Header now(mh::kSize);
    for (LateHeader& l : late_headers_) {
      if (!l.ours) continue;
      if (!ReadExactly(new_.dat.get(), l.at, now.data(), now.size(), &err)) {
        return Fail("can't read the header file: " + err);
      }
      if (now == l.bytes) continue;
      to_copy_.push_back(l.bytes);
      Seen(now.data());
      ++late_version_;
      l.bytes = now;
      l.ours = false;
      copies_.erase(l.at);
    }
    int64_t from = new_dat_seen_;
    new_dat_seen_ = std::max(new_dat_seen_, size / kHeaderSize * kHeaderSize);
    bool ok =
        ForEachRecord(new_.dat.get(), from, new_dat_seen_, [&](int64_t at, const uint8_t* header) {
          if (copies_.count(at) == 0) {
            late_headers_.push_back({at, Header(header, header + mh::kSize), false});
            Seen(header);
          }
          return true;
        });
    return ok;
  }

  // Appends the copies waiting to go into the new header file. Only at a
  // moment when no store is under way: a board program that measured the
  // header file before a copy went down writes its header over it.
  bool AppendCopies() {
    for (const Header& h : to_copy_) {
      if (!AppendCopy(h)) return false;
    }
    to_copy_.clear();
    return true;
  }

  // Appends a copy of a header to the new header file, where the board
  // appends too: the copy is found by reading back what was added. A board
  // program that measured the file just before may have written its own
  // header over it already: it goes down again (and a later look finds one
  // written over after that).
  bool AppendCopy(const Header& h) {
    constexpr int kTries = 8;
    std::string err;
    for (int tries = 0; tries < kTries; ++tries) {
      int64_t before = new_.dat->Size(&err);
      if (before < 0 || !AppendWhole(new_.dat.get(), Bytes(h), &err)) {
        return Fail("can't write the header file: " + err);
      }
      int64_t after = new_.dat->Size(&err);
      if (after < 0) return Fail("can't measure the header file: " + err);
      int64_t found = -1;
      bool ok = ForEachRecord(new_.dat.get(), before / kHeaderSize * kHeaderSize,
                              after / kHeaderSize * kHeaderSize, [&](int64_t at, const uint8_t* r) {
                                if (found < 0 && std::equal(h.begin(), h.end(), r)) found = at;
                                return true;
                              });
      if (!ok) return false;
      if (found < 0) continue;
      late_headers_.push_back({found, h, true});
      copies_.insert(found);
      if (!text_switched_) {
        int64_t bin_now = old_.bin->Size(&err);
        if (bin_now < 0) return Fail("can't measure the text file: " + err);
        copy_guard_ = std::max(copy_guard_, bin_now);
      }
      return true;
    }
    return Fail("a header copied into the header file was written over again and again");
  }

  // Takes the headers the board wrote into the previous header file after
  // its switch for copying into the new one, as they are (their texts are in
  // the previous text file, which is still in place); a message of the
  // users is left out.
  bool CopyOldHeaders(int64_t dat_now, int64_t bin_now, bool* waiting) {
    return ForEachRecord(old_.dat.get(), old_.headers_done * kHeaderSize,
                         dat_now / kHeaderSize * kHeaderSize,
                         [&](int64_t, const uint8_t* header) {
                           TextRange r = RangeOf(header);
                           if (r.end > bin_now) {
                             *waiting = true;
                             return false;
                           }
                           Seen(header);
                           if (Owned(header)) {
                             if (!ArchiveMessage(-1, header) || !Flushed()) return false;
                             late_.Claim(r, -1);
                             ++late_version_;
                           } else {
                             to_copy_.emplace_back(header, header + mh::kSize);
                           }
                           ++old_.headers_done;
                           return true;
                         }) ||
           *waiting;
  }

  // Notes the text a header found after the header file's switch claims
  // (one the board wrote into either header file, or one waiting to be
  // copied).
  void Seen(const uint8_t* header) {
    TextRange r = RangeOf(header);
    seen_.Claim(r, 0);
    seen_end_ = std::max(seen_end_, r.end);
  }

  // True when every text byte of the previous text file below end belongs
  // to a header seen (and every such header's text is there).
  bool AllClaimedBelow(int64_t end) const {
    return seen_end_ <= old_.bin_seen && seen_.Unclaimed(end).empty();
  }

  // A store is under way: a text without its header (its program may have
  // measured the header file already), left aside a text waited for in vain.
  bool StoreUnderWay() const {
    if (seen_end_ > old_.bin_seen) return true;
    std::vector<TextRange> open = seen_.Unclaimed(old_.bin_seen);
    return std::any_of(open.begin(), open.end(), [&](TextRange r) { return r.end > stale_below_; });
  }

  // Writes the texts of the late headers into the work text file after the
  // texts it held when the header file was switched, in the order of the
  // headers, then the text bytes no header claims yet (a store under way,
  // whose header comes later), and notes each header's new position. What
  // an earlier call wrote for the same first headers stays: only the texts
  // of the headers found since go down, so that the call is short however
  // much the board stored, and the switch that follows it comes soon.
  bool BuildTail() {
    if (!ExtendsBuiltTail()) {
      std::sort(late_headers_.begin(), late_headers_.end(),
                [](const LateHeader& a, const LateHeader& b) { return a.at < b.at; });
      built_ = BuiltTail{};
      built_.bin_size = bin_at_t1_;
      built_.late_version = late_version_;
      tail_ = late_;
      fixes_.clear();
    }
    std::string err;
    if (!new_.bin->Truncate(built_.bin_size, &err))
      return Fail("can't write " + f_.work_bin + ": " + err);
    new_.bin_size = built_.bin_size;
    unplaced_.clear();
    for (size_t i = built_.headers; i < late_headers_.size(); ++i) {
      const LateHeader& l = late_headers_[i];
      TextRange r = RangeOf(l.bytes.data());
      if (r.end > old_.bin_seen) {
        // Its text is not all there yet (a store that writes the header
        // first): it is pointed at the text once that comes.
        unplaced_.push_back({r, l.at});
        continue;
      }
      bool keep = true;
      int32_t offset = 0;
      if (!PlaceLateMessage(l.bytes.data(), l.ours, &tail_, &keep, &offset)) {
        if (l.ours) return false;
        // The board's own header can't be placed: it stays as the board wrote it.
        LogFailure(procedure_, kModule, failure());
        reason_.clear();
        continue;
      }
      if (keep && offset != OffsetOf(l.bytes.data())) fixes_.push_back({l.at, offset});
    }
    built_.headers = late_headers_.size();
    built_.bin_size = new_.bin_size;
    built_.waiting = !unplaced_.empty();
    pending_.clear();
    for (TextRange gap : tail_.Unclaimed(old_.bin_seen)) {
      int64_t begin = 0;
      if (!CopyLateText(gap, &begin)) return false;
      pending_.push_back({gap, begin});
    }
    return true;
  }

  // True when the late headers are those the tail was built for, as they
  // were, with more after them in order: none was written over, none
  // waited for its text, and no text was claimed otherwise since.
  bool ExtendsBuiltTail() const {
    size_t n = built_.headers;
    if (built_.late_version != late_version_ || built_.waiting || n > late_headers_.size()) {
      return false;
    }
    auto by_place = [](const LateHeader& a, const LateHeader& b) { return a.at < b.at; };
    return std::is_sorted(late_headers_.begin() + static_cast<std::ptrdiff_t>(n),
                          late_headers_.end(), by_place) &&
           (n == 0 || n == late_headers_.size() || late_headers_[n - 1].at < late_headers_[n].at);
  }

  bool ApplyFixes() {
    for (const Fix& fix : fixes_) {
      if (!PutTextOffset(fix.at, fix.offset)) return false;
    }
    fixes_.clear();
    return true;
  }

  bool PutTextOffset(int64_t header_at, int32_t offset) {
    std::string err;
    uint8_t bytes[4];
    PutInt32(bytes, Int32Field{0}, offset);
    if (!new_.dat->WriteAt(header_at + static_cast<int64_t>(mh::kTextOffset.offset), bytes,
                           sizeof bytes, &err)) {
      return Fail(
          "purged, but can't correct the text position of a message stored "
          "meanwhile: " +
          err);
    }
    return true;
  }

  // After the text file's switch: the texts that were still waiting for
  // their headers (already at the end of the new text file), and texts a
  // board program still wrote into the previous text file (moved to the end
  // of the new one), get their headers pointed at them when those come, in
  // either header file. Waits while such a store is under way.
  bool FollowTextFileSwitch() {
    WriterWait wait;
    // The first look comes at once: a text that went into the previous text
    // file in the moment of its switch is best moved before the board stores
    // the next one into the new file.
    for (int round = 0;; ++round) {
      std::string err;
      int64_t old_bin = old_.bin->Size(&err);
      int64_t old_dat = old_bin < 0 ? -1 : old_.dat->Size(&err);
      int64_t new_dat = old_dat < 0 ? -1 : new_.dat->Size(&err);
      if (old_bin < 0 || old_dat < 0 || new_dat < 0) {
        return Fail("purged, but can't look for messages stored meanwhile: " + err);
      }
      bool progress = old_bin != tail_end_old_ || old_dat / kHeaderSize > old_.headers_done ||
                      new_dat > new_dat_seen_;
      if (old_bin > tail_end_old_) {
        if (!MoveLateText({tail_end_old_, old_bin})) return false;
        tail_end_old_ = old_bin;
      }
      if (!PlaceWaitingHeaders() || !PointNewHeaders(new_dat) ||
          !CopyLateOldHeaders(old_dat, old_bin)) {
        return false;
      }
      if (progress) wait.Progress();
      // Texts that were waited for in vain before the switch are not waited
      // for again.
      bool awaited = !unplaced_.empty() ||
                     std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
                       return p.old_range.begin >= stale_below_;
                     });
      if (awaited) {
        if (!wait.Pause()) break;
      } else {
        if (round >= kSettleRounds) break;
        GraceForWriter();
      }
    }
    if (!unplaced_.empty()) {
      LogFailure(procedure_, kModule,
                 base_ + ": " + DecimalText(static_cast<int64_t>(unplaced_.size())) +
                     " message(s) stored during the purge did not get their texts in time and "
                     "point where the board put them");
    }
    // Text bytes without a header that were there when the purge began are
    // left over from a store that never finished, and stay as they were.
    int64_t bytes = 0;
    for (const Pending& p : pending_) {
      bytes += std::max<int64_t>(
          0, p.old_range.end - std::max(p.old_range.begin, bin_start_) - p.claimed);
    }
    LogUnclaimed(bytes);
    return true;
  }

  // Text bytes the board stored during the purge that no header claimed:
  // kept at the end of the text file, and said.
  void LogUnclaimed(int64_t bytes) const {
    if (bytes <= 0) return;
    LogFailure(procedure_, kModule,
               base_ + ": " + DecimalText(bytes) +
                   " text bytes that no header claims (a message the board did not finish "
                   "storing) are kept at the end of " +
                   f_.bin);
  }

  // Moves what went into the previous text file since the tail was written
  // (in the moment of the switch) to the new one, before the board stores
  // its next text there.
  bool MoveTextsSinceTheTail() {
    std::string err;
    int64_t old_bin = old_.bin->Size(&err);
    if (old_bin < 0) return Fail("purged, but can't measure the previous text file: " + err);
    if (old_bin > tail_end_old_ && !MoveLateText({tail_end_old_, old_bin})) return false;
    tail_end_old_ = std::max(tail_end_old_, old_bin);
    return true;
  }

  // Moves old text bytes r, written into the previous text file after the
  // switch, to the end of the new text file, where the board appends too.
  bool MoveLateText(TextRange r) {
    std::string err;
    std::string text(static_cast<size_t>(r.end - r.begin), '\0');
    if (!ReadExactly(old_.bin.get(), r.begin, text.data(), text.size(), &err)) {
      return Fail("purged, but can't read a text stored meanwhile: " + err);
    }
    int64_t before = new_.bin->Size(&err);
    if (before < 0 || !AppendWhole(new_.bin.get(), text, &err)) {
      return Fail("purged, but can't write a text stored meanwhile: " + err);
    }
    int64_t after = new_.bin->Size(&err);
    if (after < 0) return Fail("purged, but can't measure the text file: " + err);
    // Another writer may have come in between: find the bytes.
    std::string tail(static_cast<size_t>(after - before), '\0');
    if (!ReadExactly(new_.bin.get(), before, tail.data(), tail.size(), &err)) {
      return Fail("purged, but can't read the text file: " + err);
    }
    size_t hit = tail.find(text);
    if (hit == std::string::npos) return Fail("purged, but a text stored meanwhile went astray");
    int64_t begin = before + static_cast<int64_t>(hit);
    pending_.push_back({r, begin});
    moved_.push_back({begin, begin + r.end - r.begin});
    return true;
  }

  // Where the text r (in the previous text file) went, when it lies in a
  // pending piece (a piece moved whole may hold several texts); the piece
  // goes once all of it is claimed. False when r lies in none.
  bool ClaimPending(TextRange r, int64_t* new_begin) {
    if (r.empty()) return false;
    auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) {
      return q.old_range.begin <= r.begin && r.end <= q.old_range.end;
    });
    if (p == pending_.end()) return false;
    *new_begin = p->new_begin + (r.begin - p->old_range.begin);
    p->claimed += r.end - r.begin;
    if (p->claimed >= p->old_range.end - p->old_range.begin) pending_.erase(p);
    return true;
  }

  // Headers seen before their texts: pointed at them once they came.
  bool PlaceWaitingHeaders() {
    for (auto u = unplaced_.begin(); u != unplaced_.end();) {
      int64_t begin = 0;
      if (!ClaimPending(u->old_range, &begin)) {
        ++u;
        continue;
      }
      if (!PutTextOffset(u->at, static_cast<int32_t>(begin + 1))) return false;
      u = unplaced_.erase(u);
    }
    return true;
  }

  // The headers the board put into the new header file since the last look.
  // One that names text inside a pending piece points into the previous
  // text file, unless the text it names in the new text file is one the
  // board stored there itself: a text stored into the new text file lies
  // below the pending pieces' old positions unless the board stored more
  // than the purge removed, and then it is the board's store of a moment
  // ago that the header follows (not a text left without its header, or one
  // there before the purge).
  bool PointNewHeaders(int64_t new_dat) {
    int64_t from = new_dat_seen_;
    new_dat_seen_ = std::max(new_dat_seen_, new_dat / kHeaderSize * kHeaderSize);
    if (new_dat_seen_ <= from) return true;
    std::string err;
    int64_t new_bin = new_.bin->Size(&err);
    if (new_bin < 0) return Fail("purged, but can't look for messages stored meanwhile: " + err);
    return ForEachRecord(new_.dat.get(), from, new_dat / kHeaderSize * kHeaderSize,
                         [&](int64_t at, const uint8_t* header) {
                           if (copies_.count(at) != 0) return true;
                           TextRange r = RangeOf(header);
                           if (StoredIntoNewTextFile(r, new_bin)) return true;
                           int64_t begin = 0;
                           if (!ClaimPending(r, &begin)) return true;
                           auto offset = static_cast<int32_t>(begin + 1);
                           return offset == OffsetOf(header) || PutTextOffset(at, offset);
                         });
  }

  // True when text r of the new text file (new_bin long) lies in what the
  // board appended to it after its switch, none of it moved there by the
  // purge.
  bool StoredIntoNewTextFile(TextRange r, int64_t new_bin) const {
    if (r.empty() || r.begin < bin_at_switch_ || r.end > new_bin) return false;
    return std::none_of(moved_.begin(), moved_.end(),
                        [&](TextRange m) { return m.begin < r.end && r.begin < m.end; });
  }

  // Headers a board program still wrote into the previous header file after
  // the text file's switch: copied into the new header file, pointed at
  // their moved texts.
  bool CopyLateOldHeaders(int64_t old_dat, int64_t old_bin) {
    return ForEachRecord(old_.dat.get(), old_.headers_done * kHeaderSize,
                         old_dat / kHeaderSize * kHeaderSize,
                         [&](int64_t, const uint8_t* header) {
                           if (RangeOf(header).end > old_bin) return false;  // next look
                           ++old_.headers_done;
                           if (Owned(header)) return true;
                           Header h(header, header + mh::kSize);
                           int64_t begin = 0;
                           if (ClaimPending(RangeOf(header), &begin)) {
                             PutInt32(h.data(), mh::kTextOffset, static_cast<int32_t>(begin + 1));
                           } else {
                             int32_t offset = 0;
                             bool keep = true;
                             if (!PlaceLateMessage(header, true, &tail_, &keep, &offset))
                               return false;
                             if (!keep) return true;
                             PutInt32(h.data(), mh::kTextOffset, offset);
                           }
                           return AppendCopy(h);
                         }) ||
           reason_.empty();
  }

  // Settles the replacement at stage (closing every file first). False when
  // the purge failed; a replacement that can't be settled is left to the
  // next run (its record stays).
  bool Settle(Stage stage) {
    CloseAll();
    std::string done, err;
    // Headers this purge appended to the new header file are copies of ones
    // the previous header file holds itself.
    std::set<int64_t> copies = copies_;
    auto ours = [copies](int64_t at, const uint8_t*) { return copies.count(at) != 0; };
    if (!SettleReplacement(f_, stage, ours, &done, &err)) {
      std::string pending = "; the next run puts it right (" + f_.record + " stays): " + err;
      if (reason_.empty()) {
        LogFailure(procedure_, kModule,
                   base_ + ": purged, but the replacement is not settled" + pending);
        return true;
      }
      reason_ += pending;
      return false;
    }
    if (!reason_.empty()) {
      reason_ += "; base left as it was";
      return false;
    }
    return true;
  }

  void RemoveWorkCopies() {
    std::string ignored;
    GetEnv()->RemoveFile(f_.work_dat, &ignored);
    GetEnv()->RemoveFile(f_.work_bin, &ignored);
  }

  void CloseAll() {
    new_.dat.reset();
    new_.bin.reset();
    old_.dat.reset();
    old_.bin.reset();
  }

  // What is purged.
  const std::vector<int32_t> users_;
  const std::string base_;
  const bool by_sender_;
  const BaseFiles f_;
  const char* const procedure_ = kProcedure;  // for the log
  // Putting archived messages back rather than removing the users'.
  const bool restoring_ = false;
  std::vector<ArchivedMessage> to_put_back_;
  std::optional<MessagesBack> back_;
  // Whether the previous files stay open across their replacement, so that
  // what the board still writes into them is carried over.
  const bool carry_late_ = GetEnv()->ReplacedFileStaysOpen();

  // The previous header and text files.
  struct {
    std::unique_ptr<File> dat, bin;
    int64_t headers_done = 0;  // headers carried over or left out
    int64_t dat_seen = 0;      // lengths at the last look
    int64_t bin_seen = 0;
  } old_;
  // The new files: work copies, then the base's files once in place.
  struct {
    std::unique_ptr<File> dat, bin;
    int64_t dat_size = 0;  // bytes the purge wrote (before the switch)
    int64_t bin_size = 0;
  } new_;
  // The new header file after its switch.
  int64_t dat_start_ = 0;  // the previous files' lengths at the start
  int64_t bin_start_ = 0;
  int64_t stale_below_ = 0;   // unclaimed text below this was waited for in vain
  int64_t new_dat_seen_ = 0;  // bytes of it looked at
  std::vector<LateHeader> late_headers_;
  std::vector<Header> to_copy_;  // headers waiting to be copied into it
  LateTexts seen_;               // late_ with the texts of the headers found since
  int64_t seen_end_ = 0;         // where the last of those texts ends
  std::set<int64_t> copies_;     // where the purge's copies are
  struct Fix {
    int64_t at;  // a header's byte offset in the new header file
    int32_t offset;
  };
  std::vector<Fix> fixes_;
  // The tail as BuildTail last wrote it, before the text bytes no header
  // claims.
  // (tail_ holds their texts' places.)
  struct BuiltTail {
    size_t headers = 0;     // the first late headers, placed in order
    int64_t bin_size = 0;   // the work text file's length after their texts
    int late_version = -1;  // late_version_ when it began
    bool waiting = false;   // a header's text was not all there
  } built_;
  // Counts what changes placed headers: a claim made on late_ after the
  // switch, a copy written over.
  int late_version_ = 0;
  // The new text file around its switch.
  int64_t bin_at_t1_ = 0;     // the work text file's length at the header file's switch
  int64_t tail_end_old_ = 0;  // previous text file's length when the tail was written
  struct Pending {
    TextRange old_range;  // in the previous text file
    int64_t new_begin;    // where it went in the new one
    int64_t claimed = 0;  // bytes of it headers have claimed
  };
  std::vector<Pending> pending_;  // texts without their headers yet
  int64_t bin_at_switch_ = 0;     // the new text file's length at its switch
  std::vector<TextRange> moved_;  // where texts moved after it lie in the new text file
  struct Unplaced {
    TextRange old_range;  // the text it names in the previous text file
    int64_t at;           // where it is in the new header file
  };
  std::vector<Unplaced> unplaced_;  // headers without their texts yet
  int64_t bin_first_look_ = 0;      // the text file's length before the header file's

  // The texts.
  RemovedTexts removed_;
  LateTexts late_;            // stored during the purge, as carried before the switch
  LateTexts tail_;            // the same with those placed at the switch of the text file
  std::set<int32_t> owners_;  // the users with messages in the base
  // Where what is removed is kept.
  PurgeArchive* const archive_ = nullptr;
  bool walked_ = false;        // every header there at the start was read
  bool replacing_ = false;     // the recovery record was (being) written
  bool linked_ = false;        // the header file has its second name
  bool dat_switched_ = false;  // the new header file is in place
  bool text_switched_ = false;
  int64_t copy_guard_ = 0;  // the text file's length after the last copy
  std::string reason_;      // why the purge failed
};

}  // namespace

bool DeleteUserMessages(const RemovalContext& context, const std::vector<int32_t>& users,
                        std::string_view base_name, bool by_sender, KeptUsers* kept) {
  std::vector<int32_t> sorted;
  for (int32_t user : users) {
    if (user >= 1) sorted.push_back(user);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  BasePurge purge(std::move(sorted), base_name, by_sender, context.archive);
  BasePurge::Outcome outcome = purge.Run();
  if (outcome == BasePurge::Outcome::kNoHeaders) return false;
  if (outcome == BasePurge::Outcome::kFailed) {
    LogFailure(kProcedure, kModule, purge.failure());
    // The users the base holds no message of are done with it but for their
    // values.
    purge.KeepOwners(kept);
    purge.ClearUserValues(kept, true);
    return false;
  }
  if (!purge.ClearUserValues(kept, false)) {
    LogFailure(kProcedure, kModule, purge.failure());
    return false;
  }
  return true;
}

bool PutMessagesBack(std::string_view base_name, std::vector<ArchivedMessage> messages,
                     std::string* why) {
  BasePurge restore(base_name, std::move(messages));
  if (restore.Run() != BasePurge::Outcome::kFailed) return true;
  *why = restore.failure();
  return false;
}

}  // namespace tamrel
