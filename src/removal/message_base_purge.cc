#include "removal/message_base_purge.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr char kProcedure[] = "DeleteUserMessages";
constexpr char kLeftovers[] = "RemoveLeftoverWorkFiles";
constexpr char kWorkSuffix[] = ".tamrel-work";
constexpr char kUndoSuffix[] = ".tamrel-undo";
constexpr char kBackSuffix[] = ".tamrel-back";
constexpr char kRecordSuffix[] = ".TAMREL-RECOVER";
constexpr char kKeptKey[] = "KEPT=";

namespace mh = message_header_layout;
constexpr int64_t kHeaderSize = static_cast<int64_t>(mh::kSize);
constexpr size_t kHeadersPerChunk = 128;  // about 73 KiB of headers at a time
constexpr size_t kTextChunk = size_t{256} * 1024;
// Rounds of carrying over appended messages before giving up on a base that
// never holds still.
constexpr int kMaxRounds = 64;
// Looks at the old files after the switch for writes that were under way.
constexpr int kSettleRounds = 2;
// Flushes of the work copies before a switch waits no longer for a quiet
// moment to flush in.
constexpr int kFlushRounds = 3;

// Bytes [begin, end) of the text file.
struct Range {
  int64_t begin;
  int64_t end;
};

// The text range a header points at, end not clipped; empty for a header
// without text (TextOffset below 1, network mail).
Range TextRangeOf(const uint8_t* header) {
  int32_t offset = GetInt32(header, mh::kTextOffset);
  int32_t length = GetInt32(header, mh::kTextLength);
  if (offset < 1) return {0, 0};
  int64_t begin = int64_t{offset} - 1;
  return {begin, begin + std::max<int64_t>(length, 0)};
}

bool ReadExactly(File* file, int64_t offset, void* buf, size_t n, std::string* err) {
  size_t got = 0;
  if (!file->ReadAt(offset, buf, n, &got, err)) return false;
  if (got != n) {
    *err = "the file ended early at byte " + DecimalText(offset + static_cast<int64_t>(got));
    return false;
  }
  return true;
}

// Reads the complete headers in bytes [from, to) of file, a chunk at a time,
// and calls visit(at, header) for each, at its byte offset. False when a
// read fails (*err says why) or when visit answers false.
template <typename Visit>
bool ForEachHeaderIn(File* file, int64_t from, int64_t to, std::string* err, Visit visit) {
  std::vector<uint8_t> buf(kHeadersPerChunk * mh::kSize);
  for (int64_t at = from; at + kHeaderSize <= to;) {
    int64_t count =
        std::min<int64_t>((to - at) / kHeaderSize, static_cast<int64_t>(kHeadersPerChunk));
    if (!ReadExactly(file, at, buf.data(), static_cast<size_t>(count) * mh::kSize, err)) {
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (!visit(at + i * kHeaderSize, buf.data() + static_cast<size_t>(i) * mh::kSize)) {
        return false;
      }
    }
    at += count * kHeaderSize;
  }
  return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ToLower(text.substr(text.size() - suffix.size())) == ToLower(suffix);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLower(text.substr(0, prefix.size())) == ToLower(prefix);
}

// The files of one base in dir: the base itself, the work copies of a purge,
// and the files of its replacement: the previous header file under a second
// name, the header file being put back, and the recovery record.
struct BaseFiles {
  BaseFiles(const std::string& dir, const std::string& base_name)
      : base(base_name),
        dat(JoinPath(dir, base + ".DAT")),
        bin(JoinPath(dir, base + ".BIN")),
        qsc(JoinPath(dir, base + ".QSC")),
        work_dat(dat + kWorkSuffix),
        work_bin(bin + kWorkSuffix),
        undo(dat + kUndoSuffix),
        back(dat + kBackSuffix),
        record(JoinPath(dir, base + kRecordSuffix)) {}
  std::string base, dat, bin, qsc, work_dat, work_bin, undo, back, record;
};

// How far a replacement of a base's two files got. The files that are still
// there tell: the work header file goes first, the work text file second.
enum class Stage {
  kNotReplaced,  // the work header file is there: neither file was replaced
  kDatReplaced,  // the work text file is there: the header file was replaced
  kPuttingBack,  // the previous header file is being put back
  kReplaced,     // both files were replaced (or the previous ones put back)
};

// The recovery record: a short text for the sysop that names the step and
// the number of headers the new header file started with.
bool WriteRecoveryRecord(const BaseFiles& f, int64_t kept_headers, std::string* err) {
  std::string text = "Tamrel is replacing " + FileNameOf(f.dat) + " and " + FileNameOf(f.bin) +
                     " by " + FileNameOf(f.work_dat) + " and " + FileNameOf(f.work_bin) + "." +
                     kCrLf + "Its next run finishes this or puts the previous " +
                     FileNameOf(f.dat) + " back from " + FileNameOf(f.undo) +
                     "; leave these files in place." + kCrLf + kKeptKey +
                     DecimalText(kept_headers) + kCrLf;
  auto file = GetEnv()->OpenFile(f.record, OpenMode::kTruncate, err);
  return file && file->WriteAt(0, text.data(), text.size(), err) && file->Sync(err);
}

bool ReadKeptHeaders(const BaseFiles& f, int64_t* kept, std::string* err) {
  std::string text;
  if (!ReadAllBytes(f.record, &text, err)) return false;
  std::vector<std::string> lines;
  SplitToArray(kCrLf, text, &lines, 0, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    int32_t value = 0;
    if (StartsWithNoCase(lines[i], kKeptKey) &&
        StrictInt32(std::string_view(lines[i]).substr(sizeof kKeptKey - 1), &value) && value >= 0) {
      *kept = value;
      return true;
    }
  }
  *err = f.record + " does not say how many headers the new header file had";
  return false;
}

// Answers true for a header to leave out.
using SkipHeader = std::function<bool(const uint8_t*)>;

// Removes a file; a file that is not there counts as removed.
bool RemoveIfThere(const std::string& path, std::string* err) {
  if (GetEnv()->RemoveFile(path, err)) return true;
  return !FileExists(path);
}

// Writes the previous header file, followed by the headers the board
// appended to the new one since it was put in place, as the file to put
// back. Their texts went to the end of the previous text file, which is
// still in place, so they point at them as they are. Headers for which
// skip answers true are left out.
bool WriteHeadersToPutBack(const BaseFiles& f, int64_t kept, const SkipHeader& skip,
                           std::string* err) {
  Env* env = GetEnv();
  if (!env->CopyFileOver(f.undo, f.back, err)) return false;
  auto back = env->OpenFile(f.back, OpenMode::kWrite, err);
  if (!back) return false;
  auto dat = env->OpenFile(f.dat, OpenMode::kRead, err);
  if (!dat) return false;
  int64_t back_size = back->Size(err);
  if (back_size < 0) return false;
  int64_t dat_size = dat->Size(err);
  if (dat_size < 0) return false;
  int64_t records = dat_size / kHeaderSize;
  if (records < kept) {
    *err = f.dat + " holds fewer headers than were put in place";
    return false;
  }
  // Appended headers take the place of a partial record, as appends do.
  int64_t at = back_size / kHeaderSize * kHeaderSize;
  std::vector<uint8_t> out;
  auto flush = [&] {
    if (!out.empty() && !back->WriteAt(at, out.data(), out.size(), err)) return false;
    at += static_cast<int64_t>(out.size());
    out.clear();
    return true;
  };
  bool ok = ForEachHeaderIn(dat.get(), kept * kHeaderSize, records * kHeaderSize, err,
                            [&](int64_t, const uint8_t* header) {
                              if (skip && skip(header)) return true;
                              out.insert(out.end(), header, header + mh::kSize);
                              return out.size() < kHeadersPerChunk * mh::kSize || flush();
                            });
  if (!ok || !flush()) return false;
  return back->Sync(err);
}

// Brings a replacement of the base's files from stage to its end: before
// the header file was replaced it is dropped, after the text file was too it
// is finished, in between the previous header file is put back. Each step
// leaves files from which the stage can be told again, so an interruption
// anywhere is put right by the next call; the recovery record goes last.
// *done says what happened; false with *err when a step failed (the record
// then stays).
bool SettleReplacement(const BaseFiles& f, Stage stage, const SkipHeader& skip, std::string* done,
                       std::string* err) {
  Env* env = GetEnv();
  switch (stage) {
    case Stage::kNotReplaced:
      // The work header file goes last: while it is there, so is this stage.
      for (const std::string* path : {&f.back, &f.undo, &f.work_bin, &f.work_dat}) {
        if (!RemoveIfThere(*path, err)) return false;
      }
      *done = "dropped before either file was replaced; the base is as it was";
      break;
    case Stage::kDatReplaced: {
      int64_t kept = 0;
      if (!ReadKeptHeaders(f, &kept, err) || !WriteHeadersToPutBack(f, kept, skip, err) ||
          !RemoveIfThere(f.work_bin, err)) {
        return false;
      }
      [[fallthrough]];
    }
    case Stage::kPuttingBack:
      if (!env->ReplaceFile(f.back, f.dat, err) || !RemoveIfThere(f.undo, err)) return false;
      *done = "undone: the previous header file is back beside the text file it belongs to";
      break;
    case Stage::kReplaced:
      if (!RemoveIfThere(f.undo, err)) return false;
      *done = "finished: both files were replaced";
      break;
  }
  return RemoveIfThere(f.record, err);
}

// One purge of one base. The members hold the open files and the removed
// ranges; nothing else of the base is kept in memory.
class BasePurge {
 public:
  enum class Outcome { kNoHeaders, kNothingRemoved, kRewritten, kFailed };

  BasePurge(std::vector<int32_t> users, std::string_view base_name, bool by_sender)
      : users_(std::move(users)),
        base_(base_name),
        by_sender_(by_sender),
        f_(Trim(LoadedPaths().message_dir), base_) {}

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
    if (FileLength(f_.dat) == 0) return Outcome::kNoHeaders;
    bool any = false;
    if (!OpenSources() || !CollectInitial(&any)) return Outcome::kFailed;
    if (!any) {
      CloseAll();
      return Outcome::kNothingRemoved;
    }
    if (!Rewrite()) {
      CloseAll();
      // Once the recovery record is written, the replacement settles its own
      // files: a work copy may be what tells the next run how far it got.
      if (!replacing_) {
        std::string ignored;
        GetEnv()->RemoveFile(f_.work_dat, &ignored);
        GetEnv()->RemoveFile(f_.work_bin, &ignored);
      }
      return Outcome::kFailed;
    }
    return Outcome::kRewritten;
  }

  // Zeroes the users' cells of the .QSC file, when there is one.
  bool ClearUserValues() {
    if (!FileExists(f_.qsc) || users_.empty()) return true;
    std::string err;
    auto qsc = GetEnv()->OpenFile(f_.qsc, OpenMode::kWrite, &err);
    if (!qsc) return Fail("can't open the user value file: " + err);
    const uint8_t zero[qsc_layout::kCellSize] = {};
    for (int32_t user : users_) {
      int64_t offset = (int64_t{user} - 1) * static_cast<int64_t>(qsc_layout::kCellSize);
      if (!qsc->WriteAt(offset, zero, sizeof zero, &err)) {
        return Fail("can't write the user value file: " + err);
      }
    }
    return true;
  }

  std::string failure() const { return base_ + ": " + reason_; }

 private:
  bool Fail(std::string why) {
    reason_ = std::move(why);
    return false;
  }

  bool Owned(const uint8_t* header) const {
    int32_t owner = GetInt32(header, by_sender_ ? mh::kFromUserNo : mh::kToUserNo);
    return std::binary_search(users_.begin(), users_.end(), owner);
  }

  bool OpenSources() {
    std::string err;
    dat_ = GetEnv()->OpenFile(f_.dat, OpenMode::kRead, &err);
    if (!dat_) return Fail("can't open the header file: " + err);
    dat_seen_ = dat_->Size(&err);
    if (dat_seen_ < 0) return Fail("can't measure the header file: " + err);
    bin_ = GetEnv()->OpenFile(f_.bin, OpenMode::kRead, &err);
    if (!bin_) {
      // A missing text file holds no text; one that is there but can't be
      // opened would lose every text if taken as empty.
      if (FileExists(f_.bin)) return Fail("can't open the text file: " + err);
      return true;
    }
    bin_done_ = bin_->Size(&err);
    if (bin_done_ < 0) return Fail("can't measure the text file: " + err);
    text_floor_ = bin_done_;
    return true;
  }

  // Reads the complete headers in bytes [from, to) of file, for
  // visit(at, header).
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

  // Reads headers [first, last) of the header file as it was opened and
  // calls visit(header) for each.
  template <typename Visit>
  bool ForEachHeader(int64_t first, int64_t last, Visit visit) {
    return ForEachRecord(dat_.get(), first * kHeaderSize, last * kHeaderSize,
                         [&](int64_t, const uint8_t* header) { return visit(header); });
  }

  // First pass: the texts of the users' messages among the headers read now,
  // clipped to the text file as it was opened.
  bool CollectInitial(bool* any) {
    records_done_ = dat_seen_ / kHeaderSize;
    std::vector<Range> found;
    bool ok = ForEachHeader(0, records_done_, [&](const uint8_t* header) {
      if (!Owned(header)) return true;
      *any = true;
      Range r = TextRangeOf(header);
      r.end = std::min(r.end, bin_done_);
      if (r.begin < r.end) found.push_back(r);
      return true;
    });
    if (ok) AddRemoved(std::move(found));
    return ok;
  }

  // Merges ranges into the sorted, disjoint list of removed ranges and
  // refreshes the running totals.
  void AddRemoved(std::vector<Range> ranges) {
    ranges.insert(ranges.end(), removed_.begin(), removed_.end());
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    removed_.clear();
    for (const Range& r : ranges) {
      if (!removed_.empty() && r.begin <= removed_.back().end) {
        removed_.back().end = std::max(removed_.back().end, r.end);
      } else {
        removed_.push_back(r);
      }
    }
    removed_before_.assign(1, 0);
    for (const Range& r : removed_)
      removed_before_.push_back(removed_before_.back() + r.end - r.begin);
  }

  // The kept header's new TextOffset: the old one less the bytes removed
  // before its text. False when its text (clipped to text_end) shares bytes
  // with a removed text, or begins inside one.
  bool NewTextOffset(const uint8_t* header, int64_t text_end, int32_t* offset) {
    *offset = GetInt32(header, mh::kTextOffset);
    if (*offset < 1) return true;
    Range r = TextRangeOf(header);
    r.end = std::max(r.begin, std::min(r.end, text_end));
    auto next = std::partition_point(removed_.begin(), removed_.end(),
                                     [&](const Range& x) { return x.end <= r.begin; });
    if (next != removed_.end() && next->begin < r.end) return false;
    *offset -= static_cast<int32_t>(removed_before_[static_cast<size_t>(next - removed_.begin())]);
    return true;
  }

  // Second pass: appends the kept headers of [first, last) to the work file.
  bool WriteKept(int64_t first, int64_t last, int64_t text_end) {
    std::vector<uint8_t> out;
    out.reserve(kHeadersPerChunk * mh::kSize);
    std::string err;
    auto flush = [&] {
      if (out.empty()) return true;
      if (!work_dat_->WriteAt(work_dat_size_, out.data(), out.size(), &err)) {
        return Fail("can't write " + f_.work_dat + ": " + err);
      }
      work_dat_size_ += static_cast<int64_t>(out.size());
      out.clear();
      return true;
    };
    int64_t index = first;
    bool ok = ForEachHeader(first, last, [&](const uint8_t* header) {
      int64_t n = index++;
      if (Owned(header) && kept_anyway_.count(n) == 0) return true;
      int32_t offset = 0;
      if (!NewTextOffset(header, text_end, &offset)) {
        return Fail("a kept message's text overlaps a removed one (message " +
                    DecimalText(GetInt32(header, mh::kMessageId)) + "); base left as it is");
      }
      size_t at = out.size();
      out.insert(out.end(), header, header + mh::kSize);
      PutInt32(out.data() + at, mh::kTextOffset, offset);
      return out.size() < kHeadersPerChunk * mh::kSize || flush();
    });
    return ok && flush();
  }

  // Third pass: appends the text bytes [from, to) that no removed range
  // covers to the work file. The text is read in large windows, removed
  // bytes inside a window included, and the kept pieces are gathered into
  // large writes: a purge removes thousands of short texts, and a read and a
  // write for each piece between them would cost more than the copy.
  bool CopyText(int64_t from, int64_t to) {
    std::vector<char> window(kTextChunk);
    std::vector<char> out;
    out.reserve(kTextChunk);
    std::string err;
    auto flush = [&] {
      if (out.empty()) return true;
      if (!work_bin_->WriteAt(work_bin_size_, out.data(), out.size(), &err)) {
        return Fail("can't write " + f_.work_bin + ": " + err);
      }
      work_bin_size_ += static_cast<int64_t>(out.size());
      out.clear();
      return true;
    };
    auto next = std::partition_point(removed_.begin(), removed_.end(),
                                     [&](const Range& x) { return x.end <= from; });
    for (int64_t at = from; at < to;) {
      if (next != removed_.end() && next->begin <= at) {
        at = std::max(at, next->end);
        ++next;
        continue;
      }
      int64_t window_end = std::min(to, at + static_cast<int64_t>(window.size()));
      if (!ReadExactly(bin_.get(), at, window.data(), static_cast<size_t>(window_end - at), &err)) {
        return Fail("can't read the text file: " + err);
      }
      int64_t pos = at;
      while (pos < window_end) {
        if (next != removed_.end() && next->begin <= pos) {
          pos = std::max(pos, next->end);  // may lie beyond the window
          ++next;
          continue;
        }
        int64_t piece_end = window_end;
        if (next != removed_.end()) piece_end = std::min(piece_end, next->begin);
        out.insert(out.end(), window.data() + (pos - at), window.data() + (piece_end - at));
        if (out.size() >= kTextChunk && !flush()) return false;
        pos = piece_end;
      }
      at = pos;
    }
    return flush();
  }

  // Carries the complete headers appended since the last look, and their
  // texts, into the work copies. *wait: a writer is part-way through.
  bool Carry(int64_t dat_now, int64_t bin_now, bool* wait) {
    std::string err;
    if (!bin_ && bin_now > 0) {
      bin_ = GetEnv()->OpenFile(f_.bin, OpenMode::kRead, &err);
      if (!bin_) return Fail("can't open the text file: " + err);
    }
    int64_t records_now = dat_now / kHeaderSize;
    std::vector<Range> found;
    std::vector<Range> claims;
    int64_t index = records_done_;
    bool ok = ForEachHeader(records_done_, records_now, [&](const uint8_t* header) {
      int64_t n = index++;
      Range r = TextRangeOf(header);
      if (r.end > bin_now) {
        *wait = true;  // the header is there, its text not yet
        return false;
      }
      claims.push_back(r);
      if (!Owned(header) || r.begin == r.end) return true;
      if (r.begin < bin_done_ && r.begin >= text_floor_) {
        // Its text came before its header and was carried over already:
        // the message stays.
        kept_anyway_.insert(n);
        return true;
      }
      if (r.begin < bin_done_) {
        return Fail(
            "an appended message of the users has its text before the end of the "
            "text file as it was read; base left as it is");
      }
      found.push_back(r);
      return true;
    });
    if (*wait) return true;
    if (!ok) return false;
    AddRemoved(std::move(found));
    if (!WriteKept(records_done_, records_now, bin_now) || !CopyText(bin_done_, bin_now)) {
      return false;
    }
    records_done_ = records_now;
    dat_seen_ = dat_now;
    bin_done_ = bin_now;
    for (const Range& r : claims) Claim(r);
    return true;
  }

  // Looks at both files again until they hold still, carrying over what the
  // board appended. *carried: something was appended.
  bool CatchUp(bool* carried) {
    *carried = false;
    int pauses = 0;
    for (int rounds = 0;;) {
      int64_t dat_now = GetEnv()->FileSize(f_.dat);
      int64_t bin_now = std::max<int64_t>(GetEnv()->FileSize(f_.bin), 0);
      if (dat_now < dat_seen_ || bin_now < bin_done_) {
        return Fail("the header or text file shrank during the purge; base left as it is");
      }
      if (dat_now == dat_seen_ && bin_now == bin_done_) return true;
      // A partial record at the end that was not there before is a header
      // being written.
      bool wait = dat_now != dat_seen_ && dat_now % kHeaderSize != 0;
      if (!wait) {
        if (++rounds > kMaxRounds) {
          return Fail("the board kept appending to the base; base left as it is");
        }
        if (!Carry(dat_now, bin_now, &wait)) return false;
        if (!wait) *carried = true;
      }
      if (wait) {
        if (++pauses > AppendWaitSettings().retries) {
          return Fail("a message was still being appended; base left as it is");
        }
        PauseForWriter();
      }
    }
  }

  bool Rewrite() {
    std::string err;
    work_dat_ = GetEnv()->OpenFile(f_.work_dat, OpenMode::kTruncate, &err);
    if (!work_dat_) return Fail("can't create " + f_.work_dat + ": " + err);
    work_bin_ = GetEnv()->OpenFile(f_.work_bin, OpenMode::kTruncate, &err);
    if (!work_bin_) return Fail("can't create " + f_.work_bin + ": " + err);
    if (!WriteKept(0, records_done_, bin_done_) || !CopyText(0, bin_done_)) return false;
    // Flush, then look once more: whatever was appended during the flush is
    // carried over and flushed in turn. A board that never pauses long enough
    // for a flush gets the last bytes carried flushed after the switch.
    for (int flushes = 0;; ++flushes) {
      bool carried = false;
      if (!CatchUp(&carried)) return false;
      if ((flushes > 0 && !carried) || flushes == kFlushRounds) break;
      if (!work_dat_->Sync(&err) || !work_bin_->Sync(&err)) {
        return Fail("can't flush the work copies: " + err);
      }
    }
    // Where a replaced file does not stay open to its holders, the board
    // can't go on writing into the old files, and the purge can't hold them.
    if (!carry_late_) CloseAll();
    return PutInPlace();
  }

  // Replaces the header file, then the text file. A recovery record,
  // written and flushed first, names the replacement until it is complete,
  // so that a run that stops in between is put right by the next one; a
  // failure here puts it right at once (the previous header file goes back,
  // with the headers the board stored into the new one, when the text file
  // can't follow it).
  //
  // The board may store a message at any moment, and a message is two
  // writes (its text at the end of the text file, then its header, whose
  // TextOffset is the text file's length before the text): so the old files
  // stay open, and what lands in them, or in the new header file while the
  // old text file is still in place, is carried over with its text position
  // made to fit the new text file.
  bool PutInPlace() {
    Env* env = GetEnv();
    std::string err, failure;
    Stage stage = Stage::kNotReplaced;
    replacing_ = true;
    if (carry_late_ && !bin_) {
      // A text file the board creates from here on must be one the purge
      // keeps open, or a text stored into it just before the switch is lost.
      bin_ = env->OpenFile(f_.bin, OpenMode::kWrite, &err);
      if (!bin_) failure = "can't create the text file: " + err;
    }
    if (!failure.empty()) {
      // nothing of the base was touched
    } else if (!WriteRecoveryRecord(f_, work_dat_size_ / kHeaderSize, &err)) {
      failure = "can't write the recovery record: " + err;
    } else if (!env->LinkFile(f_.dat, f_.undo, &err)) {
      failure = "can't keep the header file under a second name: " + err;
    } else if (!env->ReplaceFile(f_.work_dat, f_.dat, &err)) {
      failure = "can't replace the header file: " + err;
    } else {
      // work_dat_ is the base's header file from here on.
      stage = Stage::kDatReplaced;
      new_dat_done_ = work_dat_size_;
      if (SwitchTextFile(&failure)) stage = Stage::kReplaced;
    }
    if (stage == Stage::kReplaced && carry_late_) {
      // work_bin_ is the base's text file from here on; the base is purged.
      if (!ApplyFixes() || !CarryAfterSwitch() || !work_bin_->Sync(&err) ||
          !work_dat_->Sync(&err)) {
        if (reason_.empty()) Fail("purged, but can't flush the new files: " + err);
        LogFailure(kProcedure, kModule, this->failure());
      }
    }
    std::string done, settle_err;
    // Headers this purge appended to the new header file are copies of ones
    // the previous header file holds already.
    auto ours = [this](const uint8_t* header) { return TakeFrom(&copies_, header); };
    CloseAll();
    bool settled = SettleReplacement(f_, stage, ours, &done, &settle_err);
    if (!settled) {
      std::string pending = "; the next run puts it right (" + f_.record + " stays): " + settle_err;
      if (failure.empty()) {
        LogFailure(kProcedure, kModule,
                   base_ + ": purged, but the replacement is not settled" + pending);
        return true;
      }
      return Fail(failure + pending);
    }
    if (!failure.empty()) return Fail(failure + "; base left as it was");
    return true;
  }

  // With the new header file in place: carries over what the board stores
  // meanwhile until a quiet look, then replaces the text file. False with
  // *failure when the text file was not replaced.
  bool SwitchTextFile(std::string* failure) {
    std::string err;
    if (!carry_late_) {
      if (GetEnv()->ReplaceFile(f_.work_bin, f_.bin, &err)) return true;
      *failure = "can't replace the text file: " + err;
      return false;
    }
    // The text file goes in place right after a look that found nothing
    // new, so whatever was carried over is flushed first and looked again.
    for (int flushes = 0;; ++flushes) {
      bool carried = false;
      if (!Settle(&carried)) {
        *failure = reason_;
        return false;
      }
      if ((flushes > 0 && !carried) || flushes == kFlushRounds) break;
      if (!work_bin_->Sync(&err) || !work_dat_->Sync(&err)) {
        *failure = "can't flush the work copies: " + err;
        return false;
      }
    }
    bin_at_switch_ = work_bin_size_;
    // A header the board puts into the new header file before this point
    // counts in the old text file, whatever it points at.
    dat_at_switch_ = work_dat_->Size(&err);
    if (dat_at_switch_ < 0) {
      *failure = "can't measure the header file: " + err;
      return false;
    }
    if (!GetEnv()->ReplaceFile(f_.work_bin, f_.bin, &err)) {
      *failure = "can't replace the text file: " + err;
      return false;
    }
    return true;
  }

  // True when record is one of the headers in list (which then no longer
  // holds it): each of them is met once.
  static bool TakeFrom(std::vector<std::vector<uint8_t>>* list, const uint8_t* record) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (std::equal(it->begin(), it->end(), record)) {
        list->erase(it);
        return true;
      }
    }
    return false;
  }

  // True when record is one of the headers this purge appended to the new
  // header file and not yet met in a look at it.
  bool IsOurs(const uint8_t* record) { return TakeFrom(&ours_, record); }

  bool AppendHeader(const uint8_t* header, int32_t offset) {
    std::string err;
    std::vector<uint8_t> record(header, header + mh::kSize);
    PutInt32(record.data(), mh::kTextOffset, offset);
    if (!AppendWhole(work_dat_.get(),
                     std::string_view(reinterpret_cast<const char*>(record.data()), record.size()),
                     &err)) {
      return Fail("can't write the header file: " + err);
    }
    copies_.push_back(record);
    ours_.push_back(std::move(record));
    return true;
  }

  // Records that a header claims the text r (positions in the old text
  // file). The board appends each text whole and then its header, so the
  // text appended during the purge is exactly covered by the claims.
  void Claim(Range r) {
    if (r.begin < text_floor_ || r.begin >= r.end) return;
    auto at = std::upper_bound(claims_.begin(), claims_.end(), r,
                               [](const Range& a, const Range& b) { return a.begin < b.begin; });
    bool overlaps = (at != claims_.end() && at->begin < r.end) ||
                    (at != claims_.begin() && std::prev(at)->end > r.begin);
    if (overlaps) return;
    claims_.insert(at, r);
    claimed_bytes_ += r.end - r.begin;
  }

  // True when r lies in the old text file beyond its length at the start,
  // in text that no header has claimed.
  bool Unclaimed(Range r, int64_t old_bin) const {
    if (r.begin < text_floor_ || r.begin >= r.end || r.end > old_bin) return false;
    auto at = std::upper_bound(claims_.begin(), claims_.end(), r,
                               [](const Range& a, const Range& b) { return a.begin < b.begin; });
    if (at != claims_.end() && at->begin < r.end) return false;
    return at == claims_.begin() || std::prev(at)->end <= r.begin;
  }

  // True when r begins where a text claimed (or the old text file as it was
  // first read) ends, and ends where the next text claimed begins or at the
  // end of the old text file (of length old_bin).
  bool FillsAGap(Range r, int64_t old_bin) const {
    auto after = std::lower_bound(claims_.begin(), claims_.end(), r.begin,
                                  [](const Range& c, int64_t p) { return c.end < p; });
    bool follows = r.begin == text_floor_ || (after != claims_.end() && after->end == r.begin);
    auto next = std::lower_bound(claims_.begin(), claims_.end(), r.end,
                                 [](const Range& c, int64_t p) { return c.begin < p; });
    bool precedes = r.end == old_bin || (next != claims_.end() && next->begin == r.end);
    return follows && precedes;
  }

  // Bytes of old text file (of length old_bin) still waiting for a header.
  int64_t UnclaimedBytes(int64_t old_bin) const {
    return std::max<int64_t>(0, old_bin - text_floor_ - claimed_bytes_);
  }

  // With the new header file and the old text file in place: carries over
  // the texts appended to the old text file, the headers appended to the old
  // header file (appended to the new one) and those appended to the new one
  // (their TextOffset corrected once the text file is replaced), until both
  // hold still with every text's header come.
  bool Settle(bool* carried) {
    std::string err;
    int waits = 0;
    int changes = 0;
    for (;;) {
      int64_t old_dat = dat_->Size(&err);
      int64_t new_dat = old_dat < 0 ? -1 : work_dat_->Size(&err);
      if (old_dat < 0 || new_dat < 0) return Fail("can't measure the header file: " + err);
      int64_t bin_now = std::max<int64_t>(GetEnv()->FileSize(f_.bin), 0);
      if (old_dat < dat_seen_ || new_dat < new_dat_done_ || bin_now < bin_done_) {
        return Fail("the header or text file shrank during the purge; base left as it is");
      }
      bool quiet = old_dat == dat_seen_ && new_dat == new_dat_done_ && bin_now == bin_done_;
      bool partial = (old_dat != dat_seen_ && old_dat % kHeaderSize != 0) ||
                     new_dat % kHeaderSize != 0;
      bool text_missing = false;
      if (!quiet && !partial) {
        if (++changes > kMaxRounds) {
          return Fail("the board kept appending to the base; base left as it is");
        }
        if (!bin_ && bin_now > 0) {
          bin_ = GetEnv()->OpenFile(f_.bin, OpenMode::kRead, &err);
          if (!bin_) return Fail("can't open the text file: " + err);
        }
        if (!CopyText(bin_done_, bin_now)) return false;
        bin_done_ = bin_now;
        *carried = true;
        if (!TakeLateHeaders(old_dat, new_dat, &text_missing)) return false;
        if (!text_missing) {
          dat_seen_ = old_dat;
          continue;  // look once more
        }
      }
      if (quiet && UnclaimedBytes(bin_done_) == 0) return true;
      // A header part-way written, a header whose text is not there yet, or
      // a text whose header is on its way.
      if (++waits > AppendWaitSettings().retries) {
        // A text whose header never came has nothing pointing at it: go on.
        if (quiet) return true;
        return Fail("a message was still being appended; base left as it is");
      }
      PauseForWriter();
    }
  }

  // The late headers of the old header file (appended to the new one at
  // once) and of the new one (fixed after the switch); all of them count
  // positions in the old text file. *text_missing: one points past the text
  // read so far, and the rest waits for the next look.
  bool TakeLateHeaders(int64_t old_dat, int64_t new_dat, bool* text_missing) {
    bool ok = ForEachRecord(dat_.get(), records_done_ * kHeaderSize, old_dat,
                            [&](int64_t, const uint8_t* header) {
                              int32_t offset = 0;
                              if (!LateOffset(header, text_missing, &offset) ||
                                  !AppendHeader(header, offset)) {
                                return false;
                              }
                              ++records_done_;
                              return true;
                            });
    if (!ok) return *text_missing;
    ok = ForEachRecord(work_dat_.get(), new_dat_done_, new_dat,
                       [&](int64_t at, const uint8_t* header) {
                         if (!IsOurs(header)) {
                           int32_t offset = 0;
                           if (!LateOffset(header, text_missing, &offset)) return false;
                           fixes_.push_back({at, offset});
                         }
                         new_dat_done_ = at + kHeaderSize;
                         return true;
                       });
    return ok || *text_missing;
  }

  // The new TextOffset of a header stored during the switch, which counts
  // in the old text file. False, with *text_missing set when its text is not
  // all there yet, when it cannot be placed.
  bool LateOffset(const uint8_t* header, bool* text_missing, int32_t* offset) {
    Range r = TextRangeOf(header);
    if (r.end > bin_done_) {
      *text_missing = true;
      return false;
    }
    if (!NewTextOffset(header, bin_done_, offset)) {
      return Fail("a message stored during the purge has its text inside a removed one "
                  "(message " + DecimalText(GetInt32(header, mh::kMessageId)) +
                  "); base left as it is");
    }
    Claim(r);
    return true;
  }

  // Puts the corrected TextOffset into the late headers of the new header
  // file, now that the new text file is in place.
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
    if (!work_dat_->WriteAt(header_at + static_cast<int64_t>(mh::kTextOffset.offset), bytes,
                            sizeof bytes, &err)) {
      return Fail("purged, but can't correct the text position of a message stored "
                  "meanwhile: " + err);
    }
    return true;
  }

  // After the switch, a board program that opened the old files just before
  // it may still write a text into the old text file and its header (which
  // counts in the old text file) into either header file. Gives such writes
  // a moment, then moves their texts to the new text file and corrects their
  // headers.
  bool CarryAfterSwitch() {
    std::string err;
    for (int round = 0; round < kSettleRounds; ++round) {
      GraceForWriter();
      int64_t old_dat = dat_->Size(&err);
      int64_t old_bin = !bin_ || old_dat < 0 ? bin_done_ : bin_->Size(&err);
      if (old_dat < 0 || old_bin < 0) {
        return Fail("purged, but can't look for messages stored meanwhile: " + err);
      }
      if (old_dat / kHeaderSize <= records_done_ && UnclaimedBytes(old_bin) == 0) return true;
      bool ok = ForEachRecord(dat_.get(), records_done_ * kHeaderSize, old_dat,
                              [&](int64_t, const uint8_t* header) {
                                int32_t offset = 0;
                                if (!MoveLateText(header, old_bin, &offset) ||
                                    !AppendHeader(header, offset)) {
                                  return false;
                                }
                                ++records_done_;
                                return true;
                              });
      if (!ok || !PlaceNewHeaders(old_bin)) return false;
    }
    return true;
  }

  // The headers put into the new header file since the last look. One put
  // there before the switch counts in the old text file; one put there after
  // it does when it points at a text of the old file that no header has
  // claimed, and either at none of the new file or at one that fills the
  // gap between the texts claimed (so the headers are looked at again while
  // one more is placed). Where a board program that stored into the old file
  // and one that stored into the new one point at the same numbers, the
  // first header takes the old text: the first writer began before the
  // switch.
  bool PlaceNewHeaders(int64_t old_bin) {
    std::string err;
    int64_t new_dat = work_dat_->Size(&err);
    int64_t new_bin = new_dat < 0 ? -1 : work_bin_->Size(&err);
    if (new_dat < 0 || new_bin < 0) {
      return Fail("purged, but can't look for messages stored meanwhile: " + err);
    }
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> fresh;
    bool ok = ForEachRecord(work_dat_.get(), new_dat_done_, new_dat,
                            [&](int64_t at, const uint8_t* header) {
                              new_dat_done_ = at + kHeaderSize;
                              if (!IsOurs(header)) {
                                fresh.emplace_back(
                                    at, std::vector<uint8_t>(header, header + mh::kSize));
                              }
                              return true;
                            });
    auto in_new = [&](Range r) { return r.begin >= bin_at_switch_ && r.end <= new_bin; };
    for (bool placed = true; ok && placed;) {
      placed = false;
      for (auto it = fresh.begin(); ok && it != fresh.end();) {
        Range r = TextRangeOf(it->second.data());
        if (it->first + kHeaderSize > dat_at_switch_ &&
            !(Unclaimed(r, old_bin) && (!in_new(r) || FillsAGap(r, old_bin)))) {
          ++it;
          continue;
        }
        int32_t offset = 0;
        ok = MoveLateText(it->second.data(), old_bin, &offset) &&
             PutTextOffset(it->first, offset);
        it = fresh.erase(it);
        placed = true;
      }
    }
    return ok;
  }

  // The TextOffset in the new text file of a header that counts in the old
  // one: a text that was carried over is where it was carried; one the board
  // wrote into the old file after the switch is appended to the new one.
  bool MoveLateText(const uint8_t* header, int64_t old_bin, int32_t* offset) {
    Range r = TextRangeOf(header);
    if (r.end <= bin_done_) {
      if (!NewTextOffset(header, bin_done_, offset)) {
        return Fail("purged, but a message stored meanwhile has its text inside a removed one "
                    "(message " + DecimalText(GetInt32(header, mh::kMessageId)) + ")");
      }
      Claim(r);
      return true;
    }
    if (r.begin < bin_done_ || r.end > old_bin) {
      // Part of it was carried over and part not, or it is not all there:
      // nothing to move it by; it stays as the board wrote it.
      *offset = GetInt32(header, mh::kTextOffset);
      return true;
    }
    std::string err;
    std::vector<char> text(static_cast<size_t>(r.end - r.begin));
    if (!ReadExactly(bin_.get(), r.begin, text.data(), text.size(), &err)) {
      return Fail("purged, but can't read a text stored meanwhile: " + err);
    }
    int64_t at = 0;
    if (!AppendText(text, &at)) return false;
    if (at + 1 > INT32_MAX) return Fail("purged, but the text file is too long");
    *offset = static_cast<int32_t>(at + 1);
    Claim(r);
    return true;
  }

  // Appends text at the end of the new text file, which the board appends
  // to as well; *at is where it landed.
  bool AppendText(const std::vector<char>& text, int64_t* at) {
    std::string err;
    int64_t before = work_bin_->Size(&err);
    if (before < 0 ||
        !AppendWhole(work_bin_.get(), std::string_view(text.data(), text.size()), &err)) {
      return Fail("purged, but can't write a text stored meanwhile: " + err);
    }
    int64_t after = work_bin_->Size(&err);
    if (after < 0) return Fail("purged, but can't measure the text file: " + err);
    // Another writer may have come in between: find the bytes.
    std::vector<char> tail(static_cast<size_t>(after - before));
    if (!ReadExactly(work_bin_.get(), before, tail.data(), tail.size(), &err)) {
      return Fail("purged, but can't read the text file: " + err);
    }
    auto hit = std::search(tail.begin(), tail.end(), text.begin(), text.end());
    if (hit == tail.end()) return Fail("purged, but a text stored meanwhile went astray");
    *at = before + (hit - tail.begin());
    return true;
  }

  void CloseAll() {
    work_dat_.reset();
    work_bin_.reset();
    dat_.reset();
    bin_.reset();
  }

  const std::vector<int32_t> users_;
  const std::string base_;
  const bool by_sender_;
  const BaseFiles f_;
  // Whether the old files stay open across their replacement, so that what
  // the board still writes into them is carried over.
  const bool carry_late_ = GetEnv()->ReplacedFileStaysOpen();
  bool replacing_ = false;  // the recovery record was (being) written
  std::unique_ptr<File> dat_, bin_, work_dat_, work_bin_;
  std::vector<Range> removed_;              // sorted, disjoint
  std::vector<int64_t> removed_before_{0};  // [i]: bytes of removed_[0..i)
  int64_t dat_seen_ = 0;                    // .DAT size when last looked at
  int64_t records_done_ = 0;                // headers handled
  int64_t bin_done_ = 0;                    // .BIN bytes handled
  int64_t work_dat_size_ = 0;
  int64_t work_bin_size_ = 0;
  // The text file's length when it was first read; the texts appended
  // since, as far as headers seen point at them (positions in the old text
  // file), and their total length.
  int64_t text_floor_ = 0;
  std::vector<Range> claims_;  // sorted, disjoint
  int64_t claimed_bytes_ = 0;
  int64_t new_dat_done_ = 0;  // bytes of the new header file looked at
  int64_t bin_at_switch_ = 0;  // length of the new text file when it went in place
  int64_t dat_at_switch_ = 0;  // length of the new header file just before that
  struct Fix {
    int64_t at;  // the header's byte offset in the new header file
    int32_t offset;
  };
  std::vector<Fix> fixes_;
  // Appended messages of the users that stay all the same (record numbers
  // from 0): their texts were carried over before their headers came.
  std::set<int64_t> kept_anyway_;
  std::vector<std::vector<uint8_t>> ours_;  // headers this purge appended, not yet met
  // Every header this purge appended to the new header file: copies of
  // headers the previous header file holds itself.
  std::vector<std::vector<uint8_t>> copies_;
  std::string reason_;  // why the purge failed
};

}  // namespace

bool DeleteUserMessages(const std::vector<int32_t>& users, std::string_view base_name,
                        bool by_sender, KeptUsers* kept) {
  std::vector<int32_t> sorted;
  for (int32_t user : users) {
    if (user >= 1) sorted.push_back(user);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  BasePurge purge(std::move(sorted), base_name, by_sender);
  BasePurge::Outcome outcome = purge.Run();
  if (outcome == BasePurge::Outcome::kNoHeaders) return false;
  if (outcome == BasePurge::Outcome::kFailed || !purge.ClearUserValues()) {
    LogFailure(kProcedure, kModule, purge.failure());
    // The base kept its messages (or the users' values): none of the users
    // is done with it.
    if (kept != nullptr) {
      kept->KeepAll(users,
                    JoinPath(Trim(LoadedPaths().message_dir), std::string(base_name) + ".DAT"));
    }
    return false;
  }
  return true;
}

namespace {

bool HasName(const std::vector<std::string>& names, const std::string& wanted) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return ToLower(n) == ToLower(wanted); });
}

// The stage a replacement was left at, told from the names in its directory.
// False when the names fit no stage.
bool StageOf(const std::vector<std::string>& names, const std::string& base, Stage* stage) {
  if (HasName(names, base + ".DAT" + kWorkSuffix)) {
    *stage = Stage::kNotReplaced;
  } else if (HasName(names, base + ".BIN" + kWorkSuffix)) {
    // The previous header file was named before the header file was
    // replaced; without it there is nothing to put back.
    if (!HasName(names, base + ".DAT" + kUndoSuffix)) return false;
    *stage = Stage::kDatReplaced;
  } else if (HasName(names, base + ".DAT" + kBackSuffix)) {
    *stage = Stage::kPuttingBack;
  } else {
    *stage = Stage::kReplaced;
  }
  return true;
}

// Settles the replacements whose recovery records are in dir; answers the
// bases whose records stay.
std::vector<std::string> SettleInterruptedReplacements(const std::string& dir,
                                                       const std::vector<std::string>& names) {
  std::vector<std::string> unsettled;
  for (const std::string& name : names) {
    if (!EndsWithNoCase(name, kRecordSuffix)) continue;
    std::string base = name.substr(0, name.size() - (sizeof kRecordSuffix - 1));
    BaseFiles f(dir, base);
    Stage stage;
    std::string done, err;
    if (!StageOf(names, base, &stage)) {
      err =
          "the files left fit no step of it; a sysop has to decide which header and text "
          "file belong together";
    } else if (SettleReplacement(f, stage, nullptr, &done, &err)) {
      LogFailure(kLeftovers, kModule,
                 base + ": the replacement of its files that a run left unfinished was " + done);
      continue;
    }
    LogFailure(kLeftovers, kModule,
               base +
                   ": can't put right the replacement of its files that a run left "
                   "unfinished (" +
                   err + "); the base is not purged until " + f.record + " is gone");
    unsettled.push_back(base);
  }
  return unsettled;
}

}  // namespace

void RemoveLeftoverWorkFiles(const std::string& dir) {
  std::string trimmed = Trim(dir);
  std::vector<std::string> names;
  std::string err;
  if (!GetEnv()->ListDir(trimmed, &names, &err)) {
    LogFailure(kLeftovers, kModule, "can't list " + trimmed + ": " + err);
    return;
  }
  bool records = std::any_of(names.begin(), names.end(),
                             [](const std::string& n) { return EndsWithNoCase(n, kRecordSuffix); });
  std::vector<std::string> unsettled = SettleInterruptedReplacements(trimmed, names);
  // Settling removed files: look again.
  if (records && !GetEnv()->ListDir(trimmed, &names, &err)) {
    LogFailure(kLeftovers, kModule, "can't list " + trimmed + ": " + err);
    return;
  }
  for (const std::string& name : names) {
    // A replacement that is not settled yet keeps every file of its base.
    if (std::any_of(unsettled.begin(), unsettled.end(),
                    [&](const std::string& base) { return StartsWithNoCase(name, base + "."); })) {
      continue;
    }
    std::string path = JoinPath(trimmed, name);
    if (EndsWithNoCase(name, kWorkSuffix) || EndsWithNoCase(name, kBackSuffix)) {
      if (!GetEnv()->RemoveFile(path, &err)) {
        LogFailure(kLeftovers, kModule, "can't remove " + path + ": " + err);
      }
    } else if (EndsWithNoCase(name, kUndoSuffix)) {
      LogFailure(kLeftovers, kModule,
                 path +
                     " is left from an interrupted purge of an earlier version of Tamrel, "
                     "without a recovery record; its base is not purged until a sysop has "
                     "checked which header file belongs to the text file and removed it");
    }
  }
}

}  // namespace tamrel
