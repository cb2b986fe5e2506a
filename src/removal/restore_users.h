// Puts back what a purge kept in its archive (/UNDO): each item only where
// the board has not reused its place since.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "removal/handle_list.h"
#include "removal/messages_back.h"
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
// base cells, their personal files, their handle-list lines and their
// messages. What can't go back because the board reused the place is logged
// and stays in the archive for good; what could not be read or written is
// logged and left for another /UNDO of the same archive, which finishes
// what this one began (kRetry).
// *back: the users whose records went back (or were back already).
enum class Restored { kUnreadable, kAll, kRetry };
Restored RestoreUsers(PurgeArchive& archive, std::vector<int32_t>* back);

// True when the user's record can go back: it still holds what the
// deletion wrote (or is back already).
bool RecordCanGoBack(const ArchivedUser& u);

// What the deletion of an archived user writes: the record with its four
// fields marked, and the index entry with the deleted marker.
std::string DeletedRecord(const ArchivedUser& u);
std::string DeletedEntry(const ArchivedUser& u);
// Whether each byte of now in [offset, offset + width) is one's or the
// other's: what a write of one over the other leaves wherever it stopped,
// a power cut's tear at any page boundary included.
bool EachByteOneOrOther(std::string_view now, std::string_view one, std::string_view other,
                        size_t offset, size_t width);

// The list's lines (ending with CR LF each) with the lines kept in the
// archive put back at their places (0-based among the list's lines before
// the purge); lines beyond the last place follow as they are.
std::string WithLinesBack(std::string_view list, const std::vector<PlacedLine>& lines);

}  // namespace tamrel
