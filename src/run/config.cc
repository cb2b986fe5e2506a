/*
 * Readies the board's directory and records this program's version there. LoadCfg has to succeed
 * first, because UpdateNlkDat builds its path from the main_dir that LoadCfg stored in the loaded
 * paths. Failures in UpdateNlkDat are logged and not passed on to the caller.
 */
#include "run/config.h"

#include <array>
#include <string>

#include "board/layouts.h"
#include "board/sys_paths.h"
#include "common/app_version.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {
constexpr char kModule[] = "modTamrel";
}  // namespace

bool LoadCfg() {
  if (FileLength("SYSPATHS.CFG") == 0) return false;
  int16_t failed = 0;
  SetLoadedPaths(GetSysPathsCfg(true, &failed));
  std::string main_dir = Trim(LoadedPaths().main_dir);
  if (!DirExists(main_dir)) {
    GetEnv()->ShowModalError(
        "Error", main_dir + " is an invalid directory! Check your path settings in Nalkset.");
    return false;
  }
  std::string err;
  // A failed change of directory is only logged, and the run goes on.
  if (!GetEnv()->SetCurrentDir(main_dir, &err)) LogFailure("LoadCfg", kModule, err);
  return true;
}

void UpdateNlkDat() {
  namespace L = nlk_data_layout;
  std::string path = JoinPath(LoadedPaths().main_dir, "NLKDATA.DAT");
  std::string err;
  auto file = GetEnv()->OpenFile(path, OpenMode::kWrite, &err);
  if (!file) {
    LogFailure("UpdateNlkDat", kModule, err);
    return;
  }
  std::array<uint8_t, L::kSize> record;
  // Blanks stand in for whatever a short file lacks; the read below replaces only the bytes it
  // finds.
  record.fill(' ');
  size_t got = 0;
  if (!file->ReadAt(0, record.data(), record.size(), &got, &err)) {
    LogFailure("UpdateNlkDat", kModule, err);
    return;
  }
  // Changes the slot in memory; after a full read just these bytes go back, after a short one the
  // whole padded record does.
  PutText(record.data(), L::kTamrelSlot, kAppVersion);
  // A whole record belongs to every program of the tool set: write only our
  // slot into it, so that a stamp another program writes meanwhile survives.
  bool ok = got == record.size()
                ? file->WriteAt(static_cast<int64_t>(L::kTamrelSlot.offset),
                                record.data() + L::kTamrelSlot.offset, L::kTamrelSlot.width, &err)
                : file->WriteAt(0, record.data(), record.size(), &err);
  if (!ok) LogFailure("UpdateNlkDat", kModule, err);
}

}  // namespace tamrel
