// Removing deleted users' messages from a message base: the header file
// <base>.DAT, the text file <base>.BIN and the user value file <base>.QSC in
// the loaded MessageDir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// carried over with text positions that fit the new text file. A base from
// which nothing is to be removed is not rewritten. On any failure before the
// text file is switched the base is left as it was (the .QSC step is
// skipped), one line is logged and the answer is false; a failure after it
// is logged and the base stays purged.
//
// Answers true when the purge completed (the base rewritten, or nothing of the
// users in it); false when the .DAT file is missing or empty (nothing is
// touched, the .QSC file included) or on failure.
bool DeleteUserMessages(const std::vector<int32_t>& users, std::string_view base_name,
                        bool by_sender);

// Deletes the "*.tamrel-work" files that an interrupted purge left in dir.
// A "*.tamrel-undo" file (a base's previous header file, kept while the two
// files of the base are being replaced) is left in place and logged: the
// interrupted run may have replaced the header file without the text file,
// and the sysop has to decide which pair belongs together.
void RemoveLeftoverWorkFiles(const std::string& dir);

}  // namespace tamrel
