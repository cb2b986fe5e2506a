#include "removal/base_replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_builder.h"
#include "common/text.h"
#include "fault_env.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/message_base_purge.h"
#include "removal/message_base_test_util.h"
#include "removal/purge_archive.h"
#include "removal/restore_users.h"
#include "test_util.h"
#include "testing/message_base_model.h"
#include "testing/sleepless_env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

using namespace mbtest;  // NOLINT(google-build-using-namespace)

// ---------------------------------------------------------------------------
// Replacing a base's two files, and settling a replacement left part-way.

TEST_F(MessageBasePurgeTest, LeftoverUndoFileBlocksThePurge) {
  Env& env = sleepless_;
  std::mt19937 rng(12);
  Base base;
  AddMessage(rng, &base, 1, 2, "one\r\n");
  Write("EMAIL", base);
  WriteFileBytes(Path("EMAIL", ".DAT.tamrel-undo"), "old");
  EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false));
  EXPECT_TRUE(SameBase(Read("EMAIL"), base));
  EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".DAT.tamrel-undo")), "old");
  EXPECT_EQ(LogEntries().size(), 1u);
}

TEST_F(MessageBasePurgeTest, RemoveLeftoverWorkFiles) {
  Env& env = sleepless_;
  for (const char* name : {"EMAIL.DAT.tamrel-work", "oneline.bin.TAMREL-WORK", "EMAIL.DAT",
                           "SNTEMAIL.DAT.tamrel-undo", "tamrel-work"}) {
    WriteFileBytes(b_.MessageFile(name), "x");
  }
  RemoveLeftoverWorkFiles(env, b_.paths().message_dir);
  EXPECT_EQ(Files(),
            (std::set<std::string>{"EMAIL.DAT", "SNTEMAIL.DAT.tamrel-undo", "tamrel-work"}));
  std::vector<std::string> log = LogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("modNalk RemoveLeftoverWorkFiles - "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("SNTEMAIL.DAT.tamrel-undo"), std::string::npos) << log[0];
}

// ---------------------------------------------------------------------------
// Replacements that a run left unfinished, as the next run finds them.

// Every way a run can leave the replacement of a base's two files, and what
// the next run's start makes of it: dropped before the header file was
// replaced, finished once both were, undone in between (keeping what the
// board appended to the base meanwhile).
TEST_F(MessageBasePurgeTest, TheNextRunSettlesAReplacementLeftAtAnyStep) {
  Env& env = sleepless_;
  std::mt19937 rng(21);
  Base old = Generate(2121, {20, 50});
  old.dat.resize(old.dat.size() / kHeaderSize * kHeaderSize);
  const Base purged = Model(old, {2}, false);
  ASSERT_FALSE(purged == old);
  const std::string record = "Tamrel is replacing EMAIL.DAT and EMAIL.BIN.\r\nKEPT=" +
                             std::to_string(purged.dat.size() / kHeaderSize) + "\r\n";
  // A message the board stored after the header file was replaced: its text
  // went to the end of the text file still in place.
  const std::string late_text = RandomText(rng, 33);
  const std::string late = Header(rng, 1, 3, static_cast<int32_t>(old.bin.size() + 1),
                                  static_cast<int32_t>(late_text.size()));
  struct Case {
    const char* name;
    Base base;
    std::map<std::string, std::string> left;  // files beside it, by suffix
    Base want;
  } cases[] = {
      {"record written",
       old,
       {{".DAT.tamrel-work", purged.dat}, {".BIN.tamrel-work", purged.bin}},
       old},
      {"previous header file named",
       old,
       {{".DAT.tamrel-work", purged.dat},
        {".BIN.tamrel-work", purged.bin},
        {".DAT.tamrel-undo", old.dat}},
       old},
      {"header file replaced",
       {purged.dat, old.bin},
       {{".BIN.tamrel-work", purged.bin}, {".DAT.tamrel-undo", old.dat}},
       old},
      {"header file replaced, then the board stored a message",
       {purged.dat + late, old.bin + late_text},
       {{".BIN.tamrel-work", purged.bin}, {".DAT.tamrel-undo", old.dat}},
       {old.dat + late, old.bin + late_text}},
      {"putting the previous header file back",
       {purged.dat, old.bin},
       {{".DAT.tamrel-back", old.dat}, {".DAT.tamrel-undo", old.dat}},
       old},
      {"both files replaced", purged, {{".DAT.tamrel-undo", old.dat}}, purged},
      {"only the record left", purged, {}, purged},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(b_.paths().message_dir);
    std::filesystem::create_directories(b_.paths().message_dir);
    std::filesystem::remove(b_.MainFile("NLKERROR.LOG"));
    Write("EMAIL", c.base);
    WriteFileBytes(Path("EMAIL", ".TAMREL-RECOVER"), record);
    for (const auto& [suffix, bytes] : c.left) WriteFileBytes(Path("EMAIL", suffix.c_str()), bytes);

    RemoveLeftoverWorkFiles(env, b_.paths().message_dir);

    EXPECT_TRUE(SameBase(Read("EMAIL"), c.want)) << c.name;
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT"})) << c.name;
    std::vector<std::string> log = LogEntries();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].rfind("modNalk RemoveLeftoverWorkFiles - EMAIL: the replacement", 0), 0u)
        << log[0];
  }
}

// A base (seeded) purged of user 2; a header the board stored into the
// previous header file before the header file's switch, its text at the end
// of the previous text file; and one it stored into the new header file
// after the switch, pointing into the previous text file after that text.
struct StoresAroundTheSwitch {
  explicit StoresAroundTheSwitch(uint32_t seed) : rng(seed), old(Generate(seed * 101, {20, 50})) {
    old.dat.resize(old.dat.size() / kHeaderSize * kHeaderSize);
    purged = Model(old, {2}, false);
    late_text = RandomText(rng, 21);
    late = Header(rng, 1, 3, static_cast<int32_t>(old.bin.size() + 1),
                  static_cast<int32_t>(late_text.size()));
    late_text2 = RandomText(rng, 12);
    late2 = Header(rng, 1, 4, static_cast<int32_t>(old.bin.size() + late_text.size() + 1),
                   static_cast<int32_t>(late_text2.size()));
  }
  std::mt19937 rng;
  Base old, purged;
  std::string late_text, late, late_text2, late2;
};

// A power cut after the header file's switch keeps the recovery record as
// written before the purge's last carry-over, or as written again in the
// moment of the switch, and of the headers carried last a first part: the
// next run puts back the previous header file with every header the board
// stored since, once each, whichever it finds.
TEST_F(MessageBasePurgeTest, ARecordFromBeforeOrAfterTheLastCarryIsSettledAlike) {
  Env& env = sleepless_;
  const StoresAroundTheSwitch stores(29);
  const Base& old = stores.old;
  const Base& purged = stores.purged;
  ASSERT_FALSE(purged == old);
  const std::string &late_text = stores.late_text, &late = stores.late;
  const std::string &late_text2 = stores.late_text2, &late2 = stores.late2;
  // The purge carried the first into the new header file, pointing at its
  // text's place in the new text file.
  std::string carried = late;
  PutInt32(reinterpret_cast<uint8_t*>(carried.data()), mh::kTextOffset,
           static_cast<int32_t>(purged.bin.size() + 1));
  const auto kept = static_cast<int64_t>(purged.dat.size() / kHeaderSize);
  const auto read = static_cast<int64_t>(old.dat.size() / kHeaderSize);
  struct Case {
    const char* name;
    int64_t kept, old;    // the record's counts
    std::string new_dat;  // what the new header file kept
    std::string want_dat;
  } cases[] = {
      {"the record from before the carry", kept, read, purged.dat + carried + late2,
       old.dat + late + late2},
      {"the record of the moment", kept + 1, read + 1, purged.dat + carried + late2,
       old.dat + late + late2},
      {"the record of the moment, the carried header lost", kept + 1, read + 1, purged.dat,
       old.dat + late},
      {"the record of the moment, half the carried header kept", kept + 1, read + 1,
       purged.dat + carried.substr(0, 300), old.dat + late},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(b_.paths().message_dir);
    std::filesystem::create_directories(b_.paths().message_dir);
    Write("EMAIL", {c.new_dat, old.bin + late_text + late_text2});
    WriteFileBytes(Path("EMAIL", ".DAT.tamrel-undo"), old.dat + late);
    WriteFileBytes(Path("EMAIL", ".BIN.tamrel-work"), purged.bin + late_text);
    WriteFileBytes(Path("EMAIL", ".TAMREL-RECOVER"),
                   "Tamrel is replacing EMAIL.DAT and EMAIL.BIN.\r\nKEPT=" +
                       std::to_string(c.kept) + "\r\nOLD=" + std::to_string(c.old) + "\r\n");

    RemoveLeftoverWorkFiles(env, b_.paths().message_dir);

    EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".DAT")), c.want_dat) << c.name;
    EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".BIN")), old.bin + late_text + late_text2) << c.name;
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT"})) << c.name;
  }
}

// A run that died after the header file's switch, having copied into the
// new header file a header the board stored into the previous one: putting
// the previous header file back (which holds that header itself) leaves the
// copy out, told by the record's count of the previous file's headers read.
TEST_F(MessageBasePurgeTest, PuttingThePreviousHeaderFileBackLeavesThePurgesCopiesOut) {
  Env& env = sleepless_;
  const StoresAroundTheSwitch stores(23);
  const Base& old = stores.old;
  const Base& purged = stores.purged;
  ASSERT_FALSE(purged == old);
  const std::string &late_text = stores.late_text, &late = stores.late;
  const std::string &late_text2 = stores.late_text2, &late2 = stores.late2;
  for (bool with_old : {true, false}) {
    std::filesystem::remove_all(b_.paths().message_dir);
    std::filesystem::create_directories(b_.paths().message_dir);
    Write("EMAIL", {purged.dat + late + late2, old.bin + late_text + late_text2});
    WriteFileBytes(Path("EMAIL", ".DAT.tamrel-undo"), old.dat + late);
    WriteFileBytes(Path("EMAIL", ".BIN.tamrel-work"), purged.bin);
    std::string record = "Tamrel is replacing EMAIL.DAT and EMAIL.BIN.\r\nKEPT=" +
                         std::to_string(purged.dat.size() / kHeaderSize) + "\r\n";
    if (with_old) record += "OLD=" + std::to_string(old.dat.size() / kHeaderSize) + "\r\n";
    WriteFileBytes(Path("EMAIL", ".TAMREL-RECOVER"), record);

    RemoveLeftoverWorkFiles(env, b_.paths().message_dir);

    // A record of an earlier version names no copies: the copy comes back too.
    const std::string want_dat = old.dat + late + (with_old ? "" : late) + late2;
    EXPECT_TRUE(SameBase(Read("EMAIL"), {want_dat, old.bin + late_text + late_text2})) << with_old;
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT"})) << with_old;
  }
}

TEST_F(MessageBasePurgeTest, AReplacementThatCannotBeSettledKeepsItsFilesAndItsBase) {
  Env& env = sleepless_;
  std::mt19937 rng(22);
  Base old = Generate(2222, {12, 40});
  old.dat.resize(old.dat.size() / kHeaderSize * kHeaderSize);
  const Base purged = Model(old, {2}, false);
  // The header file was replaced, but its previous version is gone: which
  // text file belongs to it is for the sysop to decide.
  Write("EMAIL", {purged.dat, old.bin});
  WriteFileBytes(Path("EMAIL", ".BIN.tamrel-work"), purged.bin);
  WriteFileBytes(Path("EMAIL", ".TAMREL-RECOVER"), "KEPT=1\r\n");
  const std::set<std::string> files = Files();

  RemoveLeftoverWorkFiles(env, b_.paths().message_dir);
  EXPECT_EQ(Files(), files);
  EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {3}, "EMAIL", false));
  EXPECT_TRUE(SameBase(Read("EMAIL"), {purged.dat, old.bin}));
  EXPECT_EQ(Files(), files);
  std::vector<std::string> log = LogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("EMAIL: can't put right"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("EMAIL.TAMREL-RECOVER is left"), std::string::npos) << log[1];
}

// A text file that can't follow its header file sends the header file back;
// when even that fails, the recovery record names the replacement for the
// sysop and the next run undoes it.
TEST_F(MessageBasePurgeTest, AFailedReplacementIsUndoneAtOnceOrByTheNextRun) {
  class RefusesReplacements : public test::TestEnvWrapper {
   public:
    RefusesReplacements(Env* target, bool also_put_back)
        : TestEnvWrapper(target), also_(also_put_back) {}
    bool ReplaceFile(const std::string& source, const std::string& target,
                     std::string* err) override {
      bool refused = EndsWith(target, "EMAIL.BIN") || (also_ && EndsWith(source, ".tamrel-back"));
      if (!refused) return TestEnvWrapper::ReplaceFile(source, target, err);
      *err = "Permission denied";
      return false;
    }

   private:
    static bool EndsWith(const std::string& s, const std::string& tail) {
      return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }
    bool also_;
  };
  const Base old = Generate(2323, {15, 40});
  for (bool also_put_back : {false, true}) {
    std::filesystem::remove(b_.MainFile("NLKERROR.LOG"));
    Write("EMAIL", old);
    RefusesReplacements env(&sleepless_, also_put_back);
    {
      EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2, 4}, "EMAIL", false))
          << also_put_back;
    }
    ASSERT_EQ(LogEntries().size(), 1u) << also_put_back;
    if (also_put_back) {
      std::string record = ReadFileBytes(Path("EMAIL", ".TAMREL-RECOVER"));
      EXPECT_EQ(record.rfind("Tamrel is replacing EMAIL.DAT and EMAIL.BIN", 0), 0u) << record;
      EXPECT_NE(LogEntries()[0].find("the next run puts it right"), std::string::npos);
      RemoveLeftoverWorkFiles(sleepless_, b_.paths().message_dir);
    }
    EXPECT_TRUE(SameBase(Read("EMAIL"), old)) << also_put_back;
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT"})) << also_put_back;
  }
}

// A board program that keeps one of the base's files open so that nothing
// can be renamed over it (on Windows: open without delete sharing), while
// the rewrite holds the previous files to follow the switch: the held file
// is not rewritten in place under the rewrite's own view of it, and neither
// file is switched. The base is as it was, its users wait, and one line
// names the held file.
TEST_F(MessageBasePurgeTest, ABaseFileAnotherProgramKeepsOpenLeavesTheBaseAsItWas) {
  class Holds : public test::TestEnvWrapper {
   public:
    Holds(Env* target, std::string name) : TestEnvWrapper(target), name_(std::move(name)) {}
    bool ReplaceFile(const std::string& source, const std::string& target,
                     std::string* err) override {
      if (!Held(target)) return TestEnvWrapper::ReplaceFile(source, target, err);
      ++refused;
      *err = "The process cannot access the file because it is being used by another process";
      return false;
    }
    bool HeldOpen(const std::string& path) override { return Held(path); }
    bool ReplacedFileStaysOpen() override { return true; }
    int refused = 0;

   private:
    bool Held(const std::string& path) const {
      return path.size() >= name_.size() &&
             path.compare(path.size() - name_.size(), name_.size(), name_) == 0;
    }
    std::string name_;
  };
  const Base old = Generate(4141, {12, 30});
  for (const std::string held : {"EMAIL.BIN", "EMAIL.DAT"}) {
    SCOPED_TRACE(held);
    std::filesystem::remove(b_.MainFile("NLKERROR.LOG"));
    Write("EMAIL", old);
    Holds env(&sleepless_, held);
    { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2, 4}, "EMAIL", false)); }
    // Either is found held before anything is switched.
    EXPECT_EQ(env.refused, 0);
    EXPECT_TRUE(SameBase(Read("EMAIL"), old));
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT"}));
    const std::vector<std::string> log = LogEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(held + " is held open by another program"), std::string::npos) << log[0];
  }
}

}  // namespace
}  // namespace tamrel
