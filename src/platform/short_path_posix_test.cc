// Short (8.3) names on POSIX file systems.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file_util.h"
#include "platform/env.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::TempDir;
using test::WriteFileBytes;

// Asks with a backslash path and cuts the directory off the answer. An answer that doesn't begin
// with that directory comes back whole in angle brackets, so the comparison fails and shows it; an
// empty answer gives "<>".
std::string ShortNameOf(const TempDir& dir, const std::string& name) {
  std::string path = dir.path() + "\\" + name;
  std::string short_path = PlatformEnv()->ShortPath(path);
  std::string prefix = dir.path() + "\\";
  if (short_path.rfind(prefix, 0) != 0) return "<" + short_path + ">";
  return short_path.substr(prefix.size());
}

TEST(EnvPosixTest, ShortPathOfANameThatIsAlreadyShort) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"README.TXT", "README.TXT"},     {"readme.txt", "README.TXT"},
      {"Makefile", "MAKEFILE"},         {"A", "A"},
      {"12345678.abc", "12345678.ABC"}, {"x_y-z!.$#", "X_Y-Z!.$#"},
  };
  // All the cases share one directory: readme.txt is asked for with README.TXT already written,
  // and still gets the plain upper-cased name, not a numbered one.
  for (const Case& c : cases) {
    WriteFileBytes(dir.path() + "/" + c.name, "x");
    EXPECT_EQ(ShortNameOf(dir, c.name), c.want) << c.name;
  }
}

// Spaces, plus and equals signs and all dots but the last drop out, then the base is cut to six
// characters and the extension to three: "Big Picture.jpeg" gives BIGPIC, ~1 and JPE. A leading
// dot starts no extension.
TEST(EnvPosixTest, ShortPathOfALongName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"My Report.txt", "MYREPO~1.TXT"},
      {"longfilename.txt", "LONGFI~1.TXT"},
      {"Big Picture.jpeg", "BIGPIC~1.JPE"},
      {"a.b.c.txt", "ABC~1.TXT"},
      {"name.", "NAME~1"},
      {".profile", "PROFIL~1"},
      {"no+plus=.txt", "NOPLUS~1.TXT"},
      {"nine char", "NINECH~1"},
      {"x.t x", "X~1.TX"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so that no earlier file can take the number 1.
    TempDir dir;
    WriteFileBytes(dir.path() + "/" + c.name, "x");
    EXPECT_EQ(ShortNameOf(dir, c.name), c.want) << c.name;
  }
}

TEST(EnvPosixTest, ShortPathNumbersPastTakenNames) {
  TempDir dir;
  // Report b is written before a, so the order of creation can't pass for the order of names. The
  // lower-case myrepo~2.txt still uses up number 2.
  for (const char* name :
       {"MYREPO~1.TXT", "myrepo~2.txt", "My Report b.txt", "My Report a.txt", "Other Name.txt"}) {
    WriteFileBytes(dir.path() + "/" + name, "x");
  }
  // Long names take the free numbers in the order of their names.
  EXPECT_EQ(ShortNameOf(dir, "My Report a.txt"), "MYREPO~3.TXT");
  EXPECT_EQ(ShortNameOf(dir, "My Report b.txt"), "MYREPO~4.TXT");
  // Numbers are counted for each base: OTHERN starts at 1.
  EXPECT_EQ(ShortNameOf(dir, "Other Name.txt"), "OTHERN~1.TXT");
}

TEST(EnvPosixTest, ShortPathPastNineShortensTheBase) {
  TempDir dir;
  for (int i = 1; i <= 9; ++i) {
    WriteFileBytes(dir.path() + "/LONGNA~" + std::to_string(i) + ".TXT", "x");
  }
  WriteFileBytes(dir.path() + "/Long Name.txt", "x");
  // "~10" takes three of the eight characters, which leaves five for the base.
  EXPECT_EQ(ShortNameOf(dir, "Long Name.txt"), "LONGN~10.TXT");
}

TEST(EnvPosixTest, ShortPathKeepsTheDirectoryAndFindsTheNameInAnyCase) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/Sub Dir");
  WriteFileBytes(dir.path() + "/Sub Dir/Long File.txt", "x");
  // Only the last component is shortened; "Sub Dir" and the separators come back as given.
  EXPECT_EQ(PlatformEnv()->ShortPath(dir.path() + "\\Sub Dir\\LONG FILE.TXT"),
            dir.path() + "\\Sub Dir\\LONGFI~1.TXT");
  EXPECT_EQ(PlatformEnv()->ShortPath(dir.path() + "/Sub Dir/Long File.txt"),
            dir.path() + "/Sub Dir/LONGFI~1.TXT");
}

TEST(EnvPosixTest, ShortPathOfAMissingFileIsEmpty) {
  Env& env = *PlatformEnv();
  TempDir dir;
  EXPECT_EQ(PlatformEnv()->ShortPath(dir.path() + "\\Missing File.txt"), "");
  EXPECT_EQ(PlatformEnv()->ShortPath(""), "");
  EXPECT_EQ(ShortPathOf(env, dir.path() + "\\Missing File.txt"), "");
}

TEST(EnvPosixTest, ShortPathOfAsksThePlatform) {
  Env& env = *PlatformEnv();
  TempDir dir;
  WriteFileBytes(dir.path() + "/Long Name.txt", "x");
  EXPECT_EQ(FileNameOf(ShortPathOf(env, dir.path() + "\\Long Name.txt")), "LONGNA~1.TXT");
}

}  // namespace
}  // namespace tamrel

#endif  // _WIN32
