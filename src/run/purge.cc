#include "run/purge.h"

#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"
#include "removal/cleanup_batches.h"
#include "removal/delete_user.h"
#include "removal/kept_users.h"
#include "removal/purge_archive.h"
#include "removal/removal_context.h"
#include "run/archive_housekeeping.h"
#include "run/local_day.h"
#include "run/purge_log.h"
#include "run/purge_warnings.h"
#include "run/runaway_guard.h"
#include "run/select_users.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

// The guard's verdict on what the walk selected: true when the purge may go
// ahead. A refusal is reported (a dry run only shows it).
bool PassesGuard(Env& env, const RunSettings& settings, const Selection& selection) {
  if (settings.force || selection.users.empty()) return true;
  const int64_t now = env.NowUnix();
  std::string refusal =
      RefusalLine(selection.guard, settings.max_purge_percent, now, ZoneAt(env, now));
  if (refusal.empty()) return true;
  ReportRefusal(env, refusal, settings.dry_run, settings.email_sysop);
  return false;
}

// The sysop sees that the criteria reached further than the report lists.
void AddExempted(int64_t count, std::vector<std::string>* lines) {
  if (count > 0) lines->push_back(DecimalText(count) + kExemptedNote);
}

// What a dry run tells: how many would go, whom /WARN would warn or keep,
// and how many the exemptions keep.
std::vector<std::string> DryRunLines(const RunSettings& settings, const Selection& selection,
                                     int64_t today) {
  std::vector<std::string> lines = {DecimalText(static_cast<int64_t>(selection.users.size())) +
                                    " user(s) would be purged."};
  for (std::string& line : WarnedSection(selection, 0, today, settings.warn_days, true)) {
    lines.push_back(std::move(line));
  }
  AddExempted(selection.exempted, &lines);
  return lines;
}

// "N user(s) purged; ..." for the purge that removed purged users into the
// archive named (empty: none was made).
std::string PurgedLine(int64_t purged, const std::string& archive, bool keep) {
  std::string line = DecimalText(purged) + kPurgedNote;
  if (purged == 0) return line + ".";
  if (!keep) return line + kNoArchiveNote;
  return line + "; archive " + (archive.empty() ? std::string("-") : archive) + kUndoHint;
}

// Deletes the selected users, their archive made first (or, without one,
// the mark that none was kept); *kept: the users not deleted this time.
// Answers the archive's name; empty when none was made.
std::string RemoveSelected(Env& env, const RunSettings& settings, const Selection& selection,
                           CleanupBatches* batches, KeptUsers* kept) {
  const std::vector<int32_t>& selected = selection.users;
  std::unique_ptr<PurgeArchive> archive;
  if (selected.empty()) return "";
  if (!OpenArchive(env, settings.archive, &archive) && settings.archive) {
    // What /UNDO could not put back is not taken.
    kept->KeepAll(selected, ArchivesRoot());
  } else {
    const RemovalContext context{
        .env = env, .archive = settings.archive ? archive.get() : nullptr, .batches = batches};
    // Users selected before a failure stopped the walk are removed all the same.
    DeleteUser(context, selected, kept);
    std::string err;
    const int64_t purged = static_cast<int64_t>(selected.size() - kept->size());
    const bool noted =
        !archive ||
        (settings.archive ? archive->SetState(kArchiveComplete, &err)
                          : archive->Add(kArchivedCount, {purged}, &err) && archive->Flush(&err));
    if (!noted) {
      LogFailure("PurgeUsers", "modStartup", "can't complete " + archive->dir() + ": " + err);
    }
  }
  if (settings.warn_days > 0) ForgetPurgedWarnings(env, selected, *kept, selection.standing);
  return archive ? archive->Name() : "";
}

// The closing lines of a purge that went ahead (kPurgedNote and the notes
// after it).
std::vector<std::string> ClosingLines(const RunSettings& settings, const Selection& selection,
                                      const std::string& archive, int64_t kept,
                                      size_t waiting_batches, int64_t logged_before) {
  std::vector<std::string> lines;
  AddExempted(selection.exempted, &lines);
  lines.push_back(
      PurgedLine(static_cast<int64_t>(selection.users.size()) - kept, archive, settings.archive));
  if (kept > 0) lines.push_back(DecimalText(kept) + kKeptUsersNote);
  if (waiting_batches > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(waiting_batches)) + kWaitingBatchesNote);
  }
  std::string problems = ProblemsLine(logged_before);
  if (!problems.empty()) lines.push_back(problems);
  return lines;
}

}  // namespace

RunFindings PurgeUsers(Env& env, const RunSettings& settings, int64_t logged_before) {
  RunFindings found;
  ConWrite(kColumnsLine, true);
  ConWrite(kRulerLine, true);
  const bool warn = settings.warn_days > 0;
  WarningList warnings;
  std::string fault;
  const bool damaged = warn && !LoadWarnings(env, &warnings, &fault);
  Selection selection = SelectUsers(env, settings, warnings);
  if (damaged) ReportDamagedWarnings(fault, !settings.dry_run);
  const int64_t now = env.NowUnix();
  const int64_t today = LocalDay(now, ZoneAt(env, now));
  if (settings.dry_run) {
    ReportLines(env, DryRunLines(settings, selection, today), false);
    found.refused = !PassesGuard(env, settings, selection);
    return found;
  }
  if (!PassesGuard(env, settings, selection)) {
    found.refused = true;
    return found;
  }
  // The batches an earlier run could not start go first.
  CleanupBatches batches(env);
  std::vector<std::string> left = batches.StartLeft({});
  ReportLines(env, left, false);
  // The warnings go out before the purge log is written, which names only
  // the users whose warning was stored.
  std::string log_lines = selection.log_lines;
  for (const std::string& line : left) log_lines += line + kCrLf;
  if (warn) {
    const size_t failed = GiveWarnings(env, warnings, damaged, &selection);
    found.user_warned = !selection.to_warn.empty();
    for (const std::string& line :
         WarnedSection(selection, failed, today, settings.warn_days, false)) {
      ConWrite(line, true);
      log_lines += line + kCrLf;
    }
  }
  if (!WritePurgeLog(env, log_lines)) return found;
  found.user_purged = !selection.users.empty();
  KeptUsers kept;
  const std::string archive = RemoveSelected(env, settings, selection, &batches, &kept);
  found.kept = static_cast<int64_t>(kept.size());
  ReportLines(
      env, ClosingLines(settings, selection, archive, found.kept, batches.waiting(), logged_before),
      true);
  return found;
}

}  // namespace tamrel
