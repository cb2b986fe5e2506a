// What the removal steps of a purge are handed besides the users.
#pragma once

namespace tamrel {

class CleanupBatches;
class Env;
class PurgeArchive;

// env is what every file operation of the steps goes through: the run's.
// archive keeps what the steps remove (not owned); nullptr, the default, keeps nothing.
// batches notes the clean-up batches due (not owned); nullptr: the deletion
// keeps a list of its own.
struct RemovalContext {
  Env& env;
  PurgeArchive* archive = nullptr;
  CleanupBatches* batches = nullptr;
};

}  // namespace tamrel
