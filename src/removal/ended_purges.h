// Purges that ended before they were complete (killed, a power cut): the
// next run finishes the deletions such a purge had begun, and its archive
// joins theirs, so that one /UNDO gives back what all of them took.
//
// A purge's archive is complete once its STATE says so. One that is not
// (and is no purge's that kept no archive), and that no later archive
// continues (CONTINUES), belongs to a purge that ended; the next purge's
// archive continues it. The archives that continue
// each other are one purge to /UNDO: they go back newest first.
#pragma once

#include <string>
#include <vector>

namespace tamrel {

class Env;

class PurgeArchive;

// The archives under archive_root of purges that ended before they were
// complete, which no other archive continues, oldest first; false when
// archive_root can't be listed.
bool EndedPurges(Env& env, const std::string& archive_root, std::vector<std::string>* ended);

// Finishes the deletions the ended purges under archive_root had begun: a
// user whose record or index entry a purge had begun to mark (some of the
// deletion's bytes written, not all: a power cut in the middle of a write)
// gets the rest of the mark, which it may get only once every trace is gone,
// as it had been. A user the purge had not touched is left to the walk; one
// whose record the board changed since is left as it is, and logged.
void FinishEndedPurges(Env& env, const std::string& archive_root);

// Notes in archive (flushed) that it continues the archives ended (names
// under the same root); nothing when there are none.
bool NoteContinued(PurgeArchive* archive, const std::vector<std::string>& ended, std::string* err);

// The archives that are one purge with the one named, oldest first: those
// it continues, and those that continue it, each step followed as far as it
// goes. Just name when it neither continues nor is continued.
std::vector<std::string> OnePurge(Env& env, const std::string& archive_root,
                                  const std::string& name);

}  // namespace tamrel
