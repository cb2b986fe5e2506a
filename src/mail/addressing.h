// Who receives a message that is being stored, on which system and network,
// and under which names sender and recipient appear.
//
// An address is a user part (a number or a name), optionally followed by "@"
// and a system part, which may end in "*" and a network number:
//   "1", "Sysop", "5@BOARDID*1", "5@OTHER*1", "Joe@ANYWHERE*3".
#pragma once

#include <string>
#include <string_view>

#include "board/records.h"
#include "mail/message_base.h"

namespace tamrel {

class Env;

struct ResolvedAddress {
  std::string from_system_id;  // this board's id on network 1; "0" when none
  std::string to_user;         // the recipient's number as text (its value: ToUserNo)
  std::string to_name;         // the recipient's shown name
  std::string to_system;       // the receiving system; "0": this one
  std::string to_network;      // the network number as text; "0": local mail
  std::string from_name;       // the sender's shown name
};

// Resolves the trimmed address for the sender (already read) into *out.
// Mail to a local recipient finds the user by number or by name and follows
// that user's mail forwarding one step. False (a stop, not logged here) when
// the local recipient cannot be found or read.
bool ResolveAddress(Env& env, std::string_view address, const UserRecord& sender,
                    const MessageBaseInfo& info, bool is_email, ResolvedAddress* out);

}  // namespace tamrel
