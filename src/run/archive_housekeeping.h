// The archives a purge keeps for /UNDO, in TAMREL.ARC in DataDir: where they
// are, how long they stay, and the one each purge makes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "removal/purge_archive.h"

namespace tamrel {

class Env;

// Archives are kept this many days; older ones go when the next purge
// starts.
inline constexpr int64_t kArchiveDays = 30;

// DataDir\TAMREL.ARC.
std::string ArchivesRoot();

// The local day (days since 1970-01-01) an archive's name gives.
int64_t DayOfArchive(const std::string& name);

// Makes the archive of this purge, the archives older than kArchiveDays
// days removed first (each with a line on the console and in the purge
// log). False (logged) when it can't be made. Without keep, the archive is
// only a mark that a purge kept nothing (/UNDO does not reach past it
// unasked); one that can't be made is logged and the purge goes on.
bool OpenArchive(Env& env, bool keep, std::unique_ptr<PurgeArchive>* archive);

}  // namespace tamrel
