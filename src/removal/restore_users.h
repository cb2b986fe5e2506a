// Puts back what a purge kept in its archive (/UNDO): each item only where
// the board has not reused its place since.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "removal/purge_archive.h"

namespace tamrel {

// A user of the archive, as the purge found the record.
struct ArchivedUser {
  int32_t number = 0;
  std::string record;  // the user record's bytes
  std::string entry;   // the index entry's bytes (empty: not kept)
};

// The users of an archive, in the order the purge kept them; false when
// its USERS file can't be read.
bool ArchivedUsers(const PurgeArchive& archive, std::vector<ArchivedUser>* users);

// Puts back the users' records and index entries, their vote and message
// base cells and their personal files. What can't go back (the board reused
// the place) is logged and stays in the archive. False when the archive
// can't be read.
bool RestoreUsers(const PurgeArchive& archive);

// Puts the handle-list lines of the archive back at their places among the
// lines that stayed, lines the board added since after them; only in lists
// the purge's rewrite went into (DONE). False when the archive can't be read.
bool RestoreLines(const PurgeArchive& archive);

// The list's lines (ending with CR LF each) with the lines kept in the
// archive put back at their places (0-based among the list's lines before
// the purge); lines beyond the last place follow as they are.
std::string WithLinesBack(std::string_view list,
                          const std::vector<std::pair<int64_t, std::string>>& lines);

// A message the archive holds: its place among the base's headers before
// the purge (-1: stored during the purge), its header as it was (TextOffset
// included) and its text.
struct ArchivedMessage {
  int64_t place = -1;
  std::string header;
  std::string text;
};

// The header and text files of a base with the archived messages put back:
// each header at its place among those that stayed (the board's later ones
// after them; those of place -1 at the end), each text where it lay, the
// texts that stayed moved up accordingly and their headers' TextOffsets
// with them. For a base the purge left as it wrote it, the files as they
// were before the purge.
std::pair<std::string, std::string> WithMessagesBack(std::string_view dat, std::string_view bin,
                                                     std::vector<ArchivedMessage> messages);

}  // namespace tamrel
