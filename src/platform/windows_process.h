// Processes on Windows, as Env's operations of the same names.
#pragma once

#include <string>

namespace tamrel::win {

bool StartDetached(const std::string& program, const std::string& argument, std::string* err);
bool AcquireNamedLock(const std::string& name);
std::string CommandLine();
std::string ProgramName();

}  // namespace tamrel::win
