// What a purge removes, kept so that /UNDO can put it back: a folder per
// purge under DataDir\TAMREL.ARC, named by the purge's local date and time
// ("20261213-031500", "-2" and on for a second purge in the same second).
//
// Each kind of item has a file of its own in the folder, a sequence of
// entries; an entry is a count of fields, each field a length and its bytes
// (numbers as 8 bytes, least significant first). A file cut short by a
// death ends in a partial entry, which the reader leaves out: what /UNDO
// reads is what was written whole.
//
//   USERS    user number, the user record as it was, the index entry as it was
//   <BASE>   (EMAIL, SNTEMAIL, ONELINE) place among the base's headers,
//            header as it was, text
//   LINES    handle list, place among its lines, line
//   CELLS    file (vote file or .QSC), user number, value as it was
//   FILES    original path, name in the folder (the file itself moved there,
//            into a subfolder F0, F1, ... of a few hundred files each)
//   LENGTHS  a cell file the purge lengthened (writing a cell past its end),
//            its length before
//   SWITCHING a base or handle list whose rewrite was about to go in place
//            (it may have before the run stopped: the file then no longer
//            holds what the archive does)
//   DONE     a base or handle list whose rewrite went in place (what its
//            file holds was taken out; of one that failed, nothing was)
//   UNDOING  a base or handle list that /UNDO began putting back (its
//            rewrite may have gone in before the run stopped): the name,
//            the users it was for and the step (1, 2, ... across the
//            archives of one purge); of an earlier version, only the name
//            (for every user of the archive)
//   BACK     one whose putting back went in place, the same way
//   RETURNED the users put back on their own (/UNDO /USER), each once what
//            could go back of theirs is back; the others stay in the archive
//   STATE    "COMPLETE" once every item of the purge is in, "RESTORED" once
//            /UNDO put the users back; "NOTKEPT" for a purge that kept
//            nothing (/ARCHIVE=NO), whose folder holds only
//   PURGED   the number of users that purge removed
//   CONTINUES the name of the archive of a purge that ended before it was
//            complete and that this purge finished: the two are one purge
//            to /UNDO
//
// Everything that goes into the archive is flushed, with the folder's
// entries, before the board's file it comes from changes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class Env;

class File;

inline constexpr char kArchiveDirName[] = "TAMREL.ARC";
inline constexpr char kArchivedUsers[] = "USERS";
inline constexpr char kArchivedLines[] = "LINES";
inline constexpr char kArchivedCells[] = "CELLS";
inline constexpr char kArchivedFiles[] = "FILES";
inline constexpr char kArchivedSwitching[] = "SWITCHING";
inline constexpr char kArchivedDone[] = "DONE";
inline constexpr char kArchiveContinues[] = "CONTINUES";
inline constexpr char kArchivedLengths[] = "LENGTHS";
inline constexpr char kArchivedUndoing[] = "UNDOING";
inline constexpr char kArchivedBack[] = "BACK";
inline constexpr char kArchivedReturned[] = "RETURNED";
inline constexpr char kArchiveComplete[] = "COMPLETE";
inline constexpr char kArchiveRestored[] = "RESTORED";
inline constexpr char kArchiveNotKept[] = "NOTKEPT";
inline constexpr char kArchivedCount[] = "PURGED";

// One field of an archive entry: a number or bytes.
struct ArchiveField {
  // Implicit, so that an entry reads as a list of its fields.
  ArchiveField(int64_t number);            // NOLINT(google-explicit-constructor)
  ArchiveField(std::string_view bytes);    // NOLINT(google-explicit-constructor)
  ArchiveField(const std::string& bytes);  // NOLINT(google-explicit-constructor)
  ArchiveField(const char* bytes);         // NOLINT(google-explicit-constructor)
  std::string bytes;
};

// The fields of an entry as read back; Number reads a field written from a
// number (0 when it is not 8 bytes long).
struct ArchiveEntry {
  std::vector<std::string> fields;
  int64_t Number(size_t i) const;
};

class PurgeArchive {
 public:
  // Creates the folder of a new archive under archive_root (DataDir's
  // TAMREL.ARC, made when missing) for a purge at the local time given as
  // "YYYYMMDD-HHMMSS". False, with the system's description, when it can't.
  static std::unique_ptr<PurgeArchive> Create(Env& env, const std::string& archive_root,
                                              const std::string& stamp, std::string* err);
  // The folder of an archive there already (for /UNDO).
  PurgeArchive(Env& env, std::string dir);
  ~PurgeArchive();
  PurgeArchive(const PurgeArchive&) = delete;
  PurgeArchive& operator=(const PurgeArchive&) = delete;

  const std::string& dir() const { return dir_; }
  // "20261213-031500" (with its suffix, if any).
  std::string Name() const;

  // Appends an entry to the archive file `file` (written by the next Flush
  // at the latest); false with the reason when it could not be written
  // whole.
  bool Add(const std::string& file, const std::vector<ArchiveField>& fields, std::string* err);
  // Flushes every archive file written to, and the folder's entries when
  // files or folders were made in it since, so that what is in the archive
  // stays there when the board's files change next, power cut or not.
  bool Flush(std::string* err);
  // Whether anything was added since the last Flush.
  bool Unflushed() const;
  // Makes a folder of that name in the archive's folder (flushed with the
  // next Flush).
  bool CreateFolder(const std::string& name, std::string* err);
  // The entries of an archive file written whole, in order; an absent file
  // has none. False when the file can't be read.
  bool Read(const std::string& file, std::vector<ArchiveEntry>* entries, std::string* err) const;

  // Writes the state in place and flushes it: no work copy is ever left.
  bool SetState(std::string_view state, std::string* err);
  std::string State() const;

 private:
  std::string Path(const std::string& file) const;

  Env& env_;
  std::string dir_;
  struct OpenFile {
    std::string name;
    std::unique_ptr<File> file;
    std::string pending;    // entries not written yet
    bool unsynced = false;  // added to since the last flush
  };
  static constexpr size_t kPendingBytes = size_t{1} << 20;
  bool WritePending(OpenFile* f, std::string* err);
  std::vector<OpenFile> open_;
  bool entries_unsynced_ = false;  // files or folders made since the folder was flushed
};

// Puts the cells (cell_size bytes each, user u's at (u - 1) * cell_size) of
// the users in the file at path that hold anything but zero bytes into the
// archive, as stored, and flushes it. The users whose cells could not be
// kept go into *not_kept (all of them when the file can't be read).
void ArchiveCells(Env& env, PurgeArchive* archive, const std::string& path,
                  const std::vector<int32_t>& users, size_t cell_size,
                  std::vector<int32_t>* not_kept);

// Notes in the archive, flushed, that the rewrite of the base or handle
// list named is about to go in place.
bool NoteSwitching(PurgeArchive* archive, const std::string& name, std::string* err);
// Notes in the archive that what it holds of the base or handle list named
// went out of the board's file (its rewrite went in place).
bool ArchiveDone(PurgeArchive* archive, const std::string& name, std::string* err);

// A set of user numbers as one field of an entry, and back (numbers the
// field holds in part are left out).
std::string UsersField(const std::set<int32_t>& users);
std::set<int32_t> UsersOfField(std::string_view field);

// The names of the archives under archive_root, oldest first (none when
// there is no archive_root); false when archive_root can't be listed.
bool ListArchives(Env& env, const std::string& archive_root, std::vector<std::string>* archives);

// The folder name for a purge at the given local broken-down time.
std::string ArchiveStamp(int year, int month, int day, int hour, int minute, int second);

}  // namespace tamrel
