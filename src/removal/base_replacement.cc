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
#include "removal/base_pair.h"
#include "removal/header_file_back.h"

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
bool ReadRecordValue(Env& env, const BaseFiles& f, std::string_view key, int64_t* value,
                     std::string* err) {
  std::string text;
  if (!ReadAllBytes(env, f.record, &text, err)) return false;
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

// A kept copy beside the header or text file is left by a rewrite in place
// that did not finish (common/file_util.h). Its source goes only once the
// file is whole, so without the source the rewrite went through and the
// copy is stale; a file that holds the kept copy's bytes holds its old
// content, whatever step the rewrite reached. Such a copy goes. Otherwise the
// file may be part new, its old content whole only in the kept copy, and
// nothing here can tell which header file belongs to the text file: false,
// every file left as it is, for the sysop.
bool SettleKeptCopies(Env& env, const BaseFiles& f, std::string* err) {
  const struct {
    const std::string& file;
    std::vector<std::string> sources;
  } rewrites[] = {{f.dat, {f.work_dat, f.back}}, {f.bin, {f.work_bin}}};
  for (const auto& r : rewrites) {
    const std::string keep = r.file + kKeepSuffix;
    if (!FileExists(env, keep)) continue;
    bool stale = std::none_of(r.sources.begin(), r.sources.end(),
                              [&env](const std::string& s) { return FileExists(env, s); });
    if (!stale && !SameFileContent(env, r.file, keep, &stale, err)) return false;
    if (!stale) {
      *err = keep + " is left from a rewrite in place that did not finish: " + r.file +
             " may be part new, and its old content is whole in " + keep +
             "; a sysop has to decide which header and text file belong together";
      return false;
    }
    if (!RemoveIfThere(env, keep, err)) return false;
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
bool LateOldHeaders(Env& env, const BaseFiles& f, int64_t old_headers, std::set<std::string>* late,
                    std::string* err) {
  auto undo = env.OpenFile(f.undo, OpenMode::kRead, err);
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
bool CopiesNamedByRecord(Env& env, const BaseFiles& f, SkipHeader* skip, std::string* err) {
  int64_t old_headers = 0;
  std::string ignored;
  if (!ReadRecordValue(env, f, kOldKey, &old_headers, &ignored)) return true;
  auto late = std::make_shared<std::set<std::string>>();
  if (!LateOldHeaders(env, f, old_headers, late.get(), err)) return false;
  if (late->empty()) return true;
  *skip = [late](int64_t, const uint8_t* header) { return late->count(CopyKey(header)) != 0; };
  return true;
}

// Whether the file at path is there: told from the listing of dir for a
// file in it (a failing query must not pass for a missing file), asked of
// the system for one that lives elsewhere (behind a link).
bool Left(Env& env, const std::string& dir, const std::vector<std::string>& names,
          const std::string& path) {
  std::string name = FileNameOf(path);
  if (JoinPath(dir, name) == path) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return ToLower(n) == ToLower(name); });
  }
  return FileExists(env, path);
}

// The stage a replacement was left at, told from the files left. False when
// they fit no stage.
bool StageOf(Env& env, const BaseFiles& f, const std::string& dir,
             const std::vector<std::string>& names, Stage* stage) {
  if (Left(env, dir, names, f.work_dat)) {
    *stage = Stage::kNotReplaced;
  } else if (Left(env, dir, names, f.work_bin)) {
    // The previous header file was named before the header file was
    // replaced; without it there is nothing to put back.
    if (!Left(env, dir, names, f.undo)) return false;
    *stage = Stage::kDatReplaced;
  } else if (Left(env, dir, names, f.back)) {
    *stage = Stage::kPuttingBack;
  } else {
    *stage = Stage::kReplaced;
  }
  return true;
}

// Settles the replacements whose recovery records are in dir; answers the
// bases whose records stay.
std::vector<std::string> SettleInterruptedReplacements(Env& env, const std::string& dir,
                                                       const std::vector<std::string>& names) {
  std::vector<std::string> unsettled;
  for (const std::string& name : names) {
    if (!EndsWithNoCase(name, kRecordSuffix)) continue;
    std::string base = name.substr(0, name.size() - (sizeof kRecordSuffix - 1));
    BaseFiles f(env, dir, base);
    Stage stage;
    std::string done, err;
    if (!StageOf(env, f, dir, names, &stage)) {
      err =
          "the files left fit no step of it; a sysop has to decide which header and text "
          "file belong together";
    } else if (SettleReplacement(env, f, stage, nullptr, &done, &err)) {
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
void RemoveDistantWorkCopies(Env& env, const std::string& dir, const std::string& name) {
  if (!EndsWithNoCase(name, ".DAT") && !EndsWithNoCase(name, ".BIN")) return;
  std::string path = JoinPath(dir, name);
  std::string target = FollowLinks(env, path);
  if (target == path) return;
  std::string err;
  std::string work = target + kWorkSuffix;
  if (FileExists(env, work) && !env.RemoveFile(work, &err)) {
    LogFailure(kLeftovers, kModule, "can't remove " + work + ": " + err);
  }
}

}  // namespace

bool RemoveIfThere(Env& env, const std::string& path, std::string* err) {
  if (env.RemoveFile(path, err)) return true;
  return !FileExists(env, path);
}

BaseFiles::BaseFiles(Env& env, const std::string& dir, const std::string& base_name)
    : base(base_name),
      dat(FollowLinks(env, JoinPath(dir, base + ".DAT"))),
      bin(FollowLinks(env, JoinPath(dir, base + ".BIN"))),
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

bool WriteRecoveryRecord(Env& env, const BaseFiles& f, int64_t kept_headers, int64_t old_headers,
                         bool flush, std::string* err) {
  std::string text = "Tamrel is replacing " + FileNameOf(f.dat) + " and " + FileNameOf(f.bin) +
                     " by " + FileNameOf(f.work_dat) + " and " + FileNameOf(f.work_bin) + "." +
                     kCrLf + "Its next run finishes this or puts the previous " +
                     FileNameOf(f.dat) + " back from " + FileNameOf(f.undo) +
                     "; leave these files in place." + kCrLf + kKeptKey +
                     RecordCount(kept_headers) + kCrLf + kOldKey + RecordCount(old_headers) + kCrLf;
  // A link planted under the record's name is replaced, never written through.
  std::string ignored;
  if (env.IsLink(f.record)) env.RemoveFile(f.record, &ignored);
  // Written over in place, never emptied first: whatever a power cut keeps
  // of a rewrite is one whole record.
  auto file = env.OpenFile(f.record, OpenMode::kWrite, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  const auto length = static_cast<int64_t>(text.size());
  return size >= 0 && file->WriteAt(0, text.data(), text.size(), err) &&
         (size <= length || file->Truncate(length, err)) && (!flush || file->Sync(err));
}

bool FlushRecoveryRecord(Env& env, const BaseFiles& f, std::string* err) {
  auto file = env.OpenFile(f.record, OpenMode::kWrite, err);
  return file && file->Sync(err);
}

bool StartPuttingBack(Env& env, const BaseFiles& f, int64_t* kept, std::string* err) {
  return SettleKeptCopies(env, f, err) && ReadRecordValue(env, f, kKeptKey, kept, err);
}

bool EndReplacement(Env& env, const BaseFiles& f, std::string* err) {
  // The record's removal on the disk too: a power cut after the run leaves
  // nothing for the next one to settle. One that comes back all the same
  // is settled as finished.
  if (!RemoveIfThere(env, f.record, err)) return false;
  std::string unflushed;
  if (!SyncDirectoryOf(env, f.record, &unflushed)) {
    LogFailure(kLeftovers, kModule,
               "can't flush the directory of " + f.record + " (" + unflushed +
                   "); a power cut may bring it back, and the next run then settles it again");
  }
  return true;
}

bool SettleReplacement(Env& env, const BaseFiles& f, Stage stage, const SkipHeader& skip,
                       std::string* done, std::string* err) {
  if (!SettleKeptCopies(env, f, err)) return false;
  switch (stage) {
    case Stage::kNotReplaced:
      // The work header file goes last: while it is there, so is this stage.
      for (const std::string* path : {&f.back, &f.undo, &f.work_bin, &f.work_dat}) {
        if (!RemoveIfThere(env, *path, err)) return false;
      }
      *done = "dropped before either file was replaced; the base is as it was";
      break;
    case Stage::kDatReplaced: {
      int64_t kept = 0;
      SkipHeader copies = skip;
      PutBackSeen seen;
      if (!ReadRecordValue(env, f, kKeptKey, &kept, err) ||
          (!copies && !CopiesNamedByRecord(env, f, &copies, err)) ||
          !WriteHeadersToPutBack(env, f, kept, copies, nullptr, &seen, err) ||
          !RemoveIfThere(env, f.work_bin, err)) {
        return false;
      }
      [[fallthrough]];
    }
    case Stage::kPuttingBack:
      if (!ReplaceFileOrRewrite(env, f.back, f.dat, err) || !SyncDirectoryOf(env, f.dat, err) ||
          !RemoveIfThere(env, f.undo, err)) {
        return false;
      }
      *done = "undone: the previous header file is back beside the text file it belongs to";
      break;
    case Stage::kReplaced:
      if (!RemoveIfThere(env, f.undo, err)) return false;
      *done = "finished: both files were replaced";
      break;
  }
  return EndReplacement(env, f, err);
}

void RemoveLeftoverWorkFiles(Env& env, const std::string& dir, LeftoverScope scope) {
  std::string trimmed = Trim(dir);
  std::vector<std::string> names;
  std::string err;
  if (!env.ListDir(trimmed, &names, &err)) {
    LogFailure(kLeftovers, kModule, "can't list " + trimmed + ": " + err);
    return;
  }
  bool records = std::any_of(names.begin(), names.end(),
                             [](const std::string& n) { return EndsWithNoCase(n, kRecordSuffix); });
  std::vector<std::string> unsettled = SettleInterruptedReplacements(env, trimmed, names);
  // Settling removed files: look again.
  if (records && !env.ListDir(trimmed, &names, &err)) {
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
      if (!env.RemoveFile(path, &err)) {
        LogFailure(kLeftovers, kModule, "can't remove " + path + ": " + err);
      }
    } else if (EndsWithNoCase(name, kUndoSuffix)) {
      LogFailure(kLeftovers, kModule,
                 path +
                     " is left from an interrupted purge of an earlier version of Tamrel, "
                     "without a recovery record; its base is not purged until a sysop has "
                     "checked which header file belongs to the text file and removed it");
    } else if (scope == LeftoverScope::kWithBases) {
      RemoveDistantWorkCopies(env, trimmed, name);
    }
  }
}

}  // namespace tamrel
