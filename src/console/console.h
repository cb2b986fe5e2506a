// The console: the program's only way to the screen. Output goes straight to
// standard output, one write per call, so it may be redirected.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamrel {

void ConInitialize();
// Writes text, plus CR LF when line_end; answers the bytes written.
int64_t ConWrite(std::string_view text, bool line_end);
void ConSetColumn(int16_t column);
bool ConFlushInput();
// Restores the console as ConInitialize found it; answers the exit status (0).
int ConTerminate();

}  // namespace tamrel
