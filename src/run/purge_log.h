// The purge's report: its lines on the console and in the purge log,
// TAMREL.LOG in the data folder, which the sysop's e-mail carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/record_io.h"

namespace tamrel {

class Env;

inline constexpr char kPurgeLogName[] = "TAMREL.LOG";
// The report's header, over its lines of users.
inline constexpr char kColumnsLine[] = "User # Handle                           SL  L Call";
inline constexpr char kRulerLine[] = "------ -------------------------------- --- ------";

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

// "     7 Handle...                          20     41"
std::string ReportLine(int32_t user_number, std::string_view handle, int32_t security_level,
                       int32_t days);

// The purge log anew: its header, then lines (CR LF each). Only a purge
// that goes ahead writes it, so a refused one leaves the last run's log
// alone. False (logged) when the header can't be written; a line that can't
// is logged and the purge goes on, as WriteLog has it.
bool WritePurgeLog(Env& env, const std::string& lines);

// Lines on the console and, with log, at the end of the purge log.
void ReportLines(Env& env, const std::vector<std::string>& lines, bool log);

// Appends one line to TAMREL.LOG in DataDir.
void WriteLog(Env& env, std::string_view text);
// The same on the log held open across lines
// (HeldFile(DataDir\TAMREL.LOG, OpenMode::kWrite)).
void WriteLog(HeldFile* log, std::string_view text);

}  // namespace tamrel
