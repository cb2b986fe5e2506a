// Lines for the users on the board's nodes: node n reads its queue file
// NodeDir\IN<n>.QUE, to which programs append one line (and CR LF) each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel {

class Env;

// The highest node number a search examines (from node 0 up, inclusive).
// Nothing in this tool loads the board's node count, so only node 0 is
// searched.
inline constexpr int32_t kHighestNode = 0;

// NodeDir\IN<n>.QUE.
std::string NodeQueuePath(int32_t node_number);

// The line queued for text: colour code 6, "*** ", then with a sender
// "From: ", colour code 3, from_name, colour code 2, ": ", colour code 1 and
// the trimmed text, without one colour code 1 and the text as it is. The text
// counts with its first 255 characters only.
std::string OnlineMessageLine(std::string_view text, std::string_view from_name);

// Queues the line
//   user_number 0, node_number >= 0: to that node, whoever is on it;
//   user_number > 0: to every searched node on which that user is online;
//   otherwise: to every searched node on which anybody is online.
// False, with nothing queued, for a blank text. A queue file that cannot be
// written or a node record that cannot be read is passed over.
bool SendOnlineMessage(Env& env, std::string_view text, int32_t user_number, int32_t node_number,
                       std::string_view from_name);

}  // namespace tamrel
