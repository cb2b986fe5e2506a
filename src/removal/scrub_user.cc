#include "removal/scrub_user.h"

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <set>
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
#include "removal/ended_purges.h"
#include "removal/handle_list.h"
#include "removal/message_base_purge.h"
#include "removal/purge_archive.h"

namespace tamrel {
namespace {

std::string DataFile(const std::string& name) { return JoinPath(LoadedPaths().data_dir, name); }

void ClearVotes(Env& env, PurgeArchive* archive, const std::vector<int32_t>& users,
                KeptUsers* kept) {
  for (int32_t vote = 1;; ++vote) {
    std::string path = DataFile("VOTE" + DecimalText(vote) + ".DAT");
    if (!FileExists(env, path)) break;
    std::vector<int32_t> failed;
    std::vector<int32_t> clear = users;
    if (archive != nullptr) {
      // A cell the archive could not take stays as it is.
      ArchiveCells(env, archive, path, users, vote_layout::kCellSize, &failed);
      std::erase_if(clear, [&](int32_t user) {
        return std::find(failed.begin(), failed.end(), user) != failed.end();
      });
    }
    ClearUserVotes(env, clear, vote, &failed);
    for (int32_t user : failed) kept->Keep(user, path);
  }
}

// Where the deleted users' files go in the archive. Their entries are
// written and flushed all at once before the first file moves (a flush for
// each file would cost a disk's round trip per file): a death in between
// leaves files where they were, which /UNDO then leaves alone.
class ArchiveMoves {
 public:
  ArchiveMoves(Env& env, PurgeArchive* archive) : env_(env), archive_(archive) {}

  // Names each file in the archive and notes it there. False (logged) when
  // the entries can't be written: the files then stay.
  bool Prepare(const std::vector<std::string>& paths) {
    // The names the archive's folder holds, read once (regardless of case,
    // as a name is looked up on Windows).
    std::set<std::string> taken;
    std::vector<std::string> there;
    std::string err;
    if (!env_.ListDir(archive_->dir(), &there, &err)) {
      LogFailure("ScrubUser", "modNalk", "can't list " + archive_->dir() + ": " + err);
      return false;
    }
    for (const std::string& name : there) taken.insert(ToLower(name));
    // A few hundred files a folder: a name that is not there yet is looked
    // for in its whole folder first (regardless of case), which a folder of
    // thousands would make the dearest step of a large purge.
    std::string folder;
    for (size_t i = 0; i < paths.size() && err.empty(); ++i) {
      const std::string& path = paths[i];
      if (i % kFilesPerFolder == 0) {
        folder = "F" + DecimalText(static_cast<int64_t>(i / kFilesPerFolder));
        if (taken.count(ToLower(folder)) == 0 && !archive_->CreateFolder(folder, &err)) break;
        folders_.push_back(folder);
      }
      std::string name = FileNameOf(path);
      for (int n = 2; taken.count(ToLower(name)) != 0; ++n) {
        name = FileNameOf(path) + "~" + DecimalText(n);
      }
      taken.insert(ToLower(name));
      names_[path] = JoinPath(folder, name);
      archive_->Add(kArchivedFiles, {path, names_[path]}, &err);
    }
    if (err.empty() && archive_->Flush(&err)) return true;
    names_.clear();
    LogFailure("ScrubUser", "modNalk",
               "can't note the personal files in " + archive_->dir() + ": " + err);
    return false;
  }

  bool Move(const std::string& path, std::string* err) const {
    auto it = names_.find(path);
    if (it == names_.end()) {
      *err = "it has no place in " + archive_->dir();
      return false;
    }
    // The name is new in its folder (Prepare made sure), in every case.
    return env_.MoveToFreeName(path, JoinPath(archive_->dir(), it->second), err);
  }

  // The archive's folders the files went to: their entries on the disk,
  // before DataDir loses them (a name moved is kept by one directory or the
  // other, whatever a power cut keeps).
  bool SyncFolders(std::string* err) const {
    for (const std::string& folder : folders_) {
      if (!env_.SyncDir(JoinPath(archive_->dir(), folder), err)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kFilesPerFolder = 256;
  Env& env_;
  PurgeArchive* archive_;
  std::map<std::string, std::string> names_;  // path, name in the archive
  std::vector<std::string> folders_;
};

// Deletes one of a deleted user's files (moves it into the archive, when
// the purge keeps one); one that stays is logged, so that the sysop hears
// of it.
bool KillPersonalFile(Env& env, const std::string& path, const ArchiveMoves* moves) {
  std::string err;
  if (moves != nullptr) {
    if (moves->Move(path, &err)) return true;
  } else if (KillFile(env, path)) {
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
  bool Load(Env& env, const std::vector<int32_t>& users) {
    std::vector<std::string> names;
    std::string err;
    if (!env.ListDir(Trim(LoadedPaths().data_dir), &names, &err)) return false;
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
  static bool IsPersonalFileOf(std::string_view folded, const std::vector<int32_t>& users) {
    const int32_t owner = PersonalFileOwner(folded);
    return owner != 0 && std::binary_search(users.begin(), users.end(), owner);
  }

  std::unordered_map<std::string, std::string> by_folded_;
  std::unordered_set<std::string> exact_;
};

// A user's personal files: MM<user>.<n> up to the first missing number,
// then AB<user>.DAT and IRC<user>.DAT where they are. Without names (DataDir
// could not be listed) each file is looked up on its own.
struct PersonalFiles {
  int32_t user = 0;
  std::vector<std::string> numbered;  // MM, lowest number first
  std::vector<std::string> others;
};

PersonalFiles FindPersonalFiles(Env& env, int32_t user, const PersonalFileNames* names) {
  auto found = [&](const std::string& name) { return names == nullptr ? name : names->Find(name); };
  PersonalFiles files;
  files.user = user;
  std::string number = DecimalText(user);
  for (int32_t n = 1;; ++n) {
    std::string mm = found("MM" + number + "." + DecimalText(n));
    // The listing names what is there: nothing is looked up again.
    if (mm.empty() || (names == nullptr && !FileExists(env, DataFile(mm)))) break;
    files.numbered.push_back(DataFile(mm));
  }
  for (const std::string& name : {"AB" + number + ".DAT", "IRC" + number + ".DAT"}) {
    std::string file = found(name);
    if (!file.empty() && (names != nullptr || FileExists(env, DataFile(file)))) {
      files.others.push_back(DataFile(file));
    }
  }
  return files;
}

// A file that stays keeps its user.
void KillPersonalFiles(Env& env, const PersonalFiles& files, const ArchiveMoves* moves,
                       KeptUsers* kept) {
  // The numbered files go, the highest first, and a file that stays keeps
  // the lower ones: a run that stops or fails part-way leaves the lowest
  // numbers, which the next run finds again, never a gap that would hide the
  // rest from it.
  for (auto it = files.numbered.rbegin(); it != files.numbered.rend(); ++it) {
    if (!KillPersonalFile(env, *it, moves)) {
      kept->Keep(files.user, *it);
      break;
    }
  }
  for (const std::string& file : files.others) {
    if (!KillPersonalFile(env, file, moves)) kept->Keep(files.user, file);
  }
}

// The files gone from DataDir stay gone after a power cut once their
// folders in the archive, then DataDir, are flushed; a user whose files may
// come back is kept (the next run finds what is left).
void SyncPersonalFileMoves(Env& env, const std::vector<PersonalFiles>& files,
                           const ArchiveMoves* moves, KeptUsers* kept) {
  std::vector<int32_t> movers;
  for (const PersonalFiles& f : files) {
    if (!f.numbered.empty() || !f.others.empty()) movers.push_back(f.user);
  }
  if (movers.empty()) return;
  std::string err;
  const std::string data_dir = Trim(LoadedPaths().data_dir);
  if ((moves == nullptr || moves->SyncFolders(&err)) && env.SyncDir(data_dir, &err)) return;
  LogFailure("ScrubUser", "modNalk", "can't flush " + data_dir + ": " + err);
  kept->KeepAll(movers, data_dir);
}

}  // namespace

bool OwnedBySender(std::string_view base) {
  for (const ScrubbedBase& b : kScrubbedBases) {
    if (base == b.name) return b.by_sender;
  }
  return false;
}

int32_t PersonalFileOwner(std::string_view name) {
  const std::string folded = ToLower(std::string(name));
  size_t prefix = 0;
  for (std::string_view kind : {"mm", "ab", "irc"}) {
    if (folded.starts_with(kind)) prefix = kind.size();
  }
  if (prefix == 0) return 0;
  size_t end = prefix;
  int64_t number = 0;
  while (end < folded.size() && end - prefix < 10 && folded[end] >= '0' && folded[end] <= '9') {
    number = number * 10 + (folded[end++] - '0');
  }
  if (end == prefix || end == folded.size() || folded[end] != '.') return 0;
  const std::string_view extension = std::string_view(folded).substr(end + 1);
  // AB and IRC files end in ".dat"; MM files in their number.
  if (prefix != 2 || folded[0] != 'm') {
    if (extension != "dat") return 0;
  } else if (extension.empty() ||
             extension.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  return number >= 1 && number <= INT32_MAX ? static_cast<int32_t>(number) : 0;
}

bool ScrubUser(const RemovalContext& context, const std::vector<int32_t>& users, KeptUsers* kept) {
  Env& env = context.env;
  // Every step runs for all the users, whatever an earlier step met: a user
  // that a file keeps is not marked deleted, and the next run, which selects
  // the user again, finds that much less left to do.
  const size_t kept_before = kept->size();
  for (const ScrubbedBase& base : kScrubbedBases) {
    DeleteUserMessages(context, users, base.name, base.by_sender, kept);
  }

  std::string uip = JoinPath(LoadedPaths().main_dir, "HANDLES.UIP");
  if (FileExists(env, uip)) FilterHandleList(context, uip, users, kept);
  int16_t failed = 0;
  std::string fid = JoinPath(GetNetEntry(env, 4, "NETDIR", &failed), "HANDLES.FID");
  if (failed != 0) {
    // NET.4 is there but can't be read: the list it names may hold the
    // users' lines.
    kept->KeepAll(users, JoinPath(LoadedPaths().data_dir, "NET.4"));
  } else if (FileExists(env, fid)) {
    FilterHandleList(context, fid, users, kept);
  }

  ClearVotes(env, context.archive, users, kept);
  PersonalFileNames names;
  bool listed = names.Load(env, users);
  if (!listed) {
    LogFailure(
        "ScrubUser", "modNalk",
        "can't list " + Trim(LoadedPaths().data_dir) + "; personal files looked up one by one");
  }
  std::vector<PersonalFiles> files;
  for (int32_t user : users)
    files.push_back(FindPersonalFiles(env, user, listed ? &names : nullptr));
  std::optional<ArchiveMoves> moves;
  if (PurgeArchive* archive = context.archive) {
    std::vector<std::string> paths;
    for (const PersonalFiles& f : files) {
      paths.insert(paths.end(), f.numbered.begin(), f.numbered.end());
      paths.insert(paths.end(), f.others.begin(), f.others.end());
    }
    moves.emplace(env, archive);
    moves->Prepare(paths);
  }
  for (const PersonalFiles& f : files) KillPersonalFiles(env, f, moves ? &*moves : nullptr, kept);
  SyncPersonalFileMoves(env, files, moves ? &*moves : nullptr, kept);
  return kept->size() == kept_before;
}

void RemoveInterruptedWork(Env& env) {
  int16_t failed = 0;
  // A directory that is not there holds no work copy (its files fail, and
  // log, where they are used). DataDir holds those of the run's own lists
  // (the warnings, the clean-up batches due).
  for (const std::string& dir : {LoadedPaths().message_dir, LoadedPaths().main_dir,
                                 GetNetEntry(env, 4, "NETDIR", &failed)}) {
    if (DirExists(env, dir)) RemoveLeftoverWorkFiles(env, dir);
  }
  if (DirExists(env, LoadedPaths().data_dir)) {
    RemoveLeftoverWorkFiles(env, LoadedPaths().data_dir, LeftoverScope::kNamesOnly);
  }
  // With every base whole again, the deletions a purge that ended had begun.
  FinishEndedPurges(env, JoinPath(LoadedPaths().data_dir, kArchiveDirName));
}

}  // namespace tamrel
