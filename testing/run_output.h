// Binds the run's console and error log to a test's Env for one scope, as
// Main binds them to the run's, and gives the previous ones back.
#pragma once

#include "common/error_log.h"
#include "console/console.h"
#include "platform/env.h"

namespace tamrel::test {

class ScopedRunOutput {
 public:
  explicit ScopedRunOutput(Env* env) : console_(SetConsoleEnv(env)), log_(SetErrorLogEnv(env)) {}
  ~ScopedRunOutput() {
    SetErrorLogEnv(log_);
    SetConsoleEnv(console_);
  }
  ScopedRunOutput(const ScopedRunOutput&) = delete;
  ScopedRunOutput& operator=(const ScopedRunOutput&) = delete;

 private:
  Env* console_;
  Env* log_;
};

}  // namespace tamrel::test
