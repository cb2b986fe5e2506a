// Pieces of the Win32 platform layer that its tests reach directly. Windows
// builds only.
#pragma once

#include <string>
#include <string_view>

namespace tamrel {

// The arguments part of a raw Win32 command line, as Windows itself finds
// the program name: a first token that opens with a double quote runs to the
// closing quote (or to the end), any other to the first blank or tab; the
// blanks and tabs after it are skipped. Everything else is kept as typed.
std::string ArgumentsOfCommandLine(std::string_view raw);

}  // namespace tamrel
