// The console: the program's only way to the screen. Output goes straight to
// standard output, one write per call, so it may be redirected. Lines end as
// the platform's own tools end them (CR LF on Windows, LF on POSIX).
#pragma once

#include <cstdint>
#include <string_view>

namespace tamrel {

class Env;

// The console is the run's, like its standard streams: it writes through
// the Env the run was started with (Main binds it), the platform's own until
// one is bound. Answers the previous one; nullptr restores the platform's.
Env* SetConsoleEnv(Env* env);

void ConInitialize();
// Writes text, plus the platform's line end when line_end; answers the bytes
// written. The text itself is written unchanged.
int64_t ConWrite(std::string_view text, bool line_end);
void ConSetColumn(int16_t column);
// Writes text and the platform's line end to standard error, for a
// scheduler to see why a run ended as it did.
void ConWriteError(std::string_view text);
// The same for a line the console shows already: nothing where standard
// error leads where standard output does, so that the line shows once.
void ConRepeatError(std::string_view text);
// Whether the progress counter is written at all: always on a terminal;
// into a file or a pipe only where the platform's console does so (Windows).
bool ConShowsProgress();
bool ConFlushInput();
// Restores the console as ConInitialize found it; answers the exit status (0).
int ConTerminate();

}  // namespace tamrel
