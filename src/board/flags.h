// Access flags: the letters A to Z of a user's Flags field.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

// The 26-position flag string of the letters in text (A at position 1),
// trimmed; 26 spaces when text holds nothing but spaces.
std::string MakeFlags(std::string_view text);
// True when the user has at least one of the wanted flags.
bool CompareFlags(std::string_view user_flags, std::string_view wanted_flags);

}  // namespace tamrel
