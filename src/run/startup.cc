#include "run/startup.h"

#include <exception>
#include <optional>
#include <vector>

#include "board/layouts.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "common/app_version.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "mail/email.h"
#include "platform/env.h"
#include "removal/scrub_user.h"
#include "run/age_table.h"
#include "run/archived_purges.h"
#include "run/command_line.h"
#include "run/config.h"
#include "run/exemptions.h"
#include "run/exit_status.h"
#include "run/purge.h"
#include "run/purge_log.h"
#include "run/switches.h"
#include "run/undo.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modStartup";
constexpr char kNothingChanged[] = "Nothing was changed; tamrel /? lists the switches.";
constexpr char kBusy[] = "Another copy of tamrel is running; nothing was done.";
constexpr char kNoConfig[] =
    "No board: there is no SYSPATHS.CFG in the directory tamrel was started in, or it is empty.";

void PrintBanner() {
  ConWrite("", true);
  ConWrite(std::string("Tamrel v") + kAppVersion, true);
  ConWrite("User base purge for Nalk bulletin-board systems", true);
  ConWrite("-----------------------", true);
  ConWrite("", true);
}

// True when the switch is on the command line, with or without a value.
bool SwitchGiven(std::string_view name) { return !GetSwitch(name, false).empty(); }

// True when the switch is given and not as "no" (/DRYRUN, /DRYRUN=YES).
bool SwitchOn(std::string_view name) {
  return SwitchGiven(name) && ParseBool(GetSwitch(name, false));
}

int EndRun(int status) {
  ConFlushInput();
  ConTerminate();
  return status;
}

// The failure path of Main's own steps: a line in the log, the board's own
// line on the console, and what went wrong on standard error, so a sysop at
// the console need not open the log.
int FailurePath(const std::string& description) {
  LogFailure("Main", kModule, description);
  ConWrite("An error has occurred.", true);
  ConWriteError(description);
  return EndRun(kExitFailure);
}

// Which board the run works on: a copied board whose SYSPATHS.CFG still
// names the original would otherwise work on the original unseen.
void ShowBoard() {
  const int64_t records = FileLength(UserFilePath()) / static_cast<int64_t>(user_layout::kSize);
  ConWrite(
      "Board: " + Trim(LoadedPaths().main_dir) + ", " + DecimalText(records) + " user record(s)",
      true);
  ConWrite("", true);
}

// The status of a run that reached the board: problems logged since it
// began (when the count stood at logged_before), or users the purge kept,
// make it kExitProblems, with the closing line that says so on standard
// error too.
int StatusOf(int64_t logged_before, int64_t kept) {
  const std::string problems = ProblemsLine(logged_before);
  if (problems.empty() && kept == 0) return kExitDone;
  ConRepeatError(problems.empty() ? DecimalText(kept) + kKeptUsersNote : problems);
  return kExitProblems;
}

bool ReadLenient(std::string_view name, int32_t* setting) {
  return GetSwitch(name, true).empty() || LenientSwitchValue(GetSwitch(name, false), setting);
}

bool ReadStrict(std::string_view name, float* setting) {
  return GetSwitch(name, true).empty() || StrictSwitchValue(GetSwitch(name, false), setting);
}

bool ReadWhole(std::string_view name, int32_t* setting) {
  return !SwitchGiven(name) || StrictInt32(GetSwitch(name, true), setting);
}

bool ReadExemptions(Exemptions* exemptions) {
  return (GetSwitch("/KEEP", true).empty() ||
          KeepList::Parse(GetSwitch("/KEEP", false), &exemptions->users)) &&
         (GetSwitch("/KEEPFLAG", true).empty() ||
          ParseKeepFlags(GetSwitch("/KEEPFLAG", false), &exemptions->flags));
}

// The whole run, up to its exit status.
int Run() {
  RunSettings settings;
  const int64_t logged_before = LoggedLineCount();
  ConInitialize();
  PrintBanner();
  // Before anything else: a typo must not become a purge, nor touch a file.
  const std::string problem = CommandLineProblem(GetEnv()->CommandLine());
  if (!problem.empty()) {
    for (const std::string& line : {problem, std::string(kNothingChanged)}) {
      ConWrite(line, true);
      ConRepeatError(line);
    }
    return EndRun(kExitUsage);
  }
  if (!GetEnv()->AcquireNamedLock("Tamrel")) {
    // The console stays silent, as a second copy always was; a scheduler
    // hears of it.
    ConWriteError(kBusy);
    return EndRun(kExitBusy);
  }
  if (SwitchGiven("/?") || SwitchGiven("/HELP") || OptionGiven("--help") || OptionGiven("-h")) {
    ShowHelp();
    return EndRun(kExitDone);
  }
  if (SwitchGiven("/VER") || SwitchGiven("/VERSION") || OptionGiven("--version")) {
    ConWrite(kAppVersion, true);
    return EndRun(kExitDone);
  }
  // A preview leaves every file as it was, the data stamp included; so do
  // the table of /STATS and the list of /ARCHIVES: looks at the board, not
  // runs on it.
  settings.dry_run = SwitchOn("/DRYRUN") || OptionGiven("--dry-run");
  const bool stats = SwitchOn("/STATS");
  const bool archives = SwitchGiven("/ARCHIVES");
  const bool writes = !settings.dry_run && !stats && !archives;
  BoardCheck check;
  switch (LoadCfg([&] {
    check = CheckBoard(writes);
    return check.status == kExitDone;
  })) {
    case CfgLoad::kNoConfig:
      ConWriteError(kNoConfig);
      ConTerminate();
      return kExitNoBoard;
    case CfgLoad::kNoMainDir:
      ConTerminate();  // the critical-error message said why
      return kExitNoBoard;
    case CfgLoad::kStopped:
      ConWriteError(check.line);
      return EndRun(check.status);
    case CfgLoad::kLoaded:
      break;
  }
  ShowBoard();
  // The users /USER names, found before anything changes: a value that
  // names nobody of the archive, or a handle several have, is refused.
  std::optional<UserChoice> chosen;
  if (SwitchGiven("/UNDO") && SwitchGiven("/USER")) {
    chosen = ChooseUsers(GetSwitch("/UNDO", true), GetSwitch("/USER", true));
    if (!chosen->refusal.empty()) {
      for (const std::string& line : chosen->refusal) ConWrite(line, true);
      ConRepeatError(chosen->refusal.front());
      ConWrite("Nothing was changed.", true);
      return EndRun(kExitUsage);
    }
  }
  if (writes) {
    UpdateNlkDat();
    RemoveInterruptedWork();
  }
  std::string error;
  if (!ReadPurgeSwitches(&settings, &error)) return FailurePath(error);
  if (stats) {
    ShowAgeTable(settings);
  } else if (archives) {
    ShowArchives(GetSwitch("/USER", true));
  } else if (SwitchGiven("/UNDO")) {
    // A bare /UNDO: the newest archive not restored yet.
    return EndRun(UndoPurge(GetSwitch("/UNDO", true), chosen ? &*chosen : nullptr, settings.dry_run,
                            logged_before));
  } else {
    const RunFindings found = PurgeUsers(settings, logged_before);
    if (found.refused) return EndRun(kExitRefused);
    // Warnings go out in the sysop's name: the sysop hears of them too.
    if ((found.user_purged || found.user_warned) && settings.email_sysop) {
      std::string path = JoinPath(LoadedPaths().data_dir, kPurgeLogName);
      std::string report;
      if (!ReadWholeFile(path, &report)) {
        // The sysop still hears of the purge; the log tells why the report is missing.
        LogFailure("Main", kModule, "can't read " + path + " for the sysop's notification");
      }
      WriteEmail(1, "1", "Tamrel Notification", report, "", 0, 0, "");
    }
    return EndRun(StatusOf(logged_before, found.kept));
  }
  // A look at the board that met a problem says so on the console too.
  const std::string problems = ProblemsLine(logged_before);
  if (!problems.empty()) ConWrite(problems, true);
  return EndRun(StatusOf(logged_before, 0));
}

}  // namespace

const std::vector<std::string>& HelpLines() {
  static const std::vector<std::string> kLines = {
      "/ARCHIVE=NO - Purge without keeping what is removed for /UNDO",
      "/ARCHIVES - List the archives /UNDO can put back; change nothing",
      "/DLK=x - Purge users who have downloaded this amount",
      "/DRYRUN or --dry-run - Show who would be purged; change nothing",
      "/EMAILSYSOP or /EMS - If a user is deleted, the sysop will be notified",
      "/FLAG=x - Purge users who have the specified flags",
      "/FORCE - Purge even when the run-away guard refuses",
      "/KEEP=x - Never purge these user numbers (e.g. 1,5,10-20)",
      "/KEEPFLAG=x - Never purge users who have any of these flags",
      "/MAXPURGE=x - Refuse to purge more than x percent of the users (default 50)",
      "/MAXSEC=x - Maximum security level to search",
      "/MINSEC=x - Minimum security level to search",
      "/NOTCALLED=x - Number of days since last call",
      "/PCR=x - Purge users who have a lower post:call ratio",
      "/STATS - Show the users by days since their last call; change nothing",
      "/UDR=x - Purge users who have a lower upload:download ratio",
      "/ULK=x - Purge users who have not uploaded this amount",
      "/UNDO or /UNDO=x - Put back the users of the last purge, or of archive x",
      "/USER=x - Only these users (5,17 or a handle), with /UNDO=name or /ARCHIVES",
      "/VERSION or /VER or --version - Version information",
      "/WARN=x - Warn users by e-mail x days before they are purged",
      "/HELP or /? or --help or -h - Help",
  };
  return kLines;
}

// One write per line, so each ends as the platform's console lines end.
void ShowHelp() {
  for (const std::string& line : HelpLines()) ConWrite(line, true);
  ConWrite(kExitStatusHelp, true);
}

bool ReadPurgeSwitches(RunSettings* s, std::string* error) {
  // The whole line is checked first: what is read below can be taken.
  *error = CommandLineProblem(GetEnv()->CommandLine());
  if (!error->empty()) return false;
  bool read = ReadLenient("/MAXSEC", &s->max_sec) && ReadLenient("/MINSEC", &s->min_sec) &&
              ReadLenient("/NOTCALLED", &s->not_called) && ReadLenient("/ULK", &s->ulk_limit) &&
              ReadLenient("/DLK", &s->dlk_limit) && ReadStrict("/PCR", &s->pcr_limit) &&
              ReadStrict("/UDR", &s->udr_limit) && ReadExemptions(&s->exemptions) &&
              ReadWhole("/MAXPURGE", &s->max_purge_percent) && ReadWhole("/WARN", &s->warn_days);
  if (!read) {
    *error = "a switch checked as readable could not be read: " + GetEnv()->CommandLine();
    return false;
  }
  if (!GetSwitch("/FLAG", true).empty()) s->flag_filter = GetSwitch("/FLAG", false);
  if (SwitchGiven("/FORCE")) s->force = SwitchOn("/FORCE");
  if (SwitchGiven("/ARCHIVE")) s->archive = SwitchOn("/ARCHIVE");
  if (SwitchGiven("/EMS") || SwitchGiven("/EMAILSYSOP")) {
    s->email_sysop = SwitchOn("/EMS") || SwitchOn("/EMAILSYSOP");
  }
  return true;
}

int Main() {
  // The platform layer's second names of replaced files end as the work
  // files do, so that the next run removes those a death left.
  SetSecondNameSuffix(kWorkFileSuffix);
  try {
    return Run();
  } catch (const std::exception& e) {
    return FailurePath(std::string("Unexpected failure: ") + e.what());
  }
}

}  // namespace tamrel
