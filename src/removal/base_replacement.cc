#include "removal/base_replacement.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "board/layouts.h"
#include "board/record_io.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/base_pair.h"
#include "removal/live_switch.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr char kLeftovers[] = "RemoveLeftoverWorkFiles";
constexpr char kWorkSuffix[] = ".tamrel-work";
constexpr char kUndoSuffix[] = ".tamrel-undo";
constexpr char kBackSuffix[] = ".tamrel-back";
constexpr char kRecordSuffix[] = ".TAMREL-RECOVER";
constexpr char kKeptKey[] = "KEPT=";
constexpr char kOldKey[] = "OLD=";

namespace mh = message_header_layout;

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ToLower(text.substr(text.size() - suffix.size())) == ToLower(suffix);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLower(text.substr(0, prefix.size())) == ToLower(prefix);
}

// The value of a "KEY=<n>" line of the recovery record; false when there is
// no such line.
bool ReadRecordValue(const BaseFiles& f, std::string_view key, int64_t* value, std::string* err) {
  std::string text;
  if (!ReadAllBytes(f.record, &text, err)) return false;
  std::vector<std::string> lines;
  SplitToArray(kCrLf, text, &lines, 0, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    int32_t n = 0;
    if (StartsWithNoCase(lines[i], key) &&
        StrictInt32(std::string_view(lines[i]).substr(key.size()), &n) && n >= 0) {
      *value = n;
      return true;
    }
  }
  *err = f.record + " does not say " + std::string(key.substr(0, key.size() - 1));
  return false;
}

// Removes a file; a file that is not there counts as removed.
bool RemoveIfThere(const std::string& path, std::string* err) {
  if (GetEnv()->RemoveFile(path, err)) return true;
  return !FileExists(path);
}

// A kept copy beside the header or text file is left by a rewrite in place
// that did not finish (common/file_util.h). Its source goes only once the
// file is whole, so without the source the rewrite went through and the
// copy is stale; a file that holds the kept copy's bytes holds its old
// content, whatever step the rewrite reached. Such a copy goes. Otherwise the
// file may be part new, its old content whole only in the kept copy, and
// nothing here can tell which header file belongs to the text file: false,
// every file left as it is, for the sysop.
bool SettleKeptCopies(const BaseFiles& f, std::string* err) {
  const struct {
    const std::string& file;
    std::vector<std::string> sources;
  } rewrites[] = {{f.dat, {f.work_dat, f.back}}, {f.bin, {f.work_bin}}};
  for (const auto& r : rewrites) {
    const std::string keep = r.file + kKeepSuffix;
    if (!FileExists(keep)) continue;
    bool stale = std::none_of(r.sources.begin(), r.sources.end(),
                              [](const std::string& s) { return FileExists(s); });
    if (!stale && !SameFileContent(r.file, keep, &stale, err)) return false;
    if (!stale) {
      *err = keep + " is left from a rewrite in place that did not finish: " + r.file +
             " may be part new, and its old content is whole in " + keep +
             "; a sysop has to decide which header and text file belong together";
      return false;
    }
    if (!RemoveIfThere(keep, err)) return false;
  }
  return true;
}

// A header as the purge's copies of it read: where its text lies aside (a
// copy carried into the work header file points at its text's place there).
std::string CopyKey(const uint8_t* header) {
  std::string key(reinterpret_cast<const char*>(header), mh::kSize);
  std::fill_n(key.begin() + static_cast<std::ptrdiff_t>(mh::kTextOffset.offset), 4, '\0');
  return key;
}

// The headers after the first old_headers of the previous header file: the
// ones the board stored into it during the replacement, which the purge
// copied into the new header file.
bool LateOldHeaders(const BaseFiles& f, int64_t old_headers, std::set<std::string>* late,
                    std::string* err) {
  auto undo = GetEnv()->OpenFile(f.undo, OpenMode::kRead, err);
  if (!undo) return false;
  int64_t size = undo->Size(err);
  if (size < 0) return false;
  return ForEachHeaderIn(undo.get(), old_headers * kHeaderSize, size / kHeaderSize * kHeaderSize,
                         err, [&](int64_t, const uint8_t* header) {
                           late->insert(CopyKey(header));
                           return true;
                         });
}

// Without a skip of the purge's own, the copies are told by the record: a
// header the board stored into the previous header file after the first OLD
// ones, but for where its text lies. The record on the disk may be one
// written before the last carry-over (a power cut between the switch and its
// flush), with counts too low: the headers carried after it are such copies
// as well, and so are left out. A record without OLD names no copies.
bool CopiesNamedByRecord(const BaseFiles& f, SkipHeader* skip, std::string* err) {
  int64_t old_headers = 0;
  std::string ignored;
  if (!ReadRecordValue(f, kOldKey, &old_headers, &ignored)) return true;
  auto late = std::make_shared<std::set<std::string>>();
  if (!LateOldHeaders(f, old_headers, late.get(), err)) return false;
  if (late->empty()) return true;
  *skip = [late](int64_t, const uint8_t* header) { return late->count(CopyKey(header)) != 0; };
  return true;
}

// What of the two header files went into the file to put back: the end of
// the previous header file's headers and of the new one's.
struct PutBackSeen {
  int64_t previous = 0;
  int64_t replaced = 0;
  // The file to put back as it went in place: its length, and how far the
  // texts of its headers reach.
  int64_t back = 0;
  int64_t texts_end = 0;
};

// The ends of the complete headers the two held header files hold now.
bool HeldEnds(const HeldHeaderFiles& held, PutBackSeen* now, std::string* err) {
  int64_t previous = held.previous->Size(err);
  int64_t replaced = previous < 0 ? -1 : held.replaced->Size(err);
  if (replaced < 0) return false;
  now->previous = previous / kHeaderSize * kHeaderSize;
  now->replaced = replaced / kHeaderSize * kHeaderSize;
  return true;
}

// Where the text a header names ends (0 for none).
int64_t TextEndOf(const uint8_t* header) {
  TextRange r = TextOfHeader(header);
  return r.empty() ? 0 : r.end;
}

// Appends the complete headers in bytes [from, to) of file to *out at *at,
// leaving out those skip answers true for; with texts_end, notes how far
// the texts of those appended reach.
bool AppendHeadersFrom(File* file, int64_t from, int64_t to, const SkipHeader& skip, File* out,
                       int64_t* at, std::string* err, int64_t* texts_end = nullptr) {
  std::vector<uint8_t> buf;
  auto flush = [&] {
    if (!buf.empty() && !out->WriteAt(*at, buf.data(), buf.size(), err)) return false;
    *at += static_cast<int64_t>(buf.size());
    buf.clear();
    return true;
  };
  bool ok = ForEachHeaderIn(file, from, to, err, [&](int64_t place, const uint8_t* header) {
    if (skip && skip(place, header)) return true;
    if (texts_end != nullptr) *texts_end = std::max(*texts_end, TextEndOf(header));
    buf.insert(buf.end(), header, header + mh::kSize);
    return buf.size() < kHeadersPerChunk * mh::kSize || flush();
  });
  return ok && flush();
}

// Writes the previous header file, followed by the headers the board
// appended to the new one since it was put in place, as the file to put
// back. Their texts went to the end of the previous text file, which is
// still in place, so they point at them as they are. Headers for which
// skip answers true are left out.
bool WriteHeadersToPutBack(const BaseFiles& f, int64_t kept, const SkipHeader& skip,
                           const HeldHeaderFiles* held, PutBackSeen* seen, std::string* err) {
  Env* env = GetEnv();
  if (!env->CopyFileOver(f.undo, f.back, err)) return false;
  auto back = env->OpenFile(f.back, OpenMode::kWrite, err);
  if (!back) return false;
  std::unique_ptr<File> opened;
  File* dat = held != nullptr ? held->replaced : nullptr;
  if (dat == nullptr) {
    opened = env->OpenFile(f.dat, OpenMode::kRead, err);
    if (!opened) return false;
    dat = opened.get();
  }
  int64_t back_size = back->Size(err);
  if (back_size < 0) return false;
  int64_t dat_size = dat->Size(err);
  if (dat_size < 0) return false;
  // A header file shorter than the record counts lost the headers last
  // carried into it to a power cut (the record was written again with them
  // in the moment of the switch); the board's own, which came after them,
  // went with them.
  const int64_t records = std::max(dat_size / kHeaderSize, kept);
  // Appended headers take the place of a partial record, as appends do.
  int64_t at = back_size / kHeaderSize * kHeaderSize;
  seen->previous = at;
  seen->replaced = records * kHeaderSize;
  if (held != nullptr) {
    // Where the second name is a copy (no hard links), the headers the board
    // wrote into the previous header file after the copy was taken, before
    // the switch, come first, as they were stored first.
    PutBackSeen now;
    const int64_t from = at;
    if (!HeldEnds(*held, &now, err) ||
        !AppendHeadersFrom(held->previous, from, now.previous, nullptr, back.get(), &at, err)) {
      return false;
    }
    seen->previous = std::max(seen->previous, now.previous);
  }
  if (!AppendHeadersFrom(dat, kept * kHeaderSize, seen->replaced, skip, back.get(), &at, err)) {
    return false;
  }
  return back->Sync(err);
}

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
bool WaitForQuietToPutBack(const BaseFiles& f, const HeldHeaderFiles& held, const SkipHeader& skip,
                           PutBackSeen* seen, std::string* err) {
  constexpr int kQuietTries = 20;
  Env* env = GetEnv();
  auto back = env->OpenFile(f.back, OpenMode::kWrite, err);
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
    now->text_file = now->replaced < 0 ? -1 : env->FileSize(f.bin);
    if (now->text_file < 0 && err->empty()) *err = "can't measure " + f.bin;
    return now->text_file >= 0;
  };
  WriterWait wait;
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
std::unique_ptr<File> OpenToAppend(const std::string& path, std::string* err) {
  if (auto alone = GetEnv()->OpenFile(path, OpenMode::kWriteAlone, err)) return alone;
  return GetEnv()->OpenFile(path, OpenMode::kWrite, err);
}

// Puts the previous header file back (its copy f.back over f.dat), then
// follows: headers a board program still writes into either held header file
// (it opened it before) are appended to the header file, where the board
// appends too. A program that measured the file just before writes its
// header over such a copy: each copy is read again at every look and goes
// down again when written over. Ends once the board shows no progress there
// for a short while. Each look has the header file to itself where the
// system allows, and lets go of it before a pause.
bool PutBackAndFollow(const BaseFiles& f, const HeldHeaderFiles& held, PutBackSeen seen,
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
    int64_t text_file = end < 0 ? -1 : GetEnv()->FileSize(f.bin);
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
    dat = OpenToAppend(f.dat, err);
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
    explicit InTheMoment(const std::function<void()>& c) : carry(c) {}
    Prepared Prepare(WriterWait*) override { return Prepared::kTry; }
    bool StillAsLooked(WriterWait*, bool*) override { return true; }
    void CarryInMoment() override { carry(); }
    void Missed(bool, WriterWait*) override { PauseForWriter(1); }
    const std::function<void()>& carry;
  };
  const std::function<void()> carry = settled;
  InTheMoment moment(carry);
  WriterWait moment_wait;
  std::string why;
  bool switched = RunLiveSwitch(&moment, f.back, f.dat, &moment_wait, &why) == SwitchEnd::kSwitched;
  if (!switched && !ReplaceFileOrRewrite(f.back, f.dat, err)) return false;
  if (!moment_looked) return false;
  // Quiet means no progress and no store under way: a program that measured
  // a held header file before the switch and pauses before writing its
  // header is waited for (within the wait's bounds: a store that died after
  // its text holds the look up only as long as the idle bound).
  constexpr int kQuietLooks = 3;
  WriterWait wait;
  for (int quiet = 0; quiet < kQuietLooks;) {
    bool progress = false, under_way = false;
    if (!look(&progress, &under_way)) return false;
    if (progress || under_way) {
      if (progress) wait.Progress();
      quiet = 0;
      if (!wait.Pause()) break;
    } else {
      ++quiet;
      GraceForWriter();
    }
  }
  // Flushed once, through a handle that keeps nobody out.
  dat = GetEnv()->OpenFile(f.dat, OpenMode::kWrite, err);
  return dat && dat->Sync(err);
}

// Whether the file at path is there: told from the listing of dir for a
// file in it (a failing query must not pass for a missing file), asked of
// the system for one that lives elsewhere (behind a link).
bool Left(const std::string& dir, const std::vector<std::string>& names, const std::string& path) {
  std::string name = FileNameOf(path);
  if (JoinPath(dir, name) == path) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return ToLower(n) == ToLower(name); });
  }
  return FileExists(path);
}

// The stage a replacement was left at, told from the files left. False when
// they fit no stage.
bool StageOf(const BaseFiles& f, const std::string& dir, const std::vector<std::string>& names,
             Stage* stage) {
  if (Left(dir, names, f.work_dat)) {
    *stage = Stage::kNotReplaced;
  } else if (Left(dir, names, f.work_bin)) {
    // The previous header file was named before the header file was
    // replaced; without it there is nothing to put back.
    if (!Left(dir, names, f.undo)) return false;
    *stage = Stage::kDatReplaced;
  } else if (Left(dir, names, f.back)) {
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
    if (!StageOf(f, dir, names, &stage)) {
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

// Removes the work copies of a base whose header or text file lives
// elsewhere (a link): the listing of dir does not show them.
void RemoveDistantWorkCopies(const std::string& dir, const std::string& name) {
  if (!EndsWithNoCase(name, ".DAT") && !EndsWithNoCase(name, ".BIN")) return;
  std::string path = JoinPath(dir, name);
  std::string target = FollowLinks(path);
  if (target == path) return;
  std::string err;
  std::string work = target + kWorkSuffix;
  if (FileExists(work) && !GetEnv()->RemoveFile(work, &err)) {
    LogFailure(kLeftovers, kModule, "can't remove " + work + ": " + err);
  }
}

}  // namespace

BaseFiles::BaseFiles(const std::string& dir, const std::string& base_name)
    : base(base_name),
      dat(FollowLinks(JoinPath(dir, base + ".DAT"))),
      bin(FollowLinks(JoinPath(dir, base + ".BIN"))),
      qsc(JoinPath(dir, base + ".QSC")),
      work_dat(dat + kWorkSuffix),
      work_bin(bin + kWorkSuffix),
      undo(dat + kUndoSuffix),
      back(dat + kBackSuffix),
      record(JoinPath(dir, base + kRecordSuffix)) {}

// A count of the record, zero-padded to one width: a record written again
// with other counts keeps its length, so a power cut that keeps one write
// of it but not the other never leaves a count cut short.
std::string RecordCount(int64_t n) {
  std::string digits = DecimalText(n);
  return std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits;
}

bool WriteRecoveryRecord(const BaseFiles& f, int64_t kept_headers, int64_t old_headers, bool flush,
                         std::string* err) {
  std::string text = "Tamrel is replacing " + FileNameOf(f.dat) + " and " + FileNameOf(f.bin) +
                     " by " + FileNameOf(f.work_dat) + " and " + FileNameOf(f.work_bin) + "." +
                     kCrLf + "Its next run finishes this or puts the previous " +
                     FileNameOf(f.dat) + " back from " + FileNameOf(f.undo) +
                     "; leave these files in place." + kCrLf + kKeptKey +
                     RecordCount(kept_headers) + kCrLf + kOldKey + RecordCount(old_headers) + kCrLf;
  // A link planted under the record's name is replaced, never written through.
  std::string ignored;
  if (GetEnv()->IsLink(f.record)) GetEnv()->RemoveFile(f.record, &ignored);
  // Written over in place, never emptied first: whatever a power cut keeps
  // of a rewrite is one whole record.
  auto file = GetEnv()->OpenFile(f.record, OpenMode::kWrite, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  const auto length = static_cast<int64_t>(text.size());
  return size >= 0 && file->WriteAt(0, text.data(), text.size(), err) &&
         (size <= length || file->Truncate(length, err)) && (!flush || file->Sync(err));
}

bool FlushRecoveryRecord(const BaseFiles& f, std::string* err) {
  auto file = GetEnv()->OpenFile(f.record, OpenMode::kWrite, err);
  return file && file->Sync(err);
}

bool SettleReplacement(const BaseFiles& f, Stage stage, const SkipHeader& skip, std::string* done,
                       std::string* err, const HeldHeaderFiles* held) {
  if (!SettleKeptCopies(f, err)) return false;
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
      SkipHeader copies = skip;
      PutBackSeen seen;
      if (!ReadRecordValue(f, kKeptKey, &kept, err) ||
          (!copies && !CopiesNamedByRecord(f, &copies, err)) ||
          !WriteHeadersToPutBack(f, kept, copies, held, &seen, err) ||
          !RemoveIfThere(f.work_bin, err)) {
        return false;
      }
      if (held != nullptr) {
        if (!WaitForQuietToPutBack(f, *held, copies, &seen, err) ||
            !PutBackAndFollow(f, *held, seen, copies, err) || !SyncDirectoryOf(f.dat, err) ||
            !RemoveIfThere(f.undo, err)) {
          return false;
        }
        *done = "undone: the previous header file is back beside the text file it belongs to";
        break;
      }
      [[fallthrough]];
    }
    case Stage::kPuttingBack:
      if (!ReplaceFileOrRewrite(f.back, f.dat, err) || !SyncDirectoryOf(f.dat, err) ||
          !RemoveIfThere(f.undo, err)) {
        return false;
      }
      *done = "undone: the previous header file is back beside the text file it belongs to";
      break;
    case Stage::kReplaced:
      if (!RemoveIfThere(f.undo, err)) return false;
      *done = "finished: both files were replaced";
      break;
  }
  // The record's removal on the disk too: a power cut after the run leaves
  // nothing for the next one to settle. One that comes back all the same
  // is settled as finished.
  if (!RemoveIfThere(f.record, err)) return false;
  std::string unflushed;
  if (!SyncDirectoryOf(f.record, &unflushed)) {
    LogFailure(kLeftovers, kModule,
               "can't flush the directory of " + f.record + " (" + unflushed +
                   "); a power cut may bring it back, and the next run then settles it again");
  }
  return true;
}

void RemoveLeftoverWorkFiles(const std::string& dir, LeftoverScope scope) {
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
    } else if (scope == LeftoverScope::kWithBases) {
      RemoveDistantWorkCopies(trimmed, name);
    }
  }
}

}  // namespace tamrel
