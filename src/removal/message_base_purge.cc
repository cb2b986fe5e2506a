#include "removal/message_base_purge.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/cell_file.h"
#include "board/layouts.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "platform/env.h"
#include "removal/after_text_switch.h"
#include "removal/base_replacement.h"
#include "removal/base_rewrite.h"
#include "removal/first_pass.h"
#include "removal/header_file_switch.h"
#include "removal/live_put_back.h"
#include "removal/purge_archive.h"
#include "removal/text_file_switch.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr char kProcedure[] = "DeleteUserMessages";

// Brings the replacement to its end at stage (every file closed first),
// adding to the rewrite's failure how the base was left; a replacement that
// can't be settled is left to the next run (its record stays).
void Settle(BaseRewrite* rw, Stage stage) {
  Env& env = rw->env;
  std::string done, err;
  // Headers the rewrite appended to the new header file are copies of ones
  // the previous header file holds itself.
  std::set<int64_t> copies = rw->fresh.copies;
  auto ours = [copies](int64_t at, const uint8_t*) { return copies.count(at) != 0; };
  // Putting the previous header file back while the board stores: what it
  // writes into either header file meanwhile is carried over.
  bool follow = stage == Stage::kDatReplaced && rw->carry_late && rw->old.dat && rw->fresh.dat;
  HeldHeaderFiles held{rw->old.dat.get(), rw->fresh.dat.get()};
  if (!follow) CloseAll(&rw->old, &rw->fresh);
  bool settled = follow ? PutBackFollowingTheBoard(env, rw->f, held, ours, &done, &err)
                        : SettleReplacement(env, rw->f, stage, ours, &done, &err);
  CloseAll(&rw->old, &rw->fresh);
  if (!settled) {
    std::string pending = "; the next run puts it right (" + rw->f.record + " stays): " + err;
    if (!rw->result.failed()) {
      rw->result.notes.push_back(rw->Line("purged, but the replacement is not settled" + pending));
    } else {
      rw->result.failure += pending;
    }
    return;
  }
  if (rw->result.failed()) rw->result.failure += "; base left as it was";
}

void RemoveWorkCopies(Env& env, const BaseFiles& f) {
  std::string ignored;
  env.RemoveFile(f.work_dat, &ignored);
  env.RemoveFile(f.work_bin, &ignored);
}

// Both files are in place: they, and their directories, go to the disk,
// then the archive notes that the base's rewrite went in, and only then may
// the recovery record go (a run that stops before that leaves the record,
// which the next run settles as finished). *on_disk false when a flush
// failed: the base is purged, but a power cut might still undo it, so its
// users are not to be marked by this run.
void FinishReplacement(BaseRewrite* rw, bool* on_disk) {
  Env& env = rw->env;
  std::string why, err;
  *on_disk =
      (!rw->fresh.dat || rw->fresh.Sync(&why)) && SyncDirectoryOf(env, rw->f.dat, &err) &&
      (DirectoryOf(rw->f.bin) == DirectoryOf(rw->f.dat) || SyncDirectoryOf(env, rw->f.bin, &err));
  if (!*on_disk) {
    rw->result.notes.push_back(rw->Line("purged, but its files can't be flushed (" +
                                        (why.empty() ? err : why) +
                                        "); its users wait for the next run"));
  }
  if (rw->archive != nullptr && !ArchiveDone(rw->archive, rw->base, &err)) {
    // The base is purged all the same; /UNDO tells from the base itself.
    rw->result.notes.push_back(
        rw->Line("can't note the purge in " + rw->archive->dir() + ": " + err));
  }
}

// Carries what the board stores from the work copies' writing to the end of
// the replacement: the header file's switch, the text file's, and the
// stores under way at the second.
Ended PutInPlace(BaseRewrite* rw, const FirstPassFound& first, bool* on_disk) {
  Env& env = rw->env;
  HeaderSwitchHandoff switched;
  Ended next = SwitchHeaderFile(rw, first, &switched);
  TextSwitchHandoff handoff;
  if (next == Ended::kGoOn) next = SwitchTextFile(rw, first, switched, &handoff);
  if (next == Ended::kGoOn) {
    FollowStoresUnderWay(rw, first, std::move(handoff));
    next = Ended::kReplaced;
  }
  Stage stage = Stage::kReplaced;
  switch (next) {
    case Ended::kGoOn:
    case Ended::kNoHeaders:
    case Ended::kNothingToDo:
    case Ended::kLeft:
      CloseAll(&rw->old, &rw->fresh);
      if (!switched.replacing) RemoveWorkCopies(env, rw->f);
      return Ended::kLeft;
    case Ended::kNotReplaced:
      stage = Stage::kNotReplaced;
      break;
    case Ended::kDatReplaced:
      stage = Stage::kDatReplaced;
      break;
    case Ended::kReplaced:
      FinishReplacement(rw, on_disk);
      break;
  }
  Settle(rw, stage);
  return next;
}

// One rewrite of one base, from the first look to the end of its
// replacement. messages: the archived messages to put back (Way::kPutBack),
// or none (purging rw's users). *found: what the first pass found, as far as
// it got. *on_disk false when the base was rewritten but can't be known to
// last a power cut.
Ended Run(BaseRewrite* rw, std::vector<ArchivedMessage> messages, FirstPassFound* found,
          bool* on_disk) {
  Env& env = rw->env;
  const bool restoring = rw->way == Way::kPutBack;
  *on_disk = true;
  // An unsettled replacement still needs its files, work copies included.
  for (const std::string* left : {&rw->f.record, &rw->f.undo}) {
    if (FileExists(env, *left)) {
      rw->Fail(*left +
               " is left from an interrupted purge that is not put right yet; "
               "base left as it is");
      return Ended::kLeft;
    }
  }
  KillFile(env, rw->f.work_dat);
  KillFile(env, rw->f.work_bin);
  // A base the purge emptied gets its messages back all the same.
  if (FileLength(env, rw->f.dat) == 0 && !restoring) return Ended::kNoHeaders;
  std::string why;
  if (!rw->old.Open(rw->env, rw->f, &why)) {
    rw->Fail(why);
    // The users whose messages the base holds are still told, so that only
    // they stay.
    if (rw->old.dat && rw->old.dat_seen >= 0) WalkHeaders(rw, found);
    return Ended::kLeft;
  }
  if (!WalkHeaders(rw, found)) return Ended::kLeft;
  if (!rw->FlushArchive(&why)) {
    rw->Fail(why);
    CloseAll(&rw->old, &rw->fresh);
    return Ended::kLeft;
  }
  if (restoring) found->back.emplace(std::move(messages), found->floor);
  if (restoring ? found->back->empty() : found->owners.empty()) {
    CloseAll(&rw->old, &rw->fresh);
    return Ended::kNothingToDo;
  }
  bool written =
      restoring ? WriteWorkCopiesWithMessagesBack(rw, found) : WriteWorkCopies(rw, *found);
  if (!written) {
    CloseAll(&rw->old, &rw->fresh);
    RemoveWorkCopies(env, rw->f);
    return Ended::kLeft;
  }
  // The archive knows, before the switch may go in, that it may have: a run
  // that stops before DONE leaves /UNDO to tell from the base.
  if (rw->archive != nullptr && !NoteSwitching(rw->archive, rw->base, &why)) {
    rw->Fail("can't note the rewrite in " + rw->archive->dir() + ": " + why);
    CloseAll(&rw->old, &rw->fresh);
    RemoveWorkCopies(env, rw->f);
    return Ended::kLeft;
  }
  return PutInPlace(rw, *found, on_disk);
}

// Logs what the rewrite noted, then its failure.
void LogResult(const BaseRewrite& rw) {
  for (const std::string& note : rw.result.notes) LogFailure(rw.procedure, kModule, note);
  if (rw.result.failed()) LogFailure(rw.procedure, kModule, rw.Line(rw.result.failure));
}

// Zeroes the cells of the .QSC file, when there is one, of the users (all
// of them, or those whose messages the base does not hold when the purge
// failed); a user whose cell can't be written is kept. False, with *why,
// when a cell could not be written.
bool ClearUserValues(const BaseRewrite& rw, const FirstPassFound& found, KeptUsers* kept,
                     bool failed, std::string* why) {
  Env& env = rw.env;
  std::vector<int32_t> users;
  if (failed && !found.walked) return false;
  for (int32_t user : rw.users) {
    if (!failed || found.owners.count(user) == 0) users.push_back(user);
  }
  if (!FileExists(env, rw.f.qsc) || users.empty()) return true;
  if (rw.archive != nullptr) {
    // A cell the archive could not take stays as it is.
    std::vector<int32_t> not_kept;
    ArchiveCells(env, rw.archive, rw.f.qsc, users, qsc_layout::kCellSize, &not_kept);
    for (int32_t user : not_kept) {
      if (kept != nullptr) kept->Keep(user, rw.archive->dir());
    }
    std::erase_if(users, [&](int32_t user) {
      return std::find(not_kept.begin(), not_kept.end(), user) != not_kept.end();
    });
  }
  std::string err;
  auto qsc = env.OpenFile(rw.f.qsc, OpenMode::kWrite, &err);
  if (!qsc) {
    if (kept != nullptr) kept->KeepAll(users, rw.f.qsc);
    *why = "can't open the user value file: " + err;
    return false;
  }
  std::vector<int32_t> failed_users;
  std::vector<std::string> errors;
  bool all = ClearCells(qsc.get(), rw.f.qsc, users, qsc_layout::kCellSize, &failed_users, &errors);
  if (kept != nullptr) {
    for (int32_t user : failed_users) kept->Keep(user, rw.f.qsc);
  }
  if (!all) {
    *why = "can't write the user value file: " + errors.front();
  } else {
    for (const std::string& e : errors) LogFailure(rw.procedure, kModule, rw.Line(e));
  }
  return all;
}

// The users the base still holds messages of after a failure: those whose
// messages were found, or all of them when the headers were not all read.
void KeepOwners(const BaseRewrite& rw, const FirstPassFound& found, KeptUsers* kept) {
  if (kept == nullptr) return;
  if (!found.walked) {
    kept->KeepAll(rw.users, rw.f.dat);
    return;
  }
  for (int32_t user : found.owners) kept->Keep(user, rw.f.dat);
}

}  // namespace

bool DeleteUserMessages(const RemovalContext& context, const std::vector<int32_t>& users,
                        std::string_view base_name, bool by_sender, KeptUsers* kept) {
  Env& env = context.env;
  std::vector<int32_t> sorted;
  for (int32_t user : users) {
    if (user >= 1) sorted.push_back(user);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  BaseRewrite rw(env, Way::kPurge, std::move(sorted), base_name, by_sender, context.archive,
                 kProcedure);
  FirstPassFound found;
  bool on_disk = true;
  rw.result.ended = Run(&rw, {}, &found, &on_disk);
  LogResult(rw);
  if (rw.result.ended == Ended::kNoHeaders) return false;
  std::string why;
  if (!on_disk) KeepOwners(rw, found, kept);
  if (rw.result.failed()) {
    // The users the base holds no message of are done with it but for their
    // values (a cell that can't be written keeps its user, and a value file
    // that fails is logged beside the base's failure).
    KeepOwners(rw, found, kept);
    if (!ClearUserValues(rw, found, kept, true, &why) && !why.empty()) {
      LogFailure(kProcedure, kModule, rw.Line(why));
    }
    return false;
  }
  if (!ClearUserValues(rw, found, kept, false, &why)) {
    LogFailure(kProcedure, kModule, rw.Line(why));
    return false;
  }
  return true;
}

bool PutMessagesBack(Env& env, std::string_view base_name, std::vector<ArchivedMessage> messages,
                     std::string* why) {
  BaseRewrite rw(env, Way::kPutBack, {}, base_name, false, nullptr, "RestoreUsers");
  FirstPassFound found;
  bool on_disk = true;
  rw.result.ended = Run(&rw, std::move(messages), &found, &on_disk);
  for (const std::string& note : rw.result.notes) LogFailure(rw.procedure, kModule, note);
  if (!rw.result.failed() && on_disk) return true;
  *why = rw.result.failed() ? rw.Line(rw.result.failure) : rw.Line("its files can't be flushed");
  return false;
}

}  // namespace tamrel
