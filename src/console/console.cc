/*
 * Passes console calls on to the Env bound by SetConsoleEnv, or to the platform's when none is
 * bound. Out() looks the Env up again at each use, so a new binding takes effect at once; the one
 * shared state is a plain pointer, and the bound Env must outlive its binding.
 */
#include "console/console.h"

#include <string>

#include "platform/env.h"

namespace tamrel {
namespace {
Env* g_console_env = nullptr;

Env* Out() { return g_console_env != nullptr ? g_console_env : PlatformEnv(); }
}  // namespace

Env* SetConsoleEnv(Env* env) {
  Env* previous = g_console_env;
  g_console_env = env;
  return previous;
}

void ConInitialize() { Out()->ConsoleSetup(); }

int64_t ConWrite(std::string_view text, bool line_end) {
  std::string out(text);
  if (line_end) out += Out()->ConsoleLineEnd();
  // An empty text with no line end never reaches the Env. With a line end it still writes, for
  // example 2 bytes for CR LF.
  if (out.empty()) return 0;
  return Out()->ConsoleWrite(out.data(), out.size());
}

void ConSetColumn(int16_t column) { Out()->ConsoleSetColumn(column < 0 ? 0 : column); }

void ConWriteError(std::string_view text) {
  std::string out(text);
  out += Out()->ConsoleLineEnd();
  Out()->StderrWrite(out.data(), out.size());
}

void ConRepeatError(std::string_view text) {
  if (!Out()->StderrIsStdout()) ConWriteError(text);
}

bool ConShowsProgress() {
  Env* env = Out();
  return env->StdoutIsConsole() || env->ProgressWhenRedirected();
}

bool ConFlushInput() { return Out()->ConsoleFlushInput(); }

int ConTerminate() {
  Out()->ConsoleRestore();
  return 0;
}

}  // namespace tamrel
