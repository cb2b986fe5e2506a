// Replacing files on POSIX: a rename, after the checks and the owner and
// permission bits the replaced file's users need. Both answer as Env's.
#pragma once

#include <functional>
#include <string>

namespace tamrel::posix {

bool ReplaceFileWhen(const std::string& source, const std::string& target,
                     const std::function<bool()>& ready, const std::function<void()>& settled,
                     bool* not_ready, std::string* err);
bool MoveToFreeName(const std::string& source, const std::string& target, std::string* err);

}  // namespace tamrel::posix
