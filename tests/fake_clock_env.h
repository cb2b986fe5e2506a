// A test Env with a fixed clock, time zone and program name and a standard
// error it keeps, with a chosen line end; everything else goes to the
// platform's own Env.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

class FakeClockEnv : public test::TestEnvWrapper {
 public:
  FakeClockEnv() : TestEnvWrapper(PlatformEnv()) {}

  // A zone without daylight-saving rules, given as its offset from UTC in
  // minutes (east positive, as in +0200 = 120).
  void SetFixedZone(int32_t east_minutes) {
    zone = ZoneInfo();
    zone.bias_minutes = -east_minutes;
    zone_known = true;
  }

  int64_t NowUnix() override { return now; }
  bool LocalZone(ZoneInfo* out) override {
    if (zone_known) *out = zone;
    return zone_known;
  }
  std::string ProgramName() override { return program; }
  // Standard error is kept here, for the test to read.
  int64_t StderrWrite(const char* data, size_t n) override {
    stderr_text.append(data, n);
    return static_cast<int64_t>(n);
  }

  // Standard error's line end as a Windows console has it, unless a test
  // sets the POSIX one: the same expectations hold on every platform.
  std::string_view ConsoleLineEnd() override { return line_end; }

  int64_t now = 0;
  ZoneInfo zone;
  bool zone_known = true;
  std::string program = "Tamrel";
  std::string stderr_text;
  std::string line_end = "\r\n";
};

}  // namespace tamrel::test
