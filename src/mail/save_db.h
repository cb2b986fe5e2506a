// Storing one message into a message base of the board.
#pragma once

#include <cstdint>
#include <string_view>

#include "mail/message_base.h"

namespace tamrel {

class Env;

inline constexpr int32_t kMaxMessageText = 30000;
inline constexpr int32_t kMessageWrapWidth = 79;

// Stores a message from user from_user (a number as text) to address into
// the base that info describes:
//  - the body is word-wrapped at 79 columns (colour codes not counted) and
//    gets the sender's signature 1 or 2 (signature_choice), for e-mail the
//    footer file TextDir\footer_file, the base's tagline and notes on an
//    attached file; it is stored ending in one CR LF, at most 30000
//    characters;
//  - attachment (a path, or empty) is copied to AttachDir\<sender>\<8.3 name>;
//  - the text goes to <base>.BIN, then the header to <base>.DAT, unless it is
//    e-mail over a network; e-mail and messages not held for validation go
//    to DataDir\SPOOL.NET, held ones to DataDir\VALIDATE.0; a local e-mail
//    recipient who is online is told on the node;
//  - keep_sent_copy files the sender's copy in SNTEMAIL;
//  - the sender's counter and the statistics' pair for the base's kind
//    are raised by 1, each written alone over a fresh read.
// aux1 and aux2 are kept in the header as given. False when the base has no
// name, the sender is not a user, or the recipient cannot be found (nothing
// logged), and after a failure (logged as "SaveDb"; what was written stays).
// True without counting when the statistics cannot be read.
bool SaveDb(Env& env, const MessageBaseInfo& info, std::string_view from_user,
            std::string_view address, std::string_view subject, std::string_view body,
            std::string_view attachment, int32_t aux1, int32_t aux2, bool keep_sent_copy,
            int32_t signature_choice, std::string_view footer_file);

}  // namespace tamrel
