// The purges the archives hold, as /UNDO and /ARCHIVES read them: one
// purge's archives, its users, and whom /USER names among them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "removal/purge_archive.h"
#include "removal/restore_users.h"

namespace tamrel {

// The archives in root that are one purge with the one named, oldest
// first, but for one that kept nothing.
std::vector<std::unique_ptr<PurgeArchive>> PurgeOf(Env& env, const std::string& root,
                                                   const std::string& name);
// The same archives, as the removal takes them.
std::vector<PurgeArchive*> Pointers(const std::vector<std::unique_ptr<PurgeArchive>>& members);

// An archived user's handle: the index entry's, or the record's when the
// archive kept no entry.
std::string ArchivedHandle(const ArchivedUser& u);

// The purge's users /USER's value names: a list's numbers (read as /KEEP
// reads its list), or the handle's (letter case aside).
std::set<int32_t> NamedUsers(const std::vector<ArchivedUser>& users, const std::string& value);

// /ARCHIVES: lists the archives of the board, oldest first: name, users,
// undone or not (or in part), the day from which a purge removes it, and
// the users still in it. With a /USER value, the archives that hold the
// users it names instead. Changes nothing.
void ShowArchives(Env& env, const std::string& users = "");

}  // namespace tamrel
