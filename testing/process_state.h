// The process-wide state a run of the tool reads: the Env its console and
// error log write through, the loaded board paths, the current directory
// and the append-wait settings.
// Tests and fuzz targets change them for a while; this puts them back.
#pragma once

#include <filesystem>
#include <memory>

#include "board/records.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "testing/run_output.h"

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

  // Binds the console and the error log to env (the caller keeps
  // ownership); the run itself is handed env.
  void UseEnv(Env* env);
  void LoadPaths(const SystemPaths& paths);
  // Makes dir the current directory; false (and nothing changed) when it
  // can't be entered.
  bool EnterDir(const std::string& dir);

 private:
  std::unique_ptr<ScopedRunOutput> output_;
  SystemPaths paths_;
  std::filesystem::path dir_;
  AppendWait wait_;
};

}  // namespace tamrel::test
