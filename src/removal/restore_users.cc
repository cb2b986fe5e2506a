#include "removal/restore_users.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/records.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/delete_user.h"
#include "removal/files_back.h"
#include "removal/handle_list.h"
#include "removal/scrub_user.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "RestoreUsers";
constexpr char kModule[] = "modNalk";

bool AllBytes(std::string_view bytes, char c) {
  return std::all_of(bytes.begin(), bytes.end(), [c](char b) { return b == c; });
}

std::string Encoded(const UserRecord& user) {
  std::string bytes(user_layout::kSize, '\0');
  EncodeUserRecord(user, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

bool SameField(const std::string& a, const std::string& b, const FieldSpan& f) {
  return a.compare(f.offset, f.width, b, f.offset, f.width) == 0;
}

// Reads the user's record as it is now. False, with *err, when it can't be
// read; *reused when the board changed it since the purge. Unchanged, each
// byte of the fields the deletion wrote holds what it wrote or what it held
// before (an /UNDO put it back already, or the deletion's write was cut
// short by a power cut).
bool ReadRecordNow(Env& env, const ArchivedUser& u, std::string* now, bool* reused,
                   std::string* err) {
  const std::string path = UserFilePath();
  now->assign(user_layout::kSize, '\0');
  int64_t at = 0;
  if (!RecordOffset(path, u.number, now->size(), &at, err) ||
      !ReadBytesAt(env, path, at, now->data(), now->size(), err)) {
    return false;
  }
  const std::string deleted_bytes = DeletedRecord(u);
  *reused =
      std::any_of(std::begin(kDeletionFields), std::end(kDeletionFields), [&](const FieldSpan& f) {
        return !EachByteOneOrOther(*now, deleted_bytes, u.record, f.offset, f.width);
      });
  return true;
}

// True when the record is back or, in a dry run, would go back (written
// through user_file, which the caller flushes).
bool RestoreRecord(Env& env, const ArchivedUser& u, HeldFile* user_file, PutBackLog* log) {
  const std::string what = "the record of user " + DecimalText(u.number);
  std::string now, err;
  bool reused = false;
  if (!ReadRecordNow(env, u, &now, &reused, &err)) {
    log->Failed(u.number, what, err);
    return false;
  }
  if (reused) {
    log->Refused(u.number, what, "the board changed it since the purge");
    return false;
  }
  if (std::all_of(std::begin(kDeletionFields), std::end(kDeletionFields),
                  [&](const FieldSpan& f) { return SameField(now, u.record, f); })) {
    return true;  // back already
  }
  if (log->dry()) {
    log->Goes(u.number, what);
    return true;
  }
  // The four fields go down in one write, as the deletion's did.
  if (!PutDeletionFields(user_file, u.number,
                         DecodeUserRecord(reinterpret_cast<const uint8_t*>(u.record.data())))) {
    log->Failed(u.number, what, "can't write it (the line before says why)");
    return false;
  }
  return true;
}

// Writes the archived index entry back through index (which the caller
// flushes); true when it was written.
bool RestoreEntry(Env& env, const ArchivedUser& u, HeldFile* index, PutBackLog* log) {
  if (u.entry.size() != user_index_layout::kSize) return false;  // not kept: not changed
  const std::string& path = index->path();
  const std::string what = "the index entry of user " + DecimalText(u.number);
  std::string err;
  int64_t at = 0;
  std::string now(user_index_layout::kSize, '\0');
  if (!RecordOffset(path, u.number, now.size(), &at, &err) ||
      !ReadBytesAt(env, path, at, now.data(), now.size(), &err)) {
    log->Failed(u.number, what, err);
    return false;
  }
  std::string_view handle = std::string_view(now).substr(user_index_layout::kHandle.offset,
                                                         user_index_layout::kHandle.width);
  if (now == u.entry) return false;  // back already (an /UNDO that stopped part-way)
  // The deletion's entry, or part of it over the old one (a power cut).
  if (!handle.starts_with(kDeletedMarker) &&
      !EachByteOneOrOther(now, DeletedEntry(u), u.entry, 0, now.size())) {
    log->Refused(u.number, what, "the board gave the entry to another user since the purge");
    return false;
  }
  if (log->dry()) {
    log->Goes(u.number, what);
    return false;
  }
  if (!WriteBytesAt(index, at, u.entry.data(), u.entry.size(), &err)) {
    log->Failed(u.number, what, err);
    return false;
  }
  return true;
}

// A vote or message base cell, while it still holds 0, written through
// file (which the caller flushes); true when it was written.
bool RestoreCell(Env& env, const ArchiveEntry& e, HeldFile* file, PutBackLog* log) {
  const std::string& path = e.fields[0];
  const int64_t user = e.Number(1);
  const auto owner = static_cast<int32_t>(user);
  const std::string& cell = e.fields[2];
  const std::string what = "the cell of user " + DecimalText(user) + " in " + path;
  std::string err;
  int64_t at = (user - 1) * static_cast<int64_t>(cell.size());
  std::string now(cell.size(), '\0');
  if (user < 1 || cell.empty() || !ReadBytesAt(env, path, at, now.data(), now.size(), &err)) {
    log->Failed(owner, what, err.empty() ? "the archive's entry is malformed" : err);
    return false;
  }
  if (now == cell) return false;  // back already
  if (!AllBytes(now, '\0')) {
    log->Refused(owner, what, "the board wrote it since the purge");
    return false;
  }
  if (log->dry()) {
    log->Goes(owner, what);
    return false;
  }
  if (!WriteBytesAt(file, at, cell.data(), cell.size(), &err)) {
    log->Failed(owner, what, err);
    return false;
  }
  return true;
}

// Flushes a held file the /UNDO wrote through; what could not be flushed
// is left for the next /UNDO.
void FlushRestored(HeldFile* file, PutBackLog* log) {
  std::string err;
  File* f = file->Open(&err);
  if (f == nullptr || !f->Sync(&err)) log->Failed(0, "what went back into " + file->path(), err);
}

// A personal file, where no file of its name is now; true when it moved.
bool RestoreFile(Env& env, const PurgeArchive& archive, const ArchiveEntry& e, int32_t owner,
                 PutBackLog* log) {
  const std::string& path = e.fields[0];
  const std::string kept = JoinPath(archive.dir(), e.fields[1]);
  // Never moved, or back already.
  if (!env.IsFile(kept) && !env.IsLink(kept)) return false;
  if (env.IsFile(path) || env.IsLink(path)) {
    // A power cut that kept the move in the archive's folder and not yet
    // in DataDir leaves the file in both: it is there already.
    std::string here, there, err;
    if (!env.IsLink(path) && !env.IsLink(kept) && ReadAllBytes(env, path, &here, &err) &&
        ReadAllBytes(env, kept, &there, &err) && here == there) {
      return false;
    }
    log->Refused(owner, path, "the board made a file of that name since the purge");
    return false;
  }
  if (log->dry()) {
    log->Goes(owner, path);
    return false;
  }
  std::string err;
  if (env.ReplaceFile(kept, path, &err)) return true;
  log->Failed(owner, path, err);
  return false;
}

// A cell file the purge lengthened, back to the length it had before, or
// to the length the cells of the users still out need, while what lies
// beyond it is still zero bytes.
void RestoreLength(Env& env, const std::string& path, int64_t length, PutBackLog* log) {
  std::string content, err;
  if (!ReadAllBytes(env, path, &content, &err)) {
    // A file the board removed since has no length to take back.
    if (env.IsFile(path)) log->Failed(0, "the length of " + path, err);
    return;
  }
  if (length < 0 || static_cast<int64_t>(content.size()) <= length) return;
  if (!AllBytes(std::string_view(content).substr(static_cast<size_t>(length)), '\0')) {
    return log->Refused(0, "the length of " + path, "the board wrote beyond it since the purge");
  }
  auto file = env.OpenFile(path, OpenMode::kWrite, &err);
  if (!file || !file->Truncate(length, &err) || !file->Sync(&err)) {
    log->Failed(0, "the length of " + path, err);
  }
}

// What one archive of the purge holds of its users' records, cells and
// files.
struct Kept {
  std::vector<ArchivedUser> users;
  std::vector<ArchiveEntry> cells, files, lengths;
};

bool ReadKept(const PurgeArchive& archive, Kept* kept) {
  std::string err;
  if (ArchivedUsers(archive, &kept->users) && archive.Read(kArchivedCells, &kept->cells, &err) &&
      archive.Read(kArchivedFiles, &kept->files, &err) &&
      archive.Read(kArchivedLengths, &kept->lengths, &err)) {
    return true;
  }
  LogFailure(kProcedure, kModule, "can't read " + archive.dir() + ": " + err);
  return false;
}

// Moves the users' personal files back, the newest archive's first, and
// flushes the directories they went through.
void RestoreFiles(Env& env, const std::vector<PurgeArchive*>& purge, const std::vector<Kept>& kept,
                  const std::set<int32_t>& users, PutBackLog* log) {
  std::set<std::string> moved_into, moved_from;
  for (size_t p = purge.size(); p-- > 0;) {
    for (const ArchiveEntry& e : kept[p].files) {
      if (e.fields.size() < 2) continue;
      const int32_t owner = PersonalFileOwner(FileNameOf(e.fields[0]));
      if (users.count(owner) == 0 || !RestoreFile(env, *purge[p], e, owner, log)) continue;
      moved_into.insert(DirectoryOf(e.fields[0]));
      moved_from.insert(DirectoryOf(JoinPath(purge[p]->dir(), e.fields[1])));
    }
  }
  // Where the files went first, then where they came from: a name moved is
  // kept by one directory or the other, whatever a power cut keeps.
  std::string err;
  for (const std::set<std::string>* dirs : {&moved_into, &moved_from}) {
    for (const std::string& dir : *dirs) {
      if (!env.SyncDir(dir, &err)) log->Failed(0, "the files moved back into " + dir, err);
    }
  }
}

void RestoreCells(Env& env, const std::vector<Kept>& kept, const std::set<int32_t>& users,
                  PutBackLog* log) {
  std::map<std::string, HeldFile> cell_files;
  for (size_t p = kept.size(); p-- > 0;) {
    for (const ArchiveEntry& e : kept[p].cells) {
      if (e.fields.size() != 3 || users.count(static_cast<int32_t>(e.Number(1))) == 0) continue;
      auto it = cell_files.try_emplace(e.fields[0], env, e.fields[0], OpenMode::kWrite).first;
      RestoreCell(env, e, &it->second, log);
    }
  }
  if (log->dry()) return;
  for (auto& [path, file] : cell_files) FlushRestored(&file, log);
}

// The files the purge lengthened go back to their length before it (that
// the earliest archive holding one kept), or as far as the cells of the
// users still out reach.
void RestoreLengths(Env& env, const std::vector<Kept>& kept, const std::set<int32_t>& out,
                    PutBackLog* log) {
  std::map<std::string, int64_t> before;
  for (size_t p = kept.size(); p-- > 0;) {
    for (const ArchiveEntry& e : kept[p].lengths) {
      if (e.fields.size() == 2) before[e.fields[0]] = e.Number(1);
    }
  }
  const int64_t furthest = out.empty() ? 0 : *out.rbegin();
  for (const auto& [path, length] : before) {
    const int64_t cell = static_cast<int64_t>(
        ToUpper(path).ends_with(".QSC") ? qsc_layout::kCellSize : vote_layout::kCellSize);
    RestoreLength(env, path, std::max(length, furthest * cell), log);
  }
}

}  // namespace

bool EachByteOneOrOther(std::string_view now, std::string_view one, std::string_view other,
                        size_t offset, size_t width) {
  for (size_t i = offset; i < offset + width; ++i) {
    if (now[i] != one[i] && now[i] != other[i]) return false;
  }
  return true;
}

std::string DeletedRecord(const ArchivedUser& u) {
  UserRecord deleted = DecodeUserRecord(reinterpret_cast<const uint8_t*>(u.record.data()));
  MarkRecordDeleted(&deleted);
  return Encoded(deleted);
}

std::string DeletedEntry(const ArchivedUser& u) {
  UserIndexRecord entry;
  entry.real_name = DecodeUserRecord(reinterpret_cast<const uint8_t*>(u.record.data())).real_name;
  entry.handle = kDeletedMarker;
  entry.user_number = static_cast<int16_t>(u.number);
  std::string bytes(user_index_layout::kSize, '\0');
  EncodeUserIndexRecord(entry, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

std::string WithLinesBack(std::string_view list, const std::vector<PlacedLine>& lines) {
  static const std::vector<int32_t> kNobody;
  HandleLineFilter filter(&kNobody, lines);
  std::string out;
  filter.Feed(list.data(), list.size(), &out);
  filter.Finish(&out);
  return out;
}

bool ArchivedUsers(const PurgeArchive& archive, std::vector<ArchivedUser>* users) {
  std::vector<ArchiveEntry> entries;
  std::string err;
  users->clear();
  if (!archive.Read(kArchivedUsers, &entries, &err)) return false;
  for (const ArchiveEntry& e : entries) {
    if (e.fields.size() != 3 || e.fields[1].size() != user_layout::kSize) continue;
    users->push_back({static_cast<int32_t>(e.Number(0)), e.fields[1], e.fields[2]});
  }
  return true;
}

bool RecordCanGoBack(Env& env, const ArchivedUser& u) {
  std::string now, err;
  bool reused = false;
  return ReadRecordNow(env, u, &now, &reused, &err) && !reused;
}

bool UsersOfPurge(const std::vector<PurgeArchive*>& purge, std::vector<ArchivedUser>* users) {
  users->clear();
  std::set<int32_t> known;
  for (size_t p = purge.size(); p-- > 0;) {
    std::vector<ArchivedUser> kept;
    if (!ArchivedUsers(*purge[p], &kept)) return false;
    for (ArchivedUser& u : kept) {
      if (known.insert(u.number).second) users->push_back(std::move(u));
    }
  }
  std::sort(users->begin(), users->end(),
            [](const ArchivedUser& a, const ArchivedUser& b) { return a.number < b.number; });
  return true;
}

std::set<int32_t> ReturnedUsers(const std::vector<PurgeArchive*>& purge) {
  std::set<int32_t> returned;
  std::string err;
  for (const PurgeArchive* archive : purge) {
    std::vector<ArchiveEntry> entries;
    if (archive->State() == kArchiveRestored) {
      std::vector<ArchivedUser> users;
      ArchivedUsers(*archive, &users);
      for (const ArchivedUser& u : users) returned.insert(u.number);
    } else if (archive->Read(kArchivedReturned, &entries, &err)) {
      for (const ArchiveEntry& e : entries) returned.insert(static_cast<int32_t>(e.Number(0)));
    }
  }
  return returned;
}

bool NoteReturned(const std::vector<PurgeArchive*>& purge, const std::set<int32_t>& users,
                  std::string* err) {
  for (PurgeArchive* archive : purge) {
    std::vector<ArchivedUser> kept;
    if (!ArchivedUsers(*archive, &kept)) {
      *err = "can't read " + archive->dir();
      return false;
    }
    std::set<int32_t> noted;
    for (const ArchivedUser& u : kept) {
      if (users.count(u.number) == 0 || !noted.insert(u.number).second) continue;
      if (!archive->Add(kArchivedReturned, {int64_t{u.number}}, err)) return false;
    }
    if (!noted.empty() && !archive->Flush(err)) return false;
  }
  return true;
}

Restored RestoreUsers(Env& env, const std::vector<PurgeArchive*>& purge,
                      const std::set<int32_t>& users, std::vector<int32_t>* back,
                      std::vector<PutBackItem>* dry, std::vector<PutBackItem>* refused) {
  PutBackLog log(dry, refused);
  back->clear();
  std::vector<Kept> kept(purge.size());
  std::vector<ArchivedUser> everyone;
  for (size_t p = 0; p < purge.size(); ++p) {
    if (!ReadKept(*purge[p], &kept[p])) return Restored::kUnreadable;
  }
  if (!UsersOfPurge(purge, &everyone)) return Restored::kUnreadable;
  std::set<int32_t> out;  // the users who stay in the archive
  const std::set<int32_t> returned = ReturnedUsers(purge);
  for (const ArchivedUser& u : everyone) {
    if (users.count(u.number) == 0 && returned.count(u.number) == 0) out.insert(u.number);
  }
  // The traces first and the record last, as the deletion went the other
  // way, each step on the disk before the next: a run that stops part-way,
  // or a power cut, leaves users still marked, whom the next /UNDO of the
  // same archive finishes.
  RestoreFiles(env, purge, kept, users, &log);
  RestoreCells(env, kept, users, &log);
  if (!log.dry()) RestoreLengths(env, kept, out, &log);
  // The bases and lists: what the purge's rewrite went into, and how far
  // earlier put-backs got with each.
  const bool read = FilesBack(env, purge, users, &log);
  HeldFile index(env, UserIndexPath(), OpenMode::kWrite);
  bool entries = false;
  for (const ArchivedUser& u : everyone) {
    if (users.count(u.number) != 0) entries = RestoreEntry(env, u, &index, &log) || entries;
  }
  if (entries) FlushRestored(&index, &log);
  HeldFile user_file(env, UserFilePath(), OpenMode::kWrite);
  for (const ArchivedUser& u : everyone) {
    if (users.count(u.number) != 0 && RestoreRecord(env, u, &user_file, &log)) {
      back->push_back(u.number);
    }
  }
  if (!back->empty() && !log.dry()) FlushRestored(&user_file, &log);
  return !read || log.retry() ? Restored::kRetry : Restored::kAll;
}

}  // namespace tamrel
