// The entry routine: banner, lock, help, configuration, switches, purge.
#pragma once

#include <string>
#include <vector>

#include "run/settings.h"

namespace tamrel {

// The exit status of a run the run-away guard refused (a dry run's too);
// every other run ends with 0.
inline constexpr int kRefusedStatus = 2;

// The whole run; answers the process's exit status: kRefusedStatus or 0.
int Main();

// The option list, one switch (or pair of names) a line.
const std::vector<std::string>& HelpLines();
void ShowHelp();

// Reads the purge switches into *settings. False, with *error describing it,
// when a value cannot be taken (the run then takes its failure path).
bool ReadPurgeSwitches(RunSettings* settings, std::string* error);

}  // namespace tamrel
