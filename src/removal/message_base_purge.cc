#include "removal/message_base_purge.h"

#include <algorithm>
#include <memory>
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

// Removes a file; a file that is not there counts as removed.
bool RemoveIfThere(const std::string& path, std::string* err) {
  if (GetEnv()->RemoveFile(path, err)) return true;
  return !FileExists(path);
}

// Writes the previous header file, followed by the headers the board
// appended to the new one since it was put in place, as the file to put
// back. Their texts went to the end of the previous text file, which is
// still in place, so they point at them as they are.
bool WriteHeadersToPutBack(const BaseFiles& f, int64_t kept, std::string* err) {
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
  std::vector<uint8_t> buf(kHeadersPerChunk * mh::kSize);
  for (int64_t j = kept; j < records;) {
    size_t count =
        static_cast<size_t>(std::min<int64_t>(records - j, static_cast<int64_t>(kHeadersPerChunk)));
    size_t bytes = count * mh::kSize;
    if (!ReadExactly(dat.get(), j * kHeaderSize, buf.data(), bytes, err) ||
        !back->WriteAt(at, buf.data(), bytes, err)) {
      return false;
    }
    at += static_cast<int64_t>(bytes);
    j += static_cast<int64_t>(count);
  }
  return back->Sync(err);
}

// Brings a replacement of the base's files from stage to its end: before
// the header file was replaced it is dropped, after the text file was too it
// is finished, in between the previous header file is put back. Each step
// leaves files from which the stage can be told again, so an interruption
// anywhere is put right by the next call; the recovery record goes last.
// *done says what happened; false with *err when a step failed (the record
// then stays).
bool SettleReplacement(const BaseFiles& f, Stage stage, std::string* done, std::string* err) {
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
      if (!ReadKeptHeaders(f, &kept, err) || !WriteHeadersToPutBack(f, kept, err) ||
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
        f_(Trim(LoadedPaths().message_dir), base_),
        dat_path_(f_.dat),
        bin_path_(f_.bin),
        qsc_path_(f_.qsc),
        work_dat_path_(f_.work_dat),
        work_bin_path_(f_.work_bin) {}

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
    KillFile(work_dat_path_);
    KillFile(work_bin_path_);
    if (FileLength(dat_path_) == 0) return Outcome::kNoHeaders;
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
        GetEnv()->RemoveFile(work_dat_path_, &ignored);
        GetEnv()->RemoveFile(work_bin_path_, &ignored);
      }
      return Outcome::kFailed;
    }
    return Outcome::kRewritten;
  }

  // Zeroes the users' cells of the .QSC file, when there is one.
  bool ClearUserValues() {
    if (!FileExists(qsc_path_) || users_.empty()) return true;
    std::string err;
    auto qsc = GetEnv()->OpenFile(qsc_path_, OpenMode::kWrite, &err);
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

  const std::string& failure() const { return failure_; }

 private:
  bool Fail(std::string why) {
    failure_ = base_ + ": " + std::move(why);
    return false;
  }

  bool Owned(const uint8_t* header) const {
    int32_t owner = GetInt32(header, by_sender_ ? mh::kFromUserNo : mh::kToUserNo);
    return std::binary_search(users_.begin(), users_.end(), owner);
  }

  bool OpenSources() {
    std::string err;
    dat_ = GetEnv()->OpenFile(dat_path_, OpenMode::kRead, &err);
    if (!dat_) return Fail("can't open the header file: " + err);
    dat_seen_ = dat_->Size(&err);
    if (dat_seen_ < 0) return Fail("can't measure the header file: " + err);
    bin_ = GetEnv()->OpenFile(bin_path_, OpenMode::kRead, &err);
    if (!bin_) {
      // A missing text file holds no text; one that is there but can't be
      // opened would lose every text if taken as empty.
      if (FileExists(bin_path_)) return Fail("can't open the text file: " + err);
      return true;
    }
    bin_done_ = bin_->Size(&err);
    if (bin_done_ < 0) return Fail("can't measure the text file: " + err);
    return true;
  }

  // Reads headers [first, last) in chunks and calls visit(header) for each.
  template <typename Visit>
  bool ForEachHeader(int64_t first, int64_t last, Visit visit) {
    std::vector<uint8_t> buf(kHeadersPerChunk * mh::kSize);
    std::string err;
    for (int64_t at = first; at < last;) {
      int64_t count = std::min<int64_t>(last - at, static_cast<int64_t>(kHeadersPerChunk));
      size_t bytes = static_cast<size_t>(count) * mh::kSize;
      if (!ReadExactly(dat_.get(), at * kHeaderSize, buf.data(), bytes, &err)) {
        return Fail("can't read the header file: " + err);
      }
      for (int64_t i = 0; i < count; ++i) {
        if (!visit(buf.data() + static_cast<size_t>(i) * mh::kSize)) return false;
      }
      at += count;
    }
    return true;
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
        return Fail("can't write " + work_dat_path_ + ": " + err);
      }
      work_dat_size_ += static_cast<int64_t>(out.size());
      out.clear();
      return true;
    };
    bool ok = ForEachHeader(first, last, [&](const uint8_t* header) {
      if (Owned(header)) return true;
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
        return Fail("can't write " + work_bin_path_ + ": " + err);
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
      bin_ = GetEnv()->OpenFile(bin_path_, OpenMode::kRead, &err);
      if (!bin_) return Fail("can't open the text file: " + err);
    }
    int64_t records_now = dat_now / kHeaderSize;
    std::vector<Range> found;
    bool ok = ForEachHeader(records_done_, records_now, [&](const uint8_t* header) {
      Range r = TextRangeOf(header);
      if (r.end > bin_now) {
        *wait = true;  // the header is there, its text not yet
        return false;
      }
      if (!Owned(header) || r.begin == r.end) return true;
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
    return true;
  }

  // Looks at both files again until they hold still, carrying over what the
  // board appended. *carried: something was appended.
  bool CatchUp(bool* carried) {
    *carried = false;
    int pauses = 0;
    for (int rounds = 0;;) {
      int64_t dat_now = GetEnv()->FileSize(dat_path_);
      int64_t bin_now = std::max<int64_t>(GetEnv()->FileSize(bin_path_), 0);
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
    work_dat_ = GetEnv()->OpenFile(work_dat_path_, OpenMode::kTruncate, &err);
    if (!work_dat_) return Fail("can't create " + work_dat_path_ + ": " + err);
    work_bin_ = GetEnv()->OpenFile(work_bin_path_, OpenMode::kTruncate, &err);
    if (!work_bin_) return Fail("can't create " + work_bin_path_ + ": " + err);
    if (!WriteKept(0, records_done_, bin_done_) || !CopyText(0, bin_done_)) return false;
    // Flush, then look once more: whatever was appended during the flush is
    // carried over and flushed in turn.
    for (int flushes = 0;; ++flushes) {
      bool carried = false;
      if (!CatchUp(&carried)) return false;
      if (flushes > 0 && !carried) break;
      if (flushes > kMaxRounds) {
        return Fail("the board kept appending to the base; base left as it is");
      }
      if (!work_dat_->Sync(&err) || !work_bin_->Sync(&err)) {
        return Fail("can't flush the work copies: " + err);
      }
    }
    CloseAll();
    return PutInPlace();
  }

  // Replaces the header file and then the text file. A recovery record,
  // written and flushed first, names the replacement until it is complete,
  // so that a run that stops in between is put right by the next one; a
  // failure here puts it right at once (the previous header file goes back
  // when the text file can't follow it).
  bool PutInPlace() {
    Env* env = GetEnv();
    std::string err, failure;
    Stage stage = Stage::kNotReplaced;
    replacing_ = true;
    if (!WriteRecoveryRecord(f_, work_dat_size_ / kHeaderSize, &err)) {
      failure = "can't write the recovery record: " + err;
    } else if (!env->LinkFile(dat_path_, f_.undo, &err)) {
      failure = "can't keep the header file under a second name: " + err;
    } else if (!env->ReplaceFile(work_dat_path_, dat_path_, &err)) {
      failure = "can't replace the header file: " + err;
    } else {
      stage = Stage::kDatReplaced;
      if (!env->ReplaceFile(work_bin_path_, bin_path_, &err)) {
        failure = "can't replace the text file: " + err;
      } else {
        stage = Stage::kReplaced;
      }
    }
    std::string done, settle_err;
    if (!SettleReplacement(f_, stage, &done, &settle_err)) {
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
  const std::string& dat_path_;
  const std::string& bin_path_;
  const std::string& qsc_path_;
  const std::string& work_dat_path_;
  const std::string& work_bin_path_;
  bool replacing_ = false;  // the recovery record was (being) written
  std::unique_ptr<File> dat_, bin_, work_dat_, work_bin_;
  std::vector<Range> removed_;              // sorted, disjoint
  std::vector<int64_t> removed_before_{0};  // [i]: bytes of removed_[0..i)
  int64_t dat_seen_ = 0;                    // .DAT size when last looked at
  int64_t records_done_ = 0;                // headers handled
  int64_t bin_done_ = 0;                    // .BIN bytes handled
  int64_t work_dat_size_ = 0;
  int64_t work_bin_size_ = 0;
  std::string failure_;
};

}  // namespace

bool DeleteUserMessages(const std::vector<int32_t>& users, std::string_view base_name,
                        bool by_sender) {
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
    } else if (SettleReplacement(f, stage, &done, &err)) {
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
