// Removing deleted users' messages from a message base: the header file
// <base>.DAT, the text file <base>.BIN and the user value file <base>.QSC in
// the loaded MessageDir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "removal/kept_users.h"

namespace tamrel {

// Removes, in one pass, every message of the base owned by one of the users
// (the owner is FromUserNo when by_sender, else ToUserNo; numbers below 1 are
// no users), closes the remaining texts up and lowers each kept header's
// TextOffset by the text bytes removed before its text, then writes 0 into
// each user's int32 cell of the .QSC file when that file exists (a cell
// beyond its end extends it).
//
// The files are streamed through bounded buffers. New copies are written
// beside the base as "<base>.DAT.tamrel-work" and "<base>.BIN.tamrel-work",
// flushed to disk and put in place, the header file first; messages the
// board stores meanwhile, also while the two files are being switched, are
// carried over with text positions that fit the new text file. Before the
// two replacements a recovery record, "<base>.TAMREL-RECOVER", is written
// and flushed; the previous header file is kept as "<base>.DAT.tamrel-undo"
// until both are done, then both names go. When the text file can't follow
// the header file, the previous header file is put back (with any header the
// board stored meanwhile). A base from which nothing is to be removed is not
// rewritten. On any failure before the text file is switched the base is
// left as it was (the .QSC step is skipped), one line is logged and the
// answer is false; a failure after it is logged and the base stays purged.
//
// Answers true when the purge completed (the base rewritten, or nothing of the
// users in it); false when the .DAT file is missing or empty (nothing is
// touched, the .QSC file included) or on failure. On failure, when kept is
// given, the users are kept with the base's header file as the file.
bool DeleteUserMessages(const std::vector<int32_t>& users, std::string_view base_name,
                        bool by_sender, KeptUsers* kept = nullptr);

// What a run does first in each directory it rewrites files in: settles the
// replacements that recovery records there name (one that had not replaced
// the header file is dropped; one that had replaced both files is finished;
// one that stopped in between gets the previous header file back, with the
// headers the board appended since), logging each, then deletes the
// "*.tamrel-work" files no record needs any more. A record that can't be
// settled stays, with its files, and its base is not purged (logged). A
// "*.tamrel-undo" file without a record (left by an earlier version) is left
// in place and logged: which pair belongs together is the sysop's decision.
void RemoveLeftoverWorkFiles(const std::string& dir);

}  // namespace tamrel
