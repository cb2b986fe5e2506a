#include "removal/delete_user.h"

namespace tamrel {

bool DeleteUser(const std::vector<int32_t>& users) { return users.empty() || true; }

}  // namespace tamrel
