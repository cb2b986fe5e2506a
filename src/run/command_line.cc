#include "run/command_line.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/text.h"
#include "run/exemptions.h"
#include "run/switches.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

// What a switch takes after "=".
enum class Takes {
  kNothing,   // "/ARCHIVES"
  kYesNo,     // "/EMS", "/EMS=NO"; bare reads yes
  kValue,     // "/NOTCALLED=365"; bare is refused
  kOptional,  // "/UNDO", "/UNDO=name"
};

// Which kind of run a switch belongs to: the switches of one kind don't mix
// with /UNDO or /ARCHIVES; /USER goes with those two alone.
enum class Kind { kAny, kPurge, kStats, kUndo, kArchives, kUser };

// Checks a value; answers what is wrong with it (after "<piece>: "), or an
// empty text.
using ValueCheck = std::function<std::string(const std::string& value)>;

struct SwitchRule {
  std::vector<std::string> names;  // upper case, with the prefix
  Takes takes;
  Kind kind;
  ValueCheck check;
};

constexpr int64_t kLargest = 2147483647;
constexpr size_t kHandleWidth = 40;

// A whole number from low to high, rounded half to even from a decimal
// fraction.
ValueCheck WholeNumber(std::string noun, int64_t low, int64_t high) {
  return [=](const std::string& value) -> std::string {
    double number = 0;
    if (!StrictNumber(value, &number)) return "not " + noun;
    int32_t rounded = 0;
    if (std::signbit(number) || !RoundToInt32(number, &rounded) || rounded < low ||
        rounded > high) {
      return "not " + noun + " from " + DecimalText(low) + " to " + DecimalText(high);
    }
    return "";
  };
}

ValueCheck Ratio(std::string noun) {
  return [=](const std::string& value) -> std::string {
    float ratio = 0;
    if (!StrictSingle(value, &ratio)) return "not " + noun;
    if (std::signbit(ratio) || ratio > static_cast<float>(kLargest)) {
      return "not " + noun + " from 0 to " + DecimalText(kLargest);
    }
    return "";
  };
}

std::string FlagsProblem(const std::string& value) {
  std::string flags;
  return ParseKeepFlags(value, &flags) ? "" : "names no access flag (letters A to Z)";
}

std::string KeepProblem(const std::string& value) {
  KeepList list;
  return KeepList::Parse(value, &list) ? ""
                                       : "not a list of user numbers and ranges such as 1,5,10-20";
}

// A whole number that is written as one ("2.5" is refused).
ValueCheck Whole(std::string noun, int32_t low, int32_t high) {
  return [=](const std::string& value) -> std::string {
    int32_t read = 0;
    if (StrictInt32(value, &read) && read >= low && read <= high) return "";
    return "not " + noun + " from " + DecimalText(low) + " to " + DecimalText(high);
  };
}

// A list of user numbers, or a handle (40 characters at most, as the
// index holds them).
std::string UserProblem(const std::string& value) {
  if (IsUserList(value)) return KeepProblem(value);
  if (Trim(value).size() > kHandleWidth) {
    return "longer than a handle (" + DecimalText(kHandleWidth) + " characters)";
  }
  return "";
}

std::string UndoProblem(const std::string& value) {
  return IsArchiveName(value) ? "" : "not an archive name such as 20261213-031500";
}

const std::vector<SwitchRule>& Rules() {
  static const std::vector<SwitchRule> kRules = {
      {{"/?", "/HELP", "--HELP", "-H"}, Takes::kNothing, Kind::kAny, nullptr},
      {{"/VER", "/VERSION", "--VERSION"}, Takes::kNothing, Kind::kAny, nullptr},
      {{"/DRYRUN"}, Takes::kYesNo, Kind::kAny, nullptr},
      {{"--DRY-RUN"}, Takes::kNothing, Kind::kAny, nullptr},
      {{"/MINSEC"}, Takes::kValue, Kind::kPurge, WholeNumber("a security level", 0, 255)},
      {{"/MAXSEC"}, Takes::kValue, Kind::kPurge, WholeNumber("a security level", 0, 255)},
      {{"/NOTCALLED"}, Takes::kValue, Kind::kPurge, WholeNumber("a number of days", 0, kLargest)},
      {{"/ULK"}, Takes::kValue, Kind::kPurge, WholeNumber("a number of KB", 0, kLargest)},
      {{"/DLK"}, Takes::kValue, Kind::kPurge, WholeNumber("a number of KB", 0, kLargest)},
      {{"/PCR"}, Takes::kValue, Kind::kPurge, Ratio("a post:call ratio")},
      {{"/UDR"}, Takes::kValue, Kind::kPurge, Ratio("an upload:download ratio")},
      {{"/FLAG"}, Takes::kValue, Kind::kPurge, FlagsProblem},
      {{"/KEEP"}, Takes::kValue, Kind::kPurge, KeepProblem},
      {{"/KEEPFLAG"}, Takes::kValue, Kind::kPurge, FlagsProblem},
      {{"/MAXPURGE"}, Takes::kValue, Kind::kPurge, Whole("a whole percent", 1, 100)},
      {{"/WARN"},
       Takes::kValue,
       Kind::kPurge,
       Whole("a whole number of days", kMinWarnDays, kMaxWarnDays)},
      {{"/FORCE"}, Takes::kYesNo, Kind::kPurge, nullptr},
      {{"/ARCHIVE"}, Takes::kYesNo, Kind::kPurge, nullptr},
      {{"/EMS", "/EMAILSYSOP"}, Takes::kYesNo, Kind::kPurge, nullptr},
      {{"/STATS"}, Takes::kYesNo, Kind::kStats, nullptr},
      {{"/UNDO"}, Takes::kOptional, Kind::kUndo, UndoProblem},
      {{"/ARCHIVES"}, Takes::kNothing, Kind::kArchives, nullptr},
      {{"/USER"}, Takes::kValue, Kind::kUser, UserProblem},
  };
  return kRules;
}

// The rule of a piece; nullptr for an unknown name. The text before the
// first switch names a switch without its "/".
const SwitchRule* RuleOf(const SwitchPiece& piece) {
  const std::string name = ToUpper((piece.prefix.empty() ? "/" : piece.prefix) + piece.name);
  for (const SwitchRule& rule : Rules()) {
    for (const std::string& n : rule.names) {
      if (n == name) return &rule;
    }
  }
  return nullptr;
}

// The words ParseBool reads; anything else it would read as yes.
bool IsYesNo(const std::string& value) {
  const std::string word = ToLower(Trim(value));
  double number = 0;
  for (const char* known : {"yes", "y", "true", "on", "no", "n", "false", "off"}) {
    if (word == known) return true;
  }
  return StrictNumber(word, &number);
}

// What is wrong with one piece on its own; empty when nothing.
std::string PieceProblem(const SwitchPiece& piece, const SwitchRule& rule) {
  const std::string shown = piece.prefix.empty() ? piece.name : piece.prefix + piece.name;
  if (!piece.rest.empty()) {
    if (rule.takes != Takes::kNothing && piece.rest[0] == '=') {
      return piece.text + ": a blank before = leaves " + shown + " without its value";
    }
    return piece.text + ": unexpected text after " + shown;
  }
  const std::string value = SwitchValueOf(piece);
  const bool bare = piece.value.empty();
  switch (rule.takes) {
    case Takes::kNothing:
      if (piece.has_equals) return piece.text + ": " + shown + " takes no value";
      return "";
    case Takes::kYesNo:
      if (!bare && !IsYesNo(value)) return piece.text + ": not yes or no";
      return "";
    case Takes::kValue:
      if (bare) return piece.text + ": no value given";
      break;
    case Takes::kOptional:
      if (bare) {
        if (piece.has_equals) return piece.text + ": no value given";
        return "";
      }
      break;
  }
  std::string problem = rule.check ? rule.check(value) : "";
  return problem.empty() ? "" : piece.text + ": " + problem;
}

// Whether a piece asks for a kind of run: /STATS=NO asks for none, while a
// switch of a purge asks for one whatever its value (/ARCHIVE=NO too).
bool Asks(const SwitchPiece& piece, const SwitchRule& rule) {
  return rule.kind != Kind::kStats || piece.value.empty() || ParseBool(SwitchValueOf(piece));
}

// /WARN beside /NOTCALLED: the warning must come before the purge can.
std::string WarnProblem(const std::vector<SwitchPiece>& pieces) {
  const SwitchPiece* warn = nullptr;
  const SwitchPiece* not_called = nullptr;
  for (const SwitchPiece& piece : pieces) {
    const std::string name = ToUpper(piece.name);
    if (piece.prefix.starts_with('-')) continue;
    if (name == "WARN" && warn == nullptr) warn = &piece;
    if (name == "NOTCALLED" && not_called == nullptr) not_called = &piece;
  }
  if (warn == nullptr) return "";
  const std::string days = SwitchValueOf(*warn);
  if (not_called == nullptr) {
    return warn->text + ": needs /NOTCALLED=d with more than " + days + " days";
  }
  int32_t warn_days = 0;
  int32_t purge_days = 0;
  StrictInt32(days, &warn_days);
  LenientSwitchValue(SwitchValueOf(*not_called), &purge_days);
  if (warn_days < purge_days) return "";
  return warn->text + ": not below /NOTCALLED=" + DecimalText(purge_days) +
         "; the warning must come before the purge can";
}

// A switch of another kind beside /UNDO or /ARCHIVES, and /USER without
// one of them (or with a bare /UNDO: which archive is to give the users
// back is said, never guessed).
std::string MixProblem(const std::vector<SwitchPiece>& pieces) {
  const SwitchPiece* alone = nullptr;
  const SwitchPiece* user = nullptr;
  Kind alone_kind = Kind::kAny;
  for (const SwitchPiece& piece : pieces) {
    const SwitchRule* rule = RuleOf(piece);
    if ((rule->kind == Kind::kUndo || rule->kind == Kind::kArchives) && alone == nullptr) {
      alone = &piece;
      alone_kind = rule->kind;
    }
    if (rule->kind == Kind::kUser && user == nullptr) user = &piece;
  }
  if (user != nullptr && alone == nullptr) {
    return user->text + ": only with /UNDO=<archive> or /ARCHIVES";
  }
  if (user != nullptr && alone_kind == Kind::kUndo && alone->value.empty()) {
    return user->text + ": needs the archive named, /UNDO=<archive> (tamrel /ARCHIVES " +
           user->text + " finds it)";
  }
  if (alone == nullptr) return "";
  for (const SwitchPiece& piece : pieces) {
    const SwitchRule* rule = RuleOf(piece);
    if (rule->kind == Kind::kAny || rule->kind == alone_kind || rule->kind == Kind::kUser ||
        !Asks(piece, *rule)) {
      continue;
    }
    const std::string what = alone_kind == Kind::kUndo
                                 ? "/UNDO, which puts back a purge and takes only /DRYRUN and /USER"
                                 : "/ARCHIVES, which only lists the archives (and takes /USER)";
    return piece.text + ": not with " + what;
  }
  return "";
}

}  // namespace

bool IsArchiveName(std::string_view name) {
  auto digits = [&](size_t from, size_t count) {
    if (name.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 8) || name.size() < 15 || name[8] != '-' || !digits(9, 6)) return false;
  if (name.size() == 15) return true;
  return name[15] == '-' && name.size() > 16 && digits(16, name.size() - 16);
}

std::string CommandLineProblem(std::string_view command_line) {
  const std::vector<SwitchPiece> pieces = SwitchPieces(command_line);
  for (const SwitchPiece& piece : pieces) {
    const SwitchRule* rule = RuleOf(piece);
    if (rule == nullptr) return "Unknown switch " + (piece.prefix + piece.name);
    std::string problem = PieceProblem(piece, *rule);
    if (!problem.empty()) return problem;
  }
  std::string problem = WarnProblem(pieces);
  if (problem.empty()) problem = MixProblem(pieces);
  return problem;
}

}  // namespace tamrel
