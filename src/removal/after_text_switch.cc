#include "removal/after_text_switch.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/record_codec.h"
#include "board/record_io.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/late_text_move.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;
using Pending = TextSwitchHandoff::Pending;

// Looks at the previous files after the text file's switch for writes that
// were under way in them.
constexpr int kSettleRounds = 2;

class StoresUnderWay {
 public:
  StoresUnderWay(BaseRewrite* rw, const FirstPassFound& first, TextSwitchHandoff* handoff)
      : rw_(*rw), first_(first), s_(*handoff), move_(rw, handoff, &failure_) {}

  void Run() {
    if (!move_.SinceTheTail() || !WatchWriterAtSwitch() || !ApplyFixes() || !Follow()) {
      rw_.result.notes.push_back(rw_.Line(failure_));
    }
  }

  // After a moment of the switch that could not move what came in it
  // (noted there): nothing more is followed, but the headers placed in the
  // tail still get their texts' new positions, which lie in the new text
  // file whatever came after them.
  void FixesOnly() {
    if (!ApplyFixes()) rw_.result.notes.push_back(rw_.Line(failure_));
  }

 private:
  // A program that began opening the previous text file for writing in the
  // moment of the switch writes its text there now. It is moved to the new
  // text file as soon as it is there, before that program's next store puts
  // a text into the new file ahead of it: the board is kept out of the new
  // file meanwhile where the system allows, and the previous one is looked
  // at every 100 us until no program has it open for writing any more
  // (within the idle bound; the follow below goes on after it).
  bool WatchWriterAtSwitch() {
    if (!s_.writer_at_switch) return true;
    const int64_t until = rw_.env.NowMicros() + AppendWaitSettings().idle_ms * 1000;
    for (;;) {
      FenceState state = FenceState::kNone;
      std::unique_ptr<WriterFence> fence = rw_.env.FenceWriters(rw_.old.bin.get(), &state);
      fence.reset();
      if (!move_.SinceTheTail()) return false;
      if (state != FenceState::kInUse || rw_.env.NowMicros() > until) break;
      rw_.env.SleepForMicroseconds(100);
    }
    s_.new_file_fence.reset();
    return true;
  }

  bool Fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  bool ApplyFixes() {
    for (const TextSwitchHandoff::Fix& fix : s_.fixes) {
      if (!PutTextOffset(fix.at, fix.offset)) return false;
    }
    s_.fixes.clear();
    return true;
  }

  bool PutTextOffset(int64_t header_at, int32_t offset) {
    std::string err;
    uint8_t bytes[4];
    PutInt32(bytes, Int32Field{0}, offset);
    if (!rw_.fresh.dat->WriteAt(header_at + static_cast<int64_t>(mh::kTextOffset.offset), bytes,
                                sizeof bytes, &err)) {
      return Fail(
          "purged, but can't correct the text position of a message stored "
          "meanwhile: " +
          err);
    }
    return true;
  }

  // The texts that were still waiting for their headers and texts a board
  // program still wrote into the previous text file get their headers
  // pointed at them when those come, in either header file. Waits while
  // such a store is under way.
  bool Follow() {
    WriterWait wait(rw_.env);
    // The first look comes at once: a text that went into the previous text
    // file in the moment of its switch is best moved before the board stores
    // the next one into the new file.
    for (int round = 0;; ++round) {
      // Asked before the look: a program that has a previous file open for
      // writing by then is given the grace below; one that has not can't
      // write there any more.
      const bool nobody_writes = NobodyWrites(rw_.env, {rw_.old.bin.get(), rw_.old.dat.get()});
      std::string err;
      int64_t old_bin = rw_.old.bin->Size(&err);
      int64_t old_dat = old_bin < 0 ? -1 : rw_.old.dat->Size(&err);
      int64_t new_dat = old_dat < 0 ? -1 : rw_.fresh.dat->Size(&err);
      if (old_bin < 0 || old_dat < 0 || new_dat < 0) {
        return Fail("purged, but can't look for messages stored meanwhile: " + err);
      }
      bool progress = old_bin != s_.tail_end_old || old_dat / kHeaderSize > rw_.old.headers_done ||
                      new_dat > s_.new_dat_seen;
      if (old_bin > s_.tail_end_old) {
        if (!move_.Move({s_.tail_end_old, old_bin})) return false;
        s_.tail_end_old = old_bin;
      }
      if (!PlaceWaitingHeaders() || !PointNewHeaders(new_dat) ||
          !CopyLateOldHeaders(old_dat, old_bin)) {
        return false;
      }
      if (progress) wait.Progress();
      // Texts that were waited for in vain before the switch are not waited
      // for again.
      bool awaited = !s_.unplaced.empty() ||
                     std::any_of(s_.pending.begin(), s_.pending.end(), [&](const Pending& p) {
                       return p.old_range.begin >= rw_.old.stale_below;
                     });
      if (awaited) {
        if (!wait.Pause()) break;
      } else {
        if (round >= kSettleRounds || nobody_writes) break;
        GraceForWriter(rw_.env);
      }
    }
    if (!s_.unplaced.empty()) {
      rw_.result.notes.push_back(
          rw_.Line(DecimalText(static_cast<int64_t>(s_.unplaced.size())) +
                   " message(s) stored during the purge did not get their texts in time and "
                   "point where the board put them"));
    }
    // Text bytes without a header that were there when the purge began are
    // left over from a store that never finished, and stay as they were.
    int64_t bytes = 0;
    for (const Pending& p : s_.pending) {
      bytes += std::max<int64_t>(
          0, p.old_range.end - std::max(p.old_range.begin, rw_.old.bin_start) - p.claimed);
    }
    rw_.NoteUnclaimed(bytes);
    return true;
  }

  enum class Found {
    kPlaced,  // *new_begin says where it lies in the new text file
    kNotYet,  // it goes on past what was moved so far (its end was still being written)
    kNone,    // it begins in no pending piece
  };

  // Where the text r (in the previous text file) went, when it begins in a
  // pending piece (a piece moved whole may hold several texts); a piece goes
  // once all of it is claimed. A text that went over in pieces with the
  // board's own appends between them goes once more, whole. False when that
  // fails.
  bool ClaimPending(TextRange r, int64_t* new_begin, Found* found) {
    *found = Found::kNone;
    if (r.empty()) return true;
    auto p = std::find_if(s_.pending.begin(), s_.pending.end(), [&](const Pending& q) {
      return q.old_range.begin <= r.begin && r.begin < q.old_range.end;
    });
    if (p == s_.pending.end()) return true;
    if (r.end <= p->old_range.end) {
      *new_begin = p->new_begin + (r.begin - p->old_range.begin);
      p->claimed += r.end - r.begin;
      if (p->claimed >= p->old_range.end - p->old_range.begin) s_.pending.erase(p);
      *found = Found::kPlaced;
      return true;
    }
    if (r.end > s_.tail_end_old) {
      *found = Found::kNotYet;
      return true;
    }
    if (!move_.Append(r, new_begin)) return false;
    for (auto q = s_.pending.begin(); q != s_.pending.end();) {
      int64_t shared = std::min(q->old_range.end, r.end) - std::max(q->old_range.begin, r.begin);
      if (shared > 0) q->claimed += shared;
      if (q->claimed >= q->old_range.end - q->old_range.begin) {
        q = s_.pending.erase(q);
      } else {
        ++q;
      }
    }
    *found = Found::kPlaced;
    return true;
  }

  // Headers seen before their texts: pointed at them once they came.
  bool PlaceWaitingHeaders() {
    for (auto u = s_.unplaced.begin(); u != s_.unplaced.end();) {
      int64_t begin = 0;
      Found found = Found::kNone;
      if (!ClaimPending(u->old_range, &begin, &found)) return false;
      if (found != Found::kPlaced) {
        ++u;
        continue;
      }
      if (!PutTextOffset(u->at, static_cast<int32_t>(begin + 1))) return false;
      u = s_.unplaced.erase(u);
    }
    return true;
  }

  // Reads the complete headers in bytes [from, to) of file for visit; a
  // failed read ends the follow-up.
  bool ForEachRecord(File* file, int64_t from, int64_t to, const HeaderVisit& visit) {
    std::string why;
    return ReadHeaders(file, from, to, &why, visit) || (!why.empty() && Fail(why));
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
    int64_t from = s_.new_dat_seen;
    s_.new_dat_seen = std::max(s_.new_dat_seen, new_dat / kHeaderSize * kHeaderSize);
    if (s_.new_dat_seen <= from) return true;
    std::string err;
    int64_t new_bin = rw_.fresh.bin->Size(&err);
    if (new_bin < 0) return Fail("purged, but can't look for messages stored meanwhile: " + err);
    return ForEachRecord(rw_.fresh.dat.get(), from, new_dat / kHeaderSize * kHeaderSize,
                         [&](int64_t at, const uint8_t* header) {
                           if (rw_.fresh.copies.count(at) != 0) return true;
                           TextRange r = TextOfHeader(header);
                           if (StoredIntoNewTextFile(r, new_bin)) return true;
                           int64_t begin = 0;
                           Found found = Found::kNone;
                           if (!ClaimPending(r, &begin, &found)) return false;
                           if (found == Found::kNotYet) s_.unplaced.push_back({r, at});
                           if (found != Found::kPlaced) return true;
                           auto offset = static_cast<int32_t>(begin + 1);
                           return offset == TextOffsetOf(header) || PutTextOffset(at, offset);
                         });
  }

  // True when text r of the new text file (new_bin long) lies in what the
  // board appended to it after its switch, none of it moved there by the
  // purge.
  bool StoredIntoNewTextFile(TextRange r, int64_t new_bin) const {
    if (r.empty() || r.begin < s_.bin_at_switch || r.end > new_bin) return false;
    return std::none_of(s_.moved.begin(), s_.moved.end(),
                        [&](TextRange m) { return m.begin < r.end && r.begin < m.end; });
  }

  // Headers a board program still wrote into the previous header file after
  // the text file's switch: copied into the new header file, pointed at
  // their moved texts.
  bool CopyLateOldHeaders(int64_t old_dat, int64_t old_bin) {
    bool stopped = false;  // a header whose text is not all there: the next look takes it
    bool ok = ForEachRecord(
        rw_.old.dat.get(), rw_.old.headers_done * kHeaderSize, old_dat / kHeaderSize * kHeaderSize,
        [&](int64_t, const uint8_t* header) {
          if (TextOfHeader(header).end > old_bin) {
            stopped = true;
            return false;
          }
          ++rw_.old.headers_done;
          // A message of the users leaves the board here: the
          // archive keeps it, as the switches' looks do. One the
          // archive can't take stays, and is noted.
          if (rw_.Owned(header)) {
            std::string why;
            if (rw_.ArchiveMessage(-1, header, &why, old_bin)) return true;
            rw_.result.notes.push_back(
                rw_.Line(why + "; a message stored meanwhile stays in the base"));
          }
          Header h(header, header + mh::kSize);
          int64_t begin = 0;
          Found found = Found::kNone;
          if (!ClaimPending(TextOfHeader(header), &begin, &found)) return false;
          if (found == Found::kPlaced) {
            PutInt32(h.data(), mh::kTextOffset, static_cast<int32_t>(begin + 1));
          } else {
            int32_t offset = 0;
            bool keep = true;
            std::string why;
            if (!rw_.PlaceLateMessage(first_, header, true, &s_.tail, &keep, &offset, &why)) {
              return Fail(why);
            }
            if (!keep) return true;
            PutInt32(h.data(), mh::kTextOffset, offset);
          }
          int64_t at = 0;
          std::string why;
          return rw_.AppendHeaderCopy(h, &at, &why) || Fail(why);
        });
    return ok || stopped;
  }

  BaseRewrite& rw_;
  const FirstPassFound& first_;
  TextSwitchHandoff& s_;
  std::string failure_;  // why the follow-up ended early
  LateTextMove move_;
};

}  // namespace

void FollowStoresUnderWay(BaseRewrite* rw, const FirstPassFound& first, TextSwitchHandoff handoff) {
  StoresUnderWay follow(rw, first, &handoff);
  if (handoff.follow) {
    follow.Run();
  } else {
    follow.FixesOnly();
  }
}

}  // namespace tamrel
