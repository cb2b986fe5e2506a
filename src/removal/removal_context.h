// What the removal steps of a purge are handed besides the users.
#pragma once

namespace tamrel {

class PurgeArchive;

// archive keeps what the steps remove (not owned); nullptr, the default, keeps nothing.
struct RemovalContext {
  PurgeArchive* archive = nullptr;
};

}  // namespace tamrel
