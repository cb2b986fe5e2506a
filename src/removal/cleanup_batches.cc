/*
 * Keeps a list on disk of users whose clean-up batch is due, and starts those batches. Note saves
 * users to the list before their records are marked deleted; Start, after the marks, hands those
 * marked to StartEach, and StartLeft does so for what an earlier run left. StartEach takes a user
 * off list_ once the batch has started and saves at once. Load must come before changes to list_,
 * as parsing replaces its contents.
 */
#include "removal/cleanup_batches.h"

#include <algorithm>
#include <charconv>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "StartCleanupBatch";
constexpr char kModule[] = "modNalk";
// ParseCleanupList compares this exactly, so a changed title makes existing lists read as damaged.
constexpr char kTitle[] = "Tamrel clean-up batches";

std::string BatchPath() { return JoinPath(LoadedPaths().main_dir, "ACTCLNUP.BAT"); }

// A user number from 1, digits only.
bool ReadUser(std::string_view text, int32_t* user) {
  // The digit check keeps out a minus sign, which from_chars would accept; a number too large for
  // int32_t fails below.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *user);
  return ec == std::errc() && end == text.data() + text.size() && *user >= 1;
}

// Whether the user's record is marked deleted; false, with *known false,
// when the record can't be read.
bool MarkedDeleted(HeldFile* users, int32_t user, bool* known) {
  std::string record(user_layout::kSize, '\0');
  std::string err;
  int64_t at = 0;
  *known = RecordOffset(users->path(), user, record.size(), &at, &err) &&
           ReadBytesAt(users, at, record.data(), record.size(), &err);
  // A failed read also answers false, so a caller must look at *known before taking the user as
  // not deleted.
  return *known &&
         GetInt16(reinterpret_cast<const uint8_t*>(record.data()), user_layout::kDeleted) != 0;
}

// "Clean-up: 325 of 1151", in place on a terminal while the run waits to
// start the rest; nothing into a file or a pipe.
class CleanupProgress {
 public:
  CleanupProgress(Env& env, size_t total)
      : shown_(total > 0 && env.StdoutIsConsole()), total_(total) {}
  ~CleanupProgress() {
    if (!shown_ || width_ == 0) return;
    ConSetColumn(0);
    ConWrite(std::string(width_, ' '), false);
    ConSetColumn(0);
  }
  CleanupProgress(const CleanupProgress&) = delete;
  CleanupProgress& operator=(const CleanupProgress&) = delete;

  void Show(size_t started) {
    if (!shown_) return;
    std::string text = "Clean-up: " + DecimalText(static_cast<int64_t>(started)) + " of " +
                       DecimalText(static_cast<int64_t>(total_));
    // The widest text shown is what the destructor has to blank out.
    width_ = std::max(width_, text.size());
    ConSetColumn(0);
    ConWrite(text, false);
  }

 private:
  bool shown_;
  size_t total_;
  size_t width_ = 0;
};

}  // namespace

std::string CleanupListPath() { return JoinPath(LoadedPaths().data_dir, kCleanupListName); }

std::string CleanupListText(const std::set<int32_t>& users) {
  std::string text = std::string(kTitle) + kCrLf;
  for (int32_t user : users) text += DecimalText(user) + kCrLf;
  return text + "End " + DecimalText(static_cast<int64_t>(users.size())) + kCrLf;
}

bool ParseCleanupList(const std::string& text, std::set<int32_t>* users) {
  users->clear();
  std::vector<std::string> lines;
  SplitToArray(kCrLf, text, &lines, 0, 0);
  // Element 0 is always empty; a text ending in CR LF ends in an empty one.
  bool whole = lines.size() >= 4 && lines[1] == kTitle && lines.back().empty();
  bool ended = false;
  // Without a good title the scan starts one element earlier, so "3", "4" alone still yields both
  // users.
  for (size_t i = whole ? 2 : 1; i < lines.size(); ++i) {
    int32_t user = 0;
    if (ReadUser(lines[i], &user)) {
      // Each number must exceed the largest so far: 17 then 3 makes the text damaged, yet both are
      // inserted.
      whole = whole && !ended && (users->empty() || user > *users->rbegin());
      users->insert(user);
    } else if (whole && !ended &&
               lines[i] == "End " + DecimalText(static_cast<int64_t>(users->size()))) {
      ended = true;
    } else if (!(whole && ended && i + 1 == lines.size())) {
      // The scan goes on after damage to gather later numbers: 3, x, 5 gives {3, 5} and false.
      whole = false;
    }
  }
  return whole && ended;
}

void CleanupBatches::Load() {
  if (loaded_) return;
  // Set before the read, so a failed read is neither repeated nor logged again.
  loaded_ = true;
  const std::string path = CleanupListPath();
  if (!FileExists(env_, path)) return;
  std::string text;
  if (!ReadWholeFile(env_, path, &text)) {
    // Written anew, it would lose the batches it holds: it is left alone,
    // and so are the users whose batches could not be noted in it.
    unreadable_ = true;
    LogFailure(kProcedure, kModule, "can't read " + path + "; it is left as it is");
    return;
  }
  if (!ParseCleanupList(text, &list_)) {
    LogFailure(kProcedure, kModule,
               path + " is damaged; the batches of the " +
                   DecimalText(static_cast<int64_t>(list_.size())) + " user(s) it names are kept");
    // The next Save then rewrites the file in its proper form, even if the list does not change.
    dirty_ = true;
  }
}

bool CleanupBatches::Save() {
  if (!dirty_) return true;
  std::string err;
  const std::string path = CleanupListPath();
  // For an unreadable file err stays empty and dirty_ stays set, so each later Save fails too.
  if (!unreadable_ && ReplaceContent(env_, path, CleanupListText(list_), &err)) {
    dirty_ = false;
    return true;
  }
  if (!save_told_) {
    save_told_ = true;
    LogFailure(kProcedure, kModule, "can't write " + path + (err.empty() ? "" : ": " + err));
  }
  return false;
}

void CleanupBatches::Note(const std::vector<int32_t>& users, KeptUsers* kept) {
  if (!FileExists(env_, BatchPath())) return;
  std::vector<int32_t> due;
  for (int32_t user : users) {
    if (!kept->Contains(user)) due.push_back(user);
  }
  if (due.empty()) return;
  Load();
  const std::set<int32_t> before = list_;
  list_.insert(due.begin(), due.end());
  // The old dirty_ is kept, since a damaged file or an earlier failed Save may still need writing.
  dirty_ = dirty_ || list_ != before;
  if (Save()) {
    noted_.insert(due.begin(), due.end());
    return;
  }
  // These users will not be deleted, so their batches must not stay due; entries from before
  // remain.
  list_ = before;
  kept->KeepAll(due, CleanupListPath());
}

void CleanupBatches::Start(const std::vector<int32_t>& marked) {
  const std::set<int32_t> marked_set(marked.begin(), marked.end());
  // With 2, 4, 5 noted and 2, 4 marked, 5 leaves list_ here but stays in the file until the Save
  // after batch 2 starts.
  for (int32_t user : noted_) {
    if (marked_set.count(user) == 0 && list_.erase(user) != 0) dirty_ = true;
  }
  noted_.clear();
  std::vector<int32_t> due;
  for (int32_t user : marked) {
    if (list_.count(user) != 0) due.push_back(user);
  }
  StartEach(due);
  // Writes removals that StartEach did not save, as when no batch started.
  Save();
}

std::vector<std::string> CleanupBatches::StartLeft(const std::set<int32_t>& held) {
  Load();
  std::vector<int32_t> due;
  size_t dropped = 0;
  {
    // The block ends the hold on the user file before any batch starts.
    HeldFile users(env_, UserFilePath(), OpenMode::kRead);
    for (auto it = list_.begin(); it != list_.end();) {
      bool known = true;
      if (held.count(*it) != 0) {
        ++it;
      } else if (MarkedDeleted(&users, *it, &known)) {
        // The user stays in list_ until StartEach has started the batch.
        due.push_back(*it++);
      } else if (known) {
        it = list_.erase(it);
        dirty_ = true;
        ++dropped;
      } else {
        ++it;  // the record can't be read now: its batch waits
      }
    }
  }
  const size_t started = StartEach(due);
  Save();
  std::vector<std::string> lines;
  if (started > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(started)) +
                    " clean-up batch(es) an earlier run left were started.");
  }
  if (dropped > 0) {
    lines.push_back(DecimalText(static_cast<int64_t>(dropped)) +
                    " clean-up batch(es) an earlier run left were dropped: those users are no "
                    "longer deleted.");
  }
  return lines;
}

size_t CleanupBatches::StartEach(const std::vector<int32_t>& users) {
  if (users.empty()) return 0;
  const std::string batch = BatchPath();
  std::string err;
  size_t started = 0;
  {
    CleanupProgress progress(env_, users.size());
    for (int32_t user : users) {
      // Checked before each start, as the file can vanish during a long run.
      if (!FileExists(env_, batch)) {
        err = batch + " is not there";
        break;
      }
      // A failure ends the loop instead of skipping one user, so this user and the rest stay
      // listed.
      if (!env_.StartDetached(batch, DecimalText(user), &err)) break;
      // Text left in err by a successful start would otherwise be logged as a failure below.
      err.clear();
      ++started;
      if (list_.erase(user) != 0) {
        dirty_ = true;
        // Saving per user, not once at the end, limits a repeat after a sudden stop to the batch
        // just started.
        Save();
      }
      progress.Show(started);
    }
  }
  // The progress line is wiped by now, its object having gone out of scope. With three users and
  // one started, the log says 2 wait.
  if (!err.empty() && !start_told_) {
    start_told_ = true;
    LogFailure(kProcedure, kModule,
               "clean-up batch not started: " + err + "; the batches of " +
                   DecimalText(static_cast<int64_t>(users.size() - started)) + " user(s) wait in " +
                   CleanupListPath() + " for the next run");
  }
  return started;
}

}  // namespace tamrel
