#ifndef _WIN32
#include "platform/posix_batch.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "test_util.h"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using test::WriteFileBytes;

// Ids no account of the test machine has: numeric ids need none.
constexpr uid_t kBoardUid = 12345;
constexpr gid_t kBoardGid = 12346;
constexpr uid_t kOtherUid = 23456;

// A main directory holding a batch, both of the running account, mode 0755,
// beside a directory outside it.
class ProgramMayStartTest : public testing::Test {
 public:
  std::string Main() const { return dir_.Sub("main"); }
  std::string Outside() const { return dir_.Sub("outside"); }
  std::string Batch() const { return Main() + "/ACTCLNUP.BAT"; }

 protected:
  void SetUp() override { Reset(); }

  // The directories as above and the batch a file of the main directory.
  void Reset() {
    fs::create_directories(Main() + "/sub");
    fs::create_directories(Outside());
    for (const std::string& dir : {Main(), Main() + "/sub", Outside()}) {
      ::chmod(dir.c_str(), 0755);
    }
    for (const std::string& file : {Batch(), Main() + "/sub/real.sh", Outside() + "/real.sh"}) {
      fs::remove(file);
    }
    WriteFileBytes(Batch(), "#!/bin/sh\n");
    ::chmod(Batch().c_str(), 0755);
  }
  bool MayStart(StartIdentity* who, std::string* why) const {
    return ProgramMayStart(Batch(), who, why);
  }

  test::TempDir dir_;
};

// Whatever lets an account other than the batch's owner and root change
// what runs keeps the batch from starting, named in the reason.
TEST_F(ProgramMayStartTest, WhatOthersCouldChangeIsNotStarted) {
  const struct {
    const char* name;
    std::function<void(const ProgramMayStartTest&)> spoil;
    const char* why;  // empty: it may start
  } cases[] = {
      {"the batch and its directory the account's own", nullptr, ""},
      {"a batch its group may write",
       [](const ProgramMayStartTest& t) { ::chmod(t.Batch().c_str(), 0775); },
       "it may be written by its group or by others (mode 0775)"},
      {"a batch anybody may write",
       [](const ProgramMayStartTest& t) { ::chmod(t.Batch().c_str(), 0757); },
       "it may be written by its group or by others (mode 0757)"},
      {"a main directory anybody may write",
       [](const ProgramMayStartTest& t) { ::chmod(t.Main().c_str(), 0777); },
       "may be written by its group or by others (mode 0777) without the sticky bit"},
      {"a main directory its group may write",
       [](const ProgramMayStartTest& t) { ::chmod(t.Main().c_str(), 0775); },
       "may be written by its group or by others (mode 0775) without the sticky bit"},
      {"a main directory anybody may write, with the sticky bit",
       [](const ProgramMayStartTest& t) { ::chmod(t.Main().c_str(), 01777); }, ""},
      {"a link leading out of the main directory",
       [](const ProgramMayStartTest& t) {
         fs::rename(t.Batch(), t.Outside() + "/real.sh");
         fs::create_symlink(t.Outside() + "/real.sh", t.Batch());
       },
       "it is a link leading out of "},
      {"a link to a batch in a directory of the main directory",
       [](const ProgramMayStartTest& t) {
         fs::rename(t.Batch(), t.Main() + "/sub/real.sh");
         fs::create_symlink("sub/real.sh", t.Batch());
       },
       ""},
      {"a link into a directory of the main directory anybody may write",
       [](const ProgramMayStartTest& t) {
         fs::rename(t.Batch(), t.Main() + "/sub/real.sh");
         fs::create_symlink("sub/real.sh", t.Batch());
         ::chmod((t.Main() + "/sub").c_str(), 0777);
       },
       "sub may be written by its group or by others (mode 0777) without the sticky bit"},
      {"a link that leads nowhere",
       [](const ProgramMayStartTest& t) {
         fs::remove(t.Batch());
         fs::create_symlink(t.Main() + "/gone.sh", t.Batch());
       },
       "it can't be looked at: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (c.spoil) c.spoil(*this);
    StartIdentity who;
    std::string why;
    const bool may = MayStart(&who, &why);
    EXPECT_EQ(may, std::string(c.why).empty()) << why;
    if (!may) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    EXPECT_FALSE(who.other_account);
  }
}

// Run by root, a batch of another account runs as that account; one whose
// directory belongs to a third account, which could put another file in
// its place, is not started.
TEST_F(ProgramMayStartTest, RootStartsAnotherAccountsBatchAsThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  ASSERT_EQ(::chown(Batch().c_str(), kBoardUid, kBoardGid), 0);
  StartIdentity who;
  std::string why;
  ASSERT_TRUE(MayStart(&who, &why)) << why;
  EXPECT_TRUE(who.other_account);
  EXPECT_EQ(who.uid, kBoardUid);
  // No account has the number: the batch's group alone, no home.
  EXPECT_EQ(who.gid, kBoardGid);
  EXPECT_EQ(who.groups, std::vector<gid_t>{kBoardGid});
  EXPECT_EQ(who.user, std::to_string(kBoardUid));
  EXPECT_EQ(who.home, "/");

  // Its group root's, that uid would get root's group: not started.
  ASSERT_EQ(::chown(Batch().c_str(), kBoardUid, 0), 0);
  EXPECT_FALSE(MayStart(&who, &why));
  EXPECT_NE(why.find("which has no account, and to root's group"), std::string::npos) << why;

  // An account of the machine: its group, its groups, its home.
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody != nullptr && nobody->pw_uid != 0) {
    ASSERT_EQ(::chown(Batch().c_str(), nobody->pw_uid, 0), 0);
    ASSERT_TRUE(MayStart(&who, &why)) << why;
    EXPECT_EQ(who.uid, nobody->pw_uid);
    EXPECT_EQ(who.gid, nobody->pw_gid);
    EXPECT_EQ(who.user, "nobody");
    EXPECT_EQ(who.home, nobody->pw_dir);
    EXPECT_NE(std::find(who.groups.begin(), who.groups.end(), nobody->pw_gid), who.groups.end());
    EXPECT_EQ(std::find(who.groups.begin(), who.groups.end(), gid_t{0}), who.groups.end());
  }

  // The main directory of a third account.
  ASSERT_EQ(::chown(Batch().c_str(), kBoardUid, kBoardGid), 0);
  ASSERT_EQ(::chown(Main().c_str(), kOtherUid, kBoardGid), 0);
  EXPECT_FALSE(MayStart(&who, &why));
  EXPECT_NE(why.find("belongs to another account (uid 23456) than the batch's"), std::string::npos)
      << why;
  // Root's, or the batch's owner's, it may be.
  ASSERT_EQ(::chown(Main().c_str(), kBoardUid, kBoardGid), 0);
  EXPECT_TRUE(MayStart(&who, &why)) << why;
}

TEST(EnvironmentForTest, AnotherAccountGetsItsHomeAndNames) {
  StartIdentity self;
  const std::vector<std::string> own = EnvironmentFor(self);
  StartIdentity other;
  other.other_account = true;
  other.user = "board";
  other.home = "/srv/bbs";
  const std::vector<std::string> env = EnvironmentFor(other);
  for (const char* entry : {"HOME=/srv/bbs", "USER=board", "LOGNAME=board"}) {
    EXPECT_EQ(std::count(env.begin(), env.end(), entry), 1) << entry;
  }
  for (const std::string& entry : env) {
    if (entry.starts_with("HOME=") || entry.starts_with("USER=") || entry.starts_with("LOGNAME=")) {
      continue;
    }
    EXPECT_NE(std::find(own.begin(), own.end(), entry), own.end()) << entry;
  }
}

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
