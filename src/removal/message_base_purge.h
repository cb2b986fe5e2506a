// Removing deleted users' messages from a message base: the header file
// <base>.DAT, the text file <base>.BIN and the user value file <base>.QSC in
// the loaded MessageDir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "removal/kept_users.h"
#include "removal/messages_back.h"
#include "removal/removal_context.h"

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
// flushed to disk and put in place, the header file first, at a moment when
// the board is not visibly storing a message. Messages the board stores
// meanwhile, also while the two files are being switched, are carried over
// with text positions that fit the new text file, their texts in the order
// of their headers; a store under way (a text without its header, a header
// without its text) is waited for while the board shows progress (see
// AppendWait). Before the two replacements a recovery record,
// "<base>.TAMREL-RECOVER", is written and flushed; the previous header file
// is kept as "<base>.DAT.tamrel-undo" until both are done (see
// base_replacement.h). A base from which nothing is to be removed is not
// rewritten. On any failure before the text file is switched the base is
// left as it was (the .QSC step is skipped), one line is logged, the users
// with messages in the base (all of them when its headers could not all be
// read) go into *kept with the header file's path, and the answer is false;
// a failure after it is logged and the base stays purged. A .QSC cell that
// can't be written keeps its user.
//
// Answers true when the purge completed (the base rewritten, or nothing of the
// users in it); false when the .DAT file is missing or empty (nothing is
// touched, the .QSC file included) or on failure. kept may be null.
//
// The messages and .QSC cells removed are kept first in context's archive,
// when there is one, and the base noted done there once rewritten.
bool DeleteUserMessages(const RemovalContext& context, const std::vector<int32_t>& users,
                        std::string_view base_name, bool by_sender, KeptUsers* kept = nullptr);

// The other way, for /UNDO: rewrites the base with the archived messages
// put back (see MessagesBack), through the same work copies, recovery record,
// replacement and carry-over of what the board stores meanwhile. True when
// the base holds them (or there were none); false, with *why, when the base
// is left as it was (or, past the text file's switch, holds them but lost
// track of a store under way, which is logged).
bool PutMessagesBack(Env& env, std::string_view base_name, std::vector<ArchivedMessage> messages,
                     std::string* why);

}  // namespace tamrel
