#include "removal/live_put_back.h"

#include <algorithm>
#include <functional>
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

// Puts the previous header file back (its copy f.back over f.dat), then
// follows: headers a board program still writes into either held header file
// (it opened it before) are appended to the header file, where the board
// appends too. A program that measured the file just before writes its
// header over such a copy: each copy is read again at every look and goes
// down again when written over. Ends once the board shows no progress there
// for a short while. Each look has the header file to itself where the
// system allows, and lets go of it before a pause.
bool PutBackAndFollow(Env& env, const BaseFiles& f, const HeldHeaderFiles& held, PutBackSeen seen,
                      const SkipHeader& skip, std::string* err) {
  constexpr int kCopyTries = 100;
  std::unique_ptr<File> dat;
  struct Copy {
    int64_t at;
    std::string bytes;
  };
  std::vector<Copy> copies;
  // Appends a copy and notes where it went down: at the end as it was
  // measured, or after what the board appended in between (a copy noted at
  // the wrong place would look written over, and go down twice). One the
  // board wrote over before it was found goes down again.
  std::string there(mh::kSize, '\0');
  auto append = [&](const std::string& header) {
    for (int tries = 0; tries < kCopyTries; ++tries) {
      int64_t before = dat->Size(err);
      if (before < 0 || !AppendWhole(dat.get(), header, err)) return false;
      int64_t end = dat->Size(err);
      if (end < 0) return false;
      for (int64_t at = before / kHeaderSize * kHeaderSize; at + kHeaderSize <= end;
           at += kHeaderSize) {
        if (!ReadExactly(dat.get(), at, there.data(), there.size(), err)) return false;
        if (there == header) {
          copies.push_back({at, header});
          return true;
        }
      }
    }
    *err = f.dat + ": a header copied back kept being written over";
    return false;
  };
  auto take = [&](File* file, int64_t* from, int64_t to, const SkipHeader& leave_out) {
    std::vector<std::string> found;
    if (!ForEachHeaderIn(file, *from, to, err, [&](int64_t place, const uint8_t* header) {
          if (!leave_out || !leave_out(place, header)) {
            found.emplace_back(reinterpret_cast<const char*>(header), mh::kSize);
          }
          return true;
        })) {
      return false;
    }
    *from = std::max(*from, to);
    return std::all_of(found.begin(), found.end(), append);
  };
  // How far the texts of the header file's headers reach, read up to
  // scanned: a text file longer than that holds a text whose header is still
  // to come (a store under way, perhaps into a held header file). What the
  // file held as it went in place is known: the first look reads only what
  // came since, and is short.
  int64_t scanned = seen.back, texts_end = seen.texts_end;
  auto store_under_way = [&](bool* under_way) {
    int64_t end = dat->Size(err);
    int64_t text_file = end < 0 ? -1 : env.FileSize(f.bin);
    if (text_file < 0) {
      if (err->empty()) *err = "can't measure " + f.bin;
      return false;
    }
    if (!ForEachHeaderIn(dat.get(), scanned, end / kHeaderSize * kHeaderSize, err,
                         [&](int64_t, const uint8_t* header) {
                           texts_end = std::max(texts_end, TextEndOf(header));
                           return true;
                         })) {
      return false;
    }
    scanned = std::max(scanned, end / kHeaderSize * kHeaderSize);
    *under_way = text_file > texts_end;
    return true;
  };
  // One look: copies written over go down again, then what the held files
  // gained since the last look. *progress: whether the board did anything;
  // *under_way: whether a store is visibly under way.
  auto look = [&](bool* progress, bool* under_way) {
    dat = OpenToAppend(env, f.dat, err);
    if (!dat) return false;
    // Appending adds to copies: the copies written over are gathered first.
    std::vector<std::string> again;
    for (Copy& c : copies) {
      if (!ReadExactly(dat.get(), c.at, there.data(), there.size(), err)) return false;
      if (there == c.bytes) continue;
      *progress = true;
      again.push_back(std::move(c.bytes));
      c.bytes.clear();  // that place is the board's header now
    }
    std::erase_if(copies, [](const Copy& c) { return c.bytes.empty(); });
    if (!std::all_of(again.begin(), again.end(), append)) return false;
    PutBackSeen now;
    if (!HeldEnds(held, &now, err)) return false;
    *progress = *progress || now.previous > seen.previous || now.replaced > seen.replaced;
    if (!take(held.previous, &seen.previous, now.previous, nullptr) ||
        !take(held.replaced, &seen.replaced, now.replaced, skip) || !store_under_way(under_way)) {
      return false;
    }
    dat.reset();
    return true;
  };
  // The first look comes in the moment of the switch: where the system keeps
  // the board's programs out of the file that went back until it is done
  // (Windows), a header stored into a held file since the last look before
  // goes down ahead of the board's next one. A board program that has the
  // file open in that instant makes it a later try; past the tries, or for a
  // file another program holds open, the switch is made as any other and the
  // first look follows it.
  bool moment_looked = true;
  auto settled = [&] {
    bool progress = false, under_way = false;
    moment_looked = look(&progress, &under_way);
  };
  struct InTheMoment : SwitchFollower {
    InTheMoment(Env& e, const std::function<void()>& c) : env(e), carry(c) {}
    Prepared Prepare(WriterWait*) override { return Prepared::kTry; }
    bool StillAsLooked(WriterWait*, bool*) override { return true; }
    void CarryInMoment() override { carry(); }
    void Missed(bool, WriterWait*) override { PauseForWriter(env, 1); }
    Env& env;
    const std::function<void()>& carry;
  };
  const std::function<void()> carry = settled;
  InTheMoment moment(env, carry);
  WriterWait moment_wait(env);
  std::string why;
  bool switched =
      RunLiveSwitch(env, &moment, f.back, f.dat, &moment_wait, &why) == SwitchEnd::kSwitched;
  if (!switched && !ReplaceFileOrRewrite(env, f.back, f.dat, err)) return false;
  if (!moment_looked) return false;
  // Quiet means no progress and no store under way: a program that measured
  // a held header file before the switch and pauses before writing its
  // header is waited for (within the wait's bounds: a store that died after
  // its text holds the look up only as long as the idle bound).
  constexpr int kQuietLooks = 3;
  WriterWait wait(env);
  for (int quiet = 0; quiet < kQuietLooks;) {
    bool progress = false, under_way = false;
    if (!look(&progress, &under_way)) return false;
    if (progress || under_way) {
      if (progress) wait.Progress();
      quiet = 0;
      if (!wait.Pause()) break;
    } else {
      ++quiet;
      GraceForWriter(env);
    }
  }
  // Flushed once, through a handle that keeps nobody out.
  dat = env.OpenFile(f.dat, OpenMode::kWrite, err);
  return dat && dat->Sync(err);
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

}  // namespace tamrel
