/*
 * Picks up after purges that stopped part way: it finds their archives by state and by the links
 * between archives, and completes the deletion marks they left half written. FinishEndedPurges
 * hands each archive EndedPurges lists to FinishMarks, which compares the bytes now in the user
 * file and index with the archived bytes and with what a deletion writes, and writes only for
 * users it classes as begun. NoteContinued adds the link that takes an older archive off that
 * list, so FinishEndedPurges has to run before it. OnePurge follows the same links both ways to
 * gather the archives of one purge.
 */
#include "removal/ended_purges.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_io.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "removal/delete_user.h"
#include "removal/purge_archive.h"
#include "removal/restore_users.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "DeleteUser";
constexpr char kModule[] = "modNalk";

using Continues = std::map<std::string, std::vector<std::string>>;

// The archives under root (oldest first) and each with the names its
// CONTINUES holds; false when root can't be listed.
bool Continued(Env& env, const std::string& root, std::vector<std::string>* archives,
               Continues* continues) {
  if (!ListArchives(env, root, archives)) return false;
  for (const std::string& name : *archives) {
    std::vector<ArchiveEntry> entries;
    std::string err;
    PurgeArchive(env, JoinPath(root, name)).Read(kArchiveContinues, &entries, &err);
    for (const ArchiveEntry& e : entries) {
      if (!e.fields.empty()) (*continues)[name].push_back(e.fields[0]);
    }
  }
  return true;
}

// How far a record's or an index entry's bytes are from what they were and
// what the deletion writes.
enum class Mark { kUntouched, kMarked, kBegun, kForeign };

// The foreign check comes first, so what remains is old bytes, deletion bytes or a mix. With
// before "AB" and marked "xy", "AB" is kUntouched, "xy" kMarked, "xB" kBegun and "zB" kForeign.
// Where before and marked are equal the answer is kUntouched, which RecordMark has to allow for.
Mark MarkOf(const std::string& now, const std::string& before, const std::string& marked,
            size_t offset, size_t width) {
  if (!EachByteOneOrOther(now, before, marked, offset, width)) return Mark::kForeign;
  if (now.compare(offset, width, before, offset, width) == 0) return Mark::kUntouched;
  if (now.compare(offset, width, marked, offset, width) == 0) return Mark::kMarked;
  return Mark::kBegun;
}

// Judges only the fields a deletion writes, so a change elsewhere in the record doesn't make it
// foreign.
Mark RecordMark(const ArchivedUser& u, const std::string& now) {
  const std::string marked = DeletedRecord(u);
  Mark mark = Mark::kUntouched;
  bool all_marked = true;
  for (const FieldSpan& f : kDeletionFields) {
    Mark field = MarkOf(now, u.record, marked, f.offset, f.width);
    if (field == Mark::kForeign) return field;
    if (field != Mark::kUntouched) mark = Mark::kBegun;
    // Compares bytes instead of testing for kMarked: a field that already held the deletion's
    // value comes back as kUntouched though nothing is left to write. If the security level was 0
    // before and the other fields are marked, the record is still kMarked, not kBegun.
    all_marked = all_marked && now.compare(f.offset, f.width, marked, f.offset, f.width) == 0;
  }
  return mark == Mark::kBegun && all_marked ? Mark::kMarked : mark;
}

// The rest of the deletion, for the users of one archive whose mark was
// begun; written and flushed, index entries first, as the deletion goes.
void FinishMarks(Env& env, const PurgeArchive& archive) {
  std::vector<ArchivedUser> users;
  if (!ArchivedUsers(archive, &users) || users.empty()) return;
  HeldFile records_in(env, UserFilePath(), OpenMode::kRead);
  HeldFile index_in(env, UserIndexPath(), OpenMode::kRead);
  // Points into users, which must not be changed from here on.
  std::vector<const ArchivedUser*> finish;
  std::set<int32_t> seen;
  for (const ArchivedUser& u : users) {
    // A user kept twice (a second walk of the same purge) is looked at once.
    if (!seen.insert(u.number).second) continue;
    std::string record(user_layout::kSize, '\0'), entry(user_index_layout::kSize, '\0');
    std::string err;
    int64_t at = 0;
    if (!RecordOffset(records_in.path(), u.number, record.size(), &at, &err) ||
        !ReadBytesAt(&records_in, at, record.data(), record.size(), &err)) {
      continue;  // the walk logs a record it can't read
    }
    Mark in_record = RecordMark(u, record);
    // Stays kUntouched when the archive holds no full-size entry or the entry can't be read; the
    // record alone then decides.
    Mark in_index = Mark::kUntouched;
    const bool kept_entry = u.entry.size() == user_index_layout::kSize;
    if (kept_entry && RecordOffset(index_in.path(), u.number, entry.size(), &at, &err) &&
        ReadBytesAt(&index_in, at, entry.data(), entry.size(), &err)) {
      in_index = MarkOf(entry, u.entry, DeletedEntry(u), 0, entry.size());
    }
    if (in_record == Mark::kForeign || in_index == Mark::kForeign) {
      // Logged only where the marks show a deletion stopped part way; a marked record beside a
      // foreign entry is passed over silently.
      if (in_record == Mark::kBegun || in_index == Mark::kBegun || in_index == Mark::kMarked) {
        LogFailure(kProcedure, kModule,
                   "user " + DecimalText(u.number) + " was left part deleted by a purge that " +
                       "ended (" + archive.dir() + "), and the board changed it since; left " +
                       "as it is");
      }
      continue;
    }
    // A record marked beside an entry the deletion could not mark is as the
    // deletion leaves it; a record untouched beside an entry marked, or
    // either part way, is a deletion begun.
    const bool begun = in_record == Mark::kBegun || in_index == Mark::kBegun ||
                       (in_index == Mark::kMarked && in_record == Mark::kUntouched);
    if (begun) finish.push_back(&u);
  }
  if (finish.empty()) return;
  HeldFile records_out(env, UserFilePath(), OpenMode::kWrite);
  HeldFile index_out(env, UserIndexPath(), OpenMode::kWrite);
  std::string err;
  for (const ArchivedUser* u : finish) {
    // Without a full-size archived entry there is none to write here; the record is still finished
    // below.
    if (u->entry.size() != user_index_layout::kSize) continue;
    const std::string entry = DeletedEntry(*u);
    int64_t at = 0;
    if (!RecordOffset(index_out.path(), u->number, entry.size(), &at, &err) ||
        !WriteBytesAt(&index_out, at, entry.data(), entry.size(), &err)) {
      LogFailure(kProcedure, kModule, err);
    }
  }
  File* index = index_out.Open(&err);
  // The entries must be on disk before a record is written. A cut between the two then leaves a
  // marked entry beside an untouched record, which the next run sees as begun; the reverse, a
  // marked record beside an untouched entry, passes for finished and would not be picked up again.
  if (index == nullptr || !index->Sync(&err)) {
    LogFailure(kProcedure, kModule, "can't flush " + index_out.path() + ": " + err);
    return;  // the records wait for their entries
  }
  for (const ArchivedUser* u : finish) {
    UserRecord marked;
    MarkRecordDeleted(&marked);
    if (!PutDeletionFields(&records_out, u->number, marked)) continue;  // logged
    LogFailure(kProcedure, kModule,
               "user " + DecimalText(u->number) + ": the deletion a purge began before it " +
                   "ended (" + archive.dir() + ") is finished");
  }
  File* records = records_out.Open(&err);
  if (records == nullptr || !records->Sync(&err)) {
    LogFailure(kProcedure, kModule, "can't flush " + records_out.path() + ": " + err);
  }
}

}  // namespace

bool EndedPurges(Env& env, const std::string& archive_root, std::vector<std::string>* ended) {
  ended->clear();
  std::vector<std::string> archives;
  Continues continues;
  if (!Continued(env, archive_root, &archives, &continues)) return false;
  std::set<std::string> continued;
  // Links are gathered from all archives, whatever their state, before one is judged, since it is
  // the later archive that names the older. If B continues A and neither is complete, only B is
  // listed.
  for (const auto& [name, older] : continues) continued.insert(older.begin(), older.end());
  for (const std::string& name : archives) {
    const std::string state = PurgeArchive(env, JoinPath(archive_root, name)).State();
    // A purge that kept no archive notes that at once; what it removed has
    // nothing to continue.
    if (state != kArchiveComplete && state != kArchiveRestored && state != kArchiveNotKept &&
        continued.count(name) == 0) {
      ended->push_back(name);
    }
  }
  return true;
}

void FinishEndedPurges(Env& env, const std::string& archive_root) {
  std::vector<std::string> ended;
  if (!EndedPurges(env, archive_root, &ended)) {
    LogFailure(kProcedure, kModule,
               "can't list " + archive_root +
                   "; what a purge that ended had begun is finished by a later run");
    return;
  }
  for (const std::string& name : ended)
    FinishMarks(env, PurgeArchive(env, JoinPath(archive_root, name)));
}

bool NoteContinued(PurgeArchive* archive, const std::vector<std::string>& ended, std::string* err) {
  for (const std::string& name : ended) {
    // Stops at the first name that can't be added, without flushing; otherwise one flush covers
    // all the names.
    if (!archive->Add(kArchiveContinues, {name}, err)) return false;
  }
  return ended.empty() || archive->Flush(err);
}

std::vector<std::string> OnePurge(Env& env, const std::string& archive_root,
                                  const std::string& name) {
  std::vector<std::string> archives;
  Continues continues;
  Continued(env, archive_root, &archives, &continues);
  std::map<std::string, std::vector<std::string>> linked;
  for (const auto& [later, older] : continues) {
    for (const std::string& o : older) {
      // Each link is stored both ways, so the search reaches the same group from whichever member
      // is named: if B continues A and C continues B, each of the three leads to A, B and C.
      linked[later].push_back(o);
      linked[o].push_back(later);
    }
  }
  std::set<std::string> members = {name};
  std::vector<std::string> todo = {name};
  while (!todo.empty()) {
    std::string next = todo.back();
    todo.pop_back();
    for (const std::string& other : linked[next]) {
      // Only a name new to members is queued, so the loop ends even if links form a circle.
      if (members.insert(other).second) todo.push_back(other);
    }
  }
  std::vector<std::string> group;
  // Walking archives rather than members keeps the order oldest first, and drops linked names that
  // are not in the listing.
  for (const std::string& a : archives) {
    if (members.count(a) != 0) group.push_back(a);
  }
  // Reached when name is not among the listed archives, as when the root can't be listed; the
  // caller still gets name itself.
  if (group.empty()) group.push_back(name);
  return group;
}

}  // namespace tamrel
