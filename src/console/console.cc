#include "console/console.h"

#include <string>

#include "platform/env.h"

namespace tamrel {

void ConInitialize() { GetEnv()->ConsoleSetup(); }

int64_t ConWrite(std::string_view text, bool line_end) {
  std::string out(text);
  if (line_end) out += GetEnv()->ConsoleLineEnd();
  if (out.empty()) return 0;
  return GetEnv()->ConsoleWrite(out.data(), out.size());
}

void ConSetColumn(int16_t column) { GetEnv()->ConsoleSetColumn(column < 0 ? 0 : column); }

void ConWriteError(std::string_view text) {
  std::string out(text);
  out += GetEnv()->ConsoleLineEnd();
  GetEnv()->StderrWrite(out.data(), out.size());
}

void ConRepeatError(std::string_view text) {
  if (!GetEnv()->StderrIsStdout()) ConWriteError(text);
}

bool ConShowsProgress() {
  Env* env = GetEnv();
  return env->StdoutIsConsole() || env->ProgressWhenRedirected();
}

bool ConFlushInput() { return GetEnv()->ConsoleFlushInput(); }

int ConTerminate() {
  GetEnv()->ConsoleRestore();
  return 0;
}

}  // namespace tamrel
