// An Env whose process was given another command line, for reading
// switches as a run would (tests and fuzz targets).
#pragma once

#include <string>
#include <utility>

#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

class CommandLineEnv : public test::TestEnvWrapper {
 public:
  explicit CommandLineEnv(std::string line)
      : TestEnvWrapper(PlatformEnv()), line_(std::move(line)) {}
  std::string CommandLine() override { return line_; }

 private:
  std::string line_;
};

}  // namespace tamrel::test
