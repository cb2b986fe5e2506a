// The clean-up batches (MainDir\ACTCLNUP.BAT, one run a deleted user) that
// are due and not started yet. A user's batch is noted in DataDir\TAMREL.CLN
// before the user is marked deleted, and leaves it once it has started, so a
// run that ends in between (killed while it waits to start the rest, say)
// leaves the batch to the next purge or /UNDO, which starts it first. A batch
// runs twice only when a run ended in the instant between starting it and
// noting that.
//
// TAMREL.CLN, rewritten whole through a work copy (ReplaceContent) at every
// change, holds CR LF lines:
//   Tamrel clean-up batches
//   <user>                  one line a user, ascending
//   End <number of users>
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "removal/kept_users.h"

namespace tamrel {

class Env;

inline constexpr char kCleanupListName[] = "TAMREL.CLN";

// DataDir\TAMREL.CLN.
std::string CleanupListPath();

// The file's text for the users, and the users of a text. Parse answers
// false for anything but the form above, with *users holding the numbers it
// could read (a damaged list loses no batch it still names).
std::string CleanupListText(const std::set<int32_t>& users);
bool ParseCleanupList(const std::string& text, std::set<int32_t>* users);

// One run's view of the list: read at its first use, written at each change.
// Failures are logged (procedure "StartCleanupBatch", module "modNalk").
class CleanupBatches {
 public:
  explicit CleanupBatches(Env& env) : env_(env) {}

  // Before the users are marked deleted: notes their batches (nothing when
  // MainDir holds no ACTCLNUP.BAT), those already in *kept aside. When the
  // list can't be written, the users go into *kept with the list's file: a
  // user whose batch could be lost is not deleted.
  void Note(const std::vector<int32_t>& users, KeptUsers* kept);

  // After the marks: starts the batch of each user marked, in order, each
  // leaving the list once started; users noted but not marked (kept) leave
  // it unstarted. A batch that can't be started (logged once) keeps it and
  // the rest in the list for the next run.
  void Start(const std::vector<int32_t>& marked);

  // Starts the batches an earlier run left in the list, of users whose
  // records are still marked deleted, except those of held (they stay);
  // users no longer deleted (put back by /UNDO, their number given to
  // somebody new) lose theirs. Answers the lines that tell the sysop how
  // many (none when there were none).
  std::vector<std::string> StartLeft(const std::set<int32_t>& held);

  // The batches left in the list for a later run.
  size_t waiting() const { return list_.size(); }

 private:
  void Load();
  // Writes the list when it changed; false (logged once) when it can't.
  bool Save();
  size_t StartEach(const std::vector<int32_t>& users);

  Env& env_;
  std::set<int32_t> list_;
  std::set<int32_t> noted_;  // noted by this run, not started yet
  bool loaded_ = false;
  bool unreadable_ = false;  // the file is there but can't be read: never written over
  bool dirty_ = false;       // list_ differs from the file
  bool start_told_ = false;  // a batch that can't be started was logged
  bool save_told_ = false;   // a list that can't be written was logged
};

}  // namespace tamrel
