#include "run/undo.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"
#include "removal/cleanup_batches.h"
#include "removal/purge_archive.h"
#include "removal/restore_users.h"
#include "run/archive_housekeeping.h"
#include "run/archived_purges.h"
#include "run/command_line.h"
#include "run/exemptions.h"
#include "run/exit_status.h"
#include "run/local_day.h"
#include "run/purge_log.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modStartup";

// The archive /UNDO works on.
struct UndoChoice {
  std::string name;     // the archive to put back; empty: none
  std::string blocked;  // a newer purge that kept no archive, which a plain /UNDO stops at
};

// The one named (when it is there), or the newest not restored yet: a plain
// /UNDO never reaches past a newer purge that kept no archive, whose users
// it could not put back; it names it, and the archive before it.
UndoChoice ArchiveToUndo(Env& env, const std::string& root, const std::string& name) {
  UndoChoice choice;
  std::vector<std::string> archives;
  if (!ListArchives(env, root, &archives)) {
    LogFailure("UndoPurge", kModule, "can't list " + root);
    return choice;
  }
  if (!name.empty()) {
    if (std::find(archives.begin(), archives.end(), name) != archives.end()) choice.name = name;
    return choice;
  }
  for (auto it = archives.rbegin(); it != archives.rend(); ++it) {
    const std::string state = PurgeArchive(env, JoinPath(root, *it)).State();
    if (state == kArchiveRestored) continue;
    if (state != kArchiveNotKept) {
      choice.name = *it;
      return choice;
    }
    if (choice.blocked.empty()) choice.blocked = *it;
  }
  return choice;
}

// A line for the console and, for a scheduler, for standard error.
void TellBoth(const std::string& line) {
  ConWrite(line, true);
  ConRepeatError(line);
}

// The report line of an archived user, as the purge found the record.
std::string ArchivedUserLine(const ArchivedUser& u, int64_t now, int32_t zone) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(u.record.data());
  int32_t days = DaysBetween(GetInt32(bytes, user_layout::kLastCall), now, zone);
  return ReportLine(u.number, GetText(bytes, user_layout::kHandle),
                    GetInt16(bytes, user_layout::kSecurityLevel), days);
}

// The report's header and the lines of the users shown, in the archive's
// order.
std::vector<std::string> UserLines(Env& env, const std::vector<ArchivedUser>& users,
                                   const std::set<int32_t>& shown) {
  const int64_t now = env.NowUnix();
  const int32_t zone = ZoneAt(env, now);
  std::vector<std::string> lines = {kColumnsLine, kRulerLine};
  for (const ArchivedUser& u : users) {
    if (shown.count(u.number) != 0) lines.push_back(ArchivedUserLine(u, now, zone));
  }
  return lines;
}

// The users shown, each with the report's line; with items, each user's
// items under it (a dry run of /USER).
void PrintArchivedUsers(Env& env, const std::vector<ArchivedUser>& users,
                        const std::set<int32_t>& shown,
                        const std::vector<PutBackItem>* items = nullptr) {
  ConWrite(kColumnsLine, true);
  ConWrite(kRulerLine, true);
  const int64_t now = env.NowUnix();
  const int32_t zone = ZoneAt(env, now);
  for (const ArchivedUser& u : users) {
    if (shown.count(u.number) == 0) continue;
    ConWrite(ArchivedUserLine(u, now, zone), true);
    if (items == nullptr) continue;
    for (const PutBackItem& item : *items) {
      if (item.user != u.number) continue;
      ConWrite(
          "       " + item.what + (item.why_not.empty() ? "" : ": not put back: " + item.why_not),
          true);
    }
  }
}

// The failure path: the board's own line on the console, why on standard
// error (NLKERROR.LOG has it too).
int Failed(const std::string& why) {
  ConWrite("An error has occurred.", true);
  ConWriteError("An error has occurred: " + why);
  return kExitFailure;
}

// "user 5" or "users 5,17,200-210".
std::string UsersText(const std::set<int32_t>& users) {
  return (users.size() == 1 ? "user " : "users ") + UserListText(users);
}

// The status of an /UNDO whose choice leaves nothing to put back, told on
// the console: a plain /UNDO stopped by a newer purge that kept no archive
// or finding no purge to undo, or a purge named that is not there or kept
// nothing. None when there is a purge to put back.
std::optional<int> NothingToPutBack(Env& env, const std::string& root, const std::string& name,
                                    const UndoChoice& choice) {
  if (!choice.blocked.empty()) {
    TellBoth("Nothing put back: the newest purge, " + choice.blocked + ", kept no archive; " +
             (choice.name.empty() ? "there is no older purge to undo."
                                  : "tamrel /UNDO=" + choice.name + " puts back the one before."));
    return kExitProblems;
  }
  if (choice.name.empty()) {
    if (name.empty()) {
      ConWrite("No purge to undo.", true);
      return kExitDone;
    }
    TellBoth("No purge " + name + " to undo; tamrel /ARCHIVES lists the archives.");
    return kExitNoBoard;
  }
  if (PurgeArchive(env, JoinPath(root, choice.name)).State() == kArchiveNotKept) {
    TellBoth("The purge " + choice.name + " kept no archive; nothing can be put back.");
    return kExitNoBoard;
  }
  return std::nullopt;
}

// The purge an /UNDO puts back, and whom of it.
struct UndoTarget {
  std::string name;  // the archive chosen
  // The archives of its purge, oldest first: a purge that ended before it
  // was complete and the run that finished it kept an archive each, the
  // later run's places counted in the file the earlier one left.
  std::vector<std::unique_ptr<PurgeArchive>> members;
  std::vector<PurgeArchive*> purge;  // the same, as the removal takes them
  std::vector<std::string> with;     // the others not restored yet, newest first
  std::vector<ArchivedUser> users;   // the purge's users
  std::set<int32_t> returned;        // put back before
  std::set<int32_t> scope;           // to put back now: still in it (of those /USER names)
  std::set<int32_t> before;          // of those /USER names, put back before
};

// Reads the purge of the archive name in root and whom of it this /UNDO
// puts back; false when its users can't be read.
bool ReadTarget(Env& env, const std::string& root, const std::string& name,
                const UserChoice* chosen, UndoTarget* target) {
  target->name = name;
  target->members = PurgeOf(env, root, name);
  target->purge = Pointers(target->members);
  for (auto it = target->members.rbegin(); it != target->members.rend(); ++it) {
    if ((*it)->Name() != name && (*it)->State() != kArchiveRestored) {
      target->with.push_back((*it)->Name());
    }
  }
  if (!UsersOfPurge(target->purge, &target->users)) return false;
  target->returned = ReturnedUsers(target->purge);
  for (const ArchivedUser& u : target->users) {
    const bool named = chosen == nullptr || chosen->users.count(u.number) != 0;
    if (!named) continue;
    (target->returned.count(u.number) != 0 ? target->before : target->scope).insert(u.number);
  }
  return true;
}

// An /UNDO whose users are all back already. For a whole purge, an /UNDO
// that stopped before the archive said so: the archive is marked restored
// now (not in a dry run).
int AlreadyBack(const UndoTarget& target, const UserChoice* chosen, bool dry_run) {
  if (chosen != nullptr) {
    ConWrite("The purge " + target.name + " put back " + UsersText(target.before) +
                 " before; nothing restored.",
             true);
    return kExitDone;
  }
  std::string err;
  for (PurgeArchive* archive : target.purge) {
    if (archive->State() != kArchiveRestored && !dry_run &&
        !archive->SetState(kArchiveRestored, &err)) {
      LogFailure("UndoPurge", kModule, "can't mark " + archive->dir() + " restored: " + err);
    }
  }
  ConWrite("The purge " + target.name + " was undone before; nothing restored.", true);
  return kExitDone;
}

// What this /UNDO puts back, as its first line names it: the purge (with
// the archives that are one purge with it), or the users /USER names of it.
std::string WhatGoesBack(const UndoTarget& target, const UserChoice* chosen) {
  std::string named = target.name;
  for (const std::string& other : target.with) named += " with " + other;
  if (!target.with.empty()) named += " (one purge: a run that ended and the run that finished it)";
  if (chosen != nullptr) return UsersText(target.scope) + " of the purge " + named;
  named = "the purge " + named;
  if (!target.returned.empty()) {
    named +=
        " (the " + DecimalText(static_cast<int64_t>(target.scope.size())) + " user(s) still in it)";
  }
  return named;
}

// A dry run: the users whose records can go back (a record the board gave
// to somebody else since leaves its user out), item by item for the users
// /USER names. Changes nothing.
int ShowWhatWouldGoBack(Env& env, const std::string& root, const UndoTarget& target,
                        const UserChoice* chosen, const std::string& named) {
  std::vector<int32_t> back_users;
  std::vector<PutBackItem> items;
  if (chosen == nullptr) {
    for (const ArchivedUser& u : target.users) {
      if (target.scope.count(u.number) != 0 && RecordCanGoBack(env, u))
        back_users.push_back(u.number);
    }
  } else if (RestoreUsers(env, target.purge, target.scope, &back_users, &items) ==
             Restored::kUnreadable) {
    return Failed("can't read " + JoinPath(root, target.name));
  }
  ConWrite("Would put back " + named + ":", true);
  PrintArchivedUsers(env, target.users, target.scope, chosen != nullptr ? &items : nullptr);
  ConWrite(DecimalText(static_cast<int64_t>(back_users.size())) + " user(s) would be restored.",
           true);
  return kExitDone;
}

// After a put-back that went through: the users put back are no more in
// the archive; one whose every user is back is restored.
void NoteWhoIsBack(const std::string& root, const UndoTarget& target, const UserChoice* chosen) {
  std::string err;
  if (chosen != nullptr && !NoteReturned(target.purge, target.scope, &err)) {
    LogFailure("UndoPurge", kModule, "can't note in " + root + " who is put back: " + err);
  }
  std::set<int32_t> all_back = target.returned;
  all_back.insert(target.scope.begin(), target.scope.end());
  for (PurgeArchive* archive : target.purge) {
    std::vector<ArchivedUser> held;
    ArchivedUsers(*archive, &held);
    const bool done = std::all_of(held.begin(), held.end(), [&](const ArchivedUser& u) {
      return all_back.count(u.number) != 0;
    });
    if (!done || archive->State() == kArchiveRestored) continue;
    if (!archive->SetState(kArchiveRestored, &err)) {
      LogFailure("UndoPurge", kModule, "can't mark " + archive->dir() + " restored: " + err);
    }
  }
}

// The closing lines after lines (what the batches started said): how many
// users are back, how many of the scope could not be, the batches that
// wait and the problems logged since logged_before. Answers kExitProblems,
// said on standard error too, when some could not or problems were logged.
int CloseUndo(size_t scope, size_t back, size_t waiting, int64_t logged_before,
              std::vector<std::string> lines) {
  const size_t missing = scope - std::min(scope, back);
  lines.insert(lines.begin(), DecimalText(static_cast<int64_t>(back)) + " user(s) restored.");
  if (missing > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(missing)) +
                    " user(s) could not be restored; NLKERROR.LOG says why.");
  }
  if (waiting > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(waiting)) + kWaitingBatchesNote);
  }
  const std::string problems = ProblemsLine(logged_before);
  if (!problems.empty()) lines.push_back(problems);
  for (const std::string& line : lines) ConWrite(line, true);
  if (missing == 0 && problems.empty()) return kExitDone;
  ConRepeatError(problems.empty() ? lines.back() : problems);
  return kExitProblems;
}

}  // namespace

UserChoice ChooseUsers(Env& env, const std::string& name, const std::string& value) {
  UserChoice choice;
  choice.value = value;
  const std::string root = ArchivesRoot();
  if (!IsArchiveName(name) || !env.IsDirectory(JoinPath(root, name))) return choice;
  const auto members = PurgeOf(env, root, name);
  std::vector<ArchivedUser> users;
  if (members.empty() || !UsersOfPurge(Pointers(members), &users)) return choice;
  choice.users = NamedUsers(users, value);
  const std::set<int32_t> returned = ReturnedUsers(Pointers(members));
  if (!IsUserList(value)) {
    // A handle: of those still in the archive, when any have it.
    std::set<int32_t> still_in;
    for (int32_t u : choice.users) {
      if (returned.count(u) == 0) still_in.insert(u);
    }
    if (!still_in.empty()) choice.users = still_in;
  }
  const std::string piece = "/USER=" + value;
  if (!IsUserList(value) && choice.users.size() > 1) {
    choice.refusal = {piece + ": " + DecimalText(static_cast<int64_t>(choice.users.size())) +
                      " users of the purge " + name +
                      " have that handle; /USER=<number> names one of them:"};
  } else if (choice.users.empty()) {
    choice.refusal = {piece + ": " +
                      (IsUserList(value) ? "no user of the purge " + name + " is on that list"
                                         : "no user of the purge " + name + " has that handle") +
                      "; the users still in it:"};
    for (const ArchivedUser& u : users) {
      if (returned.count(u.number) == 0) choice.users.insert(u.number);
    }
  }
  if (choice.refusal.empty()) return choice;
  for (std::string& line : UserLines(env, users, choice.users)) choice.refusal.push_back(line);
  choice.users.clear();
  return choice;
}

int UndoPurge(Env& env, const std::string& name, const UserChoice* chosen, bool dry_run,
              int64_t logged_before) {
  const std::string root = ArchivesRoot();
  const UndoChoice choice = ArchiveToUndo(env, root, name);
  if (const std::optional<int> status = NothingToPutBack(env, root, name, choice)) return *status;
  UndoTarget target;
  if (!ReadTarget(env, root, choice.name, chosen, &target)) {
    const std::string why = "can't read " + JoinPath(root, choice.name);
    LogFailure("UndoPurge", kModule, why);
    return Failed(why);
  }
  if (target.scope.empty()) return AlreadyBack(target, chosen, dry_run);
  const std::string named = WhatGoesBack(target, chosen);
  if (dry_run) return ShowWhatWouldGoBack(env, root, target, chosen, named);
  ConWrite("Putting back " + named + ".", true);
  // The batches an earlier run left go first, but for these users: one put
  // back loses its batch, one that stays deleted gets it after.
  CleanupBatches batches(env);
  for (const std::string& line : batches.StartLeft(target.scope)) ConWrite(line, true);
  std::vector<int32_t> back_users;
  std::vector<PutBackItem> refused;
  const Restored restored = RestoreUsers(env, target.purge, target.scope, &back_users, nullptr,
                                         chosen != nullptr ? &refused : nullptr);
  if (restored == Restored::kUnreadable) return Failed("can't read " + JoinPath(root, choice.name));
  const bool retry = restored == Restored::kRetry;
  if (retry) {
    // The archive stays open to the next /UNDO, which puts back the rest.
    LogFailure("UndoPurge", kModule,
               "not everything of " + JoinPath(root, choice.name) + " went back; run /UNDO=" +
                   choice.name + (chosen != nullptr ? " /USER=" + chosen->value : "") + " again");
  } else {
    NoteWhoIsBack(root, target, chosen);
  }
  // Users the next /UNDO may still put back keep their batches waiting.
  std::vector<std::string> lines = batches.StartLeft(retry ? target.scope : std::set<int32_t>{});
  const std::set<int32_t> back(back_users.begin(), back_users.end());
  PrintArchivedUsers(env, target.users, back);
  // What of the users /USER named did not go back, on the console too.
  for (const PutBackItem& item : refused) {
    ConWrite("Not put back: " + item.what + ": " + item.why_not, true);
  }
  return CloseUndo(target.scope.size(), back.size(), batches.waiting(), logged_before,
                   std::move(lines));
}

}  // namespace tamrel
