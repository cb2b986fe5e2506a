/*
 * Loads the path configuration record, keeps its backup in step and holds the program-wide copy of
 * the paths. A load reads the file, turns to the backup if the file is short, and writes the
 * record it settled on to the backup. It does not store the result for the program: that takes a
 * separate SetLoadedPaths, on which loading from the main directory depends.
 */
#include "board/sys_paths.h"

#include <array>
#include <string>

#include "board/record_io.h"
#include "common/error_log.h"
#include "common/file_util.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "GetSysPathsCfg";
constexpr char kModule[] = "modNalk";
constexpr char kCfgName[] = "SYSPATHS.CFG";
constexpr char kBakName[] = "SYSPATHS.BAK";

SystemPaths g_loaded_paths;

using PathsBytes = std::array<uint8_t, sys_paths_layout::kSize>;

// Answers the bytes gathered so far, so callers must look at *failed before they use the paths.
SystemPaths Failed(const PathsBytes& bytes, const std::string& err, int16_t* failed) {
  *failed = -1;
  LogFailure(kProcedure, kModule, err);
  return DecodeSystemPaths(bytes.data());
}

}  // namespace

SystemPaths GetSysPathsCfg(Env& env, bool use_current_dir, int16_t* failed) {
  *failed = 0;
  PathsBytes bytes{};
  std::string cfg = kCfgName;
  std::string bak = kBakName;
  if (!use_current_dir) {
    cfg = JoinPath(LoadedPaths().main_dir, kCfgName);
    bak = JoinPath(LoadedPaths().main_dir, kBakName);
  }

  std::string err;
  if (!ReadBytesAt(env, cfg, 0, bytes.data(), bytes.size(), &err)) {
    return Failed(bytes, err, failed);
  }
  if (FileLength(env, cfg) < static_cast<int64_t>(sys_paths_layout::kSize)) {
    if (FileExists(env, bak)) {
      if (!CopyFiles(env, bak, cfg, false)) {
        LogFailure(kProcedure, kModule, "SYSPATHS.CFG Error; Backup could not be restored.");
      }
      // Clears what the short file left: with 123 bytes from it and a backup of 50, bytes 50 to
      // 122 would otherwise mix into the record.
      bytes.fill(0);
      // Read from the backup itself, so the answer does not depend on the copy having worked.
      if (!ReadBytesAt(env, bak, 0, bytes.data(), bytes.size(), &err)) {
        return Failed(bytes, err, failed);
      }
    } else {
      // The short record is still used, padded with zeros, and becomes the new backup below.
      LogFailure(kProcedure, kModule, "SYSPATHS.CFG Error; No backup was available to restore.");
    }
  }
  // The backup is replaced whole, never left half written.
  if (!ReplaceContent(env, bak,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      &err)) {
    return Failed(bytes, err, failed);
  }
  return DecodeSystemPaths(bytes.data());
}

SystemPaths PeekSysPathsCfg(Env& env) {
  PathsBytes bytes{};
  std::string err;
  const bool short_cfg = FileLength(env, kCfgName) < static_cast<int64_t>(sys_paths_layout::kSize);
  // The result is ignored: bytes that could not be read stay zero and are decoded like the rest.
  ReadBytesAt(env, short_cfg && FileExists(env, kBakName) ? kBakName : kCfgName, 0, bytes.data(),
              bytes.size(), &err);
  return DecodeSystemPaths(bytes.data());
}

const SystemPaths& LoadedPaths() { return g_loaded_paths; }

void SetLoadedPaths(const SystemPaths& paths) { g_loaded_paths = paths; }

}  // namespace tamrel
