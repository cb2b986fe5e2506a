#include "removal/live_put_back.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "board/layouts.h"
#include "board/record_io.h"
#include "common/file_util.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/base_pair.h"
#include "removal/live_switch.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;

// Before the file to put back goes in place: what the board goes on
// appending to either held header file is added to it, until a look finds
// no store under way (every text of the text file has its header in the
// file to put back, and no header is part-way written) and a second look
// right after finds nothing changed. A store under way at the rename would
// write its header into a file no longer the base's, to be carried over
// after headers the board stored later. A board that leaves no such moment
// within the wait's bounds: the file goes in place all the same, and what
// comes is followed afterwards. (What this adds is flushed with the header
// file after the follow: a flush here would take the moment.)
bool WaitForQuietToPutBack(Env& env, const BaseFiles& f, const HeldHeaderFiles& held,
                           const SkipHeader& skip, PutBackSeen* seen, std::string* err) {
  constexpr int kQuietTries = 20;
  auto back = env.OpenFile(f.back, OpenMode::kWrite, err);
  if (!back) return false;
  int64_t at = back->Size(err);
  if (at < 0) return false;
  at = at / kHeaderSize * kHeaderSize;
  int64_t texts_end = 0;
  if (!ForEachHeaderIn(back.get(), 0, at, err, [&](int64_t, const uint8_t* header) {
        texts_end = std::max(texts_end, TextEndOf(header));
        return true;
      })) {
    return false;
  }
  // What the board shows: the held header files' lengths (a part-way
  // header included) and the text file's.
  struct Sight {
    int64_t previous = 0, replaced = 0, text_file = 0;
    bool operator==(const Sight&) const = default;
  };
  auto sight = [&](Sight* now) {
    now->previous = held.previous->Size(err);
    now->replaced = now->previous < 0 ? -1 : held.replaced->Size(err);
    now->text_file = now->replaced < 0 ? -1 : env.FileSize(f.bin);
    if (now->text_file < 0 && err->empty()) *err = "can't measure " + f.bin;
    return now->text_file >= 0;
  };
  WriterWait wait(env);
  for (int tries = 0;;) {
    Sight now;
    if (!sight(&now)) return false;
    const int64_t previous = now.previous / kHeaderSize * kHeaderSize;
    const int64_t replaced = now.replaced / kHeaderSize * kHeaderSize;
    if (previous > seen->previous || replaced > seen->replaced) wait.Progress();
    if (!AppendHeadersFrom(held.previous, seen->previous, previous, nullptr, back.get(), &at, err,
                           &texts_end) ||
        !AppendHeadersFrom(held.replaced, seen->replaced, replaced, skip, back.get(), &at, err,
                           &texts_end)) {
      return false;
    }
    seen->previous = std::max(seen->previous, previous);
    seen->replaced = std::max(seen->replaced, replaced);
    const bool under_way =
        now.text_file > texts_end || previous != now.previous || replaced != now.replaced;
    seen->back = at;
    seen->texts_end = texts_end;
    if (!under_way) {
      Sight again;
      if (!sight(&again)) return false;
      if (again == now || ++tries >= kQuietTries) return true;
      continue;
    }
    if (!wait.Pause()) return true;
  }
}

// Opens the header file for appending what the board stored elsewhere: where
// the system can keep the board's programs from writing it meanwhile, so
// that no store of theirs measures the file before an append and writes
// after it (on Windows the one operation of each waits for this handle to
// close); where a program keeps the file open, shared as usual.
std::unique_ptr<File> OpenToAppend(Env& env, const std::string& path, std::string* err) {
  if (auto alone = env.OpenFile(path, OpenMode::kWriteAlone, err)) return alone;
  return env.OpenFile(path, OpenMode::kWrite, err);
}

// After the previous header file is back (its copy f.back over f.dat):
// headers a board program still writes into either held header file (it
// opened it before) are appended to the header file, where the board
// appends too. A program that measured the file just before writes its
// header over such a copy: each copy is read again at every look and goes
// down again when written over. Each look has the header file to itself
// where the system allows, and lets go of it before a pause.
class PutBackFollow {
 public:
  // seen: what of the held files went into the file put back, and how far
  // it reached. What the file held as it went in place is known: the first
  // look reads only what came since, and is short.
  PutBackFollow(Env& env, const BaseFiles& f, const HeldHeaderFiles& held, PutBackSeen seen,
                const SkipHeader& skip, std::string* err)
      : env_(env),
        f_(f),
        held_(held),
        seen_(seen),
        skip_(skip),
        err_(*err),
        scanned_(seen.back),
        texts_end_(seen.texts_end) {}

  // One look: copies written over go down again, then what the held files
  // gained since the last look. *progress: whether the board did anything;
  // *under_way: whether a store is visibly under way.
  bool Look(bool* progress, bool* under_way) {
    dat_ = OpenToAppend(env_, f_.dat, &err_);
    if (!dat_) return false;
    // Appending adds to copies: the copies written over are gathered first.
    std::vector<std::string> again;
    for (Copy& c : copies_) {
      if (!ReadExactly(dat_.get(), c.at, there_.data(), there_.size(), &err_)) return false;
      if (there_ == c.bytes) continue;
      *progress = true;
      again.push_back(std::move(c.bytes));
      c.bytes.clear();  // that place is the board's header now
    }
    std::erase_if(copies_, [](const Copy& c) { return c.bytes.empty(); });
    if (!AppendAll(again)) return false;
    PutBackSeen now;
    if (!HeldEnds(held_, &now, &err_)) return false;
    *progress = *progress || now.previous > seen_.previous || now.replaced > seen_.replaced;
    if (!Take(held_.previous, &seen_.previous, now.previous, nullptr) ||
        !Take(held_.replaced, &seen_.replaced, now.replaced, skip_) || !StoreUnderWay(under_way)) {
      return false;
    }
    dat_.reset();
    return true;
  }

  // The header file on the disk, flushed once, through a handle that keeps
  // nobody out.
  bool Flush() {
    dat_ = env_.OpenFile(f_.dat, OpenMode::kWrite, &err_);
    return dat_ && dat_->Sync(&err_);
  }
  Env& env() const { return env_; }

 private:
  static constexpr int kCopyTries = 100;
  struct Copy {
    int64_t at;
    std::string bytes;
  };

  // Appends a copy and notes where it went down: at the end as it was
  // measured, or after what the board appended in between (a copy noted at
  // the wrong place would look written over, and go down twice). One the
  // board wrote over before it was found goes down again.
  bool Append(const std::string& header) {
    for (int tries = 0; tries < kCopyTries; ++tries) {
      int64_t before = dat_->Size(&err_);
      if (before < 0 || !AppendWhole(dat_.get(), header, &err_)) return false;
      int64_t end = dat_->Size(&err_);
      if (end < 0) return false;
      for (int64_t at = before / kHeaderSize * kHeaderSize; at + kHeaderSize <= end;
           at += kHeaderSize) {
        if (!ReadExactly(dat_.get(), at, there_.data(), there_.size(), &err_)) return false;
        if (there_ == header) {
          copies_.push_back({at, header});
          return true;
        }
      }
    }
    err_ = f_.dat + ": a header copied back kept being written over";
    return false;
  }
  bool AppendAll(const std::vector<std::string>& headers) {
    return std::all_of(headers.begin(), headers.end(),
                       [&](const std::string& header) { return Append(header); });
  }

  bool Take(File* file, int64_t* from, int64_t to, const SkipHeader& leave_out) {
    std::vector<std::string> found;
    if (!ForEachHeaderIn(file, *from, to, &err_, [&](int64_t place, const uint8_t* header) {
          if (!leave_out || !leave_out(place, header)) {
            found.emplace_back(reinterpret_cast<const char*>(header), mh::kSize);
          }
          return true;
        })) {
      return false;
    }
    *from = std::max(*from, to);
    return AppendAll(found);
  }

  // How far the texts of the header file's headers reach, read up to
  // scanned_: a text file longer than that holds a text whose header is
  // still to come (a store under way, perhaps into a held header file).
  bool StoreUnderWay(bool* under_way) {
    int64_t end = dat_->Size(&err_);
    int64_t text_file = end < 0 ? -1 : env_.FileSize(f_.bin);
    if (text_file < 0) {
      if (err_.empty()) err_ = "can't measure " + f_.bin;
      return false;
    }
    if (!ForEachHeaderIn(dat_.get(), scanned_, end / kHeaderSize * kHeaderSize, &err_,
                         [&](int64_t, const uint8_t* header) {
                           texts_end_ = std::max(texts_end_, TextEndOf(header));
                           return true;
                         })) {
      return false;
    }
    scanned_ = std::max(scanned_, end / kHeaderSize * kHeaderSize);
    *under_way = text_file > texts_end_;
    return true;
  }

  Env& env_;
  const BaseFiles& f_;
  const HeldHeaderFiles& held_;
  PutBackSeen seen_;
  const SkipHeader& skip_;
  std::string& err_;
  std::unique_ptr<File> dat_;
  std::vector<Copy> copies_;
  std::string there_ = std::string(mh::kSize, '\0');
  int64_t scanned_, texts_end_;
};

// The put-back's switch, as the engine's follower. The first look comes in
// the moment of the switch: where the system keeps the board's programs out
// of the file that went back until it is done (Windows), a header stored
// into a held file since the last look before goes down ahead of the
// board's next one. A board program that has the file open in that instant
// makes it a later try.
class InTheMoment : public SwitchFollower {
 public:
  explicit InTheMoment(PutBackFollow* follow) : follow_(*follow) {}
  Prepared Prepare(WriterWait*) override { return Prepared::kTry; }
  bool StillAsLooked(WriterWait*, bool*) override { return true; }
  void CarryInMoment() override {
    bool progress = false, under_way = false;
    looked_ = follow_.Look(&progress, &under_way);
  }
  void Missed(bool, WriterWait*) override { PauseForWriter(follow_.env(), 1); }
  // False when the moment's look failed.
  bool looked() const { return looked_; }

 private:
  PutBackFollow& follow_;
  bool looked_ = true;
};

// The put-back's moment made on its own, with the follow it looks through
// (held first, so that it is there before the moment that uses it).
struct HeldFollow {
  PutBackFollow follow;
};
class StandaloneMoment : private HeldFollow, public InTheMoment {
 public:
  StandaloneMoment(Env& env, const BaseFiles& f, const HeldHeaderFiles& held, PutBackSeen seen,
                   const SkipHeader& skip, std::string* err)
      : HeldFollow{PutBackFollow(env, f, held, seen, skip, err)}, InTheMoment(&follow) {}
};

// Puts the previous header file back (its copy f.back over f.dat), then
// follows the board (PutBackFollow) until it shows no progress there for a
// short while. Past the tries of the switch's moment, or for a file another
// program holds open, the switch is made as any other and the first look
// follows it.
bool PutBackAndFollow(Env& env, const BaseFiles& f, const HeldHeaderFiles& held, PutBackSeen seen,
                      const SkipHeader& skip, std::string* err) {
  PutBackFollow follow(env, f, held, seen, skip, err);
  InTheMoment moment(&follow);
  WriterWait moment_wait(env);
  std::string why;
  bool switched =
      RunLiveSwitch(env, &moment, f.back, f.dat, &moment_wait, &why) == SwitchEnd::kSwitched;
  if (!switched && !ReplaceFileOrRewrite(env, f.back, f.dat, err)) return false;
  if (!moment.looked()) return false;
  // Quiet means no progress and no store under way: a program that measured
  // a held header file before the switch and pauses before writing its
  // header is waited for (within the wait's bounds: a store that died after
  // its text holds the look up only as long as the idle bound).
  constexpr int kQuietLooks = 3;
  WriterWait wait(env);
  for (int quiet = 0; quiet < kQuietLooks;) {
    bool progress = false, under_way = false;
    if (!follow.Look(&progress, &under_way)) return false;
    if (progress || under_way) {
      if (progress) wait.Progress();
      quiet = 0;
      if (!wait.Pause()) break;
    } else {
      ++quiet;
      GraceForWriter(env);
    }
  }
  return follow.Flush();
}

}  // namespace

bool PutBackFollowingTheBoard(Env& env, const BaseFiles& f, const HeldHeaderFiles& held,
                              const SkipHeader& skip, std::string* done, std::string* err) {
  int64_t kept = 0;
  PutBackSeen seen;
  if (!StartPuttingBack(env, f, &kept, err) ||
      !WriteHeadersToPutBack(env, f, kept, skip, &held, &seen, err) ||
      !RemoveIfThere(env, f.work_bin, err) ||
      !WaitForQuietToPutBack(env, f, held, skip, &seen, err) ||
      !PutBackAndFollow(env, f, held, seen, skip, err) || !SyncDirectoryOf(env, f.dat, err) ||
      !RemoveIfThere(env, f.undo, err) || !EndReplacement(env, f, err)) {
    return false;
  }
  *done = "undone: the previous header file is back beside the text file it belongs to";
  return true;
}

std::unique_ptr<SwitchFollower> PutBackMomentFollower(Env& env, const BaseFiles& f,
                                                      const HeldHeaderFiles& held, PutBackSeen seen,
                                                      const SkipHeader& skip, std::string* err) {
  return std::make_unique<StandaloneMoment>(env, f, held, seen, skip, err);
}

}  // namespace tamrel
