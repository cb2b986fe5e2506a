#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "testing/run_output.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

// A console that is only recorded, with the platform habits a case sets.
class RecordedConsole : public test::TestEnvWrapper {
 public:
  RecordedConsole(bool terminal, std::string_view line_end, bool progress_when_redirected)
      : TestEnvWrapper(PlatformEnv()),
        terminal_(terminal),
        line_end_(line_end),
        progress_when_redirected_(progress_when_redirected) {}

  std::string written;

  int64_t ConsoleWrite(const char* data, size_t n) override {
    written.append(data, n);
    return static_cast<int64_t>(n);
  }
  bool StdoutIsConsole() override { return terminal_; }
  std::string_view ConsoleLineEnd() override { return line_end_; }
  bool ProgressWhenRedirected() override { return progress_when_redirected_; }

 private:
  bool terminal_;
  std::string_view line_end_;
  bool progress_when_redirected_;
};

TEST(ConsoleTest, LinesEndAsThePlatformsConsoleEndsThem) {
  for (std::string_view line_end : {"\r\n", "\n"}) {
    RecordedConsole console(false, line_end, false);
    test::ScopedRunOutput output(&console);
    EXPECT_EQ(ConWrite("", true), static_cast<int64_t>(line_end.size()));
    EXPECT_EQ(ConWrite("", false), 0);
    ConWrite("count", false);
    // Bytes of the board's files pass unchanged, a CR LF inside them too.
    ConWrite("a\r\nb", true);
    EXPECT_EQ(console.written, std::string(line_end) + "counta\r\nb" + std::string(line_end));
  }
}

TEST(ConsoleTest, ProgressIsShownOnATerminalAndWhereTheConsoleKeepsItWhenRedirected) {
  struct Case {
    bool terminal, progress_when_redirected, shown;
  } cases[] = {
      {true, false, true},    // a POSIX terminal
      {false, false, false},  // POSIX output into a file or a pipe
      {true, true, true},     // a Windows console
      {false, true, true},    // Windows output into a file or a pipe
  };
  for (const Case& c : cases) {
    RecordedConsole console(c.terminal, "\n", c.progress_when_redirected);
    test::ScopedRunOutput output(&console);
    EXPECT_EQ(ConShowsProgress(), c.shown)
        << "terminal " << c.terminal << ", progress when redirected " << c.progress_when_redirected;
  }
}

}  // namespace
}  // namespace tamrel
