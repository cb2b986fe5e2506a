#include "run/startup.h"

#include <vector>

#include "board/sys_paths.h"
#include "common/app_version.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "mail/email.h"
#include "platform/env.h"
#include "removal/scrub_user.h"
#include "run/age_table.h"
#include "run/config.h"
#include "run/exemptions.h"
#include "run/purge.h"
#include "run/switches.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modStartup";

void PrintBanner() {
  ConWrite("", true);
  ConWrite(std::string("Tamrel v") + kAppVersion, true);
  ConWrite("User base purge for Nalk bulletin-board systems", true);
  ConWrite("-----------------------", true);
  ConWrite("", true);
}

// True when the switch is on the command line, with or without a value.
bool SwitchGiven(std::string_view name) { return !GetSwitch(name, false).empty(); }

// The long options other command-line tools answer to: an argument that is
// exactly the word.
bool LongOptionGiven(std::string_view word) {
  std::vector<std::string> words;
  SplitToArray(" ", GetEnv()->CommandLine(), &words, 0, 0);
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

int EndRun() {
  ConFlushInput();
  return ConTerminate();
}

bool ReadLenient(std::string_view name, int32_t* setting, std::string* error) {
  if (GetSwitch(name, true).empty()) return true;
  std::string value = GetSwitch(name, false);
  if (LenientSwitchValue(value, setting)) return true;
  *error = "Overflow: the value of " + std::string(name) + " (" + value +
           ") lies outside the whole-number range";
  return false;
}

bool ReadStrict(std::string_view name, float* setting, std::string* error) {
  if (GetSwitch(name, true).empty()) return true;
  std::string value = GetSwitch(name, false);
  if (StrictSwitchValue(value, setting)) return true;
  *error = "Type mismatch: the value of " + std::string(name) + " (" + value + ") is not a number";
  return false;
}

// A /KEEP or /KEEPFLAG value that cannot be read stops the run: guessing at
// it could purge a user the sysop meant to keep.
bool ReadExemptions(Exemptions* exemptions, std::string* error) {
  if (!GetSwitch("/KEEP", true).empty()) {
    std::string value = GetSwitch("/KEEP", false);
    if (!KeepList::Parse(value, &exemptions->users)) {
      *error = "Invalid value: the value of /KEEP (" + value +
               ") is not a list of user numbers and ranges such as 1,5,10-20";
      return false;
    }
  }
  if (!GetSwitch("/KEEPFLAG", true).empty()) {
    std::string value = GetSwitch("/KEEPFLAG", false);
    if (!ParseKeepFlags(value, &exemptions->flags)) {
      *error = "Invalid value: the value of /KEEPFLAG (" + value +
               ") names no access flag (letters A to Z)";
      return false;
    }
  }
  return true;
}

// /MAXPURGE: a whole percent from 1 to 100. A bound the run can't read
// stops it rather than fall back to one the sysop did not choose.
bool ReadMaxPurge(int32_t* percent, std::string* error) {
  if (!SwitchGiven("/MAXPURGE")) return true;
  std::string value = GetSwitch("/MAXPURGE", true);
  int32_t read = 0;
  if (StrictInt32(value, &read) && read >= 1 && read <= 100) {
    *percent = read;
    return true;
  }
  *error =
      "Invalid value: the value of /MAXPURGE (" + value + ") is not a whole percent from 1 to 100";
  return false;
}

// /WARN: whole days from 1 to 365, and only beside /NOTCALLED with more
// days: the warning must come before the purge can. Checked once both are
// read, so the order on the command line does not matter.
bool ReadWarn(RunSettings* s, std::string* error) {
  if (!SwitchGiven("/WARN")) return true;
  std::string value = GetSwitch("/WARN", true);
  int32_t read = 0;
  if (!StrictInt32(value, &read) || read < kMinWarnDays || read > kMaxWarnDays) {
    *error = "Invalid value: the value of /WARN (" + value +
             ") is not a whole number of days from 1 to 365";
    return false;
  }
  if (s->not_called < 0) {
    *error =
        "Invalid value: /WARN=" + value + " needs /NOTCALLED=d with more than " + value + " days";
    return false;
  }
  if (read >= s->not_called) {
    *error = "Invalid value: /WARN=" + value +
             " is not below /NOTCALLED=" + DecimalText(s->not_called) +
             "; the warning must come before the purge can";
    return false;
  }
  s->warn_days = read;
  return true;
}

}  // namespace

const std::vector<std::string>& HelpLines() {
  static const std::vector<std::string> kLines = {
      "/ARCHIVE=NO - Purge without keeping what is removed for /UNDO",
      "/DLK=x - Purge users who have downloaded this amount",
      "/DRYRUN - Show who would be purged; change nothing",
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
      "/UNDO - Put back the users of the last purge",
      "/VERSION or /VER - Version information",
      "/WARN=x - Warn users by e-mail x days before they are purged",
      "/HELP or /? - Help",
  };
  return kLines;
}

// One write per line, so each ends as the platform's console lines end.
void ShowHelp() {
  for (const std::string& line : HelpLines()) ConWrite(line, true);
}

bool ReadPurgeSwitches(RunSettings* s, std::string* error) {
  if (!ReadLenient("/MAXSEC", &s->max_sec, error)) return false;
  if (!ReadLenient("/MINSEC", &s->min_sec, error)) return false;
  if (!ReadLenient("/NOTCALLED", &s->not_called, error)) return false;
  if (!ReadLenient("/ULK", &s->ulk_limit, error)) return false;
  if (!ReadLenient("/DLK", &s->dlk_limit, error)) return false;
  if (!ReadStrict("/PCR", &s->pcr_limit, error)) return false;
  if (!ReadStrict("/UDR", &s->udr_limit, error)) return false;
  if (!GetSwitch("/FLAG", true).empty()) s->flag_filter = GetSwitch("/FLAG", false);
  if (!ReadExemptions(&s->exemptions, error)) return false;
  if (!ReadMaxPurge(&s->max_purge_percent, error)) return false;
  if (!ReadWarn(s, error)) return false;
  if (SwitchGiven("/FORCE")) s->force = ParseBool(GetSwitch("/FORCE", false));
  if (SwitchGiven("/ARCHIVE")) s->archive = ParseBool(GetSwitch("/ARCHIVE", false));
  if (SwitchGiven("/EMS") || SwitchGiven("/EMAILSYSOP")) {
    s->email_sysop =
        ParseBool(GetSwitch("/EMS", false)) || ParseBool(GetSwitch("/EMAILSYSOP", false));
  }
  return true;
}

int Main() {
  RunSettings settings;
  ConInitialize();
  PrintBanner();
  if (!GetEnv()->AcquireNamedLock("Tamrel")) return EndRun();
  if (SwitchGiven("/?") || SwitchGiven("/HELP") || LongOptionGiven("--help")) {
    ShowHelp();
    return EndRun();
  }
  if (SwitchGiven("/VER") || SwitchGiven("/VERSION") || LongOptionGiven("--version")) {
    ConWrite(kAppVersion, true);
    return EndRun();
  }
  if (!LoadCfg()) return ConTerminate();
  // A preview leaves every file as it was, the data stamp included.
  settings.dry_run = SwitchGiven("/DRYRUN") && ParseBool(GetSwitch("/DRYRUN", false));
  // So does the table of /STATS: a look at the board, not a run on it.
  const bool stats = SwitchGiven("/STATS") && ParseBool(GetSwitch("/STATS", false));
  if (!settings.dry_run && !stats) {
    UpdateNlkDat();
    RemoveInterruptedWork();
  }
  std::string error;
  if (!ReadPurgeSwitches(&settings, &error)) {
    LogFailure("Main", kModule, error);
    ConWrite("An error has occurred.", true);
    // Standard output keeps the board's own line; what went wrong goes to
    // standard error, so a sysop at the console need not open the log.
    std::string shown = error + std::string(GetEnv()->ConsoleLineEnd());
    GetEnv()->StderrWrite(shown.data(), shown.size());
    return EndRun();
  }
  if (stats) {
    ShowAgeTable(settings);
    return EndRun();
  }
  if (SwitchGiven("/UNDO")) {
    // A bare /UNDO reads "1": the newest archive not restored yet.
    std::string name = GetSwitch("/UNDO", true);
    UndoPurge(name, settings.dry_run);
    return EndRun();
  }
  PurgeUsers(&settings);
  if (settings.refused) {
    ConFlushInput();
    ConTerminate();
    return kRefusedStatus;
  }
  // Warnings go out in the sysop's name: the sysop hears of them too.
  if ((settings.user_purged || settings.user_warned) && settings.email_sysop) {
    std::string path = JoinPath(LoadedPaths().data_dir, kPurgeLogName);
    std::string report;
    if (!ReadWholeFile(path, &report)) {
      // The sysop still hears of the purge; the log tells why the report is missing.
      LogFailure("Main", kModule, "can't read " + path + " for the sysop's notification");
    }
    WriteEmail(1, "1", "Tamrel Notification", report, "", 0, 0, "");
  }
  return EndRun();
}

}  // namespace tamrel
