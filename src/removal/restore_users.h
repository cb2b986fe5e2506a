// Puts back what a purge kept in its archive (/UNDO), for all of its users
// or some of them: each item only where the board has not reused its place
// since.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "removal/handle_list.h"
#include "removal/messages_back.h"
#include "removal/purge_archive.h"

namespace tamrel {

class Env;

// A user of the archive, as the purge found the record.
struct ArchivedUser {
  int32_t number = 0;
  std::string record;  // the user record's bytes
  std::string entry;   // the index entry's bytes (empty: not kept)
};

// The users of an archive, in the order the purge kept them; false when
// its USERS file can't be read.
bool ArchivedUsers(const PurgeArchive& archive, std::vector<ArchivedUser>* users);

// The users of one purge (the archives OnePurge gives, oldest first), each
// once, as the newest archive holding the user found the record, by
// number; false when one of the archives can't be read.
bool UsersOfPurge(const std::vector<PurgeArchive*>& purge, std::vector<ArchivedUser>* users);

// The users of the purge put back already: every user of an archive marked
// restored, and those its RETURNED file names.
std::set<int32_t> ReturnedUsers(const std::vector<PurgeArchive*>& purge);
// Notes (flushed) in each archive of the purge that holds some of the users
// that they are put back. False, with *err, when a note can't be written.
bool NoteReturned(const std::vector<PurgeArchive*>& purge, const std::set<int32_t>& users,
                  std::string* err);

// What a dry run finds of one user's items, one at a time.
struct PutBackItem {
  int32_t user = 0;
  std::string what;     // "the record of user 5", "EMAIL: message 1234 ...", a file's path
  std::string why_not;  // empty: it would go back
};

// Puts back the users' (users of the purge's archives; the others stay
// where they are) personal files, vote and message base cells, handle-list
// lines and messages, then their index entries and records, each step on
// the disk before the next. Messages and lines go to their old places among
// those that stayed and those put back before (what the board stored since
// after them), in the purge's terms across its archives. What can't go back
// because the board reused the place is logged and stays in the archive for
// good; what could not be read or written is logged and left for another
// /UNDO of the same archive and users, which finishes what this one began
// (kRetry). Each base and list notes in the archives for whom its put-back
// began and went in, so that a later put-back of other users lines up.
// *back: the users whose records went back (or were back already).
// With dry, nothing changes: each item that would go back, or would not and
// why, goes into *dry instead, and nothing is logged. Otherwise, with
// refused, what was logged as not put back goes there too.
enum class Restored { kUnreadable, kAll, kRetry };
Restored RestoreUsers(Env& env, const std::vector<PurgeArchive*>& purge,
                      const std::set<int32_t>& users, std::vector<int32_t>* back,
                      std::vector<PutBackItem>* dry = nullptr,
                      std::vector<PutBackItem>* refused = nullptr);

// True when the user's record can go back: it still holds what the
// deletion wrote (or is back already).
bool RecordCanGoBack(Env& env, const ArchivedUser& u);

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
