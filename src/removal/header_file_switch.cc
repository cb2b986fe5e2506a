#include "removal/header_file_switch.h"

#include <algorithm>
#include <memory>
#include <string>

#include "board/record_codec.h"
#include "common/file_util.h"
#include "removal/append_wait.h"
#include "removal/live_switch.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;

// Quiet moments spent putting the work copies, the recovery record and the
// second name on the disk before the header file's switch (each round's
// flushes outlast the moment, so the next quiet one is waited for). On a
// board that stores in every round, the switch goes ahead after them with
// what the board stored since the last round carried but not flushed, and
// the record written again with the counts of the moment: a power cut then
// keeps the record of either write, and of the headers carried last a
// first part (what is appended goes down in order), which the next run's
// put-back allows for (CopiesNamedByRecord, WriteHeadersToPutBack).
constexpr int kFlushRounds = 3;
// Looks inside a try at the switch that carry what the board stored since
// the look before; the last of them must find nothing new.
constexpr int kLastLookRounds = 4;

class HeaderFileSwitch : public SwitchFollower {
 public:
  HeaderFileSwitch(BaseRewrite* rw, const FirstPassFound& first, HeaderSwitchHandoff* out)
      : rw_(*rw), first_(first), out_(*out) {
    out_.late = LateTexts(first.floor);
  }

  Ended Run() {
    std::string err;
    if (rw_.carry_late && !rw_.old.bin) {
      // A text file the board creates from here on must be one the rewrite
      // holds, or a text stored into it just before the switch is lost.
      rw_.old.bin = rw_.env.OpenFile(rw_.f.bin, OpenMode::kWrite, &err);
      if (!rw_.old.bin) return Leave("can't create the text file: " + err);
    }
    WriterWait wait(rw_.env);
    // Where a replaced file does not stay open to its holders, nobody may
    // hold it across its replacement, the rewrite included.
    if (!rw_.carry_late) return SwitchClosed(&wait);
    std::string why;
    switch (RunLiveSwitch(rw_.env, this, rw_.f.work_dat, rw_.f.dat, &wait, &why)) {
      case SwitchEnd::kSwitched:
        if (!carried_) return Ended::kDatReplaced;
        break;
      case SwitchEnd::kFailed:
        return Left();
      case SwitchEnd::kRefused:
      case SwitchEnd::kHeldEveryTry:
        return Leave("can't replace the header file: " + why);
      case SwitchEnd::kNoQuietMoment:
        return Leave(rw_.TooBusy("header file", first_.owners.size()));
    }
    // The switch and what the moment carried on the disk, then the record
    // that counts it, before the text file's switch counts on them. (The
    // users' messages carried past are still in the previous header file,
    // which a power cut before the text file's switch puts back: that switch
    // takes them to the archive's disk first.)
    if (!rw_.fresh.Sync(&why) || !SyncDirectoryOf(rw_.env, rw_.f.dat, &err)) {
      rw_.Fail(why.empty() ? "can't flush the directory of the header file: " + err : why);
      return Ended::kDatReplaced;
    }
    if (!FlushRecoveryRecord(rw_.env, rw_.f, &err)) {
      rw_.Fail("can't flush the recovery record: " + err);
      return Ended::kDatReplaced;
    }
    return Ended::kGoOn;
  }

  // One look: what the board stored since goes into the work copies; at a
  // quiet moment, the rewrite goes on the disk and the switch is tried.
  Prepared Prepare(WriterWait* wait) override {
    int64_t dat_now = 0, bin_now = 0;
    bool waiting = false;
    if (!Look(&dat_now, &bin_now)) return Prepared::kFailed;
    if (dat_now != rw_.old.dat_seen || bin_now != rw_.old.bin_seen) wait->Progress();
    if (!CarryIntoWorkCopies(dat_now, bin_now, &waiting)) return Prepared::kFailed;
    rw_.old.dat_seen = dat_now;
    rw_.old.bin_seen = bin_now;
    if (!Quiet(dat_now, bin_now, waiting)) {
      if (wait->Pause()) return Prepared::kLookAgain;
      if (waiting || rw_.old.HeaderUnderWay(dat_now)) return Refuse(kStalledStore);
      // A board that goes on storing without a quiet moment: a store under
      // way at the switch could name a place that means another text.
      if (!wait->Idle() || rw_.old.stale_below >= bin_now)
        return Refuse(rw_.TooBusy("header file", first_.owners.size()));
      // Text without its header that showed no progress for the idle
      // bound is left from a store that died: it holds nothing back.
      rw_.old.stale_below = bin_now;
      return Prepared::kLookAgain;
    }
    if (!OnDisk() && flushes_ < kFlushRounds) {
      ++flushes_;
      return PutOnDisk() ? Prepared::kLookAgain : Prepared::kFailed;
    }
    // From the look that found the moment to the switch, nothing slow:
    // what changed since the last round goes down after the switch.
    if (!StartReplacement(false)) return Prepared::kFailed;
    if (!rw_.carry_late) return Prepared::kTry;
    // The text file goes in place after the header file: one that another
    // program keeps open could not, and the header file would have to go
    // back under the board's stores. Both stay.
    if (HeldForLong(rw_.env, rw_.f.bin)) {
      return Refuse("can't replace the header file: " + HeldByAnotherProgram(rw_.f.bin));
    }
    // A board program that has the header file open is storing into it
    // (Windows): a rename would wait for it, and its header would go into
    // the previous file after the last look.
    return rw_.env.HeldOpen(rw_.f.dat) ? Prepared::kHeld : Prepared::kTry;
  }

  // The last look comes at the last moment before the switch.
  bool StillAsLooked(WriterWait* wait, bool* failed) override {
    bool looked = true;
    bool still = LastLook(wait, &looked);
    *failed = !looked;
    return still;
  }

  void CarryInMoment() override { carried_ = CarryIntoNewHeaderFile(); }

 private:
  // The base stays as it was: the work copies go, and so does what the
  // replacement had begun.
  Ended Left() { return out_.replacing ? Ended::kNotReplaced : Ended::kLeft; }
  Ended Leave(std::string why) {
    rw_.Fail(std::move(why));
    return Left();
  }
  Prepared Refuse(std::string why) {
    rw_.Fail(std::move(why));
    return Prepared::kFailed;
  }

  // Without holding the files: at the first quiet moment, the rewrite on
  // the disk and both files switched.
  Ended SwitchClosed(WriterWait* wait) {
    for (;;) {
      Prepared prepared = Prepare(wait);
      if (prepared == Prepared::kFailed) return Left();
      if (prepared == Prepared::kTry) break;
    }
    return OnDisk() || PutOnDisk() ? SwitchBothClosed() : Left();
  }

  bool Look(int64_t* dat_now, int64_t* bin_now) {
    std::string why;
    return rw_.old.Look(rw_.env, rw_.f, true, dat_now, bin_now, &why) || rw_.Fail(why);
  }

  // The last look before the switch, inside the replacement: true when the
  // previous files are as the look before found them (*looked false when a
  // look or a carry failed). What the board stored since the loop's look
  // goes into the work copies here, and is looked at again, a few times at
  // most, while no store is under way: the switch always follows a look that
  // found nothing new, as a store made between that look and the rename
  // would put its header into the previous header file behind the ones the
  // board writes into the new one meanwhile.
  bool LastLook(WriterWait* wait, bool* looked) {
    for (int round = 0; round < kLastLookRounds; ++round) {
      int64_t dat_last = 0, bin_last = 0;
      *looked = Look(&dat_last, &bin_last);
      if (!*looked) return false;
      if (dat_last == rw_.old.dat_seen && bin_last == rw_.old.bin_seen) return true;
      wait->Progress();
      bool under_way = false;
      *looked = CarryIntoWorkCopies(dat_last, bin_last, &under_way);
      if (!*looked) return false;
      rw_.old.dat_seen = dat_last;
      rw_.old.bin_seen = bin_last;
      if (!Quiet(dat_last, bin_last, under_way)) return false;
      *looked = StartReplacement(false);
      if (!*looked) return false;
    }
    return false;
  }

  // In the moment of the switch (Windows: with the board kept out of the new
  // header file): the complete stores the board made into the previous
  // header file between the last look and the switch are copied into the
  // new one at once, ahead of any it makes there next, as the text file's
  // switch copies the later ones; a message of the users goes to the
  // archive. A header whose text is not all there is left to that switch.
  bool CarryIntoNewHeaderFile() {
    int64_t dat_now = 0, bin_now = 0;
    std::string why;
    if (!rw_.old.Look(rw_.env, rw_.f, false, &dat_now, &bin_now, &why)) return rw_.Fail(why);
    bool ok =
        ReadHeaders(rw_.old.dat.get(), rw_.old.headers_done * kHeaderSize,
                    dat_now / kHeaderSize * kHeaderSize, &why, [&](int64_t, const uint8_t* header) {
                      TextRange r = TextOfHeader(header);
                      if (r.end > bin_now) return false;
                      if (rw_.Owned(header)) {
                        if (!rw_.ArchiveMessage(-1, header, &why, bin_now)) return false;
                        out_.late.Claim(r, -1);
                      } else {
                        Header h(header, header + mh::kSize);
                        int64_t at = 0;
                        if (!rw_.AppendHeaderCopy(h, &at, &why)) return false;
                        out_.copies.emplace_back(at, std::move(h));
                      }
                      ++rw_.old.headers_done;
                      return true;
                    });
    return ok || why.empty() || rw_.Fail(why);
  }

  // Carries the complete headers the board appended to the previous header
  // file up to dat_now into the work header file, in order, with their
  // texts. *waiting: a header's text is not all there yet (the rest waits).
  bool CarryIntoWorkCopies(int64_t dat_now, int64_t bin_now, bool* waiting) {
    std::string why;
    bool ok = ReadHeaders(
        rw_.old.dat.get(), rw_.old.headers_done * kHeaderSize, dat_now / kHeaderSize * kHeaderSize,
        &why, [&](int64_t, const uint8_t* header) { return Carry(header, bin_now, waiting); });
    return ok || *waiting || (!why.empty() && rw_.Fail(why));
  }

  bool Carry(const uint8_t* header, int64_t bin_now, bool* waiting) {
    if (TextOfHeader(header).end > bin_now) {
      *waiting = true;
      return false;
    }
    bool keep = false;
    int32_t offset = 0;
    std::string why;
    if (!rw_.PlaceLateMessage(first_, header, true, &out_.late, &keep, &offset, &why)) {
      return rw_.Fail(why);
    }
    if (keep) {
      Header h(header, header + mh::kSize);
      PutInt32(h.data(), mh::kTextOffset, offset);
      std::string err;
      if (!rw_.fresh.dat->WriteAt(rw_.fresh.dat_size, h.data(), h.size(), &err)) {
        return rw_.Fail("can't write " + rw_.f.work_dat + ": " + err);
      }
      rw_.fresh.dat_size += kHeaderSize;
    }
    ++rw_.old.headers_done;
    return true;
  }

  // No store visibly under way: no header part-way written or waiting for
  // its text, and no text that no header claims (but one a store that died
  // left).
  bool Quiet(int64_t dat_now, int64_t bin_now, bool waiting) const {
    if (waiting || rw_.old.HeaderUnderWay(dat_now) ||
        dat_now / kHeaderSize != rw_.old.headers_done) {
      return false;
    }
    std::vector<TextRange> open = out_.late.Unclaimed(std::min(bin_now, rw_.old.bin_first_look));
    return std::none_of(open.begin(), open.end(),
                        [&](TextRange r) { return r.end > rw_.old.stale_below; });
  }

  // The rewrite as it stands now: the work copies' lengths and the
  // previous header file's headers handled.
  struct Counts {
    int64_t dat_size = -1, bin_size = -1, headers_done = -1;
    bool operator==(const Counts&) const = default;
  };
  Counts Now() const { return {rw_.fresh.dat_size, rw_.fresh.bin_size, rw_.old.headers_done}; }

  // Whether the disk holds the rewrite as it stands: work copies, record and
  // second name.
  bool OnDisk() const { return on_disk_ == Now(); }

  // Flushes the work copies, writes the recovery record with the counts of
  // now and flushes it, gives the header file its second name, and flushes
  // their directories: a power cut after the switch finds all of it.
  bool PutOnDisk() {
    std::string why, err;
    if (!rw_.fresh.Sync(&why)) return rw_.Fail(why);
    if (!StartReplacement(true)) return false;
    if (!SyncDirectoryOf(rw_.env, rw_.f.record, &err) ||
        (DirectoryOf(rw_.f.undo) != DirectoryOf(rw_.f.record) &&
         !SyncDirectoryOf(rw_.env, rw_.f.undo, &err))) {
      return rw_.Fail("can't flush the directory of the recovery record: " + err);
    }
    on_disk_ = Now();
    return true;
  }

  // Writes the recovery record (again, when the counts changed since it was
  // written; flushed when flush) and, the first time, gives the header file
  // its second name.
  bool StartReplacement(bool flush) {
    std::string err;
    out_.replacing = true;
    const Counts now = Now();
    if ((flush || written_ != now) &&
        !WriteRecoveryRecord(rw_.env, rw_.f, now.dat_size / kHeaderSize, now.headers_done, flush,
                             &err)) {
      return rw_.Fail("can't write the recovery record: " + err);
    }
    written_ = now;
    if (!linked_ && !rw_.env.LinkFile(rw_.f.dat, rw_.f.undo, &err)) {
      return rw_.Fail("can't keep the header file under a second name: " + err);
    }
    linked_ = true;
    return true;
  }

  // Without holding the files: the two replacements right after each other.
  // Text bytes no header claims go after the texts first, as they do where
  // the switch is followed.
  Ended SwitchBothClosed() {
    if (std::string why; !rw_.FlushArchive(&why)) {
      rw_.Fail(why);
      return Ended::kNotReplaced;
    }
    int64_t unclaimed = 0;
    for (TextRange gap : out_.late.Unclaimed(rw_.old.bin_seen)) {
      int64_t begin = 0;
      std::string why;
      if (!rw_.CopyLateText(gap, &begin, &why)) {
        rw_.Fail(why);
        return Ended::kNotReplaced;
      }
      unclaimed += std::max<int64_t>(0, gap.end - std::max(gap.begin, rw_.old.bin_start));
    }
    CloseAll(&rw_.old, &rw_.fresh);
    std::string err;
    if (!ReplaceFileOrRewrite(rw_.env, rw_.f.work_dat, rw_.f.dat, &err)) {
      rw_.Fail("can't replace the header file: " + err);
      return Ended::kNotReplaced;
    }
    if (!SyncDirectoryOf(rw_.env, rw_.f.dat, &err)) {
      rw_.Fail("can't flush the directory of the header file: " + err);
      return Ended::kDatReplaced;
    }
    if (!ReplaceFileOrRewrite(rw_.env, rw_.f.work_bin, rw_.f.bin, &err)) {
      rw_.Fail("can't replace the text file: " + err);
      return Ended::kDatReplaced;
    }
    rw_.NoteUnclaimed(unclaimed);
    return Ended::kReplaced;
  }

  BaseRewrite& rw_;
  const FirstPassFound& first_;
  HeaderSwitchHandoff& out_;  // the late texts as carried, the moment's copies
  int flushes_ = 0;           // rounds spent putting the rewrite on the disk
  bool carried_ = true;       // the moment of the switch carried what came in it
  bool linked_ = false;       // the header file has its second name
  Counts written_;            // the counts of the record as last written
  Counts on_disk_;            // the counts of the last PutOnDisk
};

}  // namespace

Ended SwitchHeaderFile(BaseRewrite* rw, const FirstPassFound& first, HeaderSwitchHandoff* out) {
  return HeaderFileSwitch(rw, first, out).Run();
}

std::unique_ptr<SwitchFollower> HeaderFileSwitchFollower(BaseRewrite* rw,
                                                         const FirstPassFound& first,
                                                         HeaderSwitchHandoff* out) {
  return std::make_unique<HeaderFileSwitch>(rw, first, out);
}

}  // namespace tamrel
