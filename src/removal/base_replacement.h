// Putting a purged message base in place: the two files of a base (header
// file <base>.DAT and text file <base>.BIN) are replaced one after the
// other, so a recovery record names the replacement until both are in place,
// and whoever finds the record (the purge itself on a failure, or the next
// run) can tell from the files left how far it got and settle it.
//
// A replacement made where nothing of the previous files is held (settling
// here, the switches of a platform layer that can't keep a replaced file
// open to its holders, the put-back's last resort) goes through
// ReplaceFileOrRewrite (common/file_util.h): a file a board program holds
// open without delete sharing is rewritten in place, its old content kept
// aside in <file>.tamrel-keep until the rewrite is complete. That kept copy
// is the recovery of a single file's rewrite; it is not a step of the
// record's, and nothing here removes it. The live switches
// (live_switch.h) go through ReplaceFollowedFile, which never rewrites a
// file in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/env.h"

namespace tamrel {

// The files of one base in dir: the base itself, the work copies of a purge,
// and the files of its replacement: the previous header file under a second
// name, the header file being put back, and the recovery record. A header or
// text file that is a symbolic link is replaced where it lives (its work
// copy and second name lie beside the link's target), and the link stays.
struct BaseFiles {
  BaseFiles(Env& env, const std::string& dir, const std::string& base_name);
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

// Writes the recovery record: a short text for the sysop that names the
// step, with the number of headers the new header file starts with and the
// number of the previous header file's headers the purge had handled (those
// after them that are also in the new header file are the purge's own copies
// of headers the board stored meanwhile). flush: it goes to the disk before
// the call returns (a flush takes longer than the board's moments between
// two stores; a record written in such a moment is flushed after the switch).
bool WriteRecoveryRecord(Env& env, const BaseFiles& f, int64_t kept_headers, int64_t old_headers,
                         bool flush, std::string* err);
// Flushes the recovery record as it stands.
bool FlushRecoveryRecord(Env& env, const BaseFiles& f, std::string* err);

// Answers true for a header (at byte offset at of the new header file) to
// leave out when the previous header file is put back.
using SkipHeader = std::function<bool(int64_t at, const uint8_t* header)>;

// Brings a replacement of the base's files from stage to its end: before
// the header file was replaced it is dropped, after the text file was too it
// is finished, in between the previous header file is put back, followed by
// the headers the board stored into the new one (skip may leave some out;
// without skip, the purge's own copies named by the recovery record are).
// Each step leaves files from which the stage can be told again, so an
// interruption anywhere is put right by the next call; the recovery record
// goes last. *done says what happened; false with *err when a step failed
// (the record then stays). Nothing is held: a rewrite that still holds its
// header files puts the previous one back through live_put_back.h.
bool SettleReplacement(Env& env, const BaseFiles& f, Stage stage, const SkipHeader& skip,
                       std::string* done, std::string* err);

// The steps a put-back shares with the live one: the first (a kept copy a
// rewrite in place left settled, *kept the count of headers the new header
// file began with, from the record) and the last (the record goes, on the
// disk too).
bool StartPuttingBack(Env& env, const BaseFiles& f, int64_t* kept, std::string* err);
bool EndReplacement(Env& env, const BaseFiles& f, std::string* err);

// Removes a file; a file that is not there counts as removed.
bool RemoveIfThere(Env& env, const std::string& path, std::string* err);

// What a run does first in each directory it rewrites files in: settles the
// replacements that recovery records there name (one that had not replaced
// the header file is dropped; one that had replaced both files is finished;
// one that stopped in between gets the previous header file back, with the
// headers the board appended since), logging each, then deletes the
// "*.tamrel-work" files no record needs any more. A record that can't be
// settled stays, with its files, and its base is not purged (logged). A
// "*.tamrel-undo" file without a record (left by an earlier version) is left
// in place and logged: which pair belongs together is the sysop's decision.
// With bases, a base's header or text file there that is a link has the
// work copy beside its target removed too; without, names alone are looked
// at (a folder of thousands of users' files is listed, never looked up
// file by file).
enum class LeftoverScope { kWithBases, kNamesOnly };
void RemoveLeftoverWorkFiles(Env& env, const std::string& dir,
                             LeftoverScope scope = LeftoverScope::kWithBases);

}  // namespace tamrel
