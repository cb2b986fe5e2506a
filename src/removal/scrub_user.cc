#include "removal/scrub_user.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "board/layouts.h"
#include "board/networks.h"
#include "board/sys_paths.h"
#include "board/votes.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/base_replacement.h"
#include "removal/handle_list.h"
#include "removal/message_base_purge.h"
#include "removal/purge_archive.h"

namespace tamrel {
namespace {

std::string DataFile(const std::string& name) { return JoinPath(LoadedPaths().data_dir, name); }

void ClearVotes(const std::vector<int32_t>& users, KeptUsers* kept) {
  for (int32_t vote = 1;; ++vote) {
    std::string path = DataFile("VOTE" + DecimalText(vote) + ".DAT");
    if (!FileExists(path)) break;
    std::vector<int32_t> failed;
    std::vector<int32_t> clear = users;
    if (PurgeArchive* archive = CurrentArchive()) {
      // A cell the archive could not take stays as it is.
      ArchiveCells(archive, path, users, vote_layout::kCellSize, &failed);
      std::erase_if(clear, [&](int32_t user) {
        return std::find(failed.begin(), failed.end(), user) != failed.end();
      });
    }
    PutUserVotes(clear, vote, 0, &failed);
    for (int32_t user : failed) kept->Keep(user, path);
  }
}

// Moves a deleted user's file into the archive, its entry written and
// flushed first: a death in between leaves the file where it was, which
// /UNDO then leaves alone.
bool MoveIntoArchive(PurgeArchive* archive, const std::string& path, std::string* err) {
  std::string name = FileNameOf(path);
  for (int n = 2; GetEnv()->IsFile(JoinPath(archive->dir(), name)) ||
                  GetEnv()->IsLink(JoinPath(archive->dir(), name));
       ++n) {
    name = FileNameOf(path) + "~" + DecimalText(n);
  }
  return archive->Add(kArchivedFiles, {path, name}, err) && archive->Flush(err) &&
         GetEnv()->ReplaceFile(path, JoinPath(archive->dir(), name), err);
}

// Deletes one of a deleted user's files (moves it into the archive, when
// the purge keeps one); one that stays is logged, so that the sysop hears
// of it.
bool KillPersonalFile(const std::string& path) {
  std::string err;
  if (PurgeArchive* archive = CurrentArchive()) {
    if (MoveIntoArchive(archive, path, &err)) return true;
  } else if (KillFile(path)) {
    return true;
  }
  LogFailure("ScrubUser", "modNalk", "can't delete " + path + (err.empty() ? "" : ": " + err));
  return false;
}

// The names of the users' personal files in DataDir, taken from one listing.
// A name that is not there as written is looked for regardless of letter case,
// which reads the whole directory; with a file or four for every user of a
// large board, one read per missing name would cost more than the purge.
class PersonalFileNames {
 public:
  // False when DataDir cannot be listed.
  bool Load(const std::vector<int32_t>& users) {
    std::vector<std::string> names;
    std::string err;
    if (!GetEnv()->ListDir(Trim(LoadedPaths().data_dir), &names, &err)) return false;
    std::vector<int32_t> sorted(users);
    std::sort(sorted.begin(), sorted.end());
    for (std::string& name : names) {
      std::string folded = ToLower(name);
      if (!IsPersonalFileOf(folded, sorted)) continue;
      by_folded_.emplace(folded, name);  // the first entry of a folded name is the one found
      exact_.insert(std::move(name));
    }
    return true;
  }

  // The entry under which name is found (as written, else the first one
  // that equals it regardless of case); empty when there is none.
  std::string Find(const std::string& name) const {
    if (exact_.count(name) != 0) return name;
    auto it = by_folded_.find(ToLower(name));
    return it == by_folded_.end() ? std::string() : it->second;
  }

 private:
  // "mm<user>.<n>", "ab<user>.dat" or "irc<user>.dat" (folded) of one of the users.
  static bool IsPersonalFileOf(std::string_view folded, const std::vector<int32_t>& users) {
    size_t prefix = 0;
    for (std::string_view kind : {"mm", "ab", "irc"}) {
      if (folded.starts_with(kind)) prefix = kind.size();
    }
    if (prefix == 0) return false;
    size_t end = prefix;
    int64_t number = 0;
    while (end < folded.size() && end - prefix < 10 && folded[end] >= '0' && folded[end] <= '9') {
      number = number * 10 + (folded[end++] - '0');
    }
    if (end == prefix || end == folded.size() || folded[end] != '.') return false;
    return number <= INT32_MAX &&
           std::binary_search(users.begin(), users.end(), static_cast<int32_t>(number));
  }

  std::unordered_map<std::string, std::string> by_folded_;
  std::unordered_set<std::string> exact_;
};

// Without names (DataDir could not be listed) each file is looked up on its
// own. A file that stays keeps its user.
void KillPersonalFiles(int32_t user, const PersonalFileNames* names, KeptUsers* kept) {
  auto found = [&](const std::string& name) { return names == nullptr ? name : names->Find(name); };
  std::string number = DecimalText(user);
  // The files up to the first missing number go, the highest first, and a
  // file that stays keeps the lower ones: a run that stops or fails part-way
  // leaves the lowest numbers, which the next run finds again, never a gap
  // that would hide the rest from it.
  std::vector<std::string> numbered;
  for (int32_t n = 1;; ++n) {
    std::string mm = found("MM" + number + "." + DecimalText(n));
    if (mm.empty() || !FileExists(DataFile(mm))) break;
    numbered.push_back(mm);
  }
  for (auto it = numbered.rbegin(); it != numbered.rend(); ++it) {
    if (!KillPersonalFile(DataFile(*it))) {
      kept->Keep(user, DataFile(*it));
      break;
    }
  }
  for (const std::string& name : {"AB" + number + ".DAT", "IRC" + number + ".DAT"}) {
    std::string file = found(name);
    if (!file.empty() && !KillPersonalFile(DataFile(file))) kept->Keep(user, DataFile(file));
  }
}

}  // namespace

bool ScrubUser(const std::vector<int32_t>& users, KeptUsers* kept) {
  // Every step runs for all the users, whatever an earlier step met: a user
  // that a file keeps is not marked deleted, and the next run, which selects
  // the user again, finds that much less left to do.
  const size_t kept_before = kept->size();
  DeleteUserMessages(users, "EMAIL", false, kept);
  DeleteUserMessages(users, "SNTEMAIL", true, kept);
  DeleteUserMessages(users, "ONELINE", false, kept);

  std::string uip = JoinPath(LoadedPaths().main_dir, "HANDLES.UIP");
  if (FileExists(uip)) FilterHandleList(uip, users, kept);
  int16_t failed = 0;
  std::string fid = JoinPath(GetNetEntry(4, "NETDIR", &failed), "HANDLES.FID");
  if (failed != 0) {
    // NET.4 is there but can't be read: the list it names may hold the
    // users' lines.
    kept->KeepAll(users, JoinPath(LoadedPaths().data_dir, "NET.4"));
  } else if (FileExists(fid)) {
    FilterHandleList(fid, users, kept);
  }

  ClearVotes(users, kept);
  PersonalFileNames names;
  bool listed = names.Load(users);
  if (!listed) {
    LogFailure(
        "ScrubUser", "modNalk",
        "can't list " + Trim(LoadedPaths().data_dir) + "; personal files looked up one by one");
  }
  for (int32_t user : users) KillPersonalFiles(user, listed ? &names : nullptr, kept);
  return kept->size() == kept_before;
}

void RemoveInterruptedWork() {
  int16_t failed = 0;
  // A directory that is not there holds no work copy (its files fail, and
  // log, where they are used).
  for (const std::string& dir :
       {LoadedPaths().message_dir, LoadedPaths().main_dir, GetNetEntry(4, "NETDIR", &failed)}) {
    if (DirExists(dir)) RemoveLeftoverWorkFiles(dir);
  }
}

void StartCleanupBatch(const std::vector<int32_t>& users) {
  std::string batch = JoinPath(LoadedPaths().main_dir, "ACTCLNUP.BAT");
  for (int32_t user : users) {
    if (!FileExists(batch)) return;
    std::string err;
    if (!GetEnv()->StartDetached(batch, DecimalText(user), &err)) {
      LogFailure("ScrubUser", "modNalk", err);
    }
  }
}

}  // namespace tamrel
