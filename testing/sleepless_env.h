// An Env whose sleeps take no time, for tests and fuzz targets where nothing
// but the test writes: the purge's waits for the board's programs need not
// wait. on_sleep, when set, runs at each sleep instead (a scripted board
// step at the moment the purge pauses).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

class SleeplessEnv : public test::TestEnvWrapper {
 public:
  explicit SleeplessEnv(Env* target) : TestEnvWrapper(target) {}
  void SleepForMicroseconds(int64_t micros) override {
    ++sleeps_;
    if (on_sleep) on_sleep(micros);
  }
  int64_t sleeps() const { return sleeps_; }
  std::function<void(int64_t micros)> on_sleep;

 private:
  int64_t sleeps_ = 0;
};

}  // namespace tamrel::test
