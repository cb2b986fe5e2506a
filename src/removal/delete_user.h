// Deleting the users a purge selected.
#pragma once

#include <cstdint>
#include <vector>

#include "removal/kept_users.h"

namespace tamrel {

// Deletes the users, given in record order: removes their traces from the
// board's other files (ScrubUser), marks each record deleted and replaces
// each index entry by the deleted marker, then starts the clean-up batch for
// each user marked. A user that some file could not be rid of is not marked:
// record and index entry stay as they were, no batch is started, one line
// names the user and the file, and, when kept is given, the user is added to
// *kept. True when every one was deleted.
bool DeleteUser(const std::vector<int32_t>& users, KeptUsers* kept = nullptr);

}  // namespace tamrel
