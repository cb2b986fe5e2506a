// Deleting the users a purge selected.
#pragma once

#include <cstdint>
#include <vector>

namespace tamrel {

// Deletes the users, given in record order. True when every one was deleted.
bool DeleteUser(const std::vector<int32_t>& users);

}  // namespace tamrel
