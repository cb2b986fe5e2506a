// Processes on POSIX, as Env's operations of the same names. The arguments
// CommandLine and ProgramName answer come from SetProcessArguments.
#pragma once

#include <string>

namespace tamrel::posix {

bool StartDetached(const std::string& program, const std::string& argument, std::string* err);
bool AcquireNamedLock(const std::string& name);
std::string CommandLine();
std::string ProgramName();

}  // namespace tamrel::posix
