// The purge walk over USERFILE.DAT, its criteria and its report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/record_io.h"
#include "board/records.h"
#include "run/settings.h"

namespace tamrel {

inline constexpr char kPurgeLogName[] = "TAMREL.LOG";
// After the report, on the console and in the purge log, after an empty
// line, when some selected users could not be rid of every trace and stay on
// the board for the next purge: the number of them followed by the first
// text, then the second text as a line of its own. (Each line fits the width
// at which a mail of the purge log is wrapped.)
inline constexpr char kKeptUsersNote[] =
    " user(s) above not deleted this time: some of their traces remain.";
inline constexpr char kKeptUsersHint[] =
    "NLKERROR.LOG names each one and why; the next purge tries again.";
// The report's last line, after the number of users the criteria selected
// but /KEEP or /KEEPFLAG exempted, when there are any; on the console and in
// the purge log (a dry run only prints it).
inline constexpr char kExemptedNote[] = " user(s) kept by /KEEP or /KEEPFLAG.";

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

// /UNDO: puts back the users of the archive named (empty: the newest not
// restored yet), printing the report's header, a line for each user and
// "N user(s) restored."; a dry run lists them and changes nothing.
void UndoPurge(const std::string& name, bool dry_run);

// Appends one line to TAMREL.LOG in DataDir.
void WriteLog(std::string_view text);
// The same on the log held open across lines
// (HeldFile(DataDir\TAMREL.LOG, OpenMode::kWrite)).
void WriteLog(HeldFile* log, std::string_view text);

}  // namespace tamrel
