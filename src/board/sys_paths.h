// SYSPATHS.CFG, the board's path configuration, and the paths loaded from it.
#pragma once

#include <cstdint>

#include "board/records.h"

namespace tamrel {

class Env;

// Reads SYSPATHS.CFG (from the current directory when use_current_dir, else
// from the loaded MainDir), restores a short one from SYSPATHS.BAK and
// refreshes the backup with the record it answers. *failed: 0 or -1.
SystemPaths GetSysPathsCfg(Env& env, bool use_current_dir, int16_t* failed);

// The record GetSysPathsCfg(env, true, ...) would answer, read from the current
// directory without writing anything (no backup restored or refreshed) and
// without logging: what a run looks at before it touches the board.
SystemPaths PeekSysPathsCfg(Env& env);

// The program-wide paths: empty until LoadCfg stores them.
const SystemPaths& LoadedPaths();
void SetLoadedPaths(const SystemPaths& paths);

}  // namespace tamrel
