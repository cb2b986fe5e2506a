#include "removal/text_file_switch.h"

#include <algorithm>
#include <memory>
#include <string>

#include "board/record_codec.h"
#include "board/record_io.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/late_text_move.h"
#include "removal/live_switch.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;

// A header in the new header file that the rewrite has to give a text
// position in the new text file: a copy the rewrite appended of a header
// the board wrote into the previous header file, or a header the board
// wrote into the new one, pointing into the previous text file.
struct LateHeader {
  int64_t at;  // byte offset in the new header file
  Header bytes;
  bool ours;
};

// The late headers found since the header file's switch, and the tail
// written for them: their texts after the texts the work text file held at
// that switch, in the order of the headers, then the text bytes no header
// claims yet (a store under way, whose header comes later). Each header's
// new position goes to the handoff.
class LateTail {
 public:
  // late: the late texts as the switch claims them.
  LateTail(BaseRewrite* rw, const FirstPassFound& first, const LateTexts& late,
           TextSwitchHandoff* out)
      : rw_(*rw), first_(first), late_(late), out_(*out) {}

  // The work text file's length at the header file's switch.
  void Start(int64_t bin_at_switch) { bin_at_switch_ = bin_at_switch; }
  void Add(LateHeader h) { headers_.push_back(std::move(h)); }
  std::vector<LateHeader>& headers() { return headers_; }
  // Something changed placed headers (a claim made on the late texts after the
  // switch, a copy written over): the next build starts again.
  void Changed() { ++version_; }

  // Writes the tail (see the class), noting each header's new position. What
  // an earlier call wrote for the same first headers stays: only the texts of
  // the headers found since go down, so that the call is short however much
  // the board stored, and the switch that follows it comes soon.
  bool Build();

 private:
  // True when the late headers are those the tail was built for, as they
  // were, with more after them in order: none was written over, none
  // waited for its text, and no text was claimed otherwise since.
  bool Extends() const;

  BaseRewrite& rw_;
  const FirstPassFound& first_;
  const LateTexts& late_;
  TextSwitchHandoff& out_;  // tail, fixes, pending and unplaced as last built
  std::vector<LateHeader> headers_;
  int64_t bin_at_switch_ = 0;
  // The tail as Build last wrote it, before the text bytes no header claims.
  struct BuiltTail {
    size_t headers = 0;     // the first late headers, placed in order
    int64_t bin_size = 0;   // the work text file's length after their texts
    int late_version = -1;  // version_ when it began
    bool waiting = false;   // a header's text was not all there
  } built_;
  int version_ = 0;  // counts the changes to placed headers
};

bool LateTail::Build() {
  if (!Extends()) {
    std::sort(headers_.begin(), headers_.end(),
              [](const LateHeader& a, const LateHeader& b) { return a.at < b.at; });
    built_ = BuiltTail{};
    built_.bin_size = bin_at_switch_;
    built_.late_version = version_;
    out_.tail = late_;
    out_.fixes.clear();
  }
  std::string err;
  if (!rw_.fresh.bin->Truncate(built_.bin_size, &err)) {
    return rw_.Fail("can't write " + rw_.f.work_bin + ": " + err);
  }
  rw_.fresh.bin_size = built_.bin_size;
  out_.unplaced.clear();
  for (size_t i = built_.headers; i < headers_.size(); ++i) {
    const LateHeader& l = headers_[i];
    TextRange r = TextOfHeader(l.bytes.data());
    if (r.end > rw_.old.bin_seen) {
      // Its text is not all there yet (a store that writes the header
      // first): it is pointed at the text once that comes.
      out_.unplaced.push_back({r, l.at});
      continue;
    }
    bool keep = true;
    int32_t offset = 0;
    std::string why;
    if (!rw_.PlaceLateMessage(first_, l.bytes.data(), l.ours, &out_.tail, &keep, &offset, &why)) {
      if (l.ours) return rw_.Fail(why);
      // The board's own header can't be placed: it stays as the board wrote it.
      rw_.result.notes.push_back(rw_.Line(why));
      continue;
    }
    if (keep && offset != TextOffsetOf(l.bytes.data())) out_.fixes.push_back({l.at, offset});
  }
  built_.headers = headers_.size();
  built_.bin_size = rw_.fresh.bin_size;
  built_.waiting = !out_.unplaced.empty();
  out_.pending.clear();
  for (TextRange gap : out_.tail.Unclaimed(rw_.old.bin_seen)) {
    int64_t begin = 0;
    std::string why;
    if (!rw_.CopyLateText(gap, &begin, &why)) return rw_.Fail(why);
    out_.pending.push_back({gap, begin});
  }
  return true;
}

bool LateTail::Extends() const {
  size_t n = built_.headers;
  if (built_.late_version != version_ || built_.waiting || n > headers_.size()) {
    return false;
  }
  auto by_place = [](const LateHeader& a, const LateHeader& b) { return a.at < b.at; };
  return std::is_sorted(headers_.begin() + static_cast<std::ptrdiff_t>(n), headers_.end(),
                        by_place) &&
         (n == 0 || n == headers_.size() || headers_[n - 1].at < headers_[n].at);
}

class TextFileSwitch : public SwitchFollower {
 public:
  TextFileSwitch(BaseRewrite* rw, const FirstPassFound& first, const HeaderSwitchHandoff& in,
                 TextSwitchHandoff* out)
      : rw_(*rw),
        first_(first),
        in_(in),
        out_(*out),
        late_(in.late),
        tail_(rw, first, late_, out) {}

  // Where the looks start from: the new header file as the header file's
  // switch left it, with the copies made in its moment. False (recorded)
  // when the text file can't be measured.
  bool Begin() {
    new_dat_seen_ = rw_.fresh.dat_size;
    seen_ = late_;
    tail_.Start(rw_.fresh.bin_size);
    for (const auto& [at, header] : in_.copies) {
      tail_.Add({at, header, true});
      Seen(header.data());
    }
    // A store whose text went into the text file before the switch may have
    // measured the previous header file: it is waited for, and so is one
    // that may have measured the new one before a copy of the rewrite's went
    // down there (it would write over the copy).
    std::string err;
    begun_ = rw_.old.bin->Size(&err);
    return begun_ >= 0 || rw_.Fail("can't measure the text file: " + err);
  }

  Ended Run() {
    if (!Begin()) return Ended::kDatReplaced;
    WriterWait wait(rw_.env);
    std::string why;
    switch (RunLiveSwitch(rw_.env, this, rw_.f.work_bin, rw_.f.bin, &wait, &why)) {
      case SwitchEnd::kSwitched:
        break;
      case SwitchEnd::kFailed:
        return Ended::kDatReplaced;
      case SwitchEnd::kRefused:
      case SwitchEnd::kHeldEveryTry:
        return Failed("can't replace the text file: " + why);
      case SwitchEnd::kNoQuietMoment:
        return Failed(rw_.TooBusy("text file", first_.owners.size()));
    }
    if (out_.writer_at_switch) out_.new_file_fence = std::move(new_file_fence_);
    fence_.reset();
    if (!handed_over_) Handoff();
    return Ended::kGoOn;
  }

  // One look at both header files and the previous text file; at a quiet
  // moment, the tail is built and the switch is tried.
  Prepared Prepare(WriterWait* wait) override {
    // The users' messages the last look left out go to the disk before
    // this look, never between a look and the switch: once the text file
    // is switched, the archive holds the only copy of their texts.
    if (std::string why; !rw_.FlushArchive(&why)) return Refuse(why);
    int64_t dat_now = 0, bin_now = 0;
    bool waiting = false;
    int64_t heard = new_dat_seen_;
    if (!LookAtPrevious(&dat_now, &bin_now) || !LookAtNewHeaders(&waiting) ||
        !CopyOldHeaders(dat_now, bin_now, &waiting)) {
      return Prepared::kFailed;
    }
    if (dat_now != rw_.old.dat_seen || bin_now != rw_.old.bin_seen || heard != new_dat_seen_) {
      wait->Progress();
    }
    rw_.old.dat_seen = dat_now;
    rw_.old.bin_seen = bin_now;
    bin_now_ = bin_now;
    bool under_way = waiting || rw_.old.HeaderUnderWay(dat_now);
    if (!to_copy_.empty() && !under_way && !StoreUnderWay() && !AppendCopies()) {
      return Prepared::kFailed;
    }
    // The text file goes in place only at a quiet moment: every text in the
    // previous text file has its header (a text waited for in vain aside)
    // and every header its text. A store under way at the switch could
    // name a place that means another text in the new file.
    bool ready =
        !under_way && to_copy_.empty() && AllClaimedBelow(std::max({begun_, copy_guard_, bin_now}));
    if (!ready && !give_up_) {
      give_up_ = !wait->Pause();
      // A text without its header that showed no progress for the idle
      // bound is a store that died: it holds no copy back any more, and
      // the next look appends them.
      if (give_up_ && wait->Idle()) rw_.old.stale_below = std::max(rw_.old.stale_below, bin_now);
      if (give_up_ && (under_way || (!to_copy_.empty() && StoreUnderWay()))) {
        return Refuse(kStalledStore);
      }
      if (give_up_ && !wait->Idle()) return Refuse(rw_.TooBusy("text file", first_.owners.size()));
      return Prepared::kLookAgain;
    }
    // Nothing copies a header of the previous header file into the new one
    // after the text file's switch: one still waiting to go there fails
    // the rewrite rather than be dropped.
    if (!to_copy_.empty()) return Refuse(kStalledStore);
    if (!tail_.Build()) return Prepared::kFailed;
    // This look left out a message of the users: it goes to the disk, and
    // the board is looked at again, within the wait's bounds (a board
    // that stores to them at every look is a board that goes on storing).
    if (rw_.ArchiveUnflushed()) {
      return wait->Pause() ? Prepared::kLookAgain
                           : Refuse(rw_.TooBusy("text file", first_.owners.size()));
    }
    // A board program that has the text file open is storing into it
    // (Windows): a rename would wait for it, and its text would go into
    // the previous file after the last look.
    if (rw_.env.HeldOpen(rw_.f.bin)) return Prepared::kHeld;
    // From here to the switch a board program that opens the previous text
    // file for writing waits (where the system can make it: Linux), so
    // that nothing goes into it after the last look unseen; one that has
    // it open for writing now is storing into it and is waited for, as a
    // store under way is.
    FenceState fence_state = FenceState::kNone;
    if (!fence_wait_over_) fence_ = rw_.env.FenceWriters(rw_.old.bin.get(), &fence_state);
    if (fence_state == FenceState::kInUse) {
      if (wait->Pause()) {
        fence_.reset();
        return Prepared::kLookAgain;
      }
      // A program that keeps the text file open for writing all along
      // stores between the looks like any other: the switch goes on
      // without the fence.
      fence_wait_over_ = true;
    }
    return Prepared::kTry;
  }

  // The last look comes at the last moment before the switch. A program
  // that began opening the previous text file meanwhile would write there
  // after the switch: the switch waits for it.
  bool StillAsLooked(WriterWait*, bool* failed) override {
    int64_t dat_last = 0, bin_last = 0;
    *failed = !LookAtPrevious(&dat_last, &bin_last);
    if (*failed || bin_last != bin_now_ || dat_last != rw_.old.dat_seen ||
        (fence_ && fence_->Knocked())) {
      return false;
    }
    // The board's programs stay out of the new text file until the
    // rewrite is done with the moment of the switch (Linux; Windows
    // keeps them out in the switch itself).
    FenceState ignored;
    new_file_fence_ = rw_.env.FenceWriters(rw_.fresh.bin.get(), &ignored);
    return true;
  }

  // What went into the previous text file between that look and the
  // switch goes into the new one before the board's next text can. A
  // program that began opening the previous text file right before the
  // switch writes there once the fence is gone: the follow-up watches it,
  // and keeps the board out of the new text file (where the fence holds)
  // until its text is moved.
  void CarryInMoment() override {
    Handoff();
    out_.writer_at_switch = fence_ && fence_->Knocked();
    std::string why;
    if (!LateTextMove(&rw_, &out_, &why).SinceTheTail()) {
      rw_.result.notes.push_back(rw_.Line(why));
      out_.follow = false;
    }
  }

  void Missed(bool another_program, WriterWait* wait) override {
    fence_.reset();
    new_file_fence_.reset();
    SwitchFollower::Missed(another_program, wait);
  }

 private:
  // What the follow-up after the switch starts from.
  void Handoff() {
    handed_over_ = true;
    out_.new_dat_seen = new_dat_seen_;
    out_.bin_at_switch = rw_.fresh.bin_size;
    out_.tail_end_old = rw_.old.bin_seen;
  }

  Ended Failed(std::string why) {
    rw_.Fail(std::move(why));
    return Ended::kDatReplaced;
  }
  Prepared Refuse(std::string why) {
    rw_.Fail(std::move(why));
    return Prepared::kFailed;
  }

  bool LookAtPrevious(int64_t* dat_now, int64_t* bin_now) {
    std::string why;
    return rw_.old.Look(rw_.env, rw_.f, false, dat_now, bin_now, &why) || rw_.Fail(why);
  }

  // Reads the complete headers in bytes [from, to) of file for visit; a
  // failed read fails the rewrite.
  bool ForEachRecord(File* file, int64_t from, int64_t to, const HeaderVisit& visit) {
    std::string why;
    return ReadHeaders(file, from, to, &why, visit) || (!why.empty() && rw_.Fail(why));
  }

  // Reads the headers the board wrote into the new header file since the
  // last look. A place that held one of the rewrite's copies and now holds
  // another header was taken by a board program that measured the file
  // before the copy went down: the copy is appended again.
  bool LookAtNewHeaders(bool* waiting) {
    std::string err;
    int64_t size = rw_.fresh.dat->Size(&err);
    if (size < 0) return rw_.Fail("can't measure the header file: " + err);
    if (size % kHeaderSize != 0) *waiting = true;
    // Only a copy of the rewrite's can be written over (the board writes at
    // the end as it measured it); each is read again.
    Header now(mh::kSize);
    for (LateHeader& l : tail_.headers()) {
      if (!l.ours) continue;
      if (!ReadExactly(rw_.fresh.dat.get(), l.at, now.data(), now.size(), &err)) {
        return rw_.Fail("can't read the header file: " + err);
      }
      if (now == l.bytes) continue;
      to_copy_.push_back(l.bytes);
      Seen(now.data());
      tail_.Changed();
      l.bytes = now;
      l.ours = false;
      rw_.fresh.copies.erase(l.at);
    }
    int64_t from = new_dat_seen_;
    new_dat_seen_ = std::max(new_dat_seen_, size / kHeaderSize * kHeaderSize);
    return ForEachRecord(rw_.fresh.dat.get(), from, new_dat_seen_,
                         [&](int64_t at, const uint8_t* header) {
                           if (rw_.fresh.copies.count(at) == 0) {
                             tail_.Add({at, Header(header, header + mh::kSize), false});
                             Seen(header);
                           }
                           return true;
                         });
  }

  // Appends the copies waiting to go into the new header file. Only at a
  // moment when no store is under way: a board program that measured the
  // header file before a copy went down writes its header over it.
  bool AppendCopies() {
    for (const Header& h : to_copy_) {
      int64_t at = 0;
      std::string why;
      if (!rw_.AppendHeaderCopy(h, &at, &why)) return rw_.Fail(why);
      tail_.Add({at, h, true});
      int64_t bin_now = rw_.old.bin->Size(&why);
      if (bin_now < 0) return rw_.Fail("can't measure the text file: " + why);
      copy_guard_ = std::max(copy_guard_, bin_now);
    }
    to_copy_.clear();
    return true;
  }

  // Takes the headers the board wrote into the previous header file after
  // its switch for copying into the new one, as they are (their texts are in
  // the previous text file, which is still in place); a message of the
  // users is left out.
  bool CopyOldHeaders(int64_t dat_now, int64_t bin_now, bool* waiting) {
    bool ok =
        ForEachRecord(rw_.old.dat.get(), rw_.old.headers_done * kHeaderSize,
                      dat_now / kHeaderSize * kHeaderSize, [&](int64_t, const uint8_t* header) {
                        TextRange r = TextOfHeader(header);
                        if (r.end > bin_now) {
                          *waiting = true;
                          return false;
                        }
                        Seen(header);
                        if (rw_.Owned(header)) {
                          std::string why;
                          if (!rw_.ArchiveMessage(-1, header, &why, bin_now)) {
                            return rw_.Fail(why);
                          }
                          late_.Claim(r, -1);
                          tail_.Changed();
                        } else {
                          to_copy_.emplace_back(header, header + mh::kSize);
                        }
                        ++rw_.old.headers_done;
                        return true;
                      });
    return ok || *waiting;
  }

  // Notes the text a header found after the header file's switch claims
  // (one the board wrote into either header file, or one waiting to be
  // copied).
  void Seen(const uint8_t* header) {
    TextRange r = TextOfHeader(header);
    seen_.Claim(r, 0);
    seen_end_ = std::max(seen_end_, r.end);
  }

  // True when every text byte of the previous text file below end belongs
  // to a header seen (and every such header's text is there).
  bool AllClaimedBelow(int64_t end) const {
    return seen_end_ <= rw_.old.bin_seen && seen_.Unclaimed(end).empty();
  }

  // A store is under way: a text without its header (its program may have
  // measured the header file already), left aside a text waited for in vain.
  bool StoreUnderWay() const {
    if (seen_end_ > rw_.old.bin_seen) return true;
    std::vector<TextRange> open = seen_.Unclaimed(rw_.old.bin_seen);
    return std::any_of(open.begin(), open.end(),
                       [&](TextRange r) { return r.end > rw_.old.stale_below; });
  }

  BaseRewrite& rw_;
  const FirstPassFound& first_;
  const HeaderSwitchHandoff& in_;
  TextSwitchHandoff& out_;    // tail, fixes, pending and unplaced as last built
  LateTexts late_;            // the late texts as claimed, from the header file's switch on
  bool handed_over_ = false;  // out_ holds where the follow-up starts

  int64_t begun_ = 0;             // the previous text file's length as the step began
  int64_t bin_now_ = 0;           // its length at the last look before a try
  bool give_up_ = false;          // the wait for a quiet moment is over
  bool fence_wait_over_ = false;  // the wait for a writer that keeps the file open is over
  // Keeps the board's programs out of the previous text file from the
  // look before a try to the switch, and out of the new one in the moment.
  std::unique_ptr<WriterFence> fence_, new_file_fence_;

  int64_t new_dat_seen_ = 0;     // bytes of the new header file looked at
  std::vector<Header> to_copy_;  // headers waiting to be copied into it
  LateTexts seen_;               // late_ with the texts of the headers found since
  int64_t seen_end_ = 0;         // where the last of those texts ends
  int64_t copy_guard_ = 0;       // the previous text file's length after the last copy
  LateTail tail_;                // the late headers, and the tail as last built for them
};

}  // namespace

Ended SwitchTextFile(BaseRewrite* rw, const FirstPassFound& first, const HeaderSwitchHandoff& in,
                     TextSwitchHandoff* handoff) {
  return TextFileSwitch(rw, first, in, handoff).Run();
}

std::unique_ptr<SwitchFollower> TextFileSwitchFollower(BaseRewrite* rw, const FirstPassFound& first,
                                                       const HeaderSwitchHandoff& in,
                                                       TextSwitchHandoff* handoff) {
  auto follower = std::make_unique<TextFileSwitch>(rw, first, in, handoff);
  if (!follower->Begin()) return nullptr;
  return follower;
}

}  // namespace tamrel
