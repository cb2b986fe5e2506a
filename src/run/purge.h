// The purge walk over USERFILE.DAT, its criteria and its report.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/record_io.h"
#include "board/records.h"
#include "run/settings.h"

namespace tamrel {

inline constexpr char kPurgeLogName[] = "TAMREL.LOG";
// The closing lines of a purge, on the console and at the end of the purge
// log (and so of the sysop's e-mail), each after a number:
//   N user(s) purged; archive <name> (tamrel /UNDO puts them back).
//   N user(s) purged; no archive kept.                (/ARCHIVE=NO)
//   M user(s) kept for the next run; NLKERROR.LOG says why.
//   B clean-up batch(es) wait for the next run; NLKERROR.LOG says why.
//   K problem(s) logged in NLKERROR.LOG.
// the last three only when there are such.
inline constexpr char kPurgedNote[] = " user(s) purged";
inline constexpr char kUndoHint[] = " (tamrel /UNDO puts them back).";
inline constexpr char kNoArchiveNote[] = "; no archive kept.";
inline constexpr char kKeptUsersNote[] = " user(s) kept for the next run; NLKERROR.LOG says why.";
inline constexpr char kWaitingBatchesNote[] =
    " clean-up batch(es) wait for the next run; NLKERROR.LOG says why.";
inline constexpr char kProblemsNote[] = " problem(s) logged in NLKERROR.LOG.";
// After the report, before those, the number of users the criteria selected
// but /KEEP or /KEEPFLAG exempted, when there are any; on the console and in
// the purge log (a dry run only prints it).
inline constexpr char kExemptedNote[] = " user(s) kept by /KEEP or /KEEPFLAG.";

// "K problem(s) logged in NLKERROR.LOG." for the lines logged since the
// count stood at logged_before (LoggedLineCount); empty when none.
std::string ProblemsLine(int64_t logged_before);

// What the criteria look at, worked out for one user.
struct UserFacts {
  int32_t security_level = 0;
  int32_t days = 0;  // calendar days since the last call
  int32_t upload_kb = 0;
  int32_t download_kb = 0;
  float post_call_ratio = 0;
  float upload_download_ratio = 0;
};

UserFacts FactsOf(const UserRecord& user, int32_t days);
// The same, read straight from the bytes of a user record.
UserFacts FactsOf(const uint8_t* record, int32_t days);
// Posts over calls in double precision, rounded to single; 0 without calls.
float RatioOf(int32_t numerator, int32_t divisor);
// The security range holds, at least one other criterion is given, and every
// given criterion holds. user_flags is the Flags field as stored.
bool IsSelected(const RunSettings& settings, const UserFacts& facts, std::string_view user_flags);

// The progress counter's text for record n: n right-aligned in 6 columns,
// cut to its first 6 digits when longer.
std::string CounterText(int32_t n);

// "     7 Handle...                          20     41"
std::string ReportLine(int32_t user_number, std::string_view handle, int32_t security_level,
                       int32_t days);

// Rewrites TAMREL.LOG, walks the user file, prints and logs a line for each
// selected user that settings->exemptions does not keep and hands them all,
// in record order, to the removal. A dry run prints the lines and how many
// would go, and changes nothing.
void PurgeUsers(RunSettings* settings);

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
UserChoice ChooseUsers(const std::string& name, const std::string& value);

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
int UndoPurge(const std::string& name, const UserChoice* chosen, bool dry_run,
              int64_t logged_before);

// /ARCHIVES: lists the archives of the board, oldest first: name, users,
// undone or not (or in part), the day from which a purge removes it, and
// the users still in it. With a /USER value, the archives that hold the
// users it names instead. Changes nothing.
void ShowArchives(const std::string& users = "");

// Appends one line to TAMREL.LOG in DataDir.
void WriteLog(std::string_view text);
// The same on the log held open across lines
// (HeldFile(DataDir\TAMREL.LOG, OpenMode::kWrite)).
void WriteLog(HeldFile* log, std::string_view text);

}  // namespace tamrel
