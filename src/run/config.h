// Loading the board's paths at start and stamping this program's version.
#pragma once

namespace tamrel {

// Loads SYSPATHS.CFG from the current directory and makes MainDir current.
// False when the run must end here: no usable SYSPATHS.CFG (silently), or a
// MainDir that is no directory (after the critical-error message).
bool LoadCfg();

// Writes the version into slot 15 of NLKDATA.DAT in MainDir.
void UpdateNlkDat();

}  // namespace tamrel
