#include "targets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"
#include "board/sys_paths.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/message_base_purge.h"
#include "removal/messages_back.h"
#include "removal/purge_archive.h"
#include "run/command_line.h"
#include "run/startup.h"
#include "run/switches.h"
#include "testing/command_line_env.h"
#include "testing/message_base_model.h"
#include "testing/process_state.h"
#include "testing/sleepless_env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::fuzz {
namespace {

namespace fs = std::filesystem;
namespace mh = message_header_layout;

FailureHandler g_handler = nullptr;

void Failed(const std::string& what) {
  if (g_handler != nullptr) {
    g_handler(what);
    return;
  }
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// The description is only built when the check fails: the fuzzers run the
// checks millions of times.
#define FUZZ_CHECK(ok, what) \
  do {                       \
    if (!(ok)) Failed(what); \
  } while (false)

// A text shown in a failure message: printable, and not too long.
std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return "\"" + out + (text.size() > 200 ? "...\"" : "\"");
}

// The input, read front to back; past its end every byte reads as 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Take(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }
  std::string Rest() { return Take(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Switches and numbers.

void CheckNumbers(const std::string& text) {
  auto shown = [&] { return Shown(text); };
  double lead = LeadingNumber(text);
  FUZZ_CHECK(!std::isnan(lead), "LeadingNumber is NaN for " + shown());

  int32_t clamped = ClampToLong(text);
  FUZZ_CHECK(clamped >= -2147483647, "ClampToLong below its bound for " + shown());

  int32_t lenient = 0;
  if (LenientSwitchValue(text, &lenient) && lenient != std::numeric_limits<int32_t>::min()) {
    FUZZ_CHECK(lenient == clamped, "LenientSwitchValue and ClampToLong differ for " + shown());
  }

  double strict = 0;
  bool strict_ok = StrictNumber(text, &strict);
  if (strict_ok) {
    FUZZ_CHECK(std::isfinite(strict), "StrictNumber answers a non-finite value for " + shown());
    FUZZ_CHECK(lead == strict, "a strict number reads otherwise leniently: " + shown());
  }
  float single = 0;
  bool single_ok = StrictSingle(text, &single);
  if (single_ok) {
    FUZZ_CHECK(strict_ok && std::isfinite(single),
               "StrictSingle takes what StrictNumber refuses: " + shown());
  }
  float switch_value = 0;
  FUZZ_CHECK(StrictSwitchValue(text, &switch_value) == single_ok,
             "StrictSwitchValue and StrictSingle differ for " + shown());
  int32_t whole = 0;
  if (StrictInt32(text, &whole)) {
    FUZZ_CHECK(strict_ok && strict == whole,
               "StrictInt32 differs from StrictNumber for " + shown());
  }
  FUZZ_CHECK(ParseBool(text) == ParseBool(" " + text + " "),
             "ParseBool depends on blanks: " + shown());
}

// A command line the check takes is one the run reads without a failure.
void CheckCommandLine(const std::string& line) {
  if (!CommandLineProblem(line).empty()) return;
  test::CommandLineEnv env(line);
  RunSettings settings;
  std::string error;
  FUZZ_CHECK(ReadPurgeSwitches(env, &settings, &error),
             "the check takes " + Shown(line) + ", the reading refuses it: " + error);
  FUZZ_CHECK(settings.min_sec >= 0 && settings.max_sec <= 255 && settings.not_called >= -1 &&
                 settings.ulk_limit >= 0 && settings.dlk_limit >= 0 && settings.pcr_limit >= 0 &&
                 settings.udr_limit >= 0,
             "the check takes a value out of its range: " + Shown(line));
}

// ---------------------------------------------------------------------------
// Text helpers.

// The text with every CR LF and every other CR made LF, as WordWrap sees it.
std::string Flattened(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Without(const std::string& text, std::string_view gone) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, gone.size(), gone) == 0) {
      i += gone.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

void CheckWordWrap(const std::string& text, int32_t width, bool ignore_color_codes) {
  auto case_text = [&] {
    return "WordWrap(" + Shown(text) + ", " + std::to_string(width) +
           (ignore_color_codes ? ", true)" : ", false)");
  };
  std::string out = WordWrap(text, width, ignore_color_codes);
  if (width <= 0 || text.size() < static_cast<size_t>(width)) {
    FUZZ_CHECK(out == text, case_text() + " changed a text it should leave");
    return;
  }
  // Nothing lost, nothing added but line breaks.
  FUZZ_CHECK(Without(out, "\r\n") == Without(Flattened(text), "\n"),
             case_text() + " lost or added characters: " + Shown(out));
  // Colour codes widen a line by two characters each, at most three times;
  // what shows of a line (a code and the character after it aside) is at
  // most width characters, unless a code is itself the character after a
  // code (each counts as a code then).
  const size_t most = static_cast<size_t>(width) * (ignore_color_codes ? 3 : 1);
  const bool plain_codes = text.find("\x03\x03") == std::string::npos;
  size_t start = 0;
  for (;;) {
    size_t end = out.find("\r\n", start);
    std::string_view line =
        std::string_view(out).substr(start, (end == std::string::npos ? out.size() : end) - start);
    FUZZ_CHECK(line.size() <= most, case_text() + " made a line of " + std::to_string(line.size()) +
                                        " characters: " + Shown(out));
    if (ignore_color_codes && plain_codes) {
      size_t shown = 0;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x03') {
          ++i;
        } else {
          ++shown;
        }
      }
      FUZZ_CHECK(
          shown <= static_cast<size_t>(width),
          case_text() + " shows " + std::to_string(shown) + " characters on a line: " + Shown(out));
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
}

// The pieces SplitToArray should give without a limit.
size_t PieceCount(const std::string& text, const std::string& delimiter) {
  if (text.empty()) return 0;
  if (delimiter.empty()) return 1;
  size_t n = 1;
  for (size_t at = text.find(delimiter); at != std::string::npos;
       at = text.find(delimiter, at + delimiter.size())) {
    ++n;
  }
  return n;
}

void CheckOtherTextHelpers(const std::string& text, uint8_t flags) {
  auto shown = [&] { return Shown(text); };
  std::string delimiter = text.substr(0, flags % 3);
  std::vector<std::string> parts;
  int32_t min_count = (flags >> 2) % 4;
  FUZZ_CHECK(SplitToArray(delimiter, text, &parts, 0, min_count), "SplitToArray failed");
  size_t n = PieceCount(text, delimiter);
  FUZZ_CHECK(parts.size() == std::max<size_t>({n, static_cast<size_t>(min_count), 1}) + 1 &&
                 parts[0].empty(),
             "SplitToArray gave " + std::to_string(parts.size()) + " elements for " + shown());
  if (n > 0 && parts.size() > n) {
    std::string joined = parts[1];
    for (size_t i = 2; i <= n; ++i) joined += delimiter + parts[i];
    FUZZ_CHECK(joined == text, "SplitToArray pieces do not rejoin to " + shown());
  }
  std::vector<std::string> limited;
  SplitToArray(delimiter, text, &limited, 2, 0);
  if (!text.empty()) {
    FUZZ_CHECK(limited.size() >= 2 && limited.size() <= 3,
               "SplitToArray with limit 2 gave " + std::to_string(limited.size()));
  }

  FUZZ_CHECK(CountText(text, delimiter, 0) >= 0, "CountText below 0");
  FUZZ_CHECK(ReplaceText(text, delimiter, delimiter, 0) == text, "ReplaceText of a text by itself");
  std::string replaced = ReplaceText(text, "a", "bb", flags >> 6);
  FUZZ_CHECK(replaced.size() >= text.size(), "ReplaceText shrank " + shown());

  for (bool trim : {false, true}) {
    std::string stripped = StripTrailing(text, "\r\n", trim);
    FUZZ_CHECK(text.compare(0, stripped.size(), stripped) == 0 && !stripped.ends_with("\r\n") &&
                   !(trim && stripped.ends_with(' ')),
               "StripTrailing left " + Shown(stripped) + " of " + shown());
  }

  std::string trimmed = Trim(text);
  FUZZ_CHECK(!trimmed.starts_with(' ') && !trimmed.ends_with(' '),
             "Trim left blanks in " + shown());
  FUZZ_CHECK(ToUpper(text).size() == text.size() && ToLower(text).size() == text.size(),
             "letter case changed the length of " + shown());

  auto width = static_cast<int32_t>(flags % 64) - 2;
  static const char* const kModes[] = {"PAD_LEFT", "pad_center ", "PAD_RIGHT", "other"};
  for (bool cut : {false, true}) {
    std::string padded = PadText(text, width, text.substr(0, 1), kModes[flags % 4], cut);
    size_t want = static_cast<int64_t>(text.size()) > width
                      ? (cut ? static_cast<size_t>(std::max(width, 0)) : text.size())
                      : static_cast<size_t>(width);
    FUZZ_CHECK(padded.size() == want, "PadText gave " + std::to_string(padded.size()) +
                                          " characters for width " + std::to_string(width));
  }
  std::string code = ColorCode(text);
  FUZZ_CHECK(code.empty() == trimmed.empty() && (code.empty() || code.size() == 2),
             "ColorCode of " + shown());
}

// ---------------------------------------------------------------------------
// Message base purge.

// A scratch board: its message and temp directories, and the main directory
// (current while the target runs) that takes the error log.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      fs::path dir = fs::temp_directory_path() / ("tamrel-fuzz-" + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(dir, ec)) root_ = dir;
    }
    fs::create_directories(root_ / "MSGS");
    fs::create_directories(root_ / "TEMP");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path Msgs(const std::string& name) const { return root_ / "MSGS" / name; }

 private:
  fs::path root_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const fs::path& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Names(const std::string& path, const std::string& name) {
  size_t cut = path.find_last_of("\\/");
  return path.substr(cut == std::string::npos ? 0 : cut + 1) == name;
}

// When the board writes during the purge.
enum Moment {
  kLook1,  // at the purge's first, second and third look at the header
  kLook2,  // file while its work copy is written
  kLook3,
  kBeforeHeaderSwitch,
  kAfterHeaderSwitch,
  kBeforeTextSwitch,
  kAfterTextSwitch,
  kNever,
  kMoments
};

class MomentEnv : public test::TestEnvWrapper {
 public:
  MomentEnv(Env* target, std::function<void(Moment)> at)
      : TestEnvWrapper(target), at_(std::move(at)) {}
  int64_t FileSize(const std::string& path) override {
    if (Names(path, "EMAIL.DAT") && looks_ < 3 && target()->IsFile(path + ".tamrel-work")) {
      at_(static_cast<Moment>(kLook1 + looks_++));
    }
    return TestEnvWrapper::FileSize(path);
  }
  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    bool dat = Names(target, "EMAIL.DAT") && Names(source, "EMAIL.DAT.tamrel-work");
    bool bin = Names(target, "EMAIL.BIN");
    if (dat) at_(kBeforeHeaderSwitch);
    if (bin) at_(kBeforeTextSwitch);
    bool ok = TestEnvWrapper::ReplaceFile(source, target, err);
    if (dat) at_(kAfterHeaderSwitch);
    if (bin) at_(kAfterTextSwitch);
    return ok;
  }

 private:
  std::function<void(Moment)> at_;
  int looks_ = 0;
};

constexpr int32_t kFirstLateId = 0x7E000000;
constexpr size_t kMaxHeaders = 16;

// A message the board stores during the purge: its text at one moment, its
// header (pointing at the text) at the same or a later one.
struct Late {
  int32_t id = 0;
  int32_t user = 0;
  std::string text;
  Moment text_at = kNever;
  Moment header_at = kNever;
  int64_t offset = 0;  // where the text went (0: not written)
  bool header_written = false;
};

std::string LateText(int32_t id, size_t length) {
  std::string text = "<" + std::to_string(id) + ">";
  while (text.size() < length) text += static_cast<char>('a' + text.size() % 26);
  text.resize(length);
  return text;
}

std::string LateHeader(const Late& m) {
  std::string h(mh::kSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutInt32(p, mh::kFromUserNo, m.user);
  PutInt32(p, mh::kToUserNo, m.user);
  PutInt32(p, mh::kMessageId, m.id);
  PutInt32(p, mh::kTextOffset, static_cast<int32_t>(m.offset));
  PutInt32(p, mh::kTextLength, static_cast<int32_t>(m.text.size()));
  return h;
}

// The end of the last text the complete headers claim in the text file.
size_t ClaimedEnd(const std::string& dat, const std::string& bin) {
  int64_t end = 0;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
    int64_t offset = GetInt32(h, mh::kTextOffset);
    int64_t length = std::max<int64_t>(GetInt32(h, mh::kTextLength), 0);
    if (offset < 1 || length == 0 || offset - 1 >= static_cast<int64_t>(bin.size())) continue;
    end = std::max(end, std::min(offset - 1 + length, static_cast<int64_t>(bin.size())));
  }
  return static_cast<size_t>(end);
}

// The scratch board's paths: everything in its root but the message and
// temp directories.
SystemPaths ScratchPaths(const fs::path& root) {
  SystemPaths paths;
  paths.main_dir = root.string();
  paths.message_dir = (root / "MSGS").string();
  paths.temp_dir = (root / "TEMP").string();
  paths.data_dir = root.string();
  return paths;
}

// A run on the scratch board, for as long as it lives: the board's paths,
// its main directory current, and an Env whose pauses take no time (nothing
// but the input's messages is stored here); a wait for a store that never
// finishes ends after 60 looks instead of 3,000, which keeps an input fast.
// at, when given, stores the board's messages at the purge's moments.
class ScratchRun {
 public:
  explicit ScratchRun(std::function<void(Moment)> at = nullptr) {
    env_ = &sleepless_;
    if (at) env_ = &moments_.emplace(&sleepless_, std::move(at));
    state_.LoadPaths(ScratchPaths(TheScratch().root()));
    state_.EnterDir(TheScratch().root().string());
    state_.UseEnv(env_);
    AppendWaitSettings().retries = 3;
    AppendWaitSettings().idle_ms = 60;
  }
  // What the run is handed: the board's moments when there are any.
  Env& env() { return *env_; }

 private:
  Env* env_ = nullptr;
  test::SleeplessEnv sleepless_{PlatformEnv()};
  std::optional<MomentEnv> moments_;
  test::ScopedProcessState state_;
};

size_t LogLines(const fs::path& log) {
  std::string text = ReadAll(log);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What the board wrote, in the order it wrote it: the header file it found
// at the start and what it added to that file, the headers it added to the
// new header file once the purge had put that in place, and the text file.
// A rewrite that fails after the header file's switch puts the previous one
// back followed by the headers the board added to the new one.
struct BoardWrites {
  std::string dat, bin;
  std::string new_dat;  // the board's headers in the new header file
  bool switched = false;
  std::string HeaderFile() const { return dat + new_dat; }
};

// The board stores the messages due at moment into the scratch base, the
// way its programs do; *board follows what it wrote.
void Store(Moment moment, std::vector<Late>* late, BoardWrites* board) {
  Scratch& scratch = TheScratch();
  std::error_code ec;
  if (moment == kAfterHeaderSwitch) board->switched = true;
  std::string* bin = &board->bin;
  for (Late& m : *late) {
    if (m.text_at == moment) {
      m.offset = static_cast<int64_t>(fs::exists(scratch.Msgs("EMAIL.BIN"), ec)
                                          ? fs::file_size(scratch.Msgs("EMAIL.BIN"), ec)
                                          : 0) +
                 1;
      WriteAll(scratch.Msgs("EMAIL.BIN"), m.text, true);
      *bin += m.text;
    }
    if (m.header_at == moment && m.offset > 0) {
      // The board writes a header as record (length div 582) + 1, over a
      // partial record at the end.
      std::string header = LateHeader(m);
      fs::path path = scratch.Msgs("EMAIL.DAT");
      auto at = static_cast<std::streamoff>(fs::file_size(path, ec) / mh::kSize * mh::kSize);
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(at);
      out.write(header.data(), static_cast<std::streamsize>(header.size()));
      if (board->switched) {
        board->new_dat += header;
      } else {
        board->dat = board->dat.substr(0, static_cast<size_t>(at)) + header;
      }
      m.header_written = true;
    }
  }
}

// A writer that stored its text into the old text file and its header
// after the last look before the text file's switch, together with one that
// stored after the switch, may point at the same numbers in the two files;
// the rewrite then gives the first header the old text. Only the length and
// the place of each text can be held to then (and whether a text was left
// without its header): false.
bool ExactTexts(const std::vector<Late>& late) {
  bool straddling = false, after_switch = false;
  for (const Late& m : late) {
    straddling |= m.offset > 0 && m.text_at <= kBeforeTextSwitch &&
                  m.header_at >= kBeforeTextSwitch && m.header_at != kNever;
    after_switch |= m.text_at == kAfterTextSwitch;
  }
  return !(straddling && after_switch);
}

// The headers of dat from byte `from` on are messages the board stored,
// each once, with its length, pointing inside bin (at its own text, when
// exact); answers their numbers. `after` names what they follow.
std::set<int32_t> CheckStoredHeaders(const std::string& dat, const std::string& bin, size_t from,
                                     const std::vector<Late>& late, bool exact, const char* after) {
  std::set<int32_t> seen;
  for (size_t at = from; at + mh::kSize <= dat.size(); at += mh::kSize) {
    const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
    int32_t id = GetInt32(h, mh::kMessageId);
    bool known = id >= kFirstLateId && id < kFirstLateId + static_cast<int32_t>(late.size());
    FUZZ_CHECK(known, "an unexpected header " + std::to_string(id) + " after " + after);
    if (!known) continue;
    const Late& m = late[static_cast<size_t>(id - kFirstLateId)];
    FUZZ_CHECK(seen.insert(id).second, "message " + std::to_string(id) + " is there twice");
    int64_t offset = GetInt32(h, mh::kTextOffset);
    int64_t length = GetInt32(h, mh::kTextLength);
    FUZZ_CHECK(length == static_cast<int64_t>(m.text.size()), "a stored message's length changed");
    bool inside = offset >= 1 && offset - 1 + length <= static_cast<int64_t>(bin.size());
    FUZZ_CHECK(inside && (!exact ||
                          bin.compare(static_cast<size_t>(offset - 1), m.text.size(), m.text) == 0),
               "message " + std::to_string(id) + " does not point at its text");
  }
  return seen;
}

// A message base and what the board stores into it, as an input gives them:
// a byte of flags, three user numbers, up to four messages the board stores
// (user, text length, the moments of text and header), the header file's
// length, the header file, and the text file (the rest).
struct BaseCase {
  bool by_sender = false;
  bool with_qsc = false;
  bool with_bin = true;
  std::vector<int32_t> users;
  std::set<int32_t> real_users;  // those above 0
  std::vector<Late> late;
  std::string dat, bin;
};

BaseCase ReadBaseCase(Input* in) {
  BaseCase c;
  const uint8_t flags = in->Byte();
  c.by_sender = (flags & 1) != 0;
  c.with_qsc = (flags & 2) != 0;
  c.with_bin = (flags & 4) == 0;
  for (int i = 0; i < 3; ++i) c.users.push_back(static_cast<int8_t>(in->Byte()));
  for (int32_t u : c.users) {
    if (u >= 1) c.real_users.insert(u);
  }
  std::vector<Late>& late = c.late;
  late.resize(in->Byte() % 5);
  for (size_t i = 0; i < late.size(); ++i) {
    late[i].id = kFirstLateId + static_cast<int32_t>(i);
    late[i].user = in->Byte() % 8;
    // The board's texts end with CR LF: never empty.
    late[i].text = LateText(late[i].id, in->Byte() % 64 + size_t{1});
    uint8_t when = in->Byte();
    late[i].text_at = static_cast<Moment>(when % kMoments);
    late[i].header_at =
        static_cast<Moment>(late[i].text_at + (when / kMoments) % (kMoments - late[i].text_at));
  }
  // Where a replaced file does not stay open to its holders (Windows), the
  // purge holds no file across a replacement and does not look after its
  // last look before them: it relies on the board not storing a message in
  // that moment. A message stored there is taken as stored whole right after
  // the replacements, one whose text came before it as stored whole then.
  if (!PlatformEnv()->ReplacedFileStaysOpen()) {
    auto unwatched = [](Moment m) { return m >= kBeforeHeaderSwitch && m <= kBeforeTextSwitch; };
    for (Late& m : late) {
      if (unwatched(m.header_at)) m.header_at = unwatched(m.text_at) ? kAfterTextSwitch : m.text_at;
      if (unwatched(m.text_at)) m.text_at = kAfterTextSwitch;
    }
  }
  size_t dat_size = in->Byte() | (size_t{in->Byte()} << 8);
  std::string& dat = c.dat;
  dat = in->Take(std::min(dat_size, kMaxHeaders * mh::kSize + mh::kSize - 1));
  c.bin = in->Rest();
  // Each header's number tells it from every other.
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    PutInt32(reinterpret_cast<uint8_t*>(dat.data()) + at, mh::kMessageId,
             static_cast<int32_t>(at / mh::kSize));
  }
  return c;
}

// The scratch board's message directory holds the case's base alone.
void PutBase(const BaseCase& c) {
  Scratch& scratch = TheScratch();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch.root() / "MSGS", ec)) {
    fs::remove(entry.path(), ec);
  }
  WriteAll(scratch.Msgs("EMAIL.DAT"), c.dat);
  if (c.with_bin) WriteAll(scratch.Msgs("EMAIL.BIN"), c.bin);
}

}  // namespace

void SetFailureHandler(FailureHandler handler) { g_handler = handler; }

int FuzzSwitches(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t newline = all.find('\n');
  std::string line = newline == std::string::npos ? all : all.substr(newline + 1);
  std::vector<std::string> names = {"/MAXSEC", "flag", "/EMS", "/", ""};
  if (newline != std::string::npos) names.push_back(all.substr(0, newline));
  for (const std::string& name : names) {
    std::string bare = GetSwitchFrom(line, name, true);
    std::string full = GetSwitchFrom(line, name, false);
    FUZZ_CHECK(bare.empty() ? (full.empty() || full == "1") : bare == full,
               "GetSwitchFrom(" + Shown(line) + ", " + Shown(name) + ") answers " + Shown(bare) +
                   " and " + Shown(full));
    CheckNumbers(full);
  }
  CheckNumbers(all);
  CheckNumbers(line);
  CheckCommandLine(line);
  return 0;
}

int FuzzText(const uint8_t* data, size_t size) {
  Input in(data, size);
  int32_t width = static_cast<int32_t>(in.Byte()) - 8;
  uint8_t flags = in.Byte();
  std::string text = in.Rest();
  CheckWordWrap(text, width, false);
  CheckWordWrap(text, width, true);
  CheckOtherTextHelpers(text, flags);
  return 0;
}

int FuzzMessageBase(const uint8_t* data, size_t size) {
  Input in(data, size);
  BaseCase c = ReadBaseCase(&in);
  const bool by_sender = c.by_sender, with_qsc = c.with_qsc, with_bin = c.with_bin;
  const std::vector<int32_t>& users = c.users;
  const std::set<int32_t>& real_users = c.real_users;
  std::vector<Late>& late = c.late;
  const std::string& dat = c.dat;
  const std::string& bin = c.bin;

  Scratch& scratch = TheScratch();
  std::error_code ec;
  PutBase(c);
  const fs::path log = scratch.root() / "NLKERROR.LOG";
  fs::remove(log, ec);
  const std::string qsc(12, '\x11');
  if (with_qsc) WriteAll(scratch.Msgs("EMAIL.QSC"), qsc);

  // What the board wrote, in the order it wrote it.
  BoardWrites board{dat, with_bin ? bin : std::string(), {}, false};
  auto store = [&](Moment moment) { Store(moment, &late, &board); };

  bool answer = false;
  {
    ScratchRun run(store);
    answer = DeleteUserMessages(RemovalContext{.env = run.env()}, users, "EMAIL", by_sender);
  }

  const std::string got_dat = ReadAll(scratch.Msgs("EMAIL.DAT"));
  const std::string got_bin = ReadAll(scratch.Msgs("EMAIL.BIN"));
  const size_t log_lines = LogLines(log);
  for (const auto& entry : fs::directory_iterator(scratch.root() / "MSGS", ec)) {
    std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "EMAIL.DAT" || name == "EMAIL.BIN" || name == "EMAIL.QSC",
               "the purge left " + name + " behind");
  }
  for (const auto& entry : fs::directory_iterator(scratch.root() / "TEMP", ec)) {
    FUZZ_CHECK(false, "the purge left TEMP/" + entry.path().filename().string() + " behind");
  }

  const test::PurgedBase model =
      test::PurgeModel(dat, with_bin ? bin : std::string(), real_users, by_sender);
  if (dat.empty() || !model.any || !answer) {
    // Nothing to purge, or the purge failed: the base is as the board left it.
    FUZZ_CHECK(answer == (!dat.empty() && !model.any), "unexpected answer for an unpurged base");
    FUZZ_CHECK(got_dat == board.HeaderFile(),
               "the header file changed although the base was not purged");
    FUZZ_CHECK(got_bin == board.bin, "the text file changed although the base was not purged");
    FUZZ_CHECK(log_lines == (answer || dat.empty() ? 0u : 1u),
               "the purge logged " + std::to_string(log_lines) + " lines: " + ReadAll(log));
    if (with_qsc && !answer) {
      // A failed purge leaves the cells of the users whose messages the base
      // holds; the others are done with the base and lose theirs.
      std::string want_qsc = qsc;
      for (int32_t u : real_users) {
        if (dat.empty() || test::HeaderOwners(dat, by_sender).count(u) != 0) continue;
        auto at = static_cast<size_t>(u - 1) * 4;
        if (want_qsc.size() < at + 4) want_qsc.resize(at + 4, '\0');
        want_qsc.replace(at, 4, std::string(4, '\0'));
      }
      FUZZ_CHECK(ReadAll(scratch.Msgs("EMAIL.QSC")) == want_qsc,
                 "a failed purge changed the .QSC file beyond the cells of users it is done with");
    }
    return 0;
  }

  // Purged: the kept headers as the model has them, the model's text, then
  // the messages the board stored meanwhile, each pointing at its own text.
  // Text bytes after the last one a header there at the start claims belong
  // to no header (a store that never finished, or one under way): they go
  // after the texts of the messages stored meanwhile. A text the board
  // stored meanwhile into the files the purge watches whose header never
  // came is kept as well, and logged.
  bool unfinished = false;
  for (const Late& m : late) {
    unfinished |= m.offset > 0 && !m.header_written && m.text_at != kAfterTextSwitch;
  }
  const bool exact = ExactTexts(late);
  FUZZ_CHECK(log_lines == (unfinished ? 1u : 0u) || (!exact && log_lines <= 1),
             "a purge that succeeded logged: " + ReadAll(log));
  const std::string start_bin = with_bin ? bin : std::string();
  const size_t claimed = ClaimedEnd(dat, start_bin);
  const test::PurgedBase kept =
      test::PurgeModel(dat, start_bin.substr(0, claimed), real_users, by_sender);
  const std::string residue = start_bin.substr(claimed);
  FUZZ_CHECK(got_dat.size() % mh::kSize == 0, "the header file ends in a partial record");
  FUZZ_CHECK(got_dat.compare(0, kept.dat.size(), kept.dat) == 0,
             "the kept headers differ from the model");
  FUZZ_CHECK(got_bin.compare(0, kept.bin.size(), kept.bin) == 0,
             "the kept text differs from the model");
  FUZZ_CHECK(residue.empty() || got_bin.find(residue, kept.bin.size()) != std::string::npos,
             "the text bytes no header claimed are gone");
  const std::set<int32_t> seen =
      CheckStoredHeaders(got_dat, got_bin, kept.dat.size(), late, exact, "the kept ones");
  int64_t text_bytes = static_cast<int64_t>(kept.bin.size() + residue.size());
  for (const Late& m : late) {
    bool present = seen.count(m.id) != 0;
    if (m.header_written && real_users.count(m.user) == 0) {
      FUZZ_CHECK(present, "message " + std::to_string(m.id) + " stored meanwhile was lost");
    }
    // A text whose header never came stays as bytes that nothing points at.
    bool orphan = m.offset > 0 && !m.header_written;
    if (present || orphan) {
      text_bytes += static_cast<int64_t>(m.text.size());
    }
  }
  FUZZ_CHECK(!exact || static_cast<int64_t>(got_bin.size()) == text_bytes,
             "the text file holds " + std::to_string(got_bin.size()) + " bytes, not " +
                 std::to_string(text_bytes));
  if (with_qsc) {
    std::string got_qsc = ReadAll(scratch.Msgs("EMAIL.QSC"));
    for (int32_t u : real_users) {
      size_t at = static_cast<size_t>(u - 1) * 4;
      FUZZ_CHECK(got_qsc.size() >= at + 4 && got_qsc.compare(at, 4, std::string(4, '\0')) == 0,
                 "the .QSC cell of user " + std::to_string(u) + " is not 0");
    }
  }
  return 0;
}

// A base purged quietly with its archive, then the archive's messages put
// back while the board stores at the moments the input names: the base
// holds what it held before the purge (as the archive gives it back), then
// every message the board stored, once, pointing at its own text; or, when
// the restore fails, the base as the board left it.
int FuzzMessageBaseUndo(const uint8_t* data, size_t size) {
  Input in(data, size);
  BaseCase c = ReadBaseCase(&in);
  Scratch& scratch = TheScratch();
  std::error_code ec;
  PutBase(c);
  const fs::path archives = scratch.root() / "ARC";
  fs::remove_all(archives, ec);

  std::vector<ArchivedMessage> messages;
  {
    ScratchRun run;
    std::string err;
    std::unique_ptr<PurgeArchive> archive =
        PurgeArchive::Create(run.env(), archives.string(), "20250101-000000", &err);
    FUZZ_CHECK(archive != nullptr, "can't make the archive: " + err);
    if (archive == nullptr) return 0;
    if (!DeleteUserMessages(RemovalContext{.env = run.env(), .archive = archive.get()}, c.users,
                            "EMAIL", c.by_sender)) {
      return 0;
    }
    std::vector<ArchiveEntry> done, entries;
    FUZZ_CHECK(archive->Read(kArchivedDone, &done, &err) && archive->Read("EMAIL", &entries, &err),
               "can't read the archive: " + err);
    if (done.empty()) return 0;  // nothing was taken out
    for (const ArchiveEntry& e : entries) {
      if (e.fields.size() == 3) messages.push_back({e.Number(0), e.fields[1], e.fields[2]});
    }
  }
  const std::string purged_dat = ReadAll(scratch.Msgs("EMAIL.DAT"));
  const std::string purged_bin = ReadAll(scratch.Msgs("EMAIL.BIN"));

  std::vector<Late>& late = c.late;
  BoardWrites board{purged_dat, purged_bin, {}, false};
  bool answer = false;
  std::string why;
  {
    ScratchRun run([&](Moment moment) { Store(moment, &late, &board); });
    answer = PutMessagesBack(run.env(), "EMAIL", messages, &why);
  }
  const std::string got_dat = ReadAll(scratch.Msgs("EMAIL.DAT"));
  const std::string got_bin = ReadAll(scratch.Msgs("EMAIL.BIN"));
  for (const auto& entry : fs::directory_iterator(scratch.root() / "MSGS", ec)) {
    std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "EMAIL.DAT" || name == "EMAIL.BIN",
               "putting the messages back left " + name + " behind");
  }
  if (!answer) {
    FUZZ_CHECK(got_dat == board.HeaderFile() && got_bin == board.bin,
               "a restore that failed (" + why + ") changed the base");
    return 0;
  }
  // The texts as far as the purged base's headers claim them get the
  // archived ones back among them; bytes after them that no header claims
  // follow, kept.
  const size_t floor = ClaimedEnd(purged_dat, purged_bin);
  auto [want_dat, want_bin] = WithMessagesBack(purged_dat, purged_bin.substr(0, floor), messages);
  const std::string residue = purged_bin.substr(floor);
  const size_t whole = want_dat.size() / mh::kSize * mh::kSize;
  FUZZ_CHECK(got_dat.compare(0, whole, want_dat, 0, whole) == 0,
             "the headers put back differ from what the archive gives back");
  FUZZ_CHECK(got_bin.compare(0, want_bin.size(), want_bin) == 0,
             "the texts put back differ from what the archive gives back");
  FUZZ_CHECK(residue.empty() || got_bin.find(residue, want_bin.size()) != std::string::npos,
             "the text bytes no header claimed are gone");
  const std::set<int32_t> seen =
      CheckStoredHeaders(got_dat, got_bin, whole, late, ExactTexts(late), "those put back");
  for (const Late& m : late) {
    FUZZ_CHECK(!m.header_written || seen.count(m.id) != 0,
               "message " + std::to_string(m.id) + " stored meanwhile was lost");
  }
  return 0;
}

}  // namespace tamrel::fuzz
