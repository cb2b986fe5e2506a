// E-mail on top of the store operation: the board's personal e-mail base and
// composing one e-mail into it (the sysop notice after a purge run is one).
#pragma once

#include <cstdint>
#include <string_view>

#include "mail/message_base.h"

namespace tamrel {

class Env;

// The personal e-mail base "EMAIL" (kind "E", titled "Personal Email", no
// tagline, senders named by their handles). Its directory text is AttachDir,
// trimmed and cut to 32 characters.
MessageBaseInfo SetEmailInfo();

// Stores an e-mail from user from_user to address through SaveDb into the
// e-mail base, with 0 for both of the header's caller numbers. The other
// arguments mean what SaveDb's do. True when the e-mail was stored.
bool WriteEmail(Env& env, int32_t from_user, std::string_view address, std::string_view subject,
                std::string_view body, std::string_view attachment, bool keep_sent_copy,
                int32_t signature_choice, std::string_view footer_file);

}  // namespace tamrel
