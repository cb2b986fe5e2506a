#include "removal/restore_users.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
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
#include "removal/base_replacement.h"
#include "removal/delete_user.h"
#include "removal/handle_list.h"
#include "removal/message_base_purge.h"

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

// What an /UNDO could not put back, each logged: an item the board reused
// the place of stays in the archive for good (Refused); one that could not be
// read or written (Failed) is left for another /UNDO of the same archive.
class Leftovers {
 public:
  void Refused(const std::string& what, const std::string& why) const {
    LogFailure(kProcedure, kModule, what + " is not put back: " + why);
  }
  void Failed(const std::string& what, const std::string& why) {
    Refused(what, why + "; the next /UNDO tries again");
    retry_ = true;
  }
  bool retry() const { return retry_; }

 private:
  bool retry_ = false;
};

// Reads the user's record as it is now. False, with *err, when it can't be
// read; *reused when the board changed it since the purge. Unchanged, each
// byte of the fields the deletion wrote holds what it wrote or what it held
// before (an /UNDO put it back already, or the deletion's write was cut
// short by a power cut).
bool ReadRecordNow(const ArchivedUser& u, std::string* now, bool* reused, std::string* err) {
  const std::string path = UserFilePath();
  now->assign(user_layout::kSize, '\0');
  int64_t at = 0;
  if (!RecordOffset(path, u.number, now->size(), &at, err) ||
      !ReadBytesAt(path, at, now->data(), now->size(), err)) {
    return false;
  }
  const std::string deleted_bytes = DeletedRecord(u);
  *reused =
      std::any_of(std::begin(kDeletionFields), std::end(kDeletionFields), [&](const FieldSpan& f) {
        return !EachByteOneOrOther(*now, deleted_bytes, u.record, f.offset, f.width);
      });
  return true;
}

// True when the record is back (written through user_file, which the
// caller flushes).
bool RestoreRecord(const ArchivedUser& u, HeldFile* user_file, Leftovers* left) {
  const std::string what = "the record of user " + DecimalText(u.number);
  std::string now, err;
  bool reused = false;
  if (!ReadRecordNow(u, &now, &reused, &err)) {
    left->Failed(what, err);
    return false;
  }
  if (reused) {
    left->Refused(what, "the board changed it since the purge");
    return false;
  }
  if (std::all_of(std::begin(kDeletionFields), std::end(kDeletionFields),
                  [&](const FieldSpan& f) { return SameField(now, u.record, f); })) {
    return true;  // back already
  }
  // The four fields go down in one write, as the deletion's did.
  if (!PutDeletionFields(user_file, u.number,
                         DecodeUserRecord(reinterpret_cast<const uint8_t*>(u.record.data())))) {
    left->Failed(what, "can't write it (the line before says why)");
    return false;
  }
  return true;
}

// Writes the archived index entry back through index (which the caller
// flushes); true when it was written.
bool RestoreEntry(const ArchivedUser& u, HeldFile* index, Leftovers* left) {
  if (u.entry.size() != user_index_layout::kSize) return false;  // not kept: not changed
  const std::string& path = index->path();
  const std::string what = "the index entry of user " + DecimalText(u.number);
  std::string err;
  int64_t at = 0;
  std::string now(user_index_layout::kSize, '\0');
  if (!RecordOffset(path, u.number, now.size(), &at, &err) ||
      !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    left->Failed(what, err);
    return false;
  }
  std::string_view handle = std::string_view(now).substr(user_index_layout::kHandle.offset,
                                                         user_index_layout::kHandle.width);
  if (now == u.entry) return false;  // back already (an /UNDO that stopped part-way)
  // The deletion's entry, or part of it over the old one (a power cut).
  if (!handle.starts_with(kDeletedMarker) &&
      !EachByteOneOrOther(now, DeletedEntry(u), u.entry, 0, now.size())) {
    left->Refused(what, "the board gave the entry to another user since the purge");
    return false;
  }
  if (!WriteBytesAt(index, at, u.entry.data(), u.entry.size(), &err)) {
    left->Failed(what, err);
    return false;
  }
  return true;
}

// A vote or message base cell, while it still holds 0, written through
// file (which the caller flushes); true when it was written.
bool RestoreCell(const ArchiveEntry& e, HeldFile* file, Leftovers* left) {
  const std::string& path = e.fields[0];
  const int64_t user = e.Number(1);
  const std::string& cell = e.fields[2];
  const std::string what = "the cell of user " + DecimalText(user) + " in " + path;
  std::string err;
  int64_t at = (user - 1) * static_cast<int64_t>(cell.size());
  std::string now(cell.size(), '\0');
  if (user < 1 || cell.empty() || !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    left->Failed(what, err.empty() ? "the archive's entry is malformed" : err);
    return false;
  }
  if (now == cell) return false;  // back already
  if (!AllBytes(now, '\0')) {
    left->Refused(what, "the board wrote it since the purge");
    return false;
  }
  if (!WriteBytesAt(file, at, cell.data(), cell.size(), &err)) {
    left->Failed(what, err);
    return false;
  }
  return true;
}

// Flushes a held file the /UNDO wrote through; what could not be flushed
// is left for the next /UNDO.
void FlushRestored(HeldFile* file, Leftovers* left) {
  std::string err;
  File* f = file->Open(&err);
  if (f == nullptr || !f->Sync(&err)) left->Failed("what went back into " + file->path(), err);
}

// A personal file, where no file of its name is now; true when it moved.
bool RestoreFile(const PurgeArchive& archive, const ArchiveEntry& e, Leftovers* left) {
  const std::string& path = e.fields[0];
  const std::string kept = JoinPath(archive.dir(), e.fields[1]);
  // Never moved, or back already.
  if (!GetEnv()->IsFile(kept) && !GetEnv()->IsLink(kept)) return false;
  if (GetEnv()->IsFile(path) || GetEnv()->IsLink(path)) {
    left->Refused(path, "the board made a file of that name since the purge");
    return false;
  }
  std::string err;
  if (GetEnv()->ReplaceFile(kept, path, &err)) return true;
  left->Failed(path, err);
  return false;
}

// A cell file the purge lengthened, back to its length while what lies
// beyond it is still zero bytes.
void RestoreLength(const ArchiveEntry& e, Leftovers* left) {
  const std::string& path = e.fields[0];
  const int64_t length = e.Number(1);
  std::string content, err;
  if (!ReadAllBytes(path, &content, &err)) {
    // A file the board removed since has no length to take back.
    if (GetEnv()->IsFile(path)) left->Failed("the length of " + path, err);
    return;
  }
  if (length < 0 || static_cast<int64_t>(content.size()) <= length) return;
  if (!AllBytes(std::string_view(content).substr(static_cast<size_t>(length)), '\0')) {
    return left->Refused("the length of " + path, "the board wrote beyond it since the purge");
  }
  auto file = GetEnv()->OpenFile(path, OpenMode::kWrite, &err);
  if (!file || !file->Truncate(length, &err) || !file->Sync(&err)) {
    left->Failed("the length of " + path, err);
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

namespace {

// The bases and lists the purge's rewrite went into, and how far an /UNDO
// of the archive got with each.
struct Progress {
  std::vector<std::string> done;  // in the order they went in
  std::set<std::string> switching, begun, back;
};

bool ReadProgress(const PurgeArchive& archive, Progress* p, std::string* err) {
  std::vector<ArchiveEntry> switching, done, begun, back;
  if (!archive.Read(kArchivedSwitching, &switching, err) ||
      !archive.Read(kArchivedDone, &done, err) || !archive.Read(kArchivedUndoing, &begun, err) ||
      !archive.Read(kArchivedBack, &back, err)) {
    return false;
  }
  for (const ArchiveEntry& e : done) {
    if (!e.fields.empty() &&
        std::find(p->done.begin(), p->done.end(), e.fields[0]) == p->done.end()) {
      p->done.push_back(e.fields[0]);
    }
  }
  for (const ArchiveEntry& e : switching) {
    if (!e.fields.empty()) p->switching.insert(e.fields[0]);
  }
  for (const ArchiveEntry& e : begun) {
    if (!e.fields.empty()) p->begun.insert(e.fields[0]);
  }
  for (const ArchiveEntry& e : back) {
    if (!e.fields.empty()) p->back.insert(e.fields[0]);
  }
  return true;
}

bool Note(PurgeArchive& archive, const char* file, const std::string& name, std::string* err) {
  return archive.Add(file, {name}, err) && archive.Flush(err);
}

// Whether the items are in the board's file already (an /UNDO that stopped
// after the rewrite went in): every one, none, or some (which no rewrite of
// ours leaves).
enum class Found { kAll, kNone, kSome };

Found Tally(size_t found, size_t of) {
  return found == of ? Found::kAll : found == 0 ? Found::kNone : Found::kSome;
}

// The archived headers the header file holds (TextOffset aside: a text put
// back where the file no longer reached points elsewhere).
Found HeadersThere(const std::string& dat_path, const std::vector<ArchivedMessage>& messages) {
  namespace mh = message_header_layout;
  std::string dat, err;
  if (!ReadAllBytes(dat_path, &dat, &err)) return Found::kNone;
  auto key = [](std::string_view header) {
    std::string k(header.substr(0, mh::kSize));
    std::fill_n(k.begin() + static_cast<ptrdiff_t>(mh::kTextOffset.offset), 4, '\0');
    return k;
  };
  std::multiset<std::string> there;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    there.insert(key(std::string_view(dat).substr(at, mh::kSize)));
  }
  size_t found = 0, of = 0;
  for (const ArchivedMessage& m : messages) {
    if (m.header.size() != mh::kSize) continue;
    ++of;
    auto it = there.find(key(m.header));
    if (it == there.end()) continue;
    there.erase(it);
    ++found;
  }
  return Tally(found, of);
}

// The archived lines the list holds at their places.
Found LinesThere(const std::string& path, const std::vector<PlacedLine>& lines) {
  std::vector<std::string> now;  // [0] empty, then the lines
  if (!ReadLines(path, &now)) return Found::kNone;
  size_t found = 0;
  for (const auto& [place, line] : lines) {
    if (place >= 0 && static_cast<size_t>(place) + 1 < now.size() &&
        now[static_cast<size_t>(place) + 1] == line) {
      ++found;
    }
  }
  return Tally(found, lines.size());
}

// Puts back what the archive holds of one base or list the purge rewrote:
// notes that it began, checks after an /UNDO that stopped whether the
// rewrite went in already, and notes when it is back.
void PutBackInto(PurgeArchive& archive, Leftovers* left, const Progress& progress,
                 const std::string& name, const std::string& what,
                 const std::function<Found()>& there,
                 const std::function<bool(std::string*)>& put_back) {
  std::string err;
  if (progress.back.count(name) != 0) return;
  if (progress.begun.count(name) != 0) {
    switch (there()) {
      case Found::kAll:
        if (!Note(archive, kArchivedBack, name, &err)) left->Failed(what, err);
        return;
      case Found::kSome:
        return left->Refused(what,
                             "part of it is back already (an /UNDO that stopped part-way); the "
                             "rest stays in " +
                                 archive.dir());
      case Found::kNone:
        break;
    }
  }
  if (!Note(archive, kArchivedUndoing, name, &err)) return left->Failed(what, err);
  if (!put_back(&err)) return left->Failed(what, err);
  if (!Note(archive, kArchivedBack, name, &err)) left->Failed(what, err);
}

bool IsPath(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

// The bases and lists whose rewrite the purge noted as done or as about to
// go in, in that order.
std::vector<std::string> Rewritten(const Progress& progress) {
  std::vector<std::string> names = progress.done;
  for (const std::string& name : progress.switching) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Whether the purge's rewrite of the base or list named went in. DONE says
// so; a rewrite only noted as about to go in (the run stopped, or lost
// power, before DONE) went in when the file holds none of what the archive
// holds of it, and never did when it holds all of it. Part of it: the sysop
// is told, and nothing goes back.
bool WentIn(const Progress& progress, const std::string& name, const std::string& what,
            const std::function<Found()>& there, const Leftovers& left) {
  if (std::find(progress.done.begin(), progress.done.end(), name) != progress.done.end()) {
    return true;
  }
  if (progress.back.count(name) != 0) return false;  // back already
  switch (there()) {
    case Found::kNone:
      return true;
    case Found::kAll:
      return false;
    case Found::kSome:
      left.Refused(what,
                   "the purge stopped while it rewrote the file, and part of what it took is "
                   "there still; the rest stays in the archive");
      return false;
  }
  return false;
}

// Puts the handle-list lines of the archive back at their places among the
// lines that stayed, lines the board added since after them; only in lists
// the purge's rewrite went into (DONE). False when the archive's lines can't
// be read.
bool RestoreLines(PurgeArchive& archive, const Progress& progress, Leftovers* left) {
  std::vector<ArchiveEntry> lines;
  std::string err;
  if (!archive.Read(kArchivedLines, &lines, &err)) {
    LogFailure(kProcedure, kModule, "can't read " + archive.dir() + ": " + err);
    return false;
  }
  std::map<std::string, std::vector<PlacedLine>> by_list;
  for (const ArchiveEntry& e : lines) {
    if (e.fields.size() == 3) by_list[e.fields[0]].emplace_back(e.Number(1), e.fields[2]);
  }
  for (const auto& list : by_list) {
    // Named apart: a lambda may not capture a structured binding (clang).
    const std::string& path = list.first;
    const std::vector<PlacedLine>& back = list.second;
    const std::string what = "the lines of " + path;
    auto there = [&] { return LinesThere(path, back); };
    // A list whose rewrite never went in holds its lines still.
    const std::vector<std::string> rewritten = Rewritten(progress);
    if (std::find(rewritten.begin(), rewritten.end(), path) == rewritten.end() ||
        !WentIn(progress, path, what, there, *left)) {
      continue;
    }
    PutBackInto(archive, left, progress, path, what, there, [&](std::string* why) {
      if (PutLinesBack(path, back)) return true;
      *why = "its rewrite failed (the line before says why)";
      return false;
    });
  }
  return true;
}

// Puts the messages of the archive back into the bases the purge's rewrite
// went into (DONE), each at its place among the messages that stayed, what
// the board stored since after them (PutMessagesBack).
void RestoreMessages(PurgeArchive& archive, const Progress& progress, Leftovers* left) {
  std::string err;
  for (const std::string& base : Rewritten(progress)) {
    if (IsPath(base)) continue;  // a handle list
    std::vector<ArchiveEntry> entries;
    if (!archive.Read(base, &entries, &err)) {
      left->Failed("the messages of " + base, "can't read " + archive.dir() + ": " + err);
      continue;
    }
    std::vector<ArchivedMessage> messages;
    for (const ArchiveEntry& e : entries) {
      if (e.fields.size() == 3) messages.push_back({e.Number(0), e.fields[1], e.fields[2]});
    }
    if (messages.empty()) continue;
    const BaseFiles files(Trim(LoadedPaths().message_dir), base);
    const std::string what = "the messages of " + base;
    auto there = [&] { return HeadersThere(files.dat, messages); };
    if (!WentIn(progress, base, what, there, *left)) continue;
    PutBackInto(archive, left, progress, base, what, there,
                [&](std::string* why) { return PutMessagesBack(base, messages, why); });
  }
}

}  // namespace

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

bool RecordCanGoBack(const ArchivedUser& u) {
  std::string now, err;
  bool reused = false;
  return ReadRecordNow(u, &now, &reused, &err) && !reused;
}

Restored RestoreUsers(PurgeArchive& archive, std::vector<int32_t>* back) {
  Leftovers left;
  back->clear();
  std::vector<ArchivedUser> users;
  std::vector<ArchiveEntry> cells, files, lengths;
  std::string err;
  if (!ArchivedUsers(archive, &users) || !archive.Read(kArchivedCells, &cells, &err) ||
      !archive.Read(kArchivedFiles, &files, &err) ||
      !archive.Read(kArchivedLengths, &lengths, &err)) {
    LogFailure(kProcedure, kModule, "can't read " + archive.dir() + ": " + err);
    return Restored::kUnreadable;
  }
  // The traces first and the record last, as the deletion went the other
  // way, each step on the disk before the next: a run that stops part-way,
  // or a power cut, leaves users still marked, whom the next /UNDO of the
  // same archive finishes.
  std::set<std::string> moved_into, moved_from;
  for (const ArchiveEntry& e : files) {
    if (e.fields.size() == 2 && RestoreFile(archive, e, &left)) {
      moved_into.insert(DirectoryOf(e.fields[0]));
      moved_from.insert(DirectoryOf(JoinPath(archive.dir(), e.fields[1])));
    }
  }
  // Where the files went first, then where they came from: a name moved is
  // kept by one directory or the other, whatever a power cut keeps.
  for (const std::set<std::string>* dirs : {&moved_into, &moved_from}) {
    for (const std::string& dir : *dirs) {
      if (!GetEnv()->SyncDir(dir, &err)) left.Failed("the files moved back into " + dir, err);
    }
  }
  std::map<std::string, HeldFile> cell_files;
  for (const ArchiveEntry& e : cells) {
    if (e.fields.size() != 3) continue;
    auto it = cell_files.try_emplace(e.fields[0], e.fields[0], OpenMode::kWrite).first;
    RestoreCell(e, &it->second, &left);
  }
  for (auto& [path, file] : cell_files) FlushRestored(&file, &left);
  for (const ArchiveEntry& e : lengths) {
    if (e.fields.size() == 2) RestoreLength(e, &left);
  }
  // The bases and lists: what the purge's rewrite went into, and how far an
  // earlier /UNDO got with each.
  Progress progress;
  bool read = ReadProgress(archive, &progress, &err);
  if (!read) {
    LogFailure(kProcedure, kModule, "can't read " + archive.dir() + ": " + err);
  } else {
    read = RestoreLines(archive, progress, &left);
    RestoreMessages(archive, progress, &left);
  }
  HeldFile index(UserIndexPath(), OpenMode::kWrite);
  bool entries = false;
  for (const ArchivedUser& u : users) entries = RestoreEntry(u, &index, &left) || entries;
  if (entries) FlushRestored(&index, &left);
  HeldFile user_file(UserFilePath(), OpenMode::kWrite);
  for (const ArchivedUser& u : users) {
    if (RestoreRecord(u, &user_file, &left)) back->push_back(u.number);
  }
  if (!back->empty()) FlushRestored(&user_file, &left);
  return !read || left.retry() ? Restored::kRetry : Restored::kAll;
}

}  // namespace tamrel
