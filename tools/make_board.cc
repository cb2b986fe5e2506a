// make_board: writes a deterministic sample board for demonstrations and tests.
//
//   make_board --dir DIR [--users N] [--emails N] [--sntemail N] [--oneline N]
//              [--votes N] [--seed S] [--now UNIX_SECONDS] [--windows-paths]
//
// Exit status 0 when the board was written, 1 on a bad command line or a
// failure (one line on standard error).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "testing/sample_board.h"

namespace {

constexpr char kUsage[] =
    "usage: make_board --dir DIR [--users N] [--emails N] [--sntemail N] [--oneline N]\n"
    "                  [--votes N] [--seed S] [--now UNIX_SECONDS] [--windows-paths]\n"
    "  defaults: 200 users, 600 e-mails, 200 sent, 40 oneliners, 3 vote files,\n"
    "  seed 1, now = the current time. DIR's paths must fit 40 characters.\n"
    "  --windows-paths: the board names its directories as Wine shows them\n"
    "  (Z:\\tmp\\board) and its clean-up batch file is for cmd.exe.\n";

// Succeeds only if the whole text is a decimal number within lo..hi, both inclusive; on failure
// *value is left untouched. The limit of 20 characters just fits the longest int64_t,
// -9223372036854775808.
bool ParseNumber(std::string_view text, int64_t lo, int64_t hi, int64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::string s(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // good input.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool ParseSeed(std::string_view text, uint64_t* value) {
  // strtoull accepts a minus sign and wraps the result, turning "-1" into 18446744073709551615, so
  // a leading '-' is refused first.
  if (text.empty() || text.size() > 20 || text[0] == '-') return false;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// For command-line errors: prints the usage after the message and returns the exit status, so main
// can write "return Fail(...)".
int Fail(const std::string& message) {
  std::fprintf(stderr, "make_board: %s\n%s", message.c_str(), kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tamrel::SampleBoardOptions options;
  // The clock is only a default; --now overwrites it during parsing, and its range is checked
  // after the loop.
  options.now = tamrel::GetEnv()->NowUnix();
  bool now_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Handled before the value is fetched, because this flag takes none and would otherwise
    // swallow the next argument.
    if (arg == "--windows-paths") {
      options.windows_paths = true;
      continue;
    }
    std::string_view value;
    size_t eq = arg.find('=');
    // Both "--users=50" and "--users 50" work. The split is at the first '=', so a directory given
    // as "--dir=a=b" keeps the value "a=b".
    if (arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      // Advancing i consumes the value, so the loop does not read it as an option.
      value = argv[++i];
    } else {
      return Fail("missing value for " + std::string(arg));
    }
    int64_t n = 0;
    auto count = [&](int64_t hi, int32_t* out) {
      if (!ParseNumber(value, 0, hi, &n)) return false;
      *out = static_cast<int32_t>(n);
      return true;
    };
    bool ok = true;
    if (arg == "--dir") {
      options.dir = std::string(value);
      ok = !options.dir.empty();
    } else if (arg == "--users") {
      // count accepts 0, so the extra test makes "--users 0" a bad value; the other counts may be
      // zero.
      ok = count(tamrel::kSampleMaxUsers, &options.users) && options.users >= 1;
    } else if (arg == "--emails") {
      ok = count(tamrel::kSampleMaxMessages, &options.emails);
    } else if (arg == "--sntemail") {
      ok = count(tamrel::kSampleMaxMessages, &options.sent_emails);
    } else if (arg == "--oneline") {
      ok = count(tamrel::kSampleMaxMessages, &options.oneliners);
    } else if (arg == "--votes") {
      ok = count(tamrel::kSampleMaxVotes, &options.votes);
    } else if (arg == "--seed") {
      ok = ParseSeed(value, &options.seed);
    } else if (arg == "--now") {
      ok = ParseNumber(value, 0, INT32_MAX, &options.now);
      now_given = true;
    } else {
      return Fail("unknown option " + std::string(arg));
    }
    if (!ok) return Fail("bad value for " + std::string(arg) + ": " + std::string(value));
  }
  if (options.dir.empty()) return Fail("--dir is required");
  // A --now value was already held to 0..2147483647 by ParseNumber; the clock's was not.
  if (!now_given && (options.now < 0 || options.now > INT32_MAX)) {
    return Fail("the current time does not fit the board's 32-bit times; give --now");
  }

  tamrel::SampleBoardSummary summary;
  std::string err;
  // The command line was good by this point, so a failure prints one line without the usage text.
  if (!tamrel::MakeSampleBoard(options, &summary, &err)) {
    std::fprintf(stderr, "make_board: %s\n", err.c_str());
    return 1;
  }
  std::printf("%s\n", tamrel::SampleBoardSummaryLine(options, summary).c_str());
  return 0;
}
