/*
 * Remembers kept users in an ordered map.
 */
#include "removal/kept_users.h"

namespace tamrel {

// emplace leaves an existing entry alone, so later files for that user are ignored.
void KeptUsers::Keep(int32_t user, std::string_view file) { kept_.emplace(user, file); }

void KeptUsers::KeepAll(const std::vector<int32_t>& users, std::string_view file) {
  for (int32_t user : users) Keep(user, file);
}

std::string KeptUsers::FileOf(int32_t user) const {
  auto it = kept_.find(user);
  return it == kept_.end() ? std::string() : it->second;
}

}  // namespace tamrel
