// /UNDO: the users of a purge put back from its archive, all of them or
// those /USER names.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tamrel {

class Env;

// The users of an archive that /USER names: a list of numbers (read as
// /KEEP reads its list) or a handle (the index's, letter case aside).
struct UserChoice {
  std::string value;                 // /USER's value, as given
  std::set<int32_t> users;           // the users of the purge it names
  std::vector<std::string> refusal;  // lines saying why it names nobody; nothing runs
};

// Which users of the purge archived as name (with the archives that are one
// purge with it) value names; a handle, those still in the archive that
// have it when there are any. A handle that no user of the purge has, or
// several have, and a list that names none of them, are refused: the
// refusal names the users still in the archive, or those of the handle. An
// archive that is not there (or kept nothing) refuses nothing here: /UNDO
// says so.
UserChoice ChooseUsers(Env& env, const std::string& name, const std::string& value);

// /UNDO: puts back the users of the archive named (empty: the newest not
// restored yet, unless a newer purge kept no archive: then nothing, and the
// line names the archive that /UNDO=<name> would put back), printing its
// name, the report's header, a line for each user, "N user(s) restored."
// and, when so, how many could not be and the problems logged; a dry run
// lists them and changes nothing. With chosen (/USER), only those users
// (a dry run lists each of their items and whether it would go back; what
// did not go back is named in a "Not put back: " line each), and the
// archive notes them as put back; without, every user still in it.
// Clean-up batches an earlier run left are started first, those of the
// users being put back after the users are back (a user put back loses the
// batch). Answers the exit status.
int UndoPurge(Env& env, const std::string& name, const UserChoice* chosen, bool dry_run,
              int64_t logged_before);

}  // namespace tamrel
