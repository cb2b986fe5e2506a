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
// read; *reused when the board changed it since the purge: each field the
// deletion wrote holds what it wrote or, where an /UNDO put it back already,
// what it held before.
bool ReadRecordNow(const ArchivedUser& u, std::string* now, bool* reused, std::string* err) {
  const std::string path = UserFilePath();
  now->assign(user_layout::kSize, '\0');
  int64_t at = 0;
  if (!RecordOffset(path, u.number, now->size(), &at, err) ||
      !ReadBytesAt(path, at, now->data(), now->size(), err)) {
    return false;
  }
  UserRecord deleted = DecodeUserRecord(reinterpret_cast<const uint8_t*>(u.record.data()));
  MarkRecordDeleted(&deleted);
  const std::string deleted_bytes = Encoded(deleted);
  *reused =
      std::any_of(std::begin(kDeletionFields), std::end(kDeletionFields), [&](const FieldSpan& f) {
        return !SameField(*now, deleted_bytes, f) && !SameField(*now, u.record, f);
      });
  return true;
}

// True when the record is back.
bool RestoreRecord(const ArchivedUser& u, Leftovers* left) {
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
  HeldFile user_file(UserFilePath(), OpenMode::kWrite);
  if (!PutDeletionFields(&user_file, u.number,
                         DecodeUserRecord(reinterpret_cast<const uint8_t*>(u.record.data())))) {
    left->Failed(what, "can't write it (the line before says why)");
    return false;
  }
  return true;
}

void RestoreEntry(const ArchivedUser& u, Leftovers* left) {
  if (u.entry.size() != user_index_layout::kSize) return;  // not kept: not changed
  const std::string path = UserIndexPath();
  std::string err;
  int64_t at = 0;
  std::string now(user_index_layout::kSize, '\0');
  if (!RecordOffset(path, u.number, now.size(), &at, &err) ||
      !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    return left->Failed("the index entry of user " + DecimalText(u.number), err);
  }
  std::string_view handle = std::string_view(now).substr(user_index_layout::kHandle.offset,
                                                         user_index_layout::kHandle.width);
  if (now == u.entry) return;  // back already (an /UNDO that stopped part-way)
  if (!handle.starts_with(kDeletedMarker)) {
    return left->Refused("the index entry of user " + DecimalText(u.number),
                         "the board gave the entry to another user since the purge");
  }
  if (!WriteBytesAt(path, at, u.entry.data(), u.entry.size(), &err)) {
    left->Failed("the index entry of user " + DecimalText(u.number), err);
  }
}

// A vote or message base cell, while it still holds 0.
void RestoreCell(const ArchiveEntry& e, Leftovers* left) {
  const std::string& path = e.fields[0];
  const int64_t user = e.Number(1);
  const std::string& cell = e.fields[2];
  const std::string what = "the cell of user " + DecimalText(user) + " in " + path;
  std::string err;
  int64_t at = (user - 1) * static_cast<int64_t>(cell.size());
  std::string now(cell.size(), '\0');
  if (user < 1 || cell.empty() || !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    return left->Failed(what, err.empty() ? "the archive's entry is malformed" : err);
  }
  if (now == cell) return;  // back already
  if (!AllBytes(now, '\0')) return left->Refused(what, "the board wrote it since the purge");
  if (!WriteBytesAt(path, at, cell.data(), cell.size(), &err)) left->Failed(what, err);
}

// A personal file, where no file of its name is now.
void RestoreFile(const PurgeArchive& archive, const ArchiveEntry& e, Leftovers* left) {
  const std::string& path = e.fields[0];
  const std::string kept = JoinPath(archive.dir(), e.fields[1]);
  // Never moved, or back already.
  if (!GetEnv()->IsFile(kept) && !GetEnv()->IsLink(kept)) return;
  if (GetEnv()->IsFile(path) || GetEnv()->IsLink(path)) {
    return left->Refused(path, "the board made a file of that name since the purge");
  }
  std::string err;
  if (!GetEnv()->ReplaceFile(kept, path, &err)) left->Failed(path, err);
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
  if (!file || !file->Truncate(length, &err)) left->Failed("the length of " + path, err);
}

}  // namespace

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
  std::vector<std::string> done;
  std::set<std::string> begun, back;
};

bool ReadProgress(const PurgeArchive& archive, Progress* p, std::string* err) {
  std::vector<ArchiveEntry> done, begun, back;
  if (!archive.Read(kArchivedDone, &done, err) || !archive.Read(kArchivedUndoing, &begun, err) ||
      !archive.Read(kArchivedBack, &back, err)) {
    return false;
  }
  for (const ArchiveEntry& e : done) {
    if (!e.fields.empty()) p->done.push_back(e.fields[0]);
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
    // A list whose rewrite never went in holds its lines still.
    if (std::find(progress.done.begin(), progress.done.end(), path) == progress.done.end()) {
      continue;
    }
    PutBackInto(
        archive, left, progress, path, "the lines of " + path,
        [&] { return LinesThere(path, back); },
        [&](std::string* why) {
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
  for (const std::string& base : progress.done) {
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
    PutBackInto(
        archive, left, progress, base, "the messages of " + base,
        [&] { return HeadersThere(files.dat, messages); },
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
  // way: a run that stops part-way leaves users still marked, whom the next
  // /UNDO of the same archive finishes.
  for (const ArchiveEntry& e : files) {
    if (e.fields.size() == 2) RestoreFile(archive, e, &left);
  }
  for (const ArchiveEntry& e : cells) {
    if (e.fields.size() == 3) RestoreCell(e, &left);
  }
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
  for (const ArchivedUser& u : users) {
    RestoreEntry(u, &left);
    if (RestoreRecord(u, &left)) back->push_back(u.number);
  }
  return !read || left.retry() ? Restored::kRetry : Restored::kAll;
}

}  // namespace tamrel
