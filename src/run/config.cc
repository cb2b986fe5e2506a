/*
 * Loads the board's paths, decides whether a run may go on with them, and stamps the version into
 * NLKDATA.DAT. All three functions work through the one set of loaded paths: LoadCfg puts it in
 * place, CheckBoard and UpdateNlkDat only read it, so LoadCfg has to run first. Outcomes the
 * caller must act on come back as a CfgLoad or BoardCheck, while a failed stamp is only logged.
 */
#include "run/config.h"

#include <array>
#include <string>

#include "board/layouts.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/app_version.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "run/exit_status.h"

namespace tamrel {
namespace {
constexpr char kModule[] = "modTamrel";
}  // namespace

CfgLoad LoadCfg(Env& env, const std::function<bool()>& look_first) {
  if (FileLength(env, "SYSPATHS.CFG") == 0) return CfgLoad::kNoConfig;
  // Remembers whether look_first has had its turn, so that it is asked at most once: here on the
  // peeked paths, or after the full load when the peek gave no usable MainDir.
  bool looked = false;
  if (look_first) {
    SetLoadedPaths(PeekSysPathsCfg(env));
    looked = DirExists(env, Trim(LoadedPaths().main_dir));
    if (looked && !look_first()) return CfgLoad::kStopped;
  }
  int16_t failed = 0;
  // Replaces the peeked paths, so MainDir has to be read and tested again below.
  SetLoadedPaths(GetSysPathsCfg(env, true, &failed));
  std::string main_dir = Trim(LoadedPaths().main_dir);
  if (!DirExists(env, main_dir)) {
    env.ShowModalError("Error",
                       main_dir + " is an invalid directory! Check your path settings in Nalkset.");
    return CfgLoad::kNoMainDir;
  }
  // A first look that could not be taken (SYSPATHS.CFG failed to read) is
  // taken now.
  if (look_first && !looked && !look_first()) return CfgLoad::kStopped;
  std::string err;
  if (!env.SetCurrentDir(main_dir, &err)) LogFailure("LoadCfg", kModule, err);
  return CfgLoad::kLoaded;
}

BoardCheck CheckBoard(Env& env, bool writes) {
  const std::string data_dir = Trim(LoadedPaths().data_dir);
  if (!DirExists(env, data_dir)) {
    return {kExitNoBoard, "No board: the data directory " + data_dir + " does not exist."};
  }
  const std::string users = UserFilePath();
  if (!FileExists(env, users)) {
    return {kExitNoBoard, "No board: there is no USERFILE.DAT in " + data_dir + "."};
  }
  std::string err;
  // Opened only to prove that it can be read; the handle is a temporary and is dropped at once.
  if (!env.OpenFile(users, OpenMode::kRead, &err)) {
    return {kExitNoBoard, "No board: " + err + "."};
  }
  if (!writes) return {};
  const std::string index = UserIndexPath();
  for (const std::string& path : {Trim(LoadedPaths().main_dir), data_dir, users, index}) {
    // The index alone may be absent, so it is tested only where it exists; the other three must be
    // writable.
    if (path == index && !FileExists(env, index)) continue;
    if (!env.MayWrite(path)) {
      return {kExitNoWrite,
              "This account may not write " + path + " of the board; nothing was changed."};
    }
  }
  return {};
}

void UpdateNlkDat(Env& env) {
  namespace L = nlk_data_layout;
  std::string path = JoinPath(LoadedPaths().main_dir, "NLKDATA.DAT");
  std::string err;
  auto file = env.OpenFile(path, OpenMode::kWrite, &err);
  if (!file) {
    LogFailure("UpdateNlkDat", kModule, err);
    return;
  }
  std::array<uint8_t, L::kSize> record;
  // Blanks stand in for whatever the file is too short to supply: after a short read the whole
  // record is written, padded, and not just the slot.
  record.fill(' ');
  size_t got = 0;
  if (!file->ReadAt(0, record.data(), record.size(), &got, &err)) {
    LogFailure("UpdateNlkDat", kModule, err);
    return;
  }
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
