// /WARN end to end: the built executable on a generated board, run on the
// days of a warned purge through faketime (the run's clock starts at a
// chosen moment), the board's users aged as the days go by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_state.h"
#include "tamrel_run.h"
#include "test_util.h"
#include "testing/sample_board.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;

constexpr int64_t kDay = 86400;
// Day 0 of the purge: 2026-03-01 12:00:00 UTC.
constexpr int64_t kDay0 = 1772366400;
constexpr char kSubject[] = "Your account will be removed";

// "mm-dd-yyyy" of a moment in UTC, as the report and the e-mail write dates.
std::string DateOf(int64_t unix_seconds) {
  using namespace std::chrono;
  const year_month_day d{floor<days>(sys_seconds{seconds{unix_seconds}})};
  char text[16];
  std::snprintf(text, sizeof text, "%02u-%02u-%04d", static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()), static_cast<int>(d.year()));
  return text;
}

// faketime's start for noon of day n after day 0 (same clock, UTC).
std::string NoonOfDay(int64_t n) {
  using namespace std::chrono;
  const year_month_day d{floor<days>(sys_seconds{seconds{kDay0 + n * kDay}})};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u 12:00:00", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

class WarnE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::FakeTimeAvailable()) {
#ifdef _WIN32
      GTEST_SKIP() << "a Windows run can't be given a clock of its own";
#else
      FAIL() << "faketime is missing (scripts/install-deps.sh installs it)";
#endif
    }
    dir_ = root_.Sub("board");
    SampleBoardOptions options;
    options.dir = dir_;
    options.users = 40;
    options.emails = 60;
    options.sent_emails = 10;
    options.oneliners = 5;
    options.now = kDay0;
    SampleBoardSummary summary;
    std::string err;
    ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
    fs::remove(fs::path(dir_) / "ACTCLNUP.BAT");
    std::vector<int32_t> live = LiveUsers();
    ASSERT_GE(live.size(), 12u);
    // Everybody called a month ago, at level 10; then the cast of the story,
    // by days away on day 0 of /NOTCALLED=365 /WARN=14:
    for (int32_t n : live) SetUser(n, -30);
    inside_ = {live[1], live[2], live[3]};  // 355, 360 and 364 days: warned
    selected_ = {live[4], live[5]};         // 365 and 400: selected, warned first
    later_ = live[6];                       // 340: warned on day 14
    edge_ = live[7];                        // 350: one day short of the warning
    exempt_ = live[8];                      // 400, but /KEEP
    caller_ = inside_[0];                   // calls on day 5
    const std::map<int32_t, int64_t> away = {
        {inside_[0], 355},   {inside_[1], 360}, {inside_[2], 364}, {selected_[0], 365},
        {selected_[1], 400}, {later_, 340},     {edge_, 350},      {exempt_, 400}};
    for (const auto& [n, days] : away) SetUser(n, -days);
    command_ = "/NOTCALLED=365 /WARN=14 /KEEP=" + std::to_string(exempt_);
  }

  std::string UserFile() const { return (fs::path(dir_) / "DATA" / "USERFILE.DAT").string(); }

  std::vector<int32_t> LiveUsers() const {
    const std::string bytes = ReadFileBytes(UserFile());
    std::vector<int32_t> live;
    for (size_t at = 0; at + user_layout::kSize <= bytes.size(); at += user_layout::kSize) {
      if (GetInt16(reinterpret_cast<const uint8_t*>(bytes.data()) + at, user_layout::kDeleted) ==
          0) {
        live.push_back(static_cast<int32_t>(at / user_layout::kSize + 1));
      }
    }
    return live;
  }

  // The user's last call at noon of day `day` (from day 0; before it when
  // negative), level 10.
  void SetUser(int32_t n, int64_t day) {
    std::string bytes = ReadFileBytes(UserFile());
    auto* record =
        reinterpret_cast<uint8_t*>(bytes.data()) + static_cast<size_t>(n - 1) * user_layout::kSize;
    PutInt32(record, user_layout::kLastCall, static_cast<int32_t>(kDay0 + day * kDay));
    PutInt16(record, user_layout::kSecurityLevel, 10);
    test::WriteFileBytes(UserFile(), bytes);
  }

  std::string Handle(int32_t n) const {
    const std::string bytes = ReadFileBytes(UserFile());
    return Trim(GetText(reinterpret_cast<const uint8_t*>(bytes.data()) +
                            static_cast<size_t>(n - 1) * user_layout::kSize,
                        user_layout::kHandle));
  }

  static std::string Trim(const std::string& s) {
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
  }

  // The run of that day; its exit status is the one given.
  test::TamrelRun RunOnDay(int64_t day, const std::string& extra = "", int status = 0) {
    test::TamrelRunOptions options;
    options.utc = true;
    options.fake_time = NoonOfDay(day);
    test::TamrelRun r = test::RunBuiltTamrel(dir_, command_ + extra, options);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    return r;
  }

  // The warnings in the e-mail base, by recipient: the text of each.
  std::map<int32_t, std::vector<std::string>> Warnings() const {
    const std::string msgs = (fs::path(dir_) / "MSGS").string();
    std::string problem, orphan;
    const auto messages = test::ReadBaseMessages(
        ReadFileBytes(msgs + "/EMAIL.DAT"), ReadFileBytes(msgs + "/EMAIL.BIN"), &problem, &orphan);
    EXPECT_EQ(problem, "");
    std::map<int32_t, std::vector<std::string>> found;
    for (const test::BaseMessage& m : messages) {
      const auto* header = reinterpret_cast<const uint8_t*>(m.header.data());
      if (Trim(GetText(header, message_header_layout::kSubject)) != kSubject) continue;
      EXPECT_EQ(GetInt32(header, message_header_layout::kFromUserNo), 1);
      found[GetInt32(header, message_header_layout::kToUserNo)].push_back(m.text);
    }
    return found;
  }

  std::set<int32_t> Deleted() const {
    const std::vector<int32_t> live = LiveUsers();
    std::set<int32_t> gone;
    for (int32_t n : all_live_) {
      if (std::find(live.begin(), live.end(), n) == live.end()) gone.insert(n);
    }
    return gone;
  }

  // The users of the report's lines before the warned section, and in it.
  static std::set<int32_t> PurgeLines(const std::string& out) {
    return test::ReportedUsers(out.substr(0, out.find("Warned, kept for now:")));
  }
  static std::set<int32_t> WarnedLines(const std::string& out) {
    size_t at = out.find("Warned, kept for now:");
    std::set<int32_t> users;
    if (at == std::string::npos) return users;
    std::istringstream lines(out.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // "    12 Handle ...  07-14-2026": the number right-aligned in six columns.
      const std::string number = line.substr(0, 6);
      if (line.size() != 61 || line[6] != ' ' ||
          number.find_first_not_of(' ') == std::string::npos ||
          number.find_first_not_of(" 0123456789") != std::string::npos) {
        continue;
      }
      users.insert(std::stoi(number));
    }
    return users;
  }

  static std::set<int32_t> Keys(const std::map<int32_t, std::vector<std::string>>& m) {
    std::set<int32_t> keys;
    for (const auto& [k, v] : m) keys.insert(k);
    return keys;
  }

  test::TempDir root_;
  std::string dir_;
  std::string command_;
  std::vector<int32_t> inside_, selected_, all_live_;
  int32_t later_ = 0, edge_ = 0, exempt_ = 0, caller_ = 0;
};

TEST_F(WarnE2eTest, AWarnedPurgeOverThreeWeeks) {
  all_live_ = LiveUsers();
  const std::set<int32_t> first = {inside_[0], inside_[1], inside_[2], selected_[0], selected_[1]};
  const std::string purge_date = DateOf(kDay0 + 14 * kDay);

  // Day 0, a dry run: who would be warned, and not a byte changed. (The
  // first run of all keeps a backup of the paths, as every run does.)
  RunOnDay(0, " /DRYRUN");
  test::BoardFiles before = test::ReadBoard(dir_);
  test::TamrelRun dry = RunOnDay(0, " /DRYRUN");
  EXPECT_NE(dry.out.find("0 user(s) would be purged."), std::string::npos) << dry.out;
  EXPECT_NE(
      dry.out.find("5 user(s) would be warned; they could be purged from " + purge_date + "."),
      std::string::npos)
      << dry.out;
  EXPECT_EQ(WarnedLines(dry.out), first) << dry.out;
  EXPECT_EQ(test::DifferingFiles(before, test::ReadBoard(dir_)), std::vector<std::string>{});

  // Day 0: one e-mail to each user within 14 days of the purge, none purged.
  test::TamrelRun day0 = RunOnDay(0);
  EXPECT_EQ(PurgeLines(day0.out), std::set<int32_t>{}) << day0.out;
  EXPECT_EQ(WarnedLines(day0.out), first) << day0.out;
  const std::string closing = "5 user(s) warned; they can be purged from " + purge_date + ".";
  EXPECT_NE(day0.out.find(closing), std::string::npos) << day0.out;
  EXPECT_NE(ReadFileBytes((fs::path(dir_) / "DATA" / "TAMREL.LOG").string()).find(closing),
            std::string::npos);
  EXPECT_EQ(Deleted(), std::set<int32_t>{});
  auto warnings = Warnings();
  ASSERT_EQ(Keys(warnings), first);
  for (int32_t n : first) {
    ASSERT_EQ(warnings[n].size(), 1u) << n;
    const std::string& text = warnings[n][0];
    EXPECT_NE(text.find(Handle(n)), std::string::npos) << text;
    EXPECT_NE(text.find(purge_date), std::string::npos) << text;
  }
  EXPECT_NE(warnings[inside_[0]][0].find(DateOf(kDay0 - 355 * kDay)), std::string::npos);
  EXPECT_NE(warnings[selected_[1]][0].find(DateOf(kDay0 - 400 * kDay)), std::string::npos);

  // Later the same day: nobody gets a second e-mail.
  const test::BoardFiles after_day0 = test::ReadBoard(dir_);
  test::TamrelRun again = RunOnDay(0);
  EXPECT_NE(again.out.find("5 user(s) warned before; each can be purged from the date shown."),
            std::string::npos)
      << again.out;
  EXPECT_EQ(Warnings(), warnings);
  EXPECT_EQ(test::ReadBoard(dir_).at("MSGS/EMAIL.DAT"), after_day0.at("MSGS/EMAIL.DAT"));

  // Day 5: one of them calls. Day 10: nobody is purged yet; the user away
  // 360 days now is warned, to go on day 24; the caller is no longer listed.
  SetUser(caller_, 5);
  test::TamrelRun day10 = RunOnDay(10);
  EXPECT_EQ(PurgeLines(day10.out), std::set<int32_t>{}) << day10.out;
  EXPECT_EQ(Deleted(), std::set<int32_t>{});
  std::set<int32_t> listed = first;
  listed.erase(caller_);
  listed.insert(edge_);
  EXPECT_EQ(WarnedLines(day10.out), listed) << day10.out;
  EXPECT_NE(day10.out.find("1 user(s) warned; they can be purged from " +
                           DateOf(kDay0 + 24 * kDay) + "."),
            std::string::npos)
      << day10.out;
  auto edge_warned = warnings;
  edge_warned[edge_] = Warnings()[edge_];
  EXPECT_EQ(Warnings(), edge_warned);

  // Day 14: exactly the warned who did not call go; the user away 354 days
  // now is warned; the caller and the exempt user are left alone.
  test::TamrelRun day14 = RunOnDay(14);
  std::set<int32_t> purged = first;
  purged.erase(caller_);
  EXPECT_EQ(PurgeLines(day14.out), purged) << day14.out;
  EXPECT_EQ(Deleted(), purged);
  EXPECT_EQ(WarnedLines(day14.out), (std::set<int32_t>{later_, edge_})) << day14.out;
  warnings = Warnings();
  EXPECT_EQ(warnings[later_].size(), 1u);
  EXPECT_EQ(warnings[edge_].size(), 1u);
  EXPECT_EQ(warnings[caller_].size(), 1u);
  EXPECT_EQ(warnings.count(exempt_), 0u);

  // Day 356: the caller is away 351 days and needs a warning of its own
  // before a purge; the two warned on day 14 go. The others called lately.
  for (int32_t n : LiveUsers()) {
    if (n != caller_ && n != later_ && n != edge_) SetUser(n, 350);
  }
  test::TamrelRun day356 = RunOnDay(356);
  EXPECT_EQ(PurgeLines(day356.out), (std::set<int32_t>{later_, edge_})) << day356.out;
  EXPECT_EQ(WarnedLines(day356.out), std::set<int32_t>{caller_}) << day356.out;
  warnings = Warnings();
  ASSERT_EQ(warnings[caller_].size(), 2u);
  EXPECT_NE(warnings[caller_][1].find(DateOf(kDay0 + 5 * kDay)), std::string::npos);
  EXPECT_NE(warnings[caller_][1].find(DateOf(kDay0 + 370 * kDay)), std::string::npos);
  EXPECT_EQ(Deleted().count(caller_), 0u);
  EXPECT_EQ(Deleted().count(exempt_), 0u);
}

// The warnings file spoilt between two runs: the run logs it, purges nobody
// for a warning it can't trust and warns again; the next one trusts the new
// file.
TEST_F(WarnE2eTest, ADamagedWarningsFileWarnsAgainAndPurgesNone) {
  all_live_ = LiveUsers();
  RunOnDay(0);
  const std::string path = (fs::path(dir_) / "DATA" / "TAMREL.WRN").string();
  std::string text = ReadFileBytes(path);
  ASSERT_FALSE(text.empty());
  test::WriteFileBytes(path, text.substr(0, text.size() / 2));
  // The damage is logged, and the run ends as one that met a problem.
  test::TamrelRun r = RunOnDay(14, "", 1);
  EXPECT_NE(r.out.find("is damaged"), std::string::npos) << r.out;
  EXPECT_EQ(PurgeLines(r.out), std::set<int32_t>{}) << r.out;
  EXPECT_EQ(Deleted(), std::set<int32_t>{});
  const std::string log = ReadFileBytes((fs::path(dir_) / "NLKERROR.LOG").string());
  EXPECT_NE(log.find("TAMREL.WRN is damaged"), std::string::npos) << log;
  EXPECT_EQ(ReadFileBytes((fs::path(dir_) / "DATA" / "TAMRELWN.BAD").string()),
            text.substr(0, text.size() / 2));
  for (const auto& [user, texts] : Warnings()) {
    if (user == later_ || user == edge_) continue;
    EXPECT_EQ(texts.size(), 2u) << user;  // warned on day 0 and again on day 14
  }
  // Warned again on day 14, they go on day 28.
  test::TamrelRun day28 = RunOnDay(28);
  EXPECT_FALSE(PurgeLines(day28.out).empty()) << day28.out;
}

}  // namespace
}  // namespace tamrel
