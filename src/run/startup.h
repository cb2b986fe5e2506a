// The entry routine: banner, command line, lock, help, configuration,
// switches, purge.
#pragma once

#include <string>
#include <vector>

#include "run/exit_status.h"
#include "run/settings.h"

namespace tamrel {

class Env;

// The whole run; answers the process's exit status (run/exit_status.h).
int Main(Env& env);

// The option list, one switch (or set of names) a line.
const std::vector<std::string>& HelpLines();
// The help's last line, after the option list: the exit statuses.
inline constexpr char kExitStatusHelp[] =
    "Exit status: 0 done, 1 done with problems (NLKERROR.LOG), 2 refused by the run-away guard, "
    "64 command line refused, 66 no board, 70 error, 75 another copy runs, 77 board not writable";
void ShowHelp();

// Reads the purge switches into *settings. False, with *error describing it,
// when the command line can't be taken (CommandLineProblem) or a value not
// read (the run then takes its failure path).
bool ReadPurgeSwitches(Env& env, RunSettings* settings, std::string* error);

}  // namespace tamrel
