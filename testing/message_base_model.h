// The purge of a message base as the board's files define it, done in
// memory: what the unit tests and the fuzz target hold the real purge to.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tamrel::test {

struct PurgedBase {
  std::string dat;   // the kept headers, TextOffset corrected
  std::string bin;   // the text file without the removed texts
  bool any = false;  // whether the base held a message of the users
};

// Purges a base read whole (header file dat, text file bin) of the messages
// the users own (by sender or by recipient): their headers are dropped,
// their texts (clipped to the text file) cut out, and each kept TextOffset
// lowered by the text cut before it. Texts may lie in any order; removed
// texts that overlap are cut once. Network mail (TextOffset below 1) has no text to cut and keeps
// its offset. A partial record at the end of dat is dropped.
PurgedBase PurgeModel(const std::string& dat, const std::string& bin,
                      const std::set<int32_t>& users, bool by_sender);

// The owners (senders or recipients) of the complete headers of dat.
std::set<int32_t> HeaderOwners(const std::string& dat, bool by_sender);

}  // namespace tamrel::test
