/*
 * Pins down which command lines CommandLineProblem refuses, with the exact message, and which it
 * accepts by returning an empty text. Both tests feed a table of whole command lines through that
 * one function, so splitting into pieces, looking up names, checking values and checking
 * combinations are exercised together. A third test covers IsArchiveName, the check behind the
 * value of /UNDO. The cases are plain text and share no state, so their order doesn't matter.
 */
#include "run/command_line.h"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// Each refused command line with the reason, naming the piece as typed.
TEST(CommandLineTest, RefusesWhatItCanNotTakeNamingThePiece) {
  // A case sees only the first problem found: pieces are checked from left to right, name before
  // value, then /WARN against /NOTCALLED, then the mix of switches. A case for a later check
  // therefore needs pieces that are valid on their own. In /NOTCALLED=10 /WARN=14 both numbers are
  // in range, and the line fails only because 14 is not below 10. Messages are compared whole, so
  // new wording or limits in the rules, such as kMinWarnDays and kMaxWarnDays, must be carried
  // over here.
  const struct {
    const char* command_line;
    const char* problem;
  } cases[] = {
      // Names the help does not list, however they are written.
      {"/NOTCALLED=365 /DRY-RUN", "Unknown switch /DRY-RUN"},
      {"/NOTCALLED=365 --dryrun", "Unknown switch --dryrun"},
      {"/NOTCALLED=365 -x", "Unknown switch -x"},
      {"/NOTCALLED=365 -DRYRUN", "Unknown switch -DRYRUN"},
      {"BOGUS /NOTCALLED=365", "Unknown switch BOGUS"},
      {"/BOGUS=1", "Unknown switch /BOGUS"},
      {"/MAX=5", "Unknown switch /MAX"},
      {"/VERS", "Unknown switch /VERS"},
      {"/KEEPF=A", "Unknown switch /KEEPF"},
      {"/NOTCALLED:365", "Unknown switch /NOTCALLED:365"},
      {"/", "Unknown switch /"},
      // A "-" option inside another switch's value is a piece of its own.
      {"/FLAG=A -B", "Unknown switch -B"},
      // A selection switch and a switch that takes a value need one.
      {"/NOTCALLED", "/NOTCALLED: no value given"},
      {"/NOTCALLED=", "/NOTCALLED=: no value given"},
      {"/MAXSEC /NOTCALLED=5", "/MAXSEC: no value given"},
      {"/FLAG", "/FLAG: no value given"},
      {"/KEEP /NOTCALLED=5", "/KEEP: no value given"},
      {"/NOTCALLED =365", "/NOTCALLED =365: a blank before = leaves /NOTCALLED without its value"},
      {"/UNDO=", "/UNDO=: no value given"},
      // Numbers as a whole, not negative, within range.
      {"/NOTCALLED=abc /MAXSEC=20", "/NOTCALLED=abc: not a number of days"},
      {"/NOTCALLED=10 20", "/NOTCALLED=10 20: not a number of days"},
      {"/NOTCALLED=3,65", "/NOTCALLED=3,65: not a number of days"},
      {"/NOTCALLED=365x", "/NOTCALLED=365x: not a number of days"},
      {"/NOTCALLED=&H10", "/NOTCALLED=&H10: not a number of days"},
      {"/NOTCALLED=-5", "/NOTCALLED=-5: not a number of days from 0 to 2147483647"},
      {"/NOTCALLED=-0", "/NOTCALLED=-0: not a number of days from 0 to 2147483647"},
      {"/NOTCALLED=2147483648", "/NOTCALLED=2147483648: not a number of days from 0 to 2147483647"},
      {"/MAXSEC=256", "/MAXSEC=256: not a security level from 0 to 255"},
      {"/MAXSEC=255.5", "/MAXSEC=255.5: not a security level from 0 to 255"},
      {"/MINSEC=-1", "/MINSEC=-1: not a security level from 0 to 255"},
      {"/ULK=1e10", "/ULK=1e10: not a number of KB from 0 to 2147483647"},
      {"/DLK=x", "/DLK=x: not a number of KB"},
      {"/PCR=abc", "/PCR=abc: not a post:call ratio"},
      {"/PCR=-0.5", "/PCR=-0.5: not a post:call ratio from 0 to 2147483647"},
      {"/UDR=1,5", "/UDR=1,5: not an upload:download ratio"},
      {"/UDR=inf", "/UDR=inf: not an upload:download ratio"},
      {"/UDR=1e60", "/UDR=1e60: not an upload:download ratio"},
      // Values of their own kinds.
      {"/FLAG=123", "/FLAG=123: names no access flag (letters A to Z)"},
      {"/KEEP=5-2", "/KEEP=5-2: not a list of user numbers and ranges such as 1,5,10-20"},
      // A "-" before a digit stays in its value.
      {"/KEEP=1, -5 /NOTCALLED=3",
       "/KEEP=1, -5: not a list of user numbers and ranges such as 1,5,10-20"},
      {"/KEEPFLAG=*", "/KEEPFLAG=*: names no access flag (letters A to Z)"},
      {"/MAXPURGE=50.5", "/MAXPURGE=50.5: not a whole percent from 1 to 100"},
      {"/NOTCALLED=30 /WARN=x", "/WARN=x: not a whole number of days from 1 to 365"},
      {"/UNDO=last", "/UNDO=last: not an archive name such as 20261213-031500"},
      {"/EMS=maybe", "/EMS=maybe: not yes or no"},
      {"/ARCHIVE=N0", "/ARCHIVE=N0: not yes or no"},
      {"/DRYRUN=perhaps", "/DRYRUN=perhaps: not yes or no"},
      // No value where none is taken, and nothing after a name but its value.
      {"/ARCHIVES=1", "/ARCHIVES=1: /ARCHIVES takes no value"},
      {"/HELP=1", "/HELP=1: /HELP takes no value"},
      {"--dry-run=yes", "--dry-run=yes: --dry-run takes no value"},
      {"/EMS DRYRUN", "/EMS DRYRUN: unexpected text after /EMS"},
      {"/ARCHIVES =1", "/ARCHIVES =1: unexpected text after /ARCHIVES"},
      {"EMS NOTCALLED=5", "EMS NOTCALLED=5: unexpected text after EMS"},
      // The first occurrence wins, but every one must be readable.
      {"/NOTCALLED=30 /NOTCALLED=x", "/NOTCALLED=x: not a number of days"},
      // /WARN comes before the purge can.
      {"/WARN=14", "/WARN=14: needs /NOTCALLED=d with more than 14 days"},
      {"/NOTCALLED=10 /WARN=14",
       "/WARN=14: not below /NOTCALLED=10; the warning must come before the purge can"},
      // /UNDO and /ARCHIVES stand alone.
      {"/UNDO /NOTCALLED=30",
       "/NOTCALLED=30: not with /UNDO, which puts back a purge and takes only /DRYRUN and /USER"},
      {"/ARCHIVE=NO /UNDO",
       "/ARCHIVE=NO: not with /UNDO, which puts back a purge and takes only /DRYRUN and /USER"},
      {"/STATS /UNDO",
       "/STATS: not with /UNDO, which puts back a purge and takes only /DRYRUN and /USER"},
      {"/UNDO=20261213-031500 /USER=5 /KEEP=5",
       "/KEEP=5: not with /UNDO, which puts back a purge and takes only /DRYRUN and /USER"},
      {"/ARCHIVES /KEEP=5",
       "/KEEP=5: not with /ARCHIVES, which only lists the archives (and takes /USER)"},
      // /USER names users of an archive: with /UNDO naming it, or /ARCHIVES.
      {"/USER=5", "/USER=5: only with /UNDO=<archive> or /ARCHIVES"},
      {"/NOTCALLED=30 /USER=5", "/USER=5: only with /UNDO=<archive> or /ARCHIVES"},
      {"/STATS /USER=Jo", "/USER=Jo: only with /UNDO=<archive> or /ARCHIVES"},
      {"/UNDO /USER=5",
       "/USER=5: needs the archive named, /UNDO=<archive> (tamrel /ARCHIVES /USER=5 finds it)"},
      {"/UNDO=20261213-031500 /USER", "/USER: no value given"},
      {"/UNDO=20261213-031500 /USER=", "/USER=: no value given"},
      // Digits, commas, blanks and dashes are a list, and must read as one.
      {"/UNDO=20261213-031500 /USER=5-2",
       "/USER=5-2: not a list of user numbers and ranges such as 1,5,10-20"},
      {"/UNDO=20261213-031500 /USER=0",
       "/USER=0: not a list of user numbers and ranges such as "
       "1,5,10-20"},
      {"/UNDO=20261213-031500 /USER=1,,2",
       "/USER=1,,2: not a list of user numbers and ranges such as 1,5,10-20"},
      {"/UNDO=20261213-031500 /USER=99999999999",
       "/USER=99999999999: not a list of user numbers and ranges such as 1,5,10-20"},
      {"/ARCHIVES /USER=An extremely long handle nobody could have here",
       "/USER=An extremely long handle nobody could have here: longer than a handle (40 "
       "characters)"},
  };
  // Some numeric cases turn on the order of steps within a check. /MAXSEC=255.5 is a number but
  // rounds half to even to 256, past 255, so its message names the range. /NOTCALLED=-0 would
  // round to 0, yet the sign bit is tested first and refuses it. /UDR=1e60 already fails to read
  // as a single, so its message has no range.
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every broken case; the
    // command line is printed to tell them apart.
    EXPECT_EQ(CommandLineProblem(c.command_line), c.problem) << c.command_line;
  }
}

// Many of these lines sit just inside a limit the refusals above cross, so a rule made too strict
// shows up here and one made too loose shows up there.
TEST(CommandLineTest, TakesTheFormsTheHelpNames) {
  // /MAXSEC=254.5 rounds half to even to 254 and fits. EMS has no prefix, so RuleOf looks it up as
  // /EMS, and names are upper-cased before the lookup. /STATS=NO may stand beside /UNDO because a
  // declined /STATS asks for no run, whereas /ARCHIVE=NO is refused there. /USER=jo-jo has
  // letters, so it is checked as a handle and not as a list. A repeated switch is no problem as
  // long as each value can be read. The empty line has no pieces, so no check finds anything.
  for (const char* line : {
           "",
           "/NOTCALLED=365 /MAXSEC=20 /EMS",
           "/notcalled=365 /maxsec=20",
           "/NOTCALLED= 365 ",
           "/NOTCALLED=\"365\"",
           "/NOTCALLED=2.5",
           "/NOTCALLED=0 /MINSEC=0 /MAXSEC=255",
           "/NOTCALLED=2147483647",
           "/MAXSEC=254.5 /NOTCALLED=1",
           "/ULK=0 /DLK=100",
           "/PCR=0.5 /UDR=2",
           "/FLAG=A B",
           "/FLAG=\"A B\"",
           "/FLAG=A/B",
           "/KEEP=1,5, 10-20 /KEEPFLAG=S /NOTCALLED=30",
           "/MAXPURGE=100 /FORCE /NOTCALLED=30",
           "/NOTCALLED=365 /WARN=14",
           "/WARN=14 /NOTCALLED=365",
           "/ARCHIVE=NO /NOTCALLED=30",
           "/EMS=NO /EMAILSYSOP=yes",
           "/DRYRUN /NOTCALLED=30",
           "--dry-run /NOTCALLED=30",
           "/STATS /NOTCALLED=365 /KEEP=7",
           "/STATS=NO /UNDO",
           "/UNDO",
           "/UNDO /DRYRUN",
           "/UNDO=20261213-031500",
           "/UNDO=20261213-031500-2 --dry-run",
           "/ARCHIVES",
           "/ARCHIVES /USER=5",
           "/ARCHIVES /USER=John Doe",
           "/UNDO=20261213-031500 /USER=5,17,200-210",
           "/UNDO=20261213-031500 /USER=5, 17 /DRYRUN",
           "/USER=John Doe /UNDO=20261213-031500",
           "/UNDO=20261213-031500 /USER=\"John Doe\"",
           "/UNDO=20261213-031500 /user=jo-jo",
           "/? /NOTCALLED=0",
           "/HELP",
           "--help",
           "-h",
           "-H",
           "/VER",
           "/VERSION",
           "--version",
           "EMS",
           "ems /MAXSEC=5",
           "/MAXSEC=5 /MAXSEC=9",
       }) {
    // On a failure the text returned is printed too, which shows the check that refused the line.
    EXPECT_EQ(CommandLineProblem(line), "") << line;
  }
}

// Only the shape counts: eight digits, a dash and six digits make 15 characters, and a suffix
// needs a dash and at least one digit more. The digits are not checked as a calendar date or a
// time.
TEST(CommandLineTest, ArchiveNamesAreTheirStamps) {
  // The suffix may have more than one digit: the last name is 18 characters long, and digits are
  // checked from position 16 to the end.
  for (const char* name : {"20261213-031500", "20261213-031500-2", "20261213-031500-10"}) {
    EXPECT_TRUE(IsArchiveName(name)) << name;
  }
  // Each name breaks the shape in one place. With seven digits in front, the dash falls at
  // position 7, where a digit is due. The name ending in a dash has 16 characters, one short of
  // the smallest suffix. The empty name is refused by its length before any character is read.
  for (const char* name :
       {"", "2026121-031500", "20261213-03150", "20261213_031500", "20261213-031500-",
        "20261213-031500x", "20261213-031500-a", "x0261213-031500"}) {
    EXPECT_FALSE(IsArchiveName(name)) << name;
  }
}

}  // namespace
}  // namespace tamrel
