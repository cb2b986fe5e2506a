/*
 * Builds a complete board directory from a set of options and a seed. MakeSampleBoard checks the
 * requested counts, then BoardWriter::Run names the directories, checks that their paths fit and
 * runs the writers one after another until one fails. The order matters: WriteUsers fills users_,
 * from which the later writers draw names and numbers, and WriteMessageBases sets last_message_id,
 * which WriteQsc and WriteDataFiles read. Random data comes from Rng streams, and OutFile adds
 * each file and its bytes to the summary. A failure leaves its reason in err and the files written
 * so far on disk.
 */
#include "testing/sample_board.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/records.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemId[] = "4711";
constexpr char kCrLf[] = "\r\n";
constexpr int64_t kDay = 86400;
constexpr int32_t kNodes = 4;
constexpr int32_t kSeqLimit = 4000000;  // the board's sequence counter wraps here
// MakeLetter starts no new paragraph at 29000 characters or more. A paragraph is at most five
// sentences of up to 64 characters, so the last one and the closing still fit below this bound.
constexpr size_t kMaxText = 30000;

// Independent random streams, so that one count does not shift another's data.
enum Stream : uint64_t {
  // WriteDataFiles, WriteMainFiles and WriteNodesAndText use kMiscStream + 1 to + 3, so
  // kMiscStream has to stay last: a stream added after it would share its numbers with them. The
  // message bases' QSC files use 3 * 16 + 0 to 2, that is 48 to 50, clear of the rest.
  kUserStream = 1,
  kMessageStream,
  kQscStream,
  kVoteStream,
  kFileStream,
  kMiscStream
};

// splitmix64: small and the same on every platform and library.
class Rng {
 public:
  // The factor is odd, so the multiplication modulo 2^64 maps different streams to different
  // values, and for one seed no two streams start from the same state.
  Rng(uint64_t seed, uint64_t stream) : state_(seed ^ (stream * 0xD1B54A32D192ED03ull)) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1, for n > 0.
  int64_t Below(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
  // Both ends are included: Range(1, 5) is 1 + Below(5), so 1 to 5. hi must not be less than lo,
  // or Below would get a number that is not positive.
  int64_t Range(int64_t lo, int64_t hi) { return lo + Below(hi - lo + 1); }
  // The bounds are 64 bits wide so that callers can pass sizes and products unconverted; the
  // result has to fit 32 bits.
  int32_t Range32(int64_t lo, int64_t hi) { return static_cast<int32_t>(Range(lo, hi)); }
  // Takes one draw whatever p is; 0 is never true and 100 always is.
  bool Percent(int64_t p) { return Below(100) < p; }
  // N comes from the table itself, so a table can grow without a count to keep in step. A changed
  // length does change which entries a given seed picks.
  template <size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[Below(static_cast<int64_t>(N))];
  }
  // Printable, never a space or NUL: bytes the tool must carry through.
  template <size_t N>
  void Fill(std::array<uint8_t, N>* bytes) {
    // One draw for each byte, so the size of the filled record decides where the stream stands for
    // the draws that follow.
    for (auto& b : *bytes) b = static_cast<uint8_t>(Range(0x21, 0x7E));
  }

 private:
  uint64_t state_;
};

// The full-width form in MakeHandle relies on the lengths in this table, kNouns and kPlaces: even
// its shortest text, "Sir Mad Fox of the Salt Flats and the Salt Flats", has 48 characters and so
// is long enough to be cut to the field.
constexpr const char* kAdjectives[] = {
    "Silver", "Dark",   "Crimson", "Lone",   "Electric", "Iron",   "Quiet",  "Mad",
    "Lucky",  "Frozen", "Golden",  "Rusty",  "Neon",     "Wild",   "Hidden", "Cosmic",
    "Broken", "Swift",  "Grim",    "Cyber",  "Ancient",  "Blue",   "Savage", "Phantom",
    "Rapid",  "Stormy", "Velvet",  "Hollow", "Blazing",  "Mystic", "Atomic", "Digital"};
constexpr const char* kNouns[] = {
    "Fox",    "Raven",  "Wizard", "Hacker",  "Rider",  "Knight",  "Ghost",  "Falcon",
    "Dragon", "Viper",  "Wolf",   "Modem",   "Pirate", "Ranger",  "Druid",  "Sparrow",
    "Tiger",  "Cobra",  "Mantis", "Phoenix", "Lynx",   "Samurai", "Nomad",  "Sage",
    "Badger", "Jester", "Hawk",   "Outlaw",  "Cipher", "Comet",   "Reaper", "Sysadmin"};
constexpr const char* kPlaces[] = {"Northern Hills", "Seven Seas", "Western Marches",
                                   "Silent Valley",  "Iron Coast", "Misty Mountains",
                                   "Eastern Woods",  "Salt Flats"};
constexpr const char* kFirstNames[] = {
    "John",  "Mary",  "Peter",  "Linda",  "Robert", "Susan", "Michael", "Karen",
    "David", "Nancy", "James",  "Lisa",   "Thomas", "Helen", "Daniel",  "Sandra",
    "Mark",  "Donna", "Paul",   "Carol",  "Steven", "Ruth",  "Kevin",   "Sharon",
    "Brian", "Laura", "George", "Angela", "Edward", "Emma",  "Frank",   "Olga"};
constexpr const char* kLastNames[] = {
    "Smith",  "Johnson", "Miller",   "Davis",  "Wilson", "Moore",   "Taylor", "Anderson",
    "Thomas", "Jackson", "White",    "Harris", "Martin", "Garcia",  "Clark",  "Lewis",
    "Walker", "Hall",    "Young",    "King",   "Wright", "Hill",    "Green",  "Baker",
    "Nelson", "Carter",  "Mitchell", "Turner", "Parker", "Collins", "Evans",  "O'Brien"};
constexpr const char* kSubjects[] = {
    "Hello there",          "Your upload",           "Question about the doors",
    "Meeting on Friday",    "File request",          "Thanks!",
    "Welcome to the board", "Modem settings",        "Game night",
    "Network problems",     "About your post",       "Ratio question",
    "Lost password",        "New release out",       "Chat later?",
    "Weekend plans",        "ANSI art for the menu", "Help with the QWK packer",
    "Message base cleanup", "Happy birthday"};
constexpr const char* kSentences[] = {
    "Thanks for the files you uploaded last week.",
    "I could not get the door game to start on node two.",
    "Did you see the new ANSI screens in the main menu?",
    "My modem keeps dropping the line after about ten minutes.",
    "The file base is getting a little crowded again.",
    "Let me know when you are online so we can chat.",
    "I finally finished the utility I told you about.",
    "The weather here has been terrible all week.",
    "Could you check why my download ratio looks wrong?",
    "We should set up another game night soon.",
    "The net mail from the hub arrived late again today.",
    "I will be away for a few days, so do not wait up.",
    "Your last post in the programming base was spot on.",
    "Is the new release of the packer any better than the old one?",
    "I had to reinstall everything after the hard disk crashed.",
    "Somebody keeps leaving strange oneliners on the board.",
    "The sysop said the board will be down on Sunday for maintenance.",
    "I still have a few of those old magazines if you want them.",
    "Please send me the patch when you have a moment.",
    "That was the best high score I have seen in months."};
constexpr const char* kOneliners[] = {"Greetings from the Western Marches!",
                                      "Anyone up for a game of LORD tonight?",
                                      "Nice board, keep it up!",
                                      "Who took my high score?!",
                                      "Looking for old demo scene disks.",
                                      "Happy new year to all callers!",
                                      "The coffee is strong and the modem is fast.",
                                      "Remember to vote in the new poll.",
                                      "Just passing through... hi everyone.",
                                      "Does anybody still use a 2400 baud modem?"};
constexpr const char* kRemoteSystems[] = {"bbs.example.org", "mail.example.net",
                                          "fidogate.example.com", "retro.example.info"};
constexpr const char* kVersions[] = {"5.00.0412", "2.31.9907", "1.12.0103", "3.04.1011",
                                     "1.00.9812", "4.21.1205", "2.02.0601", "1.45.0805"};

// Changes ASCII letters only and ignores the locale. MakeHandle compares handles in this form, so
// two that differ only in case count as the same.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Str(int64_t v) { return std::to_string(v); }

// 0 to 99 as two digits.
std::string TwoDigits(int64_t v) {
  // Only the last two digits survive: 7 gives "07", and 107 would give "07" as well.
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// The header's date text, "ddd mmm dd, yyyy hh:nn:ss +0000": the sample board
// lives in UTC so that its bytes do not depend on the machine's zone.
std::string DateTextOf(int64_t unix_time) {
  // Starts with Sunday because of the + 4 below: day 0, 1970-01-01, was a Thursday, and (0 + 4) %
  // 7 picks entry 4.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division and remainder give the day and the second of the day only for times from 0 on.
  // MakeSampleBoard refuses a negative now, and the posted times are kept at 0 or above.
  int64_t days = unix_time / kDay;
  int64_t secs = unix_time % kDay;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The year within the era, 0 to 399. The three corrections take out the leap days, which a plain
  // division by 365 would count as part of further years.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on the month lengths repeat in groups of five with 153 days, which this formula and
  // the next one use. For 951782400, day 11016: era 4, doe 146096, yoe 399, doy 365, mp 11, day
  // 29, month 2, year 2000, so the text begins "Tue Feb 29, 2000".
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February. Those
  // two belong to the year begun the March before, so the next line adds one for them.
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return std::string(kDays[(days + 4) % 7]) + " " + kMonths[month - 1] + " " + TwoDigits(day) +
         ", " + Str(year) + " " + TwoDigits(secs / 3600) + ":" + TwoDigits(secs / 60 % 60) + ":" +
         TwoDigits(secs % 60) + " +0000";
}

// Appends words to text as lines of at most 79 characters, each ending CR LF.
void AppendWrapped(std::string_view paragraph, std::string* text) {
  // Line lengths are measured from here, so text must be empty or end with a complete line; a
  // half-written line before it would not be counted.
  size_t line_start = text->size();
  size_t pos = 0;
  while (pos < paragraph.size()) {
    size_t end = paragraph.find(' ', pos);
    if (end == std::string_view::npos) end = paragraph.size();
    std::string_view word = paragraph.substr(pos, end - pos);
    size_t line_len = text->size() - line_start;
    // The 1 is the space before the word: after 70 characters a word of 8 makes 79 and stays, one
    // of 9 moves to the next line. The test for line_len > 0 keeps a word longer than 79 from
    // leaving an empty line before it; such a word is not split.
    if (line_len > 0 && line_len + 1 + word.size() > 79) {
      *text += kCrLf;
      line_start = text->size();
      line_len = 0;
    }
    if (line_len > 0) *text += ' ';
    *text += word;
    // Steps over the one space that ended the word. After the last word this passes the end of the
    // paragraph and stops the loop.
    pos = end + 1;
  }
  *text += kCrLf;
}

// One to five sentences picked independently, so the same one can turn up twice.
std::string MakeParagraph(Rng& rng) {
  std::string p;
  for (int64_t i = rng.Range(1, 5); i > 0; --i) {
    if (!p.empty()) p += ' ';
    p += rng.Pick(kSentences);
  }
  return p;
}

// A letter as a board stores it: wrapped lines, CR LF, a final CR LF.
std::string MakeLetter(Rng& rng, std::string_view to_name, std::string_view from_name) {
  // The name is empty for a recipient known by number alone; the letter then opens with "Hi
  // there,".
  std::string text = "Hi " + std::string(to_name.empty() ? "there" : to_name) + "," + kCrLf;
  text += kCrLf;
  // About one letter in fifty is long, so the text files hold a few large texts among many small
  // ones.
  int64_t paragraphs = rng.Percent(2) ? rng.Range(15, 40) : rng.Range(1, 4);
  for (int64_t i = 0; i < paragraphs && text.size() < kMaxText - 1000; ++i) {
    AppendWrapped(MakeParagraph(rng), &text);
    text += kCrLf;
  }
  text += rng.Percent(50) ? "Regards," : "Cheers,";
  text += kCrLf;
  text += from_name;
  text += kCrLf;
  return text;
}

// ---------------------------------------------------------------------------
// Output files.

struct FileCloser {
  // Covers the paths that return before Close, after a failed Open of a second file for example.
  // Close takes the file away from this deleter because it needs the result of fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A file written front to back through a large buffer.
class OutFile {
 public:
  // Only remembers the path. The calls go Open, Write, Close, and Write may follow only a
  // successful Open, since it uses file_ without a check. The summary must outlive this object.
  OutFile(fs::path path, SampleBoardSummary* summary) : path_(std::move(path)), summary_(summary) {}

  bool Open(std::string* err) {
    // Binary mode keeps Windows from turning the LF of each CR LF into another CR LF. An existing
    // file of this name is emptied.
    file_.reset(std::fopen(path_.string().c_str(), "wb"));
    if (!file_) return Fail(err);
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    // setvbuf has to come before the first write on the stream. The buffer stays ours, so it must
    // live until the file is closed.
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize);
    ++summary_->files;
    return true;
  }
  void Write(const void* data, size_t n) {
    // The result isn't looked at here: a failed write sets the stream's error flag, which stays
    // set until Close reads it. The byte count is of what was handed over.
    std::fwrite(data, 1, n, file_.get());
    summary_->bytes += static_cast<int64_t>(n);
  }
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  template <size_t N>
  void Write(const std::array<uint8_t, N>& bytes) {
    Write(bytes.data(), N);
  }
  bool Close(std::string* err) {
    // Ownership leaves file_ before fclose, so the deleter can't close the file a second time.
    std::FILE* f = file_.release();
    // Has to be read before fclose, after which f is no longer valid. fclose is checked as well,
    // because it writes out the buffer, and a full disk may show up only then.
    bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0) ok = false;
    return ok || Fail(err);
  }

 private:
  // Returns false in every case, so that callers can report and return in one expression.
  bool Fail(std::string* err) {
    *err = "cannot write " + path_.string() + ": " + std::strerror(errno);
    return false;
  }

  fs::path path_;
  SampleBoardSummary* summary_;
  static constexpr size_t kBufferSize = 1 << 20;
  std::unique_ptr<char[]> buffer_;  // outlives file_, which flushes into it on close
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// ---------------------------------------------------------------------------
// The board.

struct UserInfo {
  // What the later writers need of each user, kept in memory so that USERFILE.DAT need not be read
  // back. The handle stays here for deleted users too.
  std::string handle;
  std::string real_name;
  bool deleted = false;
};

// One message before EncodeHeader turns it into a record. from and to are user numbers; to stays 0
// when a network recipient is known only by name.
struct Message {
  int32_t from = 0, to = 0;
  std::string from_name, to_name, to_system, subject, text;
  // 1 is the board itself; MakeEmail sets 2 or 4 for network mail.
  int16_t to_network = 1;
};

class BoardWriter {
 public:
  // Keeps a reference and two pointers and owns none of them, so all three must outlive the
  // writer.
  BoardWriter(const SampleBoardOptions& options, SampleBoardSummary* summary, std::string* err)
      : o_(options), s_(summary), err_(err) {}

  bool Run();

 private:
  fs::path In(const fs::path& dir, const std::string& name) const { return dir / name; }
  // A directory as the board's files name it.
  std::string BoardText(const fs::path& dir) const;
  bool WindowsBatch() const;
  bool WriteFile(const fs::path& path, std::string_view bytes);
  // The ten paths of SYSPATHS.CFG, in field order.
  std::array<fs::path, sys_paths_layout::kFieldCount> SysPathFields() const {
    // The order is the file format: WriteSysPaths stores entry k - 1 as field k. net4_ is not one
    // of the ten, so MakeDirs adds it itself. Valid only after Run has set the directories.
    return {main_, main_ / "DOORS", data_, main_ / "LOGS", text_,
            node_, temp_,           msgs_, attach_,        main_ / "BACKUP"};
  }
  bool MakeDirs();
  bool WriteSysPaths();
  bool WriteUsers();
  void MakeUser(int32_t u, Rng& rng, UserRecord* r);
  std::string MakeHandle(int32_t u, bool full_width, Rng& rng);
  bool WriteHandleLists();
  bool WriteVotes();
  bool WritePersonalFiles();
  bool WriteMessageBases();
  Message MakeEmail(Rng& rng);
  bool WriteQsc(const std::string& base, uint64_t stream);
  bool WriteDataFiles();
  bool WriteMainFiles();
  bool WriteNodesAndText();
  int32_t PickUser(Rng& rng) const;
  int32_t PickLiveUser(Rng& rng) const;

  const SampleBoardOptions& o_;
  SampleBoardSummary* s_;
  std::string* err_;
  fs::path main_, data_, text_, node_, temp_, msgs_, attach_, net4_;
  std::vector<UserInfo> users_;  // users_[0] is user 1
  // Handles in lower case, entered by MakeHandle as it gives them out.
  std::unordered_set<std::string> taken_handles_;
};

// The text form is for the contents of board files; files are opened through the native path. Off
// Windows, with windows_paths set, /tmp/b/DATA becomes Z:\tmp\b\DATA. On Windows the path is
// already in the right form and the option changes nothing.
std::string BoardPathText(const fs::path& dir, bool windows_paths) {
  std::string text = dir.string();
#ifndef _WIN32
  if (windows_paths) {
    // Wine's drive Z: is the root of the Unix file system.
    std::replace(text.begin(), text.end(), '/', '\\');
    text = "Z:" + text;
  }
#else
  (void)windows_paths;
#endif
  return text;
}

std::string BoardWriter::BoardText(const fs::path& dir) const {
  return BoardPathText(dir, o_.windows_paths);
}

// Whether the clean-up script is a cmd.exe batch or a shell script. It follows the same condition
// as the path texts, so the script and the paths inside it suit the same system.
bool BoardWriter::WindowsBatch() const {
#ifdef _WIN32
  return true;
#else
  return o_.windows_paths;
#endif
}

bool BoardWriter::WriteFile(const fs::path& path, std::string_view bytes) {
  OutFile f(path, s_);
  if (!f.Open(err_)) return false;
  f.Write(bytes);
  return f.Close(err_);
}

int32_t BoardWriter::PickUser(Rng& rng) const {
  // The even draw below includes user 1 too: with 100 users the sysop gets 12 + 0.88, about 12.9
  // percent of the picks.
  if (rng.Percent(12)) return 1;  // the sysop gets more than a fair share
  return rng.Range32(1, static_cast<int64_t>(users_.size()));
}

// Draws again until the user isn't deleted. The loop ends because user 1 is never deleted: he has
// security level 255 and no planted trait.
int32_t BoardWriter::PickLiveUser(Rng& rng) const {
  for (;;) {
    int32_t u = PickUser(rng);
    if (!users_[static_cast<size_t>(u - 1)].deleted) return u;
  }
}

bool BoardWriter::MakeDirs() {
  auto dirs = SysPathFields();
  std::vector<fs::path> all(dirs.begin(), dirs.end());
  all.push_back(net4_);
  for (const fs::path& d : all) {
    std::error_code ec;
    // Makes missing parents as well and reports no error for a directory that is already there, so
    // a board can be written over an earlier one.
    fs::create_directories(d, ec);
    if (ec) {
      *err_ = "cannot create " + d.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

bool BoardWriter::WriteSysPaths() {
  const auto fields = SysPathFields();
  std::array<uint8_t, sys_paths_layout::kSize> raw{};
  // Fields are numbered from 1, the array from 0. Run has already checked that each path fits its
  // field.
  for (size_t k = 1; k <= sys_paths_layout::kFieldCount; ++k) {
    PutText(raw.data(), sys_paths_layout::Field(k), BoardText(fields[k - 1]));
  }
  return WriteFile(In(main_, "SYSPATHS.CFG"),
                   std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string BoardWriter::MakeHandle(int32_t u, bool full_width, Rng& rng) {
  std::string h;
  if (u == 1) {
    h = "Sysop";
  } else if (full_width || rng.Percent(2)) {
    // A handle that fills the whole 40-character field, unique by its number.
    std::string suffix = " " + Str(u);
    h = std::string("Sir ") + rng.Pick(kAdjectives) + " " + rng.Pick(kNouns) + " of the " +
        rng.Pick(kPlaces) + " and the " + rng.Pick(kPlaces);
    // Leaves room for the number: for user 51 the suffix " 51" takes 3 of the 40 characters, so 37
    // are kept.
    h = h.substr(0, user_layout::kHandle.width - suffix.size());
    // A cut just after a word would leave two spaces in a row. The space is dropped and "#" fills
    // its place, so the handle still has full width: 36 characters and " #51" make 40.
    if (h.back() == ' ') {
      h.pop_back();
      suffix = " #" + Str(u);
    }
    h += suffix;
  } else {
    std::string adj = rng.Pick(kAdjectives), noun = rng.Pick(kNouns);
    switch (rng.Below(4)) {
      case 0:
        h = adj + noun;
        break;
      case 1:
        h = adj + " " + noun;
        break;
      case 2:
        h = "The " + adj + " " + noun;
        break;
      default:
        h = noun + Str(rng.Range(1, 99));
        break;
    }
  }
  // insert tells in second whether the handle was new. If it was taken, the user number is added,
  // and if that is taken too, random digits follow until the handle is free. The set holds each
  // handle given out, so no two users share one.
  if (!taken_handles_.insert(Lower(h)).second) {
    h += " " + Str(u);
    while (!taken_handles_.insert(Lower(h)).second) h += Str(rng.Below(10));
  }
  return h;
}

std::string MakeFlagText(Rng& rng) {
  std::string flags(user_layout::kFlags.width, ' ');
  if (rng.Percent(35)) return flags;
  // The two ways of storing flags: in place, where each letter has its own position (C is always
  // the third character), or packed from the left in the order drawn.
  bool packed = rng.Percent(40);  // letters in any order from the left, as some editors store them
  size_t next = 0;
  // Up to six draws. A letter drawn twice counts once: in place it is written over itself, packed
  // it is found and skipped. So next stays at 6 or below.
  for (int64_t i = rng.Range(1, 6); i > 0; --i) {
    char c = static_cast<char>('A' + rng.Below(26));
    if (!packed) {
      flags[static_cast<size_t>(c - 'A')] = c;
    } else if (flags.find(c) == std::string::npos) {
      flags[next++] = c;
    }
  }
  return flags;
}

int16_t MakeSecurityLevel(int32_t u, Rng& rng) {
  // Repeated entries are weights: 20 stands three times among 14 values and is picked about three
  // times as often as 5.
  static constexpr int16_t kCommon[] = {5, 10, 10, 20, 20, 20, 30, 50, 50, 100, 100, 150, 200, 250};
  if (u == 1) return 255;
  // In thousandths: 3 percent get level 0, 2 percent 255, 2 percent 1 and 1.5 percent 254. The
  // remaining 91.5 percent take a value from kCommon.
  int64_t p = rng.Below(1000);
  if (p < 30) return 0;
  if (p < 50) return 255;
  if (p < 70) return 1;
  if (p < 85) return 254;
  return kCommon[rng.Below(static_cast<int64_t>(std::size(kCommon)))];
}

// Four percent never called. The others fall with equal chance into one of four ranges, so small
// counts are as common as large ones; an even draw up to 20000 would give hardly any below 100.
int32_t MakeCalls(Rng& rng) {
  if (rng.Percent(4)) return 0;
  switch (rng.Below(4)) {
    case 0:
      return rng.Range32(1, 10);
    case 1:
      return rng.Range32(11, 100);
    case 2:
      return rng.Range32(101, 1000);
    default:
      return rng.Range32(1001, 20000);
  }
}

int32_t MakeLastCall(int64_t now, int32_t calls, Rng& rng) {
  // 0 stands for no call at all, which is why a computed time below 1 is raised to 1 further down.
  if (calls == 0) return 0;
  int64_t p = rng.Below(100);
  int64_t days = p < 25   ? rng.Range(0, 6)
                 : p < 50 ? rng.Range(7, 90)
                 : p < 75 ? rng.Range(91, 730)
                          : rng.Range(731, 3000);
  // The second term moves the time back by less than a day, so that calls don't all fall at the
  // same time of day. The result is at most now, which MakeSampleBoard keeps within 32 bits.
  int64_t t = now - days * kDay - rng.Below(kDay);
  return static_cast<int32_t>(t < 1 ? 1 : t);
}

// A few users at fixed places carry the traits that every board should show,
// whatever the seed.
enum class Trait { kNone, kDeleted, kLevelZero, kNeverCalled, kFullWidthHandle };

Trait PlantedTrait(int32_t u, int32_t users) {
  // From 20 users on, the four places are different and none is user 1. With 20 users they are 8,
  // 10, 12 and 16: for 37 percent, 1 + 19 * 37 / 100 = 1 + 7.
  if (users < 20) return Trait::kNone;
  auto at = [&](int64_t percent) { return u == 1 + (int64_t{users} - 1) * percent / 100; };
  if (at(37)) return Trait::kDeleted;
  if (at(50)) return Trait::kFullWidthHandle;
  if (at(61)) return Trait::kLevelZero;
  if (at(83)) return Trait::kNeverCalled;
  return Trait::kNone;
}

// Fills the record and appends the matching UserInfo. It has to be called for users 1, 2, 3 and so
// on in order, since users_ is indexed by number and forwarding looks up earlier entries.
void BoardWriter::MakeUser(int32_t u, Rng& rng, UserRecord* r) {
  const Trait trait = PlantedTrait(u, o_.users);
  UserInfo info;
  info.handle = MakeHandle(u, trait == Trait::kFullWidthHandle, rng);
  info.real_name =
      std::string(rng.Pick(kFirstNames)) +
      (rng.Percent(10) ? std::string(" ") + static_cast<char>('A' + rng.Below(26)) + "."
                       : std::string()) +
      " " + rng.Pick(kLastNames);
  r->handle = info.handle;
  r->real_name = info.real_name;
  r->security_level = MakeSecurityLevel(u, rng);
  // Both traits put the level at 0, but only kDeleted deletes the user: the other plants a live
  // user with level 0.
  if (trait == Trait::kDeleted || trait == Trait::kLevelZero) r->security_level = 0;
  // Of the users who drew level 0 by chance, about half are deleted. So each deleted user has
  // level 0, but level 0 alone doesn't mean deleted. A user with a planted trait other than
  // kDeleted stays live.
  info.deleted = trait == Trait::kDeleted ||
                 (trait == Trait::kNone && r->security_level == 0 && rng.Percent(50));
  r->deleted = static_cast<int16_t>(info.deleted ? 1 : 0);
  r->flags = info.deleted ? std::string(user_layout::kFlags.width, ' ') : MakeFlagText(rng);
  if (u == 1) r->flags = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  r->cleared_on_delete = info.deleted ? 0 : rng.Range32(1, 99999);

  r->calls = u == 1 ? rng.Range32(5000, 20000) : MakeCalls(rng);
  // Set before last_call is worked out, so that MakeLastCall sees 0 calls and returns 0.
  if (trait == Trait::kNeverCalled) r->calls = 0;
  r->last_call = u == 1 ? static_cast<int32_t>(std::max<int64_t>(1, o_.now - 3600))
                        : MakeLastCall(o_.now, r->calls, rng);
  // Between 0.01 and 3 posts a call: 200 calls and a draw of 150 give 200 * 150 / 100 = 300 posts.
  r->posts =
      rng.Percent(30) ? 0 : static_cast<int32_t>(int64_t{r->calls} * rng.Range(1, 300) / 100);
  r->emails_sent = r->calls == 0 ? 0 : rng.Range32(0, r->calls);
  // The + 1 keeps the range valid for a user with few or no calls: 0 / 2 + 1 = 1. Someone who
  // never called can therefore still have an upload, and a download in the same way.
  r->uploads = rng.Percent(50) ? 0 : rng.Range32(1, r->calls / 2 + 1);
  r->downloads = rng.Percent(20) ? 0 : rng.Range32(1, int64_t{r->calls} * 3 + 1);
  // At most 10001 uploads of 3000 KB and 60001 downloads of 3000 KB, so both products fit 32 bits.
  r->upload_kb = static_cast<int32_t>(int64_t{r->uploads} * rng.Range(20, 3000));
  r->download_kb = static_cast<int32_t>(int64_t{r->downloads} * rng.Range(20, 3000));

  r->forward_name.clear();
  r->forward_system.clear();
  r->forward_user_number = 0;
  r->forward_network = 0;
  r->email_forward = 0;
  int64_t fw = rng.Below(100);
  // For u = 2 the range 2 to u - 1 would be empty, so user 2 can only reach the remote branch,
  // with 3 percent instead of 1. Nobody forwards to user 1 or to himself.
  if (u > 2 && !info.deleted && fw < 2) {
    // Forwarding to an earlier local user, whose handle is known by now.
    r->email_forward = 1;
    r->forward_user_number = rng.Range32(2, u - 1);
    // users_ holds exactly the u - 1 users made before this one. The target may be a deleted user,
    // whose handle is still known here.
    r->forward_name = users_[static_cast<size_t>(r->forward_user_number - 1)].handle;
    r->forward_system = kSystemId;
    r->forward_network = 1;
  } else if (u > 1 && !info.deleted && fw < 3) {
    r->email_forward = 1;
    r->forward_name = std::string(rng.Pick(kFirstNames)) + " " + rng.Pick(kLastNames);
    r->forward_system = rng.Pick(kRemoteSystems);
    r->forward_network = 4;
  }
  r->signature1.clear();
  r->signature2.clear();
  if (rng.Percent(40)) r->signature1 = "-= " + info.handle + " =-";
  if (rng.Percent(20)) r->signature2 = std::string("Greetings,") + kCrLf + info.handle + kCrLf;
  // Comes last because it empties info, whose handle the signatures use.
  users_.push_back(std::move(info));
}

// Writes both files in one pass, one record and one index entry a user, so record u of either file
// belongs to user u.
bool BoardWriter::WriteUsers() {
  OutFile dat(In(data_, "USERFILE.DAT"), s_), idx(In(data_, "USERFILE.IDX"), s_);
  if (!dat.Open(err_) || !idx.Open(err_)) return false;
  Rng rng(o_.seed, kUserStream);
  users_.reserve(static_cast<size_t>(o_.users));
  std::array<uint8_t, user_layout::kSize> record;
  std::array<uint8_t, user_index_layout::kSize> entry;
  for (int32_t u = 1; u <= o_.users; ++u) {
    UserRecord r;
    rng.Fill(&r.raw);
    MakeUser(u, rng, &r);
    EncodeUserRecord(r, record.data());
    dat.Write(record);

    UserIndexRecord e;
    e.real_name = r.real_name;
    // Only the index loses the handle of a deleted user; the record in USERFILE.DAT keeps it.
    e.handle = r.deleted ? kDeletedMarker : r.handle;
    // The index holds 16 bits: beyond 32767 the number wraps, as the board's would.
    e.user_number = static_cast<int16_t>(u);
    EncodeUserIndexRecord(e, entry.data());
    idx.Write(entry);
    if (r.deleted) ++s_->deleted_users;
  }
  return dat.Close(err_) && idx.Close(err_);
}

bool BoardWriter::WriteHandleLists() {
  OutFile uip(In(main_, "HANDLES.UIP"), s_), fid(In(net4_, "HANDLES.FID"), s_);
  if (!uip.Open(err_) || !fid.Open(err_)) return false;
  Rng rng(o_.seed, kMiscStream);
  for (size_t i = 0; i < users_.size(); ++i) {
    const UserInfo& user = users_[i];
    // Deleted users are in neither list, but the numbers of those after them don't move up: number
    // comes from the place in users_.
    if (user.deleted) continue;
    std::string number = Str(static_cast<int64_t>(i) + 1);
    uip.Write(user.handle + "," + number + "," + user.real_name + "," + kSystemId + kCrLf);
    if (rng.Percent(30)) {
      // Starts with the real name and has the handle third, the other way round from HANDLES.UIP.
      // About three in ten live users are listed.
      fid.Write(user.real_name + "," + number + "," + user.handle + "," + rng.Pick(kRemoteSystems) +
                kCrLf);
    }
  }
  return uip.Close(err_) && fid.Close(err_);
}

bool BoardWriter::WriteVotes() {
  Rng rng(o_.seed, kVoteStream);
  for (int32_t n = 1; n <= o_.votes; ++n) {
    // The newest vote was opened after the last tenth of the users joined:
    // its file ends before the user file does.
    size_t cells = users_.size();
    // With 100 users the last file has 100 - 10 = 90 cells; below ten users cells / 10 is 0 and
    // nothing is cut. A single vote keeps its full length, so that one file covers all users.
    if (n == o_.votes && n > 1) cells = std::max<size_t>(1, cells - cells / 10);
    OutFile f(In(data_, "VOTE" + Str(n) + ".DAT"), s_);
    if (!f.Open(err_)) return false;
    std::array<uint8_t, vote_layout::kCellSize> cell;
    for (size_t i = 0; i < cells; ++i) {
      // 0 is no answer, which deleted users always have. For them the condition is settled before
      // rng is asked, so they take no draw.
      int16_t answer =
          static_cast<int16_t>(users_[i].deleted || rng.Percent(40) ? 0 : rng.Range(1, 5));
      PutInt16(cell.data(), Int16Field{0}, answer);
      f.Write(cell);
    }
    if (!f.Close(err_)) return false;
  }
  return true;
}

bool BoardWriter::WritePersonalFiles() {
  Rng rng(o_.seed, kFileStream);
  for (size_t i = 0; i < users_.size(); ++i) {
    // About one live user in ten gets files. Deleted users have none and take no draw.
    if (users_[i].deleted || !rng.Percent(10)) continue;
    const std::string u = Str(static_cast<int64_t>(i) + 1);
    const std::string& handle = users_[i].handle;
    std::string macros = std::string("MACRO1=Thanks for calling, ") + handle + "!" + kCrLf +
                         "MACRO2=" + rng.Pick(kOneliners) + kCrLf;
    std::string more = std::string("LASTREAD=") + Str(rng.Range(1, 5000)) + kCrLf;
    std::string book;
    for (int64_t k = rng.Range(1, 5); k > 0; --k) {
      // PickUser, not PickLiveUser: an address book may name a deleted user, its own owner, or the
      // same user twice.
      int32_t other = PickUser(rng);
      book += users_[static_cast<size_t>(other - 1)].handle + "," + Str(other) + kCrLf;
    }
    std::string irc = "NICK=" + handle + kCrLf + "CHANNEL=#nalk" + kCrLf + "AWAY=0" + kCrLf;
    if (!WriteFile(In(data_, "MM" + u + ".1"), macros) ||
        !WriteFile(In(data_, "MM" + u + ".2"), more) ||
        !WriteFile(In(data_, "AB" + u + ".DAT"), book) ||
        !WriteFile(In(data_, "IRC" + u + ".DAT"), irc)) {
      return false;
    }
    // Counts users, not files: each has four.
    ++s_->users_with_files;
  }
  return true;
}

Message BoardWriter::MakeEmail(Rng& rng) {
  Message m;
  // The sender is always live, while the recipient further down comes from PickUser and may be
  // deleted or be the sender himself.
  m.from = PickLiveUser(rng);
  const UserInfo& sender = users_[static_cast<size_t>(m.from - 1)];
  m.from_name = sender.handle;
  m.subject = std::string(rng.Percent(30) ? "Re: " : "") + rng.Pick(kSubjects);
  std::string greeting;
  // Four percent of the letters go to a network, about half to each of the two.
  if (rng.Percent(4)) {
    if (rng.Percent(50)) {
      // Network 2 is of kind 1: the recipient is known by number alone.
      m.to_network = 2;
      // A number on the remote system, not one of users_. to_name and greeting stay empty, so the
      // letter begins "Hi there,".
      m.to = rng.Range32(1, 5000);
      m.to_system = "2:" + Str(rng.Range(200, 299)) + "/" + Str(rng.Range(1, 999));
    } else {
      // Network 4 is of kind 4 with real names: named recipient, real-name sender.
      m.to_network = 4;
      m.to_name = std::string(rng.Pick(kFirstNames)) + " " + rng.Pick(kLastNames);
      m.to_system = rng.Pick(kRemoteSystems);
      // Replaced before MakeLetter runs, so the signature under the text agrees with the name in
      // the header.
      m.from_name = sender.real_name;
      greeting = m.to_name;
    }
  } else {
    m.to = PickUser(rng);
    m.to_name = users_[static_cast<size_t>(m.to - 1)].handle;
    m.to_system = kSystemId;
    greeting = m.to_name;
  }
  m.text = MakeLetter(rng, greeting, m.from_name);
  return m;
}

// text_offset is stored as given: the caller passes 0 for a text that is not in the text file. The
// length is still that of the letter.
void EncodeHeader(const Message& m, int32_t posted, int32_t id, std::string_view base,
                  int32_t text_offset, uint8_t* h) {
  namespace L = message_header_layout;
  std::memset(h, 0, L::kSize);  // the spare fields, Spare8 and Spare9 stay NUL
  PutInt32(h, L::kFromUserNo, m.from);
  PutInt32(h, L::kToUserNo, m.to);
  PutText(h, L::kFromName, m.from_name);
  PutText(h, L::kToName, m.to_name);
  PutText(h, L::kFromSystemId, kSystemId);
  PutText(h, L::kToSystemId, m.to_system);
  PutInt16(h, L::kFromNetwork, 1);
  PutInt16(h, L::kToNetwork, m.to_network);
  PutInt32(h, L::kPostedTime, posted);
  PutInt32(h, L::kMessageId, id);
  PutText(h, L::kSubject, m.subject);
  PutText(h, L::kDateText, DateTextOf(posted));
  PutInt32(h, L::kSentCopyFlag, base == "SNTEMAIL" ? 1 : 0);
  PutText(h, L::kAttachName, "");
  PutText(h, L::kAttachPath, "");
  PutText(h, L::kTextBase, base);
  PutInt32(h, L::kTextOffset, text_offset);
  PutInt32(h, L::kTextLength, static_cast<int32_t>(m.text.size()));
}

bool BoardWriter::WriteMessageBases() {
  // The order ties the arrays below together: index 0, 1 or 2 means the same base in dat, bin,
  // left and bin_length.
  static constexpr const char* kBases[] = {"EMAIL", "SNTEMAIL", "ONELINE"};
  // All six files stay open together because the messages of the three bases are written in mixed
  // order.
  std::vector<std::unique_ptr<OutFile>> dat, bin;
  for (const char* base : kBases) {
    dat.push_back(std::make_unique<OutFile>(In(msgs_, std::string(base) + ".DAT"), s_));
    bin.push_back(std::make_unique<OutFile>(In(msgs_, std::string(base) + ".BIN"), s_));
    if (!dat.back()->Open(err_) || !bin.back()->Open(err_)) return false;
  }
  Rng rng(o_.seed, kMessageStream);
  int64_t left[3] = {o_.emails, o_.sent_emails, o_.oneliners};
  int64_t bin_length[3] = {0, 0, 0};
  const int64_t total = left[0] + left[1] + left[2];
  // The messages of the last two years, in the order the board stored them.
  const int64_t span = 730 * kDay;
  // One hour more than the span is taken off, so the last message still lies before now. For a
  // small now the start is held at 1.
  const int64_t start = std::max<int64_t>(1, o_.now - span - 3600);
  int32_t id = rng.Range32(1000, 5000);
  std::array<uint8_t, message_header_layout::kSize> header;
  for (int64_t i = 0; i < total; ++i) {
    // Each message still to be made has the same chance, so the bases mix in proportion to their
    // counts and all end exactly at them. With 3, 2 and 1 left, 0 to 2 mean EMAIL, 3 and 4
    // SNTEMAIL and 5 ONELINE; a base with none left can't be picked.
    int64_t pick = rng.Below(left[0] + left[1] + left[2]);
    size_t b = pick < left[0] ? 0 : pick < left[0] + left[1] ? 1 : 2;
    --left[b];
    Message m;
    if (b == 2) {
      // A oneliner has its writer as recipient too, so it belongs to the same user whether
      // messages are matched by sender or by recipient.
      m.from = m.to = PickLiveUser(rng);
      m.from_name = m.to_name = users_[static_cast<size_t>(m.from - 1)].handle;
      m.to_system = kSystemId;
      m.text = std::string(rng.Pick(kOneliners)) + kCrLf;
    } else {
      m = MakeEmail(rng);
    }
    // Network e-mail lives only in the spool: no text in EMAIL.BIN.
    bool spooled_only = b == 0 && m.to_network != 1;
    // Offsets count from 1, which leaves 0 free for no text. After a first text of 120 bytes the
    // next one has offset 121.
    int64_t offset = spooled_only ? 0 : bin_length[b] + 1;
    // Checked before anything is written for the message. Text offsets and lengths are 32-bit
    // fields, so a text may end at INT32_MAX at the latest.
    if (bin_length[b] + static_cast<int64_t>(m.text.size()) > INT32_MAX) {
      *err_ =
          std::string("the texts of ") + kBases[b] + " would pass 2 GiB; ask for fewer messages";
      return false;
    }
    // An even step plus a random part that is no longer than the step, so times never go
    // backwards. With three messages the step is 21024000 seconds and the random part at most
    // 15768000.
    int64_t posted = start + i * span / total + rng.Below(span / (total + 1) + 1);
    id += rng.Percent(5) ? rng.Range32(2, 20) : 1;  // numbers drawn for other bases
    // Numbers start again at 1, so a later message can have a lower one than those before it.
    if (id >= kSeqLimit) id = 1;
    // The cap matters when now is less than two years after 1970: start is then held at 1 and the
    // later times would pass now.
    EncodeHeader(m, static_cast<int32_t>(std::min<int64_t>(posted, o_.now)), id, kBases[b],
                 static_cast<int32_t>(offset), header.data());
    dat[b]->Write(header);
    if (!spooled_only) {
      bin[b]->Write(m.text);
      bin_length[b] += static_cast<int64_t>(m.text.size());
    } else {
      ++s_->network_emails;
    }
  }
  // WriteQsc and WriteDataFiles read this, so it must be set before either runs. With no messages
  // it is the first number drawn.
  s_->last_message_id = id;
  for (size_t b = 0; b < 3; ++b) {
    if (!dat[b]->Close(err_) || !bin[b]->Close(err_)) return false;
  }
  for (size_t b = 0; b < 3; ++b) {
    if (!WriteQsc(kBases[b], kQscStream * 16 + b)) return false;
  }
  return true;
}

bool BoardWriter::WriteQsc(const std::string& base, uint64_t stream) {
  OutFile f(In(msgs_, base + ".QSC"), s_);
  if (!f.Open(err_)) return false;
  Rng rng(o_.seed, stream);
  std::array<uint8_t, qsc_layout::kCellSize> cell;
  for (size_t i = 0; i < users_.size(); ++i) {
    // One cell for each user, deleted ones included; three in ten hold 0 and the others a number
    // no higher than the last message number. The max keeps the range from being empty.
    int32_t value = rng.Percent(30) ? 0 : rng.Range32(1, std::max(1, s_->last_message_id));
    PutInt32(cell.data(), Int32Field{0}, value);
    f.Write(cell);
  }
  return f.Close(err_);
}

bool BoardWriter::WriteDataFiles() {
  Rng rng(o_.seed, kMiscStream + 1);
  std::array<uint8_t, 4> seq;
  PutInt32(seq.data(), Int32Field{0}, s_->last_message_id);

  std::array<uint8_t, stats_layout::kSize> stats;
  // The whole record is random first; the counts then overwrite their own fields. The other way
  // round the counts would be lost.
  rng.Fill(&stats);
  // The second value is at most a tenth of the first: for a total of 1000 it is 0 to 100.
  auto put_pair = [&](Int32Field first, Int32Field second, int64_t total) {
    PutInt32(stats.data(), first, static_cast<int32_t>(total));
    PutInt32(stats.data(), second, static_cast<int32_t>(rng.Below(total / 10 + 1)));
  };
  put_pair(stats_layout::kFileCount1, stats_layout::kFileCount2, rng.Range(100, 20000));
  put_pair(stats_layout::kMessageCount1, stats_layout::kMessageCount2, rng.Range(1000, 90000));
  // At least the number of e-mails and sent e-mails made here, added in 64 bits before it is cut
  // to the field.
  put_pair(stats_layout::kEmailCount1, stats_layout::kEmailCount2,
           int64_t{o_.emails} + o_.sent_emails + rng.Range(0, 5000));

  // Networks 1, 2 and 4 are the values MakeEmail puts into to_network, and each has its NET file
  // below. A network added here needs both.
  std::string networks = std::string("1,1,NalkNet,Regional network,NALKNET,30,Y,0") + kCrLf +
                         "2,1,FidoLink,FidoNet gateway 2:250/1,FIDO,60,Y,0" + kCrLf +
                         "4,4,InterMail,Internet e-mail gateway,INET,15,N,1" + kCrLf;
  std::string net1 = std::string("; NalkNet settings") + kCrLf + "SYSTEMID=" + kSystemId + kCrLf +
                     "SYSTEMNAME=The Sample Board" + kCrLf + "HUB=1" + kCrLf;
  std::string net2 = std::string("SYSTEMID=2:250/117") + kCrLf + "HUB=2:250/1" + kCrLf;
  std::string net4 = "NETDIR=" + BoardText(net4_) + kCrLf + "DOMAIN=sample.example.org" + kCrLf +
                     "REALNAMES=1" + kCrLf;
  // The chain stops at the first file that can't be written, with the reason already in err_. The
  // last two files are empty on purpose: they only have to exist.
  return WriteFile(In(data_, "DBSEQ.DAT"),
                   std::string_view(reinterpret_cast<const char*>(seq.data()), seq.size())) &&
         WriteFile(In(data_, "STATTOSK.DAT"),
                   std::string_view(reinterpret_cast<const char*>(stats.data()), stats.size())) &&
         WriteFile(In(data_, "NETWORKS.LST"), networks) && WriteFile(In(data_, "NET.1"), net1) &&
         WriteFile(In(data_, "NET.2"), net2) && WriteFile(In(data_, "NET.4"), net4) &&
         WriteFile(In(data_, "VALIDATE.0"), "") && WriteFile(In(data_, "SPOOL.NET"), "");
}

// Single-quoted for the POSIX shell.
std::string ShellQuote(const std::string& s) {
  // Inside single quotes the shell takes each character as it stands except the quote itself. That
  // one closes the text, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool BoardWriter::WriteMainFiles() {
  Rng rng(o_.seed, kMiscStream + 2);
  std::array<uint8_t, nlk_data_layout::kSize> stamp;
  PutText(stamp.data(), nlk_data_layout::kHeader, "NLK500");
  for (size_t k = 1; k <= nlk_data_layout::kSlotCount; ++k) {
    PutText(stamp.data(), nlk_data_layout::Slot(k), rng.Pick(kVersions));
  }
  // Follows the loop so that no random version can take its place.
  PutText(stamp.data(), nlk_data_layout::kTamrelSlot, "1.0.110905");  // an older run of the tool
  if (!WriteFile(In(main_, "NLKDATA.DAT"),
                 std::string_view(reinterpret_cast<const char*>(stamp.data()), stamp.size()))) {
    return false;
  }
  std::string script;
  if (WindowsBatch()) {
    // Several runs go at once, and two cmd.exe appending to one file can
    // write at the same end: each run writes a file of its own, CLEANUP.<n>.
    // The redirection goes first: in "echo 5>file" cmd would read "5>" as a
    // redirection of handle 5.
    script = std::string("@echo off") + kCrLf +
             "rem Clean-up after a deleted user; the argument is the user number." + kCrLf + ">\"" +
             BoardText(temp_ / "CLEANUP.") + "%1\" echo %1" + kCrLf;
  } else {
    // Lines end with LF alone: after a CR the system would look for an interpreter whose name ends
    // in that CR. $1 is left for the script to expand, while the path is quoted here.
    script =
        "#!/bin/sh\n# Clean-up after a deleted user; the argument is the user number.\n"
        "echo \"$1\" >> " +
        ShellQuote((temp_ / "cleanup.log").string()) + "\n";
  }
  fs::path bat = In(main_, "ACTCLNUP.BAT");
  if (!WriteFile(bat, script)) return false;
  // Executable, and writable by its owner alone, in a main directory no
  // other account may write (whatever the umask): a batch others could
  // change is not started.
  std::error_code ec;
  // Replaces the mode instead of adding to it, so nothing is left of what the umask gave. The file
  // has to exist by now.
  fs::permissions(bat, fs::perms(0755), fs::perm_options::replace, ec);
  if (!ec) {
    // Takes away only these two rights and leaves the others of the directory as they are. It runs
    // only if the first change worked, so ec still holds the first error.
    fs::permissions(main_, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  }
  if (ec) {
    *err_ = "cannot make " + bat.string() + " executable: " + ec.message();
    return false;
  }
  return true;
}

bool BoardWriter::WriteNodesAndText() {
  Rng rng(o_.seed, kMiscStream + 3);
  OutFile control(In(node_, "CONTROL.DAT"), s_);
  if (!control.Open(err_)) return false;
  std::array<uint8_t, node_layout::kSize> node;
  for (int32_t n = 0; n < kNodes; ++n) {
    // Before the online user is put in, since it fills the whole record.
    rng.Fill(&node);
    // The sysop on node 0, a caller on node 1, nobody on the others.
    int32_t online = n == 0 ? 1 : n == 3 ? -1 : 0;
    // Looks for a live caller other than the sysop, for node 1 only. On a board where user 1 is
    // the only live user each try gives 1, so the limit ends the loop and the node stays at 0.
    for (int tries = 0; n == 1 && online == 0 && tries < 100; ++tries) {
      int32_t u = PickLiveUser(rng);
      if (u != 1) online = u;
    }
    PutInt32(node.data(), node_layout::kOnlineUser, online);
    control.Write(node);
  }
  if (!control.Close(err_)) return false;
  std::string tagline = std::string("... The Sample Board: where the modems never sleep.") + kCrLf +
                        "... Running on Nalk." + kCrLf + kCrLf;
  std::string footer = std::string("--") + kCrLf +
                       "Sent from The Sample Board, telnet sample.example.org" + kCrLf + kCrLf;
  return WriteFile(In(text_, "TAGLINE.1"), tagline) && WriteFile(In(text_, "FOOTER.TXT"), footer);
}

bool BoardWriter::Run() {
  // Made absolute first, so that the paths stored in the board's files don't depend on the current
  // directory.
  main_ = fs::path(SampleBoardMainDir(o_.dir));
  data_ = main_ / "DATA";
  text_ = main_ / "TEXT";
  node_ = main_ / "NODE";
  temp_ = main_ / "TEMP";
  msgs_ = main_ / "MSGS";
  attach_ = main_ / "ATTACH";
  net4_ = main_ / "NET4";
  s_->main_dir = BoardText(main_);
  // Done before anything is created, so a directory that is too long leaves nothing behind. The
  // text as stored is measured: the "Z:" in front of a Wine path counts for two characters.
  for (const fs::path& p : SysPathFields()) {
    const std::string text = BoardText(p);
    if (text.size() > sys_paths_layout::kFieldWidth) {
      *err_ = "the board path " + text + " has " + Str(static_cast<int64_t>(text.size())) +
              " characters, but SYSPATHS.CFG holds at most " +
              Str(static_cast<int64_t>(sys_paths_layout::kFieldWidth)) +
              "; use a shorter directory";
      return false;
    }
  }
  // WriteUsers has to precede every step that draws on users_, and WriteMessageBases has to
  // precede WriteDataFiles, which stores the last message number. The directories come first
  // because no writer makes its own.
  return MakeDirs() && WriteSysPaths() && WriteUsers() && WriteHandleLists() && WriteVotes() &&
         WritePersonalFiles() && WriteMessageBases() && WriteDataFiles() && WriteMainFiles() &&
         WriteNodesAndText();
}

// Both bounds are allowed, and on failure the message names the option and its limits.
bool CheckCount(const char* name, int64_t value, int64_t lo, int64_t hi, std::string* err) {
  if (value >= lo && value <= hi) return true;
  *err = std::string(name) + " must lie between " + Str(lo) + " and " + Str(hi);
  return false;
}

}  // namespace

std::string SampleBoardMainDir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec).lexically_normal();
  // A path that ends in a separator has no file name: /srv/board/ is cut to /srv/board, so both
  // spellings give the same board. The root is its own parent and stays as it is.
  if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p.string();
}

bool MakeSampleBoard(const SampleBoardOptions& options, SampleBoardSummary* summary,
                     std::string* err) {
  *summary = SampleBoardSummary{};
  if (options.dir.empty()) {
    *err = "no board directory given";
    return false;
  }
  // The first bad value is reported and the rest are not looked at. At least one user is needed
  // because the sysop is always user 1. now must fit 32 bits, the width of the times in the
  // records.
  if (!CheckCount("users", options.users, 1, kSampleMaxUsers, err) ||
      !CheckCount("emails", options.emails, 0, kSampleMaxMessages, err) ||
      !CheckCount("sntemail", options.sent_emails, 0, kSampleMaxMessages, err) ||
      !CheckCount("oneline", options.oneliners, 0, kSampleMaxMessages, err) ||
      !CheckCount("votes", options.votes, 0, kSampleMaxVotes, err) ||
      !CheckCount("now", options.now, 0, INT32_MAX, err)) {
    return false;
  }
  // The writer lives only for this call, so it can hold on to options, summary and err without
  // copying them.
  return BoardWriter(options, summary, err).Run();
}

// The counts asked for come from the options, those that chance decided from the summary. It makes
// sense only after MakeSampleBoard has succeeded, since a failed run leaves the summary part
// filled.
std::string SampleBoardSummaryLine(const SampleBoardOptions& o, const SampleBoardSummary& s) {
  return "make_board: wrote " + s.main_dir + ": " + Str(o.users) + " users (" +
         Str(s.deleted_users) + " deleted), " + Str(o.emails) + " e-mails (" +
         Str(s.network_emails) + " network), " + Str(o.sent_emails) + " sent, " + Str(o.oneliners) +
         " oneliners, " + Str(o.votes) + " vote files, personal files for " +
         Str(s.users_with_files) + " users, last message number " + Str(s.last_message_id) + "; " +
         Str(s.files) + " files, " + Str(s.bytes) + " bytes";
}

}  // namespace tamrel
