// Pieces of the Win32 platform layer that its tests reach directly. Windows
// builds only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel {

// The arguments part of a raw Win32 command line, as Windows itself finds
// the program name: a first token that opens with a double quote runs to the
// closing quote (or to the end), any other to the first blank or tab; the
// blanks and tabs after it are skipped. Everything else is kept as typed.
std::string ArgumentsOfCommandLine(std::string_view raw);

// Suffix of the copy of a file's old content that ReplaceFile keeps while it
// rewrites the file in place. The clean-up of interrupted purges leaves such
// a file alone: after a crash it may hold the only good copy.
inline constexpr char kKeepSuffix[] = ".tamrel-keep";

// ReplaceFile's way out when another program holds target open without
// delete sharing, so that it cannot be renamed over: keeps a copy of target
// as target + kKeepSuffix, copies source's bytes over target through a shared
// handle, then deletes source and the kept copy. When the rewrite fails the
// old bytes are written back; when even that fails the kept copy stays and
// *err names it. Refuses (target untouched) when a kept copy already exists
// or when target has other names (hard links), which the rewrite would change
// as well.
//
// fail_write_at (tests only): when not negative, a write of the rewrite that
// reaches that offset fails as a full disk would.
bool RewriteInPlace(const std::string& source, const std::string& target, std::string* err,
                    int64_t fail_write_at = -1);

}  // namespace tamrel
