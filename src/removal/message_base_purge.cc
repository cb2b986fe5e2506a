#include "removal/message_base_purge.h"

#include <algorithm>
#include <memory>
#include <set>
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
    text_floor_ = bin_done_;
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
  // covers to the work file.
  bool CopyText(int64_t from, int64_t to) {
    std::vector<char> buf(kTextChunk);
    std::string err;
    auto next = std::partition_point(removed_.begin(), removed_.end(),
                                     [&](const Range& x) { return x.end <= from; });
    for (int64_t at = from; at < to;) {
      if (next != removed_.end() && next->begin <= at) {
        at = next->end;
        ++next;
        continue;
      }
      int64_t stop = std::min(to, at + static_cast<int64_t>(buf.size()));
      if (next != removed_.end()) stop = std::min(stop, next->begin);
      size_t n = static_cast<size_t>(stop - at);
      if (!ReadExactly(bin_.get(), at, buf.data(), n, &err)) {
        return Fail("can't read the text file: " + err);
      }
      if (!work_bin_->WriteAt(work_bin_size_, buf.data(), n, &err)) {
        return Fail("can't write " + work_bin_path_ + ": " + err);
      }
      work_bin_size_ += static_cast<int64_t>(n);
      at = stop;
    }
    return true;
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
    return PutInPlace();
  }

  // Replaces the header file, then the text file. The board may store a
  // message at any moment, and a message is two writes (its text at the end
  // of the text file, then its header, whose TextOffset is the text file's
  // length before the text): so the old files stay open, and what lands in
  // them, or in the new header file while the old text file is still in
  // place, is carried over with its text position made to fit the new text
  // file. When the text file cannot be replaced, the old header file is put
  // back from its second name, with the headers stored into the new one.
  bool PutInPlace() {
    Env* env = GetEnv();
    std::string err;
    if (!bin_) {
      // A text file the board creates from here on must be one the purge
      // keeps open, or a text stored into it just before the switch is lost.
      bin_ = env->OpenFile(bin_path_, OpenMode::kWrite, &err);
      if (!bin_) return Fail("can't create the text file: " + err);
    }
    if (!env->LinkFile(dat_path_, undo_path_, &err)) {
      return Fail("can't keep the header file under a second name: " + err);
    }
    if (!env->ReplaceFile(work_dat_path_, dat_path_, &err)) {
      std::string ignored;
      env->RemoveFile(undo_path_, &ignored);
      return Fail("can't replace the header file: " + err);
    }
    // work_dat_ is the base's header file from here on.
    new_dat_done_ = work_dat_size_;
    // The text file goes in place right after a look that found nothing
    // new, so whatever was carried over is flushed first and looked again.
    for (int flushes = 0;; ++flushes) {
      bool carried = false;
      if (!Settle(&carried)) return Undo();
      if ((flushes > 0 && !carried) || flushes == kFlushRounds) break;
      if (!work_bin_->Sync(&err) || !work_dat_->Sync(&err)) {
        Fail("can't flush the work copies: " + err);
        return Undo();
      }
    }
    bin_at_switch_ = work_bin_size_;
    // A header the board puts into the new header file before this point
    // counts in the old text file, whatever it points at.
    dat_at_switch_ = work_dat_->Size(&err);
    if (dat_at_switch_ < 0) {
      Fail("can't measure the header file: " + err);
      return Undo();
    }
    if (!env->ReplaceFile(work_bin_path_, bin_path_, &err)) {
      Fail("can't replace the text file: " + err + "; base left as it was");
      return Undo();
    }
    // work_bin_ is the base's text file from here on; the base is purged.
    if (!env->RemoveFile(undo_path_, &err)) {
      // Only the spare name is left over.
      LogFailure(kProcedure, kModule,
                 base_ + ": purged, but can't remove " + undo_path_ + ": " + err);
    }
    if (!ApplyFixes() || !CarryAfterSwitch() || !work_bin_->Sync(&err) ||
        !work_dat_->Sync(&err)) {
      if (failure_.empty()) Fail("purged, but can't flush the new files: " + err);
      LogFailure(kProcedure, kModule, failure_);
    }
    CloseAll();
    return true;
  }

  // True when record is one of the headers this purge appended to the new
  // header file (it is then no longer looked for).
  bool IsOurs(const uint8_t* record) {
    for (auto it = ours_.begin(); it != ours_.end(); ++it) {
      if (std::equal(it->begin(), it->end(), record)) {
        ours_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool AppendHeader(const uint8_t* header, int32_t offset) {
    std::string err;
    std::vector<uint8_t> record(header, header + mh::kSize);
    PutInt32(record.data(), mh::kTextOffset, offset);
    if (!work_dat_->Append(record.data(), record.size(), &err)) {
      return Fail("can't write the header file: " + err);
    }
    ours_.push_back(std::move(record));
    return true;
  }

  // Reads the complete records [from, to) of file (bytes), for visit(at, header).
  template <typename Visit>
  bool ForEachRecord(File* file, int64_t from, int64_t to, Visit visit) {
    std::vector<uint8_t> buf(mh::kSize);
    std::string err;
    for (int64_t at = from; at + kHeaderSize <= to; at += kHeaderSize) {
      if (!ReadExactly(file, at, buf.data(), buf.size(), &err)) {
        return Fail("can't read the header file: " + err);
      }
      if (!visit(at, buf.data())) return false;
    }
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
      int64_t bin_now = std::max<int64_t>(GetEnv()->FileSize(bin_path_), 0);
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
          bin_ = GetEnv()->OpenFile(bin_path_, OpenMode::kRead, &err);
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
    if (before < 0 || !work_bin_->Append(text.data(), text.size(), &err)) {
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

  // The text file could not be replaced: the old header file goes back in
  // place, and the headers stored into the new one meanwhile (which count in
  // the old text file) go with it.
  bool Undo() {
    Env* env = GetEnv();
    std::string err;
    if (!env->ReplaceFile(undo_path_, dat_path_, &err)) {
      failure_ += "; nor can the previous header file be put back (" + err + "); it is " +
                  undo_path_;
      return false;
    }
    const std::string why = failure_;
    std::string late;
    int64_t new_dat = work_dat_->Size(&err);
    bool ok = new_dat >= 0 &&
              ForEachRecord(work_dat_.get(), work_dat_size_, new_dat,
                            [&](int64_t, const uint8_t* header) {
                              if (!IsOurs(header)) {
                                late.append(reinterpret_cast<const char*>(header), mh::kSize);
                              }
                              return true;
                            });
    if (ok && !late.empty()) {
      auto dat = env->OpenFile(dat_path_, OpenMode::kWrite, &err);
      ok = dat && dat->Append(late.data(), late.size(), &err);
    }
    failure_ = why;
    if (!ok) failure_ += "; messages stored meanwhile may be missing: " + err;
    return false;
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
  std::vector<std::vector<uint8_t>> ours_;  // headers this purge appended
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
