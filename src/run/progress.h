// The purge walk's progress on the console: the record it has reached, with
// the report lines of the users it selects written over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrel {

class Env;

// The progress counter's text for record n: n right-aligned in 6 columns,
// cut to its first 6 digits when longer.
std::string CounterText(int32_t n);

// The progress counter. On a terminal each count overwrites the last one at
// once; into a file or pipe the counts and the report lines are gathered and
// written at least every 100 ms and before any other output, with the same
// bytes in the same order; where the platform keeps counts out of redirected
// output, there are none.
class ProgressCounter {
 public:
  explicit ProgressCounter(Env& env);
  ~ProgressCounter() { Flush(); }

  void Show(int32_t n);
  void Flush();

  // Prints a report line over the counter: on a terminal from column 0, at
  // once; into a file or pipe gathered with the counts, in their order (a
  // write for each line of a large purge would cost more than the line).
  void ShowLine(const std::string& line);

 private:
  void Gathered();

  static constexpr int kCountsPerClockRead = 64;
  static constexpr int64_t kFlushMicros = 100 * 1000;
  static constexpr size_t kMaxPending = 32 * 1024;
  Env& env_;
  bool shown_;
  bool to_console_;
  std::string pending_;
  int unclocked_ = 0;
  int64_t last_flush_;
};

// Blanks the last count once the walk is through; without counts there is
// nothing to blank.
void BlankCounter();

}  // namespace tamrel
