/*
 * Checks how the path configuration is read, repaired from its backup and copied back to it. The
 * tests write chosen bytes as configuration and backup, load them, and compare the returned
 * record, both files and the error log. FaultEnv makes single file operations fail, to show which
 * record is answered then and that the old backup survives. The last test loads through the stored
 * main directory instead of the current one.
 */
#include "board/sys_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "board_builder.h"
#include "fault_env.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::FaultEnv;
using test::LogEntryOf;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr char kNoBackup[] =
    "modNalk GetSysPathsCfg - SYSPATHS.CFG Error; No backup was available to restore.";
constexpr char kNotRestored[] =
    "modNalk GetSysPathsCfg - SYSPATHS.CFG Error; Backup could not be restored.";

// size bytes of a pattern that differs with seed and never repeats within a
// record, so a shifted or foreign byte shows.
std::string Pattern(size_t size, int seed) {
  // Values run from 33 to 122, so a pattern byte is never mistaken for the zeros that pad a short
  // read. Seed 1 starts 34, 41, 48, and seed 2 starts 35, 42, 49.
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(33 + (i * 7 + static_cast<size_t>(seed)) % 90);
  return s;
}

// Compares the whole record through raw, which also covers bytes that belong to no named field.
std::string RawOf(const SystemPaths& p) {
  return std::string(reinterpret_cast<const char*>(p.raw.data()), p.raw.size());
}

// The record expected from a short file: its own bytes, then zeros up to 400, as the loader reads
// into a zeroed buffer.
std::string Padded(const std::string& bytes) {
  std::string s = bytes;
  s.resize(400, '\0');
  return s;
}

// Answers nullopt for a missing file, so one comparison covers both whether the file exists and
// what it holds; an empty file stays distinct from a missing one.
std::optional<std::string> ContentOf(const std::string& path) {
  if (!PathExists(path)) return std::nullopt;
  return ReadFileBytes(path);
}

// Each case gives both files before the call and after it. The longer file has 414 bytes: the
// configuration keeps them, while the record and the backup get the first 400. With a backup of 50
// bytes, the configuration becomes those 50, but the backup is rewritten as the padded 400.
TEST(SysPathsTest, ReadsRepairsAndRefreshesBackup) {
  Env& env = *PlatformEnv();
  const std::string full = Pattern(400, 1);
  const std::string backup = Pattern(400, 2);
  const std::string longer = Pattern(400, 3) + "TRAILING BYTES";
  const std::string short_cfg = Pattern(123, 4);
  struct Case {
    const char* name;
    std::optional<std::string> cfg, bak;
    int16_t want_flag;
    std::string want_record;
    std::optional<std::string> want_cfg, want_bak;
    std::vector<std::string> want_log;
  } cases[] = {
      {"exact 400 bytes, no backup", full, std::nullopt, 0, full, full, full, {}},
      {"exact 400 bytes, old backup overwritten", full, backup, 0, full, full, full, {}},
      {"longer file: first record only",
       longer,
       std::nullopt,
       0,
       longer.substr(0, 400),
       longer,
       longer.substr(0, 400),
       {}},
      {"short file restored from backup", short_cfg, backup, 0, backup, backup, backup, {}},
      {"empty file restored from backup", std::string(), backup, 0, backup, backup, backup, {}},
      {"short backup: zeros beyond its end",
       short_cfg,
       Pattern(50, 5),
       0,
       Padded(Pattern(50, 5)),
       Pattern(50, 5),
       Padded(Pattern(50, 5)),
       {}},
      {"short file, no backup",
       short_cfg,
       std::nullopt,
       0,
       Padded(short_cfg),
       short_cfg,
       Padded(short_cfg),
       {kNoBackup}},
      {"missing file: backup left alone",
       std::nullopt,
       backup,
       -1,
       std::string(400, '\0'),
       std::nullopt,
       backup,
       {"?"}},
      {"missing file, no backup: none made",
       std::nullopt,
       std::nullopt,
       -1,
       std::string(400, '\0'),
       std::nullopt,
       std::nullopt,
       {"?"}},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.cfg) WriteFileBytes(b.MainFile("SYSPATHS.CFG"), *c.cfg);
    if (c.bak) WriteFileBytes(b.MainFile("SYSPATHS.BAK"), *c.bak);
    int16_t failed = 7;
    // The files were written to the main directory and are looked up by bare name, so this relies
    // on the board's main directory being the current one.
    SystemPaths got = GetSysPathsCfg(env, true, &failed);
    EXPECT_EQ(failed, c.want_flag) << c.name;
    EXPECT_EQ(RawOf(got), c.want_record) << c.name;
    // The first and a late field are compared at their offsets, 0 and 320, so a shift in decoding
    // would show even though raw is right.
    EXPECT_EQ(got.main_dir, c.want_record.substr(0, 40)) << c.name;
    EXPECT_EQ(got.attach_dir, c.want_record.substr(320, 40)) << c.name;
    EXPECT_EQ(ContentOf(b.MainFile("SYSPATHS.CFG")), c.want_cfg) << c.name;
    EXPECT_EQ(ContentOf(b.MainFile("SYSPATHS.BAK")), c.want_bak) << c.name;
    std::vector<std::string> log = b.ErrorLog();
    // Stops the test on a mismatch, because the loop below indexes want_log by the position in
    // log.
    ASSERT_EQ(log.size(), c.want_log.size()) << c.name;
    for (size_t i = 0; i < log.size(); ++i) {
      if (c.want_log[i] == "?") {
        // The system's own description of the failure, naming the file.
        EXPECT_EQ(LogEntryOf(log[i]).rfind("modNalk GetSysPathsCfg - ", 0), 0u) << c.name;
        // The system's wording varies, so the entry is checked for the file name alone.
        EXPECT_NE(log[i].find("SYSPATHS.CFG"), std::string::npos) << c.name;
      } else {
        EXPECT_EQ(LogEntryOf(log[i]), c.want_log[i]) << c.name;
      }
    }
  }
}

// When the copy over the short file fails, the record still comes from the backup. The call
// therefore reports success, the configuration keeps its 10 bytes, and the log entry is the one
// trace of the failed copy.
TEST(SysPathsTest, FailedRestoreIsLoggedAndBackupStillServes) {
  BoardBuilder b;
  const std::string backup = Pattern(400, 2);
  WriteFileBytes(b.MainFile("SYSPATHS.CFG"), Pattern(10, 1));
  WriteFileBytes(b.MainFile("SYSPATHS.BAK"), backup);
  FaultEnv env;
  env.FailCopyTo("SYSPATHS.CFG");
  int16_t failed = 7;
  SystemPaths got = GetSysPathsCfg(env, true, &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(RawOf(got), backup);
  EXPECT_EQ(ReadFileBytes(b.MainFile("SYSPATHS.CFG")), Pattern(10, 1));
  EXPECT_EQ(ReadFileBytes(b.MainFile("SYSPATHS.BAK")), backup);
  std::vector<std::string> log = b.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(LogEntryOf(log[0]), kNotRestored);
}

// The first case has a good configuration and fails at the last step, refreshing the backup, so
// the full record is still answered. The second fails while reading the backup, after the 10 bytes
// of the short file were cleared, so the answer is all zeros.
TEST(SysPathsTest, BackupFaultsFailWithRecordAsRead) {
  const std::string full = Pattern(400, 1);
  struct Case {
    const char* name;
    std::string cfg;
    bool fail_bak_read, fail_bak_write;
    std::string want_record;
  } cases[] = {
      {"backup not writable", full, false, true, full},
      {"backup not readable during restore", Pattern(10, 1), true, false, std::string(400, '\0')},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.MainFile("SYSPATHS.CFG"), c.cfg);
    WriteFileBytes(b.MainFile("SYSPATHS.BAK"), Pattern(400, 2));
    FaultEnv env;
    if (c.fail_bak_read) env.FailReads("SYSPATHS.BAK");
    // The backup is written as a work copy that then replaces it.
    if (c.fail_bak_write) env.FailOpen("SYSPATHS.BAK.tamrel-work", OpenMode::kTruncate);
    int16_t failed = 0;
    SystemPaths got = GetSysPathsCfg(env, true, &failed);
    EXPECT_EQ(failed, -1) << c.name;
    EXPECT_EQ(RawOf(got), c.want_record) << c.name;
    // A failed load must leave the old backup as it was, with no work copy beside it.
    EXPECT_EQ(ReadFileBytes(b.MainFile("SYSPATHS.BAK")), Pattern(400, 2)) << c.name;
    EXPECT_FALSE(PathExists(b.MainFile("SYSPATHS.BAK.tamrel-work"))) << c.name;
    std::vector<std::string> log = b.ErrorLog();
    // A single entry also shows that the copy in the second case worked, since a failed one would
    // have logged its own line first.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_NE(log[0].find("modNalk GetSysPathsCfg - "), std::string::npos) << c.name;
    EXPECT_NE(log[0].find("SYSPATHS.BAK"), std::string::npos) << c.name;
  }
}

// Loads with use_current_dir false while the current directory holds a different configuration, so
// the bytes returned tell which directory was read.
TEST(SysPathsTest, LoadedMainDirIsUsedWhenNotCurrentDir) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  const std::string in_main = Pattern(400, 1);
  WriteFileBytes(b.MainFile("SYSPATHS.CFG"), in_main);
  // The current directory holds another configuration that must not be read.
  std::string elsewhere = test::JoinNative(b.root(), "elsewhere");
  WriteFileBytes(test::JoinNative(elsewhere, "SYSPATHS.CFG"), Pattern(400, 9));
  std::filesystem::current_path(elsewhere);
  SystemPaths loaded = b.paths();
  // Spaces around the directory stand for the padding of a stored text field; the path built from
  // it must still lead to the main directory.
  loaded.main_dir = "  " + loaded.main_dir + "   ";
  SetLoadedPaths(loaded);

  int16_t failed = 7;
  SystemPaths got = GetSysPathsCfg(env, false, &failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(RawOf(got), in_main);
  EXPECT_EQ(ReadFileBytes(b.MainFile("SYSPATHS.BAK")), in_main);
  // The backup has to go beside the configuration that was read, not into the current directory.
  EXPECT_FALSE(PathExists(test::JoinNative(elsewhere, "SYSPATHS.BAK")));
}

}  // namespace
}  // namespace tamrel
