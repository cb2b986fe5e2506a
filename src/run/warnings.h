// /WARN: users are told by e-mail before a purge takes them, and a purge
// takes only users warned long enough before who have not called since.
//
// The warnings given are remembered in TAMREL.WRN in DataDir, a text file of
// CR LF lines:
//   Tamrel warnings
//   <user> <last call> <warned at>     one line a user, ascending
//   End <number of users>
// The last call is the user record's LastCall when the warning was given
// (a later call makes it lapse); the moment of the warning is Unix seconds.
// Only /WARN runs read or write the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

class Env;

inline constexpr char kWarningsFileName[] = "TAMREL.WRN";
// The e-mail's body, when the sysop keeps one in TextDir; the placeholders
// below are put in, the rest is sent as it stands.
inline constexpr char kWarningTextName[] = "TAMRELWN.TXT";
inline constexpr char kHandlePlaceholder[] = "%HANDLE%";
inline constexpr char kLastCallPlaceholder[] = "%LASTCALL%";
inline constexpr char kPurgeDatePlaceholder[] = "%PURGEDATE%";
inline constexpr char kWarningSubject[] = "Your account will be removed";
// The bounds of /WARN's value, in days.
inline constexpr int32_t kMinWarnDays = 1;
inline constexpr int32_t kMaxWarnDays = 365;

struct Warning {
  int32_t user = 0;
  int32_t last_call = 0;  // the user's LastCall when warned
  int64_t warned_at = 0;  // Unix seconds

  bool operator==(const Warning&) const = default;
};

// The warnings remembered, one a user.
class WarningList {
 public:
  // Reads the file's text. False, with *err naming the first fault and
  // *list unchanged, for anything but the form above: a missing or other
  // first line, a line that is not three whole numbers (a user from 1), a
  // user twice or out of order, a missing or wrong end line, anything after
  // it, a line without CR LF.
  static bool Parse(std::string_view text, WarningList* list, std::string* err);
  // The file's text for the list.
  std::string Text() const;

  // The user's warning when it still stands: given since the call the user
  // record now shows as the last one. nullptr otherwise.
  const Warning* Standing(int32_t user, int32_t last_call) const;
  // Adds a warning, in place of the user's earlier one.
  void Add(const Warning& warning);
  void Remove(int32_t user);
  bool empty() const { return warnings_.empty(); }
  const std::map<int32_t, Warning>& all() const { return warnings_; }

  bool operator==(const WarningList&) const = default;

 private:
  std::map<int32_t, Warning> warnings_;
};

// What /WARN does with a user the criteria would select once warn_days more
// days had passed (selected_later), or select today (selected_now).
enum class WarnStep {
  kNone,   // not within warn_days of selection: nothing
  kWarn,   // no standing warning: warn now and keep
  kWait,   // warned, but not warn_days before today or not selected yet: keep
  kPurge,  // selected, warned warn_days or more before today: purge
};
// warned_days: calendar days since the user's standing warning; none when
// no warning stands.
WarnStep StepFor(bool selected_now, bool selected_later, std::optional<int32_t> warned_days,
                 int32_t warn_days);

// The day (days since 1970-01-01, local) from which a user can be purged:
// warn_days after the warning's day, and not before the day the user's
// last call is not_called days old.
int64_t PurgeFromDay(int64_t warned_day, int64_t last_call_day, int32_t warn_days,
                     int32_t not_called);

// "mm-dd-yyyy" of a day count, as the purge log writes its dates.
std::string DayText(int64_t day);

// The warning's body: the sysop's text (text_file's content, when not
// empty) or the tool's own, with the placeholders put in.
std::string WarningBody(std::string_view text_file, std::string_view handle,
                        std::string_view last_call_date, std::string_view purge_date);

// DataDir\TAMREL.WRN.
std::string WarningsPath();

// Reads the warnings file into *list. A missing file holds no warning.
// False, with *fault describing it and *list empty, when the file can't be
// read or is damaged: nobody is then purged for an earlier warning, and
// every user is warned again.
bool LoadWarnings(Env& env, WarningList* list, std::string* fault);

// Before a damaged warnings file is written anew, its bytes are kept in
// DataDir under this name for the sysop (the last damaged one only).
inline constexpr char kDamagedWarningsName[] = "TAMRELWN.BAD";
void KeepDamagedWarnings(Env& env);

// Writes the list as the warnings file in one switch (ReplaceContent);
// false, logged under procedure, when it can't.
bool SaveWarnings(Env& env, std::string_view procedure, const WarningList& list);

// Sends user the warning from user 1 as the sysop's notice is stored (the
// body from TextDir\TAMRELWN.TXT when there is one). True when the e-mail
// was stored; otherwise logged.
bool SendWarning(Env& env, int32_t user, std::string_view handle, std::string_view last_call_date,
                 std::string_view purge_date);

}  // namespace tamrel
