// The console on POSIX, as Env's operations of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrel::posix {

void ConsoleSetup();
int64_t ConsoleWrite(const char* data, size_t n);
int64_t StderrWrite(const char* data, size_t n);
bool StdoutIsConsole();
bool StderrIsStdout();
void ConsoleSetColumn(int column);
bool ConsoleFlushInput();
void ShowModalError(const std::string& title, const std::string& text);

}  // namespace tamrel::posix
