// Replacing files on Windows: the checks, the attributes and the owner and
// permissions the replaced file's users need, then a move, with this
// program's own handles on the file kept on it. Both answer as Env's
// ReplaceFileWhen (ready and settled may be null: ReplaceFile) and HeldOpen.
#pragma once

#include <functional>
#include <string>

namespace tamrel::win {

bool Replace(const std::string& source, const std::string& target,
             const std::function<bool()>* ready, const std::function<void()>* settled,
             bool* not_ready, std::string* err);
bool HeldOpen(const std::string& path);

}  // namespace tamrel::win
