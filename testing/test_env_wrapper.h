// The tests' own base for an Env wrapper. EnvWrapper hands every operation
// to its target; a test's wrapper sees more through this one: a replacement
// with a moment (ReplaceFileWhen) and a move to a free name reach the
// wrapper's own ReplaceFile, as Env's defaults have them, and no fence goes
// up (a test's board that writes from inside this process would wait on its
// own fence) unless the wrapper overrides FenceWriters.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/env.h"

namespace tamrel::test {

class TestEnvWrapper : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;

  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    return Env::ReplaceFileWhen(source, target, ready, settled, not_ready, err);
  }
  bool MoveToFreeName(const std::string& source, const std::string& target,
                      std::string* err) override {
    return Env::MoveToFreeName(source, target, err);
  }
  std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) override {
    return Env::FenceWriters(file, state);
  }
};

}  // namespace tamrel::test
