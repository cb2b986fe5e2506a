// Loading the board's paths at start and stamping this program's version.
#pragma once

#include <functional>
#include <string>

namespace tamrel {

class Env;

enum class CfgLoad {
  kLoaded,     // the paths are loaded and MainDir is current
  kNoConfig,   // no SYSPATHS.CFG, or an empty one: nothing printed or logged
  kNoMainDir,  // MainDir is no directory: the critical-error message was shown
  kStopped,    // look_first answered false
};

// Loads SYSPATHS.CFG from the current directory and makes MainDir current.
// look_first, when given, is asked with the paths loaded from what
// SYSPATHS.CFG holds before anything is written (SYSPATHS.BAK is refreshed
// after it), once MainDir is found a directory (when SYSPATHS.CFG could not
// be read for that first look, after the refresh); false from it ends the
// load there.
CfgLoad LoadCfg(Env& env, const std::function<bool()>& look_first = {});

// What a run finds when it looks at the board the loaded paths name before
// it touches the board's files: status 0 and no line when it may go on;
// otherwise the exit status and the line that say why it may not.
struct BoardCheck {
  int status = 0;
  std::string line;
};
// kExitNoBoard when DataDir is no directory or USERFILE.DAT is missing or
// can't be read; with writes, kExitNoWrite when this account may not write
// MainDir, DataDir, USERFILE.DAT or USERFILE.IDX (where there is one).
BoardCheck CheckBoard(Env& env, bool writes);

// Writes the version into slot 15 of NLKDATA.DAT in MainDir.
void UpdateNlkDat(Env& env);

}  // namespace tamrel
