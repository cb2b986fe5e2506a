// Whole-board snapshots and the checks that say whether a run that met a
// fault, or a crash and a second run, kept everything the board keeps.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamrel::test {

// Every regular file below a board's main directory by its relative path
// ("MSGS/EMAIL.DAT", "/" separated).
using BoardFiles = std::map<std::string, std::string>;

BoardFiles ReadBoard(const std::string& main_dir);
// Makes main_dir hold exactly files, writing only what differs from now
// (what it holds; read from the disk when not given).
void WriteBoard(const std::string& main_dir, const BoardFiles& files,
                const BoardFiles* now = nullptr);

// Paths of the message bases: every "MSGS/<name>.DAT" and its ".BIN".
inline constexpr char kMessageDir[] = "MSGS/";
inline constexpr char kMailBase[] = "MSGS/EMAIL";
inline constexpr char kPurgeLog[] = "DATA/TAMREL.LOG";
inline constexpr char kErrorLog[] = "NLKERROR.LOG";
inline constexpr char kSpoolFile[] = "DATA/SPOOL.NET";

// One message of a base: its header with TextOffset set to 0 (where a text
// lies is no part of the message) and its text.
struct BaseMessage {
  std::string header;
  std::string text;
  bool operator==(const BaseMessage&) const = default;
};

// A base read as its messages. The base is consistent when each header with
// a text points at the text right after the previous one, starting at 1,
// no header points past the text file, no partial header trails, and the text
// file holds nothing after the last text; *problem (empty when consistent)
// names the first fault. *orphan receives the bytes after the last text.
std::vector<BaseMessage> ReadBaseMessages(const std::string& dat, const std::string& bin,
                                          std::string* problem, std::string* orphan);

// The lines of a text file that ends each line with CR LF (a last line
// without one included), without their ends.
std::vector<std::string> Lines(const std::string& text);
// The user number of a handle-list line ("handle,user,..."); 0 when it has
// none.
int32_t HandleLineUser(const std::string& line);

// The names a run leaves only while it works or after it was interrupted.
bool IsWorkFile(const std::string& path);      // "*.tamrel-work"
bool IsArchivePath(const std::string& path);   // inside a "TAMREL.ARC" folder
bool IsRecoveryFile(const std::string& path);  // "*.TAMREL-RECOVER", "*.tamrel-undo"
// The names of the archives in a board's DATA/TAMREL.ARC, oldest first.
std::vector<std::string> ArchiveNames(const BoardFiles& board);

// The files a purge followed by its /UNDO gives back as they were: all but
// the logs, the data stamp, the paths' backup and the archive.
BoardFiles LastingFiles(BoardFiles board);
// "<path> differs", "<path> is gone" (in want, not in got), "<path> is new".
std::vector<std::string> DifferingFiles(const BoardFiles& want, const BoardFiles& got);

// Checks a board after a run that met a fault against the board before the
// run and after a fault-free run of the same command. A run that cannot read
// a selected user's record leaves that user alone entirely, so a faulted run
// may purge some of the users the fault-free run purged; everything the check
// allows follows from that and from files being changed piece by piece:
//  - each message base, as a pair of files, is consistent and holds the
//    messages it held before less those of some purged users (all of each
//    one's); the mail base then holds no sysop mail or the run's mail, which
//    carries the purge log the run wrote (empty when the run logged that it
//    could not read it) and a header like the fault-free run's (its number
//    may be 0 when none could be drawn; its system ids, which come from
//    NET.1, may differ when the run could not find or read it); a failed store
//    may leave the mail's text, which no header names, after the last text;
//  - the spool file is as before or has exactly the stored mail added;
//  - a handle list is as before or without the lines of some purged users
//    (all of each one's);
//  - files the run changes piece by piece, each piece independently of the
//    others, are compared piece by piece, each piece as before or as after:
//    USERFILE.DAT by record, USERFILE.IDX by entry, the .QSC files by int32
//    cell, the VOTE<n>.DAT files by int16 cell;
//  - every other file is exactly as before or exactly as after (missing
//    counts as a state); a file the run deletes may be left empty, since a
//    deletion empties the file first, and a file the run creates by
//    appending (a node queue) may be left empty when the append failed;
//  - the purge log and the error log are left aside; work copies and
//    recovery files the run left are listed in *leftovers.
// Answers one line per difference.
std::vector<std::string> CompareFaultedRun(const BoardFiles& before, const BoardFiles& after,
                                           const BoardFiles& got,
                                           std::vector<std::string>* leftovers);

// Checks a board after an interrupted run and a complete second run:
//  - every base is consistent (an orphan mail text aside, as above);
//  - every message of the before-board whose owner was not purged is still
//    there with its exact text, and no message of a purged user is;
//  - every handle-list line of a kept user is still there;
//  - every file equals the fault-free run's, except the traces of sysop
//    mails (the mail base may hold one or two of them, SPOOL.NET, DBSEQ.DAT,
//    STATTOSK.DAT, the sysop's EmailsSent counter and node queues may differ)
//    and the two logs;
//  - no work copy or recovery file is left.
std::vector<std::string> CompareRerun(const BoardFiles& before, const BoardFiles& after,
                                      const BoardFiles& got, const std::set<int32_t>& purged);

// What users a run marked deleted (marked in got, not in before) still own:
// a message in a base, a handle-list line, a vote cell other than 0, a
// personal file (DATA/MM<u>.<n>, AB<u>.DAT, IRC<u>.DAT). A run marks a user
// only once every trace is gone, so this answers one line per trace left.
std::vector<std::string> TracesOfMarkedUsers(const BoardFiles& before, const BoardFiles& got);

// The users the fault-free run deleted: records marked deleted after but not
// before.
std::set<int32_t> PurgedUsers(const BoardFiles& before, const BoardFiles& after);

// What a board still holds of a user, one line per trace: a header the user
// owns in EMAIL, SNTEMAIL or ONELINE (partial records aside), a line of
// HANDLES.UIP or NET4/HANDLES.FID, a VOTE<n>.DAT cell that is not 0, a
// personal file (DATA/MM<user>.<n>, AB<user>.DAT, IRC<user>.DAT). Empty when
// the user left none.
std::vector<std::string> TracesOf(const BoardFiles& board, int32_t user);
// The same for each of users at once (a user who left none has no entry).
std::map<int32_t, std::vector<std::string>> TracesOf(const BoardFiles& board,
                                                     const std::set<int32_t>& users);

// Everything a board holds of a user, one entry per piece, each with its
// bytes: the record, the index entry, every message the user owns in EMAIL,
// SNTEMAIL and ONELINE (its header with TextOffset 0, and its text), the
// handle-list lines, the user's cell of each VOTE<n>.DAT (zeros where the file
// ends before it, as the board reads a vote there) and the personal
// files. Where a message lies in its base is left out, so a run that purges
// others and leaves this user alone gives the same entries.
std::vector<std::string> HoldingsOf(const BoardFiles& board, int32_t user);
// HoldingsOf for each of users at once (one pass over the board).
std::map<int32_t, std::vector<std::string>> HoldingsOfUsers(const BoardFiles& board,
                                                            const std::set<int32_t>& users);

// What the board writes between a purge and its /UNDO: an e-mail to user
// `to` with that message id and text, stored after the last one of EMAIL
// (its header made from the base's first); answers the header as stored.
std::string AppendMail(BoardFiles* board, int32_t to, int32_t id, const std::string& text);
// The user's record and index entry given to a new user: not deleted,
// security level 77, flags "NEW", handle "NEWCOMER".
void GiveToANewcomer(BoardFiles* board, int32_t user);

// Whether the user's record reads Deleted 1 and the index entry holds the
// deleted marker.
bool MarkedDeleted(const BoardFiles& board, int32_t user);

}  // namespace tamrel::test
