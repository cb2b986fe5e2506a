#include "removal/delete_user.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/layouts.h"
#include "board/record_io.h"
#include "board/records.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/error_log.h"
#include "common/text.h"
#include "removal/cleanup_batches.h"
#include "removal/purge_archive.h"
#include "removal/scrub_user.h"

namespace tamrel {
namespace {

constexpr int32_t kHighestIndexedUser = 32767;

// Marks the record deleted, writing only the four fields that change.
bool MarkDeleted(HeldFile* user_file, int32_t number) {
  UserRecord user;
  MarkRecordDeleted(&user);
  return PutDeletionFields(user_file, number, user);
}

// Records read at once while the users are read and archived (a purge
// takes users from all over the file).
constexpr size_t kRecordsPerRead = 256;

// Replaces the user's index entry by the deleted marker; *previous receives
// the entry as it was. A user the index can't hold is not read there: its
// line goes into *unindexed, for the lines of all of them to be logged at
// once.
bool MarkIndexEntry(HeldFile* index_in, HeldFile* index_out, int32_t number,
                    const std::string& real_name, UserIndexRecord* previous,
                    std::vector<std::string>* unindexed) {
  if (number > kHighestIndexedUser) {
    unindexed->push_back("User number " + DecimalText(number) + " does not fit the user index");
    return false;
  }
  int16_t failed = 0;
  UserIndexRecord entry = GetUserIdx(index_in, number, &failed);
  if (failed != 0) return false;
  *previous = entry;
  entry.user_number = static_cast<int16_t>(number);
  entry.handle = kDeletedMarker;
  entry.real_name = real_name;
  return PutUserIdx(index_out, number, entry);
}

// Puts each user's record and index entry, as they are, into the archive
// and flushes it, before anything of theirs changes. A user whose record
// can't be archived is kept: what /UNDO can't put back is not taken. An
// index entry that can't be read is archived as nothing and, in
// *index_left, left as it is (it could not be marked either); it is logged
// as GetUserIdx logs it, so a defect of the board reads the same with the
// archive on or off. The record is the one read for the user's real name.
class UserArchiver {
 public:
  UserArchiver(Env& env, PurgeArchive* archive, KeptUsers* kept, std::set<int32_t>* index_left)
      : archive_(archive),
        kept_(kept),
        index_left_(index_left),
        index_(env, UserIndexPath(), OpenMode::kRead),
        index_windows_(&index_, user_index_layout::kSize, kRecordsPerRead) {}

  void Add(int32_t number, const std::string& record) {
    std::string entry(user_index_layout::kSize, '\0');
    std::string err;
    if (!index_windows_.Read(number, entry.data(), &err)) {
      // The line the board's own reading of the entry logs, as a purge
      // without an archive logs it when it goes to mark the entry.
      LogFailure("GetUserIdx", "modNalk", err);
      index_left_->insert(number);
      entry.clear();
      err.clear();
    }
    if (!archive_->Add(kArchivedUsers, {int64_t{number}, record, entry}, &err)) {
      LogFailure("DeleteUser", "modNalk",
                 "can't keep user " + DecimalText(number) + " in " + archive_->dir() + ": " + err);
      kept_->Keep(number, archive_->dir());
    }
  }

  void Finish(const std::vector<int32_t>& users) {
    std::string err;
    if (!archive_->Flush(&err)) {
      LogFailure("DeleteUser", "modNalk", "can't flush " + archive_->dir() + ": " + err);
      kept_->KeepAll(users, archive_->dir());
    }
  }

 private:
  PurgeArchive* archive_;
  KeptUsers* kept_;
  std::set<int32_t>* index_left_;
  HeldFile index_;
  RecordWindows index_windows_;
};

// Flushes a held file's writes to the disk.
bool SyncHeld(HeldFile* held, std::string* err) {
  File* file = held->Open(err);
  return file != nullptr && file->Sync(err);
}

void LogKeptUser(int32_t number, const std::string& file) {
  LogFailure("DeleteUser", "modNalk",
             "user " + DecimalText(number) + " is not deleted: " + file +
                 " could not be purged of the user; the next purge tries again");
}

}  // namespace

void MarkRecordDeleted(UserRecord* user) {
  user->flags = std::string(user_layout::kFlags.width, ' ');
  user->cleared_on_delete = 0;
  user->security_level = 0;
  user->deleted = 1;
}

bool PutDeletionFields(HeldFile* user_file, int32_t number, const UserRecord& user) {
  return PutUserFields(
      user_file, number, user,
      {kDeletionFields[0], kDeletionFields[1], kDeletionFields[2], kDeletionFields[3]});
}

bool DeleteUser(const RemovalContext& context, const std::vector<int32_t>& users, KeptUsers* kept) {
  Env& env = context.env;
  // A user whose record cannot be read is left alone entirely. Of the others
  // only the real name is kept for the index: a purge may select a good part
  // of a large board. The user file and the index are held open across the
  // users.
  //
  // Traces go first, then the index entries and last the records, in record
  // order: the record's deleted mark is the last write for each user, so a run
  // that stops anywhere before it leaves a user whom the next run selects and
  // deletes again, never one that is marked but still listed. For the same
  // reason a user that a file kept (its traces there could not be removed)
  // is not marked at all: once marked, no later run would select the user.
  KeptUsers own_kept;
  if (kept == nullptr) kept = &own_kept;
  std::vector<int32_t> readable;
  std::vector<std::string> real_names;
  std::set<int32_t> index_left;
  bool all_done = true;
  {
    HeldFile user_file(env, UserFilePath(), OpenMode::kRead);
    RecordWindows windows(&user_file, user_layout::kSize, kRecordsPerRead);
    std::optional<UserArchiver> archiver;
    if (context.archive != nullptr) archiver.emplace(env, context.archive, kept, &index_left);
    std::string record(user_layout::kSize, '\0');
    for (int32_t number : users) {
      std::string err;
      std::fill(record.begin(), record.end(), '\0');
      if (!windows.Read(number, record.data(), &err)) {
        // The line the board's own reading of the record logs.
        LogFailure("GetUser", "modNalk", err);
        kept->Keep(number, UserFilePath());
        all_done = false;
        continue;
      }
      readable.push_back(number);
      real_names.push_back(
          DecodeUserRecord(reinterpret_cast<const uint8_t*>(record.data())).real_name);
      if (archiver) archiver->Add(number, record);
    }
    if (archiver) archiver->Finish(readable);
  }
  if (readable.empty()) return all_done;

  std::vector<int32_t> scrubbed = readable;
  if (context.archive != nullptr) {
    std::erase_if(scrubbed, [&](int32_t number) { return kept->Contains(number); });
  }
  ScrubUser(context, scrubbed, kept);
  // Each user's clean-up batch is noted before the user is marked: a run
  // that ends before the batch starts leaves it to the next one.
  CleanupBatches own_batches(env);
  CleanupBatches* batches = context.batches != nullptr ? context.batches : &own_batches;
  batches->Note(readable, kept);
  std::vector<int32_t> marked;
  std::vector<std::string> unindexed;
  {
    HeldFile user_file(env, UserFilePath(), OpenMode::kWrite);
    HeldFile index_in(env, UserIndexPath(), OpenMode::kRead);
    HeldFile index_out(env, UserIndexPath(), OpenMode::kWrite);
    struct Marking {
      int32_t number;
      bool indexed;
      UserIndexRecord previous;
    };
    std::vector<Marking> marking;
    for (size_t i = 0; i < readable.size(); ++i) {
      if (kept->Contains(readable[i])) {
        LogKeptUser(readable[i], kept->FileOf(readable[i]));
        all_done = false;
        continue;
      }
      Marking m{readable[i], false, {}};
      m.indexed =
          index_left.count(m.number) == 0 &&
          MarkIndexEntry(&index_in, &index_out, m.number, real_names[i], &m.previous, &unindexed);
      marking.push_back(m);
    }
    // Every step reaches the disk before the next begins, once for all the
    // users: the traces went (their files flushed), then the index entries,
    // then the records. Whatever part of this a power cut keeps, no record
    // is marked beside its old index entry or a trace left behind.
    std::string err;
    const bool entries =
        std::any_of(marking.begin(), marking.end(), [](const Marking& m) { return m.indexed; });
    if (entries && !SyncHeld(&index_out, &err)) {
      LogFailure("DeleteUser", "modNalk", "can't flush " + index_out.path() + ": " + err);
      for (const Marking& m : marking) {
        if (m.indexed) PutUserIdx(&index_out, m.number, m.previous);
        kept->Keep(m.number, index_out.path());
      }
      marking.clear();
      all_done = false;
    }
    bool entries_back = false;
    for (const Marking& m : marking) {
      if (!MarkDeleted(&user_file, m.number)) {
        // The user stays, and so does the user's index entry.
        if (m.indexed) entries_back = PutUserIdx(&index_out, m.number, m.previous) || entries_back;
        kept->Keep(m.number, UserFilePath());
        all_done = false;
        continue;
      }
      marked.push_back(m.number);
      if (!m.indexed) all_done = false;
    }
    if (!marked.empty() && !SyncHeld(&user_file, &err)) {
      LogFailure("DeleteUser", "modNalk", "can't flush " + user_file.path() + ": " + err);
      all_done = false;
    }
    if (entries_back) SyncHeld(&index_out, &err);
  }
  LogFailures("DeleteUser", "modNalk", unindexed);
  batches->Start(marked);
  return all_done;
}

}  // namespace tamrel
