#include "testing/process_state.h"

#include <system_error>

#include "board/sys_paths.h"

namespace tamrel::test {

ScopedProcessState::ScopedProcessState() : paths_(LoadedPaths()), wait_(AppendWaitSettings()) {
  std::error_code ec;
  dir_ = std::filesystem::current_path(ec);
}

// The console and the log go back first: nothing below writes through a
// test's Env that may be gone by now.
ScopedProcessState::~ScopedProcessState() {
  output_.reset();
  SetLoadedPaths(paths_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::current_path(dir_, ec);
  AppendWaitSettings() = wait_;
}

void ScopedProcessState::UseEnv(Env* env) {
  output_.reset();
  output_ = std::make_unique<ScopedRunOutput>(env);
}

void ScopedProcessState::LoadPaths(const SystemPaths& paths) { SetLoadedPaths(paths); }

bool ScopedProcessState::EnterDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  return !ec;
}

}  // namespace tamrel::test
