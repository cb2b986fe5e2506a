#include "run/archive_housekeeping.h"

#include <algorithm>
#include <vector>

#include "board/sys_paths.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/ended_purges.h"
#include "run/purge_log.h"

namespace tamrel {
namespace {

// Removes an archive's folder with what it holds (its folders of personal
// files included; a link goes as a link); false when something stays.
bool RemoveArchive(Env& env, const std::string& dir) {
  std::vector<std::string> names;
  std::string err;
  bool ok = env.ListDir(dir, &names, &err);
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    bool folder = !env.IsLink(path) && env.IsDirectory(path);
    ok = (folder ? RemoveArchive(env, path) : KillFile(env, path)) && ok;
  }
  return ok && env.RemoveDir(dir, &err);
}

// Removes the archives of purges more than kArchiveDays days before today
// (their names carry their local dates), each with a line on the console
// and in the purge log.
void RemoveOldArchives(Env& env, const std::string& root, const CivilTime& now) {
  const int64_t today = DaysFromCivil(now.year, now.month, now.day);
  std::vector<std::string> archives;
  if (!ListArchives(env, root, &archives)) {
    LogFailure("PurgeUsers", "modStartup", "can't list " + root + "; old archives left");
  }
  for (const std::string& name : archives) {
    if (today - DayOfArchive(name) <= kArchiveDays) continue;
    if (!RemoveArchive(env, JoinPath(root, name))) {
      LogFailure("PurgeUsers", "modStartup", "can't remove the old archive " + name);
      continue;
    }
    ReportLines(
        env,
        {"Archive " + name + " removed: it is older than " + DecimalText(kArchiveDays) + " days."},
        true);
  }
}

}  // namespace

std::string ArchivesRoot() { return JoinPath(LoadedPaths().data_dir, kArchiveDirName); }

int64_t DayOfArchive(const std::string& name) {
  return DaysFromCivil(std::stoi(name.substr(0, 4)), std::stoi(name.substr(4, 2)),
                       std::stoi(name.substr(6, 2)));
}

bool OpenArchive(Env& env, bool keep, std::unique_ptr<PurgeArchive>* archive) {
  const std::string root = ArchivesRoot();
  const CivilTime now = LocalNow(env);
  RemoveOldArchives(env, root, now);
  std::string err;
  *archive = PurgeArchive::Create(
      env, root, ArchiveStamp(now.year, now.month, now.day, now.hour, now.minute, now.second),
      &err);
  if (*archive && !keep) {
    if ((*archive)->SetState(kArchiveNotKept, &err)) return true;
  } else if (*archive) {
    // A purge that ended before it was complete is finished by this one:
    // the two are one purge to /UNDO.
    std::vector<std::string> ended;
    if (!EndedPurges(env, root, &ended)) {
      err = "can't list " + root;
    } else {
      std::erase(ended, (*archive)->Name());
      if (NoteContinued(archive->get(), ended, &err)) return true;
    }
    archive->reset();
  }
  if (!keep) {
    LogFailure("PurgeUsers", "modStartup",
               "can't note in " + root + " that this purge keeps no archive: " + err);
    return false;
  }
  LogFailure("PurgeUsers", "modStartup",
             "can't make the archive in " + root + ": " + err +
                 "; nobody purged (/ARCHIVE=NO purges without one)");
  return false;
}

}  // namespace tamrel
