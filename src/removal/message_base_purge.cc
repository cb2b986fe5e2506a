#include "removal/message_base_purge.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "board/layouts.h"
#include "board/record_codec.h"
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
constexpr char kWorkSuffix[] = ".tamrel-work";
constexpr char kUndoSuffix[] = ".tamrel-undo";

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

// One purge of one base. The members hold the open files and the removed
// ranges; nothing else of the base is kept in memory.
class BasePurge {
 public:
  enum class Outcome { kNoHeaders, kNothingRemoved, kRewritten, kFailed };

  BasePurge(std::vector<int32_t> users, std::string_view base_name, bool by_sender)
      : users_(std::move(users)), base_(base_name), by_sender_(by_sender) {
    std::string dir = Trim(LoadedPaths().message_dir);
    dat_path_ = JoinPath(dir, base_ + ".DAT");
    bin_path_ = JoinPath(dir, base_ + ".BIN");
    qsc_path_ = JoinPath(dir, base_ + ".QSC");
    work_dat_path_ = dat_path_ + kWorkSuffix;
    work_bin_path_ = bin_path_ + kWorkSuffix;
    undo_path_ = dat_path_ + kUndoSuffix;
  }

  Outcome Run() {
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
      std::string ignored;
      GetEnv()->RemoveFile(work_dat_path_, &ignored);
      GetEnv()->RemoveFile(work_bin_path_, &ignored);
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
    if (FileExists(undo_path_)) {
      return Fail(undo_path_ + " is left from an interrupted purge; base left as it is");
    }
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

  // Replaces the header file and then the text file; when the second step
  // fails the first is undone from the old header file's second name.
  bool PutInPlace() {
    Env* env = GetEnv();
    std::string err;
    if (!env->LinkFile(dat_path_, undo_path_, &err)) {
      return Fail("can't keep the header file under a second name: " + err);
    }
    if (!env->ReplaceFile(work_dat_path_, dat_path_, &err)) {
      std::string ignored;
      env->RemoveFile(undo_path_, &ignored);
      return Fail("can't replace the header file: " + err);
    }
    if (!env->ReplaceFile(work_bin_path_, bin_path_, &err)) {
      std::string undo_err;
      if (!env->ReplaceFile(undo_path_, dat_path_, &undo_err)) {
        return Fail("can't replace the text file (" + err +
                    ") nor put the previous header file back (" + undo_err + "); it is " +
                    undo_path_);
      }
      return Fail("can't replace the text file: " + err + "; base left as it was");
    }
    if (!env->RemoveFile(undo_path_, &err)) {
      // The base is complete; only the spare name is left over.
      LogFailure(kProcedure, kModule,
                 base_ + ": purged, but can't remove " + undo_path_ + ": " + err);
    }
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
  std::string dat_path_, bin_path_, qsc_path_, work_dat_path_, work_bin_path_, undo_path_;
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

void RemoveLeftoverWorkFiles(const std::string& dir) {
  constexpr char kLeftovers[] = "RemoveLeftoverWorkFiles";
  std::string trimmed = Trim(dir);
  std::vector<std::string> names;
  std::string err;
  if (!GetEnv()->ListDir(trimmed, &names, &err)) {
    LogFailure(kLeftovers, kModule, "can't list " + trimmed + ": " + err);
    return;
  }
  for (const std::string& name : names) {
    std::string path = JoinPath(trimmed, name);
    if (EndsWithNoCase(name, kWorkSuffix)) {
      if (!GetEnv()->RemoveFile(path, &err)) {
        LogFailure(kLeftovers, kModule, "can't remove " + path + ": " + err);
      }
    } else if (EndsWithNoCase(name, kUndoSuffix)) {
      LogFailure(kLeftovers, kModule,
                 path +
                     " is left from an interrupted purge; its base is not purged until it "
                     "is dealt with");
    }
  }
}


}  // namespace tamrel
