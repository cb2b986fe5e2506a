// The process-wide state a run of the tool reads: the Env in force, the
// loaded board paths, the current directory and the append-wait settings.
// Tests and fuzz targets change them for a while; this puts them back.
#pragma once

#include <filesystem>

#include "board/records.h"
#include "platform/env.h"
#include "removal/append_wait.h"

namespace tamrel::test {

// Remembers the four pieces of state when made and puts every one back when
// it goes, however the scope is left. In between the owner changes them
// directly or through the setters below.
class ScopedProcessState {
 public:
  ScopedProcessState();
  ~ScopedProcessState();
  ScopedProcessState(const ScopedProcessState&) = delete;
  ScopedProcessState& operator=(const ScopedProcessState&) = delete;

  // Puts env in force (the caller keeps ownership).
  void UseEnv(Env* env);
  void LoadPaths(const SystemPaths& paths);
  // Makes dir the current directory; false (and nothing changed) when it
  // can't be entered.
  bool EnterDir(const std::string& dir);

 private:
  Env* env_;
  SystemPaths paths_;
  std::filesystem::path dir_;
  AppendWait wait_;
};

}  // namespace tamrel::test
