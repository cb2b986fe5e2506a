/*
 * Writes archives into a temporary directory through the platform's Env and checks what comes back
 * from them. Entries and states are read through a second PurgeArchive opened on the first one's
 * folder, the way an undo meets an archive that another run left. The naming test makes several
 * archives under one root and compares their names with what ListArchives finds there.
 */
#include "removal/purge_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "test_util.h"

namespace tamrel {
namespace {

class PurgeArchiveTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Sub(kArchiveDirName); }
  test::TempDir dir_;
};

TEST_F(PurgeArchiveTest, EntriesComeBackAsWritten) {
  Env& env = *PlatformEnv();
  std::string err;
  auto archive = PurgeArchive::Create(env, Root(), "20261213-031500", &err);
  ASSERT_NE(archive, nullptr) << err;
  // The length is given because the bytes begin with a zero: taken as a C string, the literal
  // would come out empty.
  const std::string binary("\0\r\n\xff text", 9);
  ASSERT_TRUE(archive->Add("EMAIL", {int64_t{7}, binary, std::string()}, &err)) << err;
  // A negative number has to keep its sign through its 8 bytes, and 70000 bytes is more than a
  // 16-bit length could count.
  ASSERT_TRUE(archive->Add("EMAIL", {int64_t{-1}, std::string(70000, 'x')}, &err)) << err;
  ASSERT_TRUE(archive->Add("CELLS", {"VOTE1.DAT", int64_t{12}, int64_t{3}}, &err)) << err;
  ASSERT_TRUE(archive->Flush(&err)) << err;

  PurgeArchive again(env, archive->dir());
  std::vector<ArchiveEntry> entries;
  ASSERT_TRUE(again.Read("EMAIL", &entries, &err)) << err;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Number(0), 7);
  EXPECT_EQ(entries[0].fields[1], binary);
  EXPECT_EQ(entries[0].fields[2], "");
  EXPECT_EQ(entries[1].Number(0), -1);
  EXPECT_EQ(entries[1].fields[1].size(), 70000u);
  ASSERT_TRUE(again.Read("CELLS", &entries, &err)) << err;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields[0], "VOTE1.DAT");
  EXPECT_EQ(entries[0].Number(2), 3);
  // Nothing was added to LINES, so its file is absent: that reads as success with no entries. The
  // vector still holds the CELLS entry here, so Read must also empty it.
  ASSERT_TRUE(again.Read("LINES", &entries, &err)) << err;
  EXPECT_TRUE(entries.empty());
}

// A death while an entry goes down leaves part of it: the reader keeps the
// entries before it, whatever byte the file ends at.
TEST_F(PurgeArchiveTest, AnEntryCutShortIsLeftOut) {
  Env& env = *PlatformEnv();
  std::string err;
  auto archive = PurgeArchive::Create(env, Root(), "20261213-031500", &err);
  ASSERT_NE(archive, nullptr) << err;
  ASSERT_TRUE(archive->Add("USERS", {int64_t{5}, "record", "index"}, &err));
  const std::string path = Root() + "/" + archive->Name() + "/USERS";
  const std::string one = test::ReadFileBytes(path);
  ASSERT_TRUE(archive->Add("USERS", {int64_t{6}, "second record", "second index"}, &err));
  const std::string two = test::ReadFileBytes(path);
  for (size_t cut = one.size(); cut < two.size(); ++cut) {
    test::WriteFileBytes(path, two.substr(0, cut));
    std::vector<ArchiveEntry> entries;
    ASSERT_TRUE(PurgeArchive(env, archive->dir()).Read("USERS", &entries, &err));
    ASSERT_EQ(entries.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(entries[0].Number(0), 5);
  }
}

TEST_F(PurgeArchiveTest, PurgesInTheSameSecondGetFoldersOfTheirOwnListedInOrder) {
  Env& env = *PlatformEnv();
  std::string err;
  std::vector<std::string> made;
  // The second stamp is the earliest, so the order of making differs from the order of listing,
  // and the repeated stamp has to get -2 and then -3.
  for (const char* stamp :
       {"20261213-031500", "20261101-235959", "20261213-031500", "20261213-031500"}) {
    auto archive = PurgeArchive::Create(env, Root(), stamp, &err);
    ASSERT_NE(archive, nullptr) << err;
    made.push_back(archive->Name());
  }
  EXPECT_EQ(made, (std::vector<std::string>{"20261213-031500", "20261101-235959",
                                            "20261213-031500-2", "20261213-031500-3"}));
  // Neither of these may be listed: a folder whose name is no stamp, and a plain file whose name
  // is one and would sort first.
  std::filesystem::create_directory(Root() + "/not-an-archive");
  test::WriteFileBytes(Root() + "/20260101-000000", "a file, not a folder");
  std::vector<std::string> listed;
  ASSERT_TRUE(ListArchives(env, Root(), &listed));
  EXPECT_EQ(listed, (std::vector<std::string>{"20261101-235959", "20261213-031500",
                                              "20261213-031500-2", "20261213-031500-3"}));
}

TEST_F(PurgeArchiveTest, StateIsKeptAcrossOpens) {
  Env& env = *PlatformEnv();
  std::string err;
  // The one-digit parts are padded with zeros (3 gives 03), which keeps the order of names the
  // order of time.
  auto archive = PurgeArchive::Create(env, Root(), ArchiveStamp(2026, 12, 3, 4, 5, 6), &err);
  ASSERT_NE(archive, nullptr) << err;
  EXPECT_EQ(archive->Name(), "20261203-040506");
  EXPECT_EQ(archive->State(), "");
  ASSERT_TRUE(archive->SetState("COMPLETE", &err)) << err;
  EXPECT_EQ(PurgeArchive(env, archive->dir()).State(), "COMPLETE");
  // Both states are eight letters long, so the second covers the first exactly.
  ASSERT_TRUE(archive->SetState("RESTORED", &err)) << err;
  EXPECT_EQ(PurgeArchive(env, archive->dir()).State(), "RESTORED");
}

}  // namespace
}  // namespace tamrel
