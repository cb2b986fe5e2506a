#include "run/progress.h"

#include <charconv>

#include "common/text.h"
#include "console/console.h"
#include "platform/env.h"

namespace tamrel {

std::string CounterText(int32_t n) {
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  auto length = static_cast<size_t>(end - digits);
  if (length >= 6) return std::string(digits, 6);
  std::string text(6 - length, ' ');
  text.append(digits, length);
  return text;
}

ProgressCounter::ProgressCounter(Env& env)
    : env_(env),
      shown_(ConShowsProgress()),
      to_console_(env_.StdoutIsConsole()),
      last_flush_(env_.NowMicros()) {}

void ProgressCounter::Show(int32_t n) {
  if (!shown_) return;
  std::string text = CounterText(n);
  if (to_console_) {
    ConSetColumn(0);
    ConWrite(text, false);
    return;
  }
  pending_ += text;
  Gathered();
}

void ProgressCounter::Flush() {
  if (!pending_.empty()) ConWrite(pending_, false);
  pending_.clear();
  last_flush_ = env_.NowMicros();
}

void ProgressCounter::ShowLine(const std::string& line) {
  if (to_console_) {
    ConSetColumn(0);
    ConWrite(line, true);
    return;
  }
  pending_ += line;
  pending_ += env_.ConsoleLineEnd();
  Gathered();
}

// A count or line takes well under a microsecond: the clock is read every
// few dozen of them. What is gathered goes out early when it fills a
// buffer's worth, which keeps it in the processor's cache.
void ProgressCounter::Gathered() {
  if (++unclocked_ < kCountsPerClockRead && pending_.size() < kMaxPending) return;
  unclocked_ = 0;
  int64_t now = env_.NowMicros();
  if (now - last_flush_ >= kFlushMicros || pending_.size() >= kMaxPending) {
    Flush();
  }
}

void BlankCounter() {
  if (!ConShowsProgress()) return;
  ConSetColumn(0);
  ConWrite(PadText("", 6, " ", "PAD_RIGHT", true), true);
}

}  // namespace tamrel
