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
bool SwitchGiven(Env& env, std::string_view name) { return !GetSwitch(env, name, false).empty(); }

// True when the switch is given and not as "no" (/DRYRUN, /DRYRUN=YES).
bool SwitchOn(Env& env, std::string_view name) {
  return SwitchGiven(env, name) && ParseBool(GetSwitch(env, name, false));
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
void ShowBoard(Env& env) {
  const int64_t records =
      FileLength(env, UserFilePath()) / static_cast<int64_t>(user_layout::kSize);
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

bool ReadLenient(Env& env, std::string_view name, int32_t* setting) {
  return GetSwitch(env, name, true).empty() ||
         LenientSwitchValue(GetSwitch(env, name, false), setting);
}

bool ReadStrict(Env& env, std::string_view name, float* setting) {
  return GetSwitch(env, name, true).empty() ||
         StrictSwitchValue(GetSwitch(env, name, false), setting);
}

bool ReadWhole(Env& env, std::string_view name, int32_t* setting) {
  return !SwitchGiven(env, name) || StrictInt32(GetSwitch(env, name, true), setting);
}

bool ReadExemptions(Env& env, Exemptions* exemptions) {
  return (GetSwitch(env, "/KEEP", true).empty() ||
          KeepList::Parse(GetSwitch(env, "/KEEP", false), &exemptions->users)) &&
         (GetSwitch(env, "/KEEPFLAG", true).empty() ||
          ParseKeepFlags(GetSwitch(env, "/KEEPFLAG", false), &exemptions->flags));
}

// The whole run, up to its exit status.
int Run(Env& env) {
  RunSettings settings;
  const int64_t logged_before = LoggedLineCount();
  ConInitialize();
  PrintBanner();
  // Before anything else: a typo must not become a purge, nor touch a file.
  const std::string problem = CommandLineProblem(env.CommandLine());
  if (!problem.empty()) {
    for (const std::string& line : {problem, std::string(kNothingChanged)}) {
      ConWrite(line, true);
      ConRepeatError(line);
    }
    return EndRun(kExitUsage);
  }
  if (!env.AcquireNamedLock("Tamrel")) {
    // The console stays silent, as a second copy always was; a scheduler
    // hears of it.
    ConWriteError(kBusy);
    return EndRun(kExitBusy);
  }
  if (SwitchGiven(env, "/?") || SwitchGiven(env, "/HELP") || OptionGiven(env, "--help") ||
      OptionGiven(env, "-h")) {
    ShowHelp();
    return EndRun(kExitDone);
  }
  if (SwitchGiven(env, "/VER") || SwitchGiven(env, "/VERSION") || OptionGiven(env, "--version")) {
    ConWrite(kAppVersion, true);
    return EndRun(kExitDone);
  }
  // A preview leaves every file as it was, the data stamp included; so do
  // the table of /STATS and the list of /ARCHIVES: looks at the board, not
  // runs on it.
  settings.dry_run = SwitchOn(env, "/DRYRUN") || OptionGiven(env, "--dry-run");
  const bool stats = SwitchOn(env, "/STATS");
  const bool archives = SwitchGiven(env, "/ARCHIVES");
  const bool writes = !settings.dry_run && !stats && !archives;
  BoardCheck check;
  switch (LoadCfg(env, [&] {
    check = CheckBoard(env, writes);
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
  ShowBoard(env);
  // The users /USER names, found before anything changes: a value that
  // names nobody of the archive, or a handle several have, is refused.
  std::optional<UserChoice> chosen;
  if (SwitchGiven(env, "/UNDO") && SwitchGiven(env, "/USER")) {
    chosen = ChooseUsers(env, GetSwitch(env, "/UNDO", true), GetSwitch(env, "/USER", true));
    if (!chosen->refusal.empty()) {
      for (const std::string& line : chosen->refusal) ConWrite(line, true);
      ConRepeatError(chosen->refusal.front());
      ConWrite("Nothing was changed.", true);
      return EndRun(kExitUsage);
    }
  }
  if (writes) {
    UpdateNlkDat(env);
    RemoveInterruptedWork(env);
  }
  std::string error;
  if (!ReadPurgeSwitches(env, &settings, &error)) return FailurePath(error);
  if (stats) {
    ShowAgeTable(env, settings);
  } else if (archives) {
    ShowArchives(env, GetSwitch(env, "/USER", true));
  } else if (SwitchGiven(env, "/UNDO")) {
    // A bare /UNDO: the newest archive not restored yet.
    return EndRun(UndoPurge(env, GetSwitch(env, "/UNDO", true), chosen ? &*chosen : nullptr,
                            settings.dry_run, logged_before));
  } else {
    const RunFindings found = PurgeUsers(env, settings, logged_before);
    if (found.refused) return EndRun(kExitRefused);
    // Warnings go out in the sysop's name: the sysop hears of them too.
    if ((found.user_purged || found.user_warned) && settings.email_sysop) {
      std::string path = JoinPath(LoadedPaths().data_dir, kPurgeLogName);
      std::string report;
      if (!ReadWholeFile(env, path, &report)) {
        // The sysop still hears of the purge; the log tells why the report is missing.
        LogFailure("Main", kModule, "can't read " + path + " for the sysop's notification");
      }
      WriteEmail(env, 1, "1", "Tamrel Notification", report, "", 0, 0, "");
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

bool ReadPurgeSwitches(Env& env, RunSettings* s, std::string* error) {
  // The whole line is checked first: what is read below can be taken.
  *error = CommandLineProblem(env.CommandLine());
  if (!error->empty()) return false;
  bool read =
      ReadLenient(env, "/MAXSEC", &s->max_sec) && ReadLenient(env, "/MINSEC", &s->min_sec) &&
      ReadLenient(env, "/NOTCALLED", &s->not_called) && ReadLenient(env, "/ULK", &s->ulk_limit) &&
      ReadLenient(env, "/DLK", &s->dlk_limit) && ReadStrict(env, "/PCR", &s->pcr_limit) &&
      ReadStrict(env, "/UDR", &s->udr_limit) && ReadExemptions(env, &s->exemptions) &&
      ReadWhole(env, "/MAXPURGE", &s->max_purge_percent) && ReadWhole(env, "/WARN", &s->warn_days);
  if (!read) {
    *error = "a switch checked as readable could not be read: " + env.CommandLine();
    return false;
  }
  if (!GetSwitch(env, "/FLAG", true).empty()) s->flag_filter = GetSwitch(env, "/FLAG", false);
  if (SwitchGiven(env, "/FORCE")) s->force = SwitchOn(env, "/FORCE");
  if (SwitchGiven(env, "/ARCHIVE")) s->archive = SwitchOn(env, "/ARCHIVE");
  if (SwitchGiven(env, "/EMS") || SwitchGiven(env, "/EMAILSYSOP")) {
    s->email_sysop = SwitchOn(env, "/EMS") || SwitchOn(env, "/EMAILSYSOP");
  }
  return true;
}

int Main(Env& env) {
  // The platform layer's second names of replaced files end as the work
  // files do, so that the next run removes those a death left.
  SetSecondNameSuffix(kWorkFileSuffix);
  // The console and the error log are the run's own, like its standard
  // streams: bound to its Env for the run, and given back at its end.
  Env* console_before = SetConsoleEnv(&env);
  Env* log_before = SetErrorLogEnv(&env);
  int status = kExitFailure;
  try {
    status = Run(env);
  } catch (const std::exception& e) {
    status = FailurePath(std::string("Unexpected failure: ") + e.what());
  }
  SetErrorLogEnv(log_before);
  SetConsoleEnv(console_before);
  return status;
}

}  // namespace tamrel
