#include "removal/message_base_purge.h"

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
#include "removal/base_replacement.h"
#include "removal/kept_users.h"
#include "removal/message_base_test_util.h"
#include "removal/purge_archive.h"
#include "removal/restore_users.h"
#include "test_util.h"
#include "testing/file_wrapper.h"
#include "testing/message_base_model.h"
#include "testing/sleepless_env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

using namespace mbtest;  // NOLINT(google-build-using-namespace)

// ---------------------------------------------------------------------------
// Main paths.

TEST_F(MessageBasePurgeTest, ClosesTextsUpAndCorrectsOffsets) {
  Env& env = sleepless_;
  // Three messages with texts at 1 (10 bytes), 11 (5) and 16 (8), sent to
  // users 7, 3 and 7 by users 2, 7 and 3.
  std::mt19937 rng(1);
  Base base;
  const std::string t1 = "0123456789", t2 = "abcde", t3 = "ABCDEFGH";
  AddMessage(rng, &base, 2, 7, t1);
  AddMessage(rng, &base, 7, 3, t2);
  AddMessage(rng, &base, 3, 7, t3);
  auto header = [&](size_t i) { return base.dat.substr(i * kHeaderSize, kHeaderSize); };
  auto moved = [&](size_t i, int32_t offset) {
    std::string h = header(i);
    PutInt32(reinterpret_cast<uint8_t*>(h.data()), mh::kTextOffset, offset);
    return h;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> users;
    bool by_sender;
    Base want;
  } cases[] = {
      {"recipient in the middle", {3}, false, {header(0) + moved(2, 11), t1 + t3}},
      {"recipient first and last", {7}, false, {moved(1, 1), t2}},
      {"sender first", {2}, true, {moved(1, 1) + moved(2, 6), t2 + t3}},
      {"sender last", {3}, true, {header(0) + header(1), t1 + t2}},
      {"every message", {3, 7}, false, {"", ""}},
      {"senders, recipients ignored", {7}, true, {header(0) + moved(2, 11), t1 + t3}},
      {"nobody's", {1, 4}, false, base},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.MessageFile("EMAIL.DAT"), base.dat);
    WriteFileBytes(b.MessageFile("EMAIL.BIN"), base.bin);
    EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, c.users, "EMAIL", c.by_sender))
        << c.name;
    Base got{ReadFileBytes(b.MessageFile("EMAIL.DAT")), ReadFileBytes(b.MessageFile("EMAIL.BIN"))};
    EXPECT_TRUE(SameBase(got, c.want)) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

// A set of users removed at once gives exactly what removing them one after
// the other gives, and both agree with the in-memory model; bases of a few
// hundred messages and texts run through several buffers, and removed texts
// longer than a buffer.
TEST_F(MessageBasePurgeTest, SetMatchesOneUserAtATime) {
  Env& env = sleepless_;
  struct Size {
    GenOptions options;
    uint32_t seeds;
  } sizes[] = {{{0, 10}, 3}, {{1, 10}, 8}, {{12, 60}, 60}, {{400, 3000}, 2}, {{30, 400000}, 2}};
  for (const Size& size : sizes) {
    for (uint32_t seed = 1; seed <= size.seeds; ++seed) {
      Base base =
          Generate(seed * 7919 + static_cast<uint32_t>(size.options.messages), size.options);
      std::mt19937 rng(seed);
      std::vector<int32_t> users;
      for (int32_t u = 1; u <= 7; ++u) {
        if (rng() % 3 == 0) users.push_back(u);
      }
      bool by_sender = rng() % 2 == 0;
      std::ostringstream context;
      context << "seed " << seed << ", " << size.options.messages << " messages, users "
              << Describe(users) << (by_sender ? "by sender" : "by recipient");

      // The answer is false only for a header file that is (or became) empty.
      Write("SET", base);
      EXPECT_EQ(DeleteUserMessages(RemovalContext{.env = env}, users, "SET", by_sender),
                !base.dat.empty())
          << context.str();
      Write("ONE", base);
      for (int32_t u : users) {
        Base before = Read("ONE");
        EXPECT_EQ(DeleteUserMessages(RemovalContext{.env = env}, {u}, "ONE", by_sender),
                  !before.dat.empty())
            << context.str() << ", single user " << u;
        EXPECT_TRUE(SameBase(Read("ONE"), Model(before, {u}, by_sender)))
            << context.str() << ", single user " << u;
      }
      EXPECT_TRUE(SameBase(Read("SET"), Read("ONE"))) << context.str();
      EXPECT_TRUE(SameBase(Read("SET"), Model(base, {users.begin(), users.end()}, by_sender)))
          << context.str();
    }
  }
  EXPECT_TRUE(b_.ErrorLog().empty());
  EXPECT_EQ(Files(), (std::set<std::string>{"ONE.BIN", "ONE.DAT", "SET.BIN", "SET.DAT"}));
}

// ---------------------------------------------------------------------------
// What is and is not touched.

TEST_F(MessageBasePurgeTest, MissingOrEmptyHeaderFileTouchesNothing) {
  Env& env = sleepless_;
  const std::string qsc = Qsc({5, 6, 7});
  for (bool empty_dat : {false, true}) {
    BoardBuilder b;
    if (empty_dat) WriteFileBytes(b.MessageFile("EMAIL.DAT"), "");
    WriteFileBytes(b.MessageFile("EMAIL.QSC"), qsc);
    EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)) << empty_dat;
    EXPECT_EQ(ReadFileBytes(b.MessageFile("EMAIL.QSC")), qsc) << empty_dat;
    EXPECT_EQ(PathExists(b.MessageFile("EMAIL.BIN")), false) << empty_dat;
    EXPECT_EQ(PathExists(b.MessageFile("EMAIL.DAT")), empty_dat);
    EXPECT_TRUE(b.ErrorLog().empty()) << empty_dat;
  }
}

// Records which files were replaced or created.
class WatchEnv : public test::TestEnvWrapper {
 public:
  explicit WatchEnv(Env* target) : TestEnvWrapper(target) {}
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    if (mode != OpenMode::kRead) written.push_back(FileName(path));
    return TestEnvWrapper::OpenFile(path, mode, err);
  }
  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    written.push_back(FileName(target));
    return TestEnvWrapper::ReplaceFile(source, target, err);
  }
  static std::string FileName(const std::string& path) {
    return path.substr(path.find_last_of("\\/") + 1);
  }
  std::vector<std::string> written;
};

TEST_F(MessageBasePurgeTest, BaseWithoutTheUsersIsNotRewritten) {
  std::mt19937 rng(3);
  Base base;
  AddMessage(rng, &base, 1, 2, "hello\r\n");
  base.dat += "partial";
  Write("EMAIL", base);
  WriteFileBytes(Path("EMAIL", ".QSC"), Qsc({1, 2, 3, 4}));
  WatchEnv watch(&sleepless_);
  {
    Env& env = watch;
    EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {3, 4}, "EMAIL", false));
  }
  EXPECT_EQ(watch.written, std::vector<std::string>{"EMAIL.QSC"});
  EXPECT_TRUE(SameBase(Read("EMAIL"), base)) << "untouched, partial record kept";
  EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".QSC")), Qsc({1, 2, 0, 0}));
}

TEST_F(MessageBasePurgeTest, PartialRecordGoesWhenRewritten) {
  Env& env = sleepless_;
  std::mt19937 rng(4);
  Base base;
  AddMessage(rng, &base, 1, 2, "first\r\n");
  AddMessage(rng, &base, 1, 3, "second\r\n");
  Base whole = base;
  base.dat += std::string(kHeaderSize - 1, 'x');
  Write("EMAIL", base);
  EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {3}, "EMAIL", false));
  EXPECT_TRUE(SameBase(Read("EMAIL"), Model(whole, {3}, false)));
}

// Watches the handles on the base's own files: what is read through each,
// and what it lets go as read for the last time.
class ReleaseWatchEnv : public test::TestEnvWrapper {
 public:
  struct Handle {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> released;  // [begin, end)
    std::vector<std::string> read_again;
  };

  explicit ReleaseWatchEnv(Env* target) : TestEnvWrapper(target) {}
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    std::unique_ptr<File> file = TestEnvWrapper::OpenFile(path, mode, err);
    std::string name = WatchEnv::FileName(path);
    if (!file || (name != "EMAIL.DAT" && name != "EMAIL.BIN")) return file;
    handles.push_back(std::make_unique<Handle>(Handle{name, {}, {}}));
    return std::make_unique<Watched>(std::move(file), handles.back().get());
  }

  // The bytes of name let go through any handle, joined: [begin, end) runs.
  std::vector<std::pair<int64_t, int64_t>> Released(const std::string& name) const {
    std::vector<std::pair<int64_t, int64_t>> all, joined;
    for (const auto& h : handles) {
      if (h->name == name) all.insert(all.end(), h->released.begin(), h->released.end());
    }
    std::sort(all.begin(), all.end());
    for (const auto& r : all) {
      if (!joined.empty() && r.first <= joined.back().second) {
        joined.back().second = std::max(joined.back().second, r.second);
      } else {
        joined.push_back(r);
      }
    }
    return joined;
  }

  std::vector<std::unique_ptr<Handle>> handles;

 private:
  class Watched : public test::FileWrapper {
   public:
    Watched(std::unique_ptr<File> file, Handle* handle)
        : FileWrapper(std::move(file)), h_(handle) {}
    bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
      const int64_t end = offset + static_cast<int64_t>(n);
      for (const auto& r : h_->released) {
        if (offset < r.second && r.first < end) {
          h_->read_again.push_back(std::to_string(offset) + "+" + std::to_string(n));
        }
      }
      return FileWrapper::ReadAt(offset, buf, n, got, err);
    }
    void ReadForTheLastTime(int64_t offset, int64_t length) override {
      h_->released.emplace_back(offset, offset + length);
      FileWrapper::ReadForTheLastTime(offset, length);
    }

   private:
    Handle* h_;
  };
};

// A new archive at root, whatever was there before.
std::unique_ptr<PurgeArchive> NewArchive(Env& env, const std::string& root) {
  std::filesystem::remove_all(root);
  std::string err;
  auto archive = PurgeArchive::Create(env, root, "20261213-000000", &err);
  EXPECT_NE(archive, nullptr) << err;
  return archive;
}

// The e-mails an archive holds, as /UNDO reads them.
std::vector<ArchivedMessage> ArchivedEmail(PurgeArchive* archive) {
  std::vector<ArchiveEntry> entries;
  std::string err;
  EXPECT_TRUE(archive->Read("EMAIL", &entries, &err)) << err;
  std::vector<ArchivedMessage> messages;
  for (const ArchiveEntry& e : entries) {
    EXPECT_EQ(e.fields.size(), 3u);
    if (e.fields.size() == 3) messages.push_back({e.Number(0), e.fields[1], e.fields[2]});
  }
  return messages;
}

TEST_F(MessageBasePurgeTest, ThePreviousFilesAreLetGoAfterTheirLastReadAndNeverReadAgain) {
  // The previous header and text files' memory is given up as the rewrite's
  // last pass goes by them, in a purge and in an /UNDO: all of it, in steps
  // on a base of some megabytes and at once on a small one, and nothing is
  // read again after it went (a read that would have to come from the disk).
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  auto check = [](const ReleaseWatchEnv& watch, const Base& previous, bool in_steps) {
    EXPECT_EQ(watch.Released("EMAIL.DAT"), (Runs{{0, static_cast<int64_t>(previous.dat.size())}}));
    EXPECT_EQ(watch.Released("EMAIL.BIN"), (Runs{{0, static_cast<int64_t>(previous.bin.size())}}));
    size_t steps = 0;
    for (const auto& h : watch.handles) {
      EXPECT_EQ(h->read_again, std::vector<std::string>{}) << h->name;
      steps += h->released.size();
    }
    if (in_steps) {
      EXPECT_GT(steps, 2u) << "let go in one piece for each file";
    }
  };
  for (int messages : {3, 20000}) {
    SCOPED_TRACE(std::to_string(messages) + " messages");
    std::mt19937 rng(static_cast<uint32_t>(messages));
    Base base;
    for (int i = 0; i < messages; ++i) {
      AddMessage(rng, &base, 1 + i % 7, 1 + i % 5,
                 std::string(static_cast<size_t>(1 + i % 1200), 't'));
    }
    Write("EMAIL", base);
    auto archive = NewArchive(sleepless_, b_.MainFile("ARCHIVES"));
    ASSERT_NE(archive, nullptr);
    {
      SCOPED_TRACE("purge");
      ReleaseWatchEnv watch(&sleepless_);
      {
        Env& env = watch;
        EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env, .archive = archive.get()}, {3},
                                       "EMAIL", false));
      }
      EXPECT_TRUE(SameBase(Read("EMAIL"), Model(base, {3}, false)));
      check(watch, base, messages > 3);
    }
    const std::vector<ArchivedMessage> back = ArchivedEmail(archive.get());
    ASSERT_FALSE(back.empty());
    {
      SCOPED_TRACE("/UNDO");
      const Base purged = Read("EMAIL");
      ReleaseWatchEnv watch(&sleepless_);
      {
        Env& env = watch;
        std::string why;
        EXPECT_TRUE(PutMessagesBack(env, "EMAIL", back, &why)) << why;
      }
      EXPECT_TRUE(SameBase(Read("EMAIL"), base));
      check(watch, purged, messages > 3);
    }
  }
}

TEST_F(MessageBasePurgeTest, UserValuesZeroedAndFileExtended) {
  Env& env = sleepless_;
  struct Case {
    const char* name;
    std::vector<int32_t> users;
    std::string before, want;
  } cases[] = {
      {"cells inside", {1, 3}, Qsc({9, 8, 7, 6}), Qsc({0, 8, 0, 6})},
      {"cells beyond the end", {2, 6}, Qsc({9, 8, 7}), Qsc({9, 0, 7, 0, 0, 0})},
      {"unsorted, repeated, non-users ignored",
       {6, 0, -2, 2, 6},
       Qsc({9, 8, 7}),
       Qsc({9, 0, 7, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    for (bool owns_messages : {false, true}) {
      BoardBuilder b;
      std::mt19937 rng(5);
      Base base;
      AddMessage(rng, &base, 4, owns_messages ? c.users.front() : 4, "text\r\n");
      AddMessage(rng, &base, 4, 5, "more\r\n");
      WriteFileBytes(b.MessageFile("EMAIL.DAT"), base.dat);
      WriteFileBytes(b.MessageFile("EMAIL.BIN"), base.bin);
      WriteFileBytes(b.MessageFile("EMAIL.QSC"), c.before);
      EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, c.users, "EMAIL", false))
          << c.name;
      EXPECT_EQ(ReadFileBytes(b.MessageFile("EMAIL.QSC")), c.want) << c.name << owns_messages;
    }
  }
  // No .QSC file: none is made.
  std::mt19937 rng(6);
  Base base;
  AddMessage(rng, &base, 4, 2, "text\r\n");
  Write("EMAIL", base);
  EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false));
  EXPECT_FALSE(PathExists(Path("EMAIL", ".QSC")));
}

TEST_F(MessageBasePurgeTest, MissingTextFileCountsAsEmpty) {
  Env& env = sleepless_;
  std::mt19937 rng(7);
  Base base;
  AddMessage(rng, &base, 1, 2, "gone\r\n");
  AddMessage(rng, &base, 1, 3, "kept\r\n");
  WriteFileBytes(Path("EMAIL", ".DAT"), base.dat);
  EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false));
  // Nothing of the text was there to remove: the kept header is unchanged.
  EXPECT_TRUE(SameBase(Read("EMAIL"), (Base{base.dat.substr(kHeaderSize), ""})));
  EXPECT_TRUE(PathExists(Path("EMAIL", ".BIN")));
}

TEST_F(MessageBasePurgeTest, NetworkMailHasNoTextToRemove) {
  Env& env = sleepless_;
  std::mt19937 rng(8);
  Base base;
  AddMessage(rng, &base, 1, 2, "one\r\n");
  base.dat += Header(rng, 1, 2, 0, 25);   // removed: no text
  base.dat += Header(rng, 1, 3, 0, 40);   // kept: stays at 0
  base.dat += Header(rng, 1, 3, -5, 40);  // kept: stays at -5
  AddMessage(rng, &base, 1, 3, "two\r\n");
  Write("EMAIL", base);
  EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false));
  Base got = Read("EMAIL");
  ASSERT_EQ(got.dat.size(), 3 * kHeaderSize);
  EXPECT_EQ(ByteDiff(got.dat.substr(0, 2 * kHeaderSize),
                     base.dat.substr(2 * kHeaderSize, 2 * kHeaderSize)),
            "");
  EXPECT_EQ(FieldOf(got.dat, 2, mh::kTextOffset), 1);
  EXPECT_EQ(got.bin, "two\r\n");
}

// Texts that do not lie in header order: each kept header is lowered by the
// bytes removed before its own text.
TEST_F(MessageBasePurgeTest, TextsOutOfHeaderOrder) {
  Env& env = sleepless_;
  std::mt19937 rng(9);
  const std::string ta = "AAAA", tb = "BBBBBB", tc = "CC", td = "DDDDDDDD";
  // Text file: tc tb ta td; headers in the order a b c d.
  Base base;
  base.bin = tc + tb + ta + td;
  base.dat = Header(rng, 1, 5, 9, 4) + Header(rng, 1, 6, 3, 6) + Header(rng, 1, 5, 1, 2) +
             Header(rng, 1, 6, 13, 8);
  Write("EMAIL", base);
  EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {6}, "EMAIL", false));
  Base got = Read("EMAIL");
  EXPECT_EQ(got.bin, tc + ta);
  ASSERT_EQ(got.dat.size(), 2 * kHeaderSize);
  EXPECT_EQ(FieldOf(got.dat, 0, mh::kTextOffset), 3);
  EXPECT_EQ(FieldOf(got.dat, 1, mh::kTextOffset), 1);
}

TEST_F(MessageBasePurgeTest, KeptTextOverlappingRemovedOneLeavesBase) {
  Env& env = sleepless_;
  std::mt19937 rng(10);
  Base base;
  base.bin = "0123456789";
  base.dat = Header(rng, 1, 5, 1, 6) + Header(rng, 1, 6, 5, 5);
  Write("EMAIL", base);
  WriteFileBytes(Path("EMAIL", ".QSC"), Qsc({1, 1, 1, 1, 1}));
  EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {5}, "EMAIL", false));
  EXPECT_TRUE(SameBase(Read("EMAIL"), base));
  EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".QSC")), Qsc({1, 1, 1, 1, 1}));
  EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT", "EMAIL.QSC"}));
  std::vector<std::string> log = LogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("modNalk DeleteUserMessages - EMAIL: a kept message's text overlaps", 0),
            0u)
      << log[0];
}

// The users a failed base holds no message of are done with it but for
// their values: a value file that can't be written then keeps them too, and
// says why in the log beside the base's failure.
TEST_F(MessageBasePurgeTest, AValueFileThatFailsBesideAFailedBaseIsLoggedAndKeepsItsUsers) {
  std::mt19937 rng(10);
  Base base;
  base.bin = "0123456789";
  base.dat = Header(rng, 1, 5, 1, 6) + Header(rng, 1, 6, 5, 5);
  Write("EMAIL", base);
  WriteFileBytes(Path("EMAIL", ".QSC"), Qsc({1, 1, 1, 1, 1}));
  FaultEnv faults(&sleepless_);
  faults.FailOpen("EMAIL.QSC", OpenMode::kWrite);
  KeptUsers kept;
  {
    Env& env = faults;
    EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2, 5}, "EMAIL", false, &kept));
  }
  EXPECT_TRUE(SameBase(Read("EMAIL"), base));
  EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".QSC")), Qsc({1, 1, 1, 1, 1}));
  EXPECT_TRUE(kept.Contains(5));
  EXPECT_TRUE(kept.Contains(2));
  std::vector<std::string> log = LogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("modNalk DeleteUserMessages - EMAIL: a kept message's text overlaps", 0),
            0u)
      << log[0];
  EXPECT_EQ(log[1].rfind("modNalk DeleteUserMessages - EMAIL: can't open the user value file", 0),
            0u)
      << log[1];
}

TEST_F(MessageBasePurgeTest, UnreadableTextFileLeavesBase) {
  std::mt19937 rng(11);
  Base base;
  AddMessage(rng, &base, 1, 2, "one\r\n");
  AddMessage(rng, &base, 1, 3, "two\r\n");
  for (bool fail_open : {true, false}) {
    BoardBuilder b;
    WriteFileBytes(b.MessageFile("EMAIL.DAT"), base.dat);
    WriteFileBytes(b.MessageFile("EMAIL.BIN"), base.bin);
    FaultEnv faults(&sleepless_);
    if (fail_open) {
      faults.FailOpen("EMAIL.BIN", OpenMode::kRead);
    } else {
      faults.FailReads("EMAIL.BIN");
    }
    {
      Env& env = faults;
      EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false))
          << fail_open;
    }
    EXPECT_EQ(ReadFileBytes(b.MessageFile("EMAIL.DAT")), base.dat) << fail_open;
    EXPECT_EQ(ReadFileBytes(b.MessageFile("EMAIL.BIN")), base.bin) << fail_open;
    EXPECT_FALSE(PathExists(b.MessageFile("EMAIL.DAT.tamrel-work"))) << fail_open;
    EXPECT_FALSE(PathExists(b.MessageFile("EMAIL.BIN.tamrel-work"))) << fail_open;
    EXPECT_EQ(b.ErrorLog().size(), 1u) << fail_open;
  }
}

// ---------------------------------------------------------------------------
// The board appending while the purge runs.

// Runs the next scripted step each time the purge measures the header file
// again (that is, once its work copy exists).
class AppendingEnv : public test::TestEnvWrapper {
 public:
  explicit AppendingEnv(Env* target) : TestEnvWrapper(target) {}
  int64_t FileSize(const std::string& path) override {
    if (EndsWith(path, "\\EMAIL.DAT") && target()->IsFile(path + ".tamrel-work") &&
        next_ < steps.size()) {
      steps[next_++]();
    }
    return TestEnvWrapper::FileSize(path);
  }
  static bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  std::vector<std::function<void()>> steps;

 private:
  size_t next_ = 0;
};

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(MessageBasePurgeTest, MessagesAppendedMeanwhileAreCarriedOver) {
  std::mt19937 rng(13);
  Base base = Generate(99, {20, 50});
  base.dat.resize(base.dat.size() / kHeaderSize * kHeaderSize);
  const std::set<int32_t> users = {2, 5};
  const std::string dat = Path("EMAIL", ".DAT"), bin = Path("EMAIL", ".BIN");
  ASSERT_FALSE(Model(base, users, false) == base);
  // Three messages the board stores meanwhile: one to a kept user, one to a
  // removed user, and network mail to a removed user.
  const std::string text1 = RandomText(rng, 30), text2 = RandomText(rng, 17);
  const int32_t end = static_cast<int32_t>(base.bin.size());
  const std::string h1 = Header(rng, 1, 3, end + 1, 30);
  const std::string h2 = Header(rng, 1, 5, end + 31, 17);
  const std::string h3 = Header(rng, 1, 2, 0, 99);

  auto add = [](const std::string& path, const std::string& bytes) {
    return [=] { AppendBytes(path, bytes); };
  };
  struct Case {
    const char* name;
    std::vector<std::function<void()>> steps;   // at each new look at the files
    std::vector<std::function<void()>> pauses;  // at each pause
  } cases[] = {
      {"whole messages at once", {add(dat, h1 + h2 + h3), add(bin, text1 + text2)}, {}},
      {"one after the other",
       {add(dat, h1), add(bin, text1), add(dat, h2), add(bin, text2), add(dat, h3)},
       {}},
      {"header before its text", {add(dat, h1 + h2 + h3), add(bin, text2)}, {add(bin, text1)}},
      {"header part-way written",
       {add(dat, h1 + h2 + h3.substr(0, 100)), add(bin, text1 + text2)},
       {[] {}, add(dat, h3.substr(100))}},
  };
  const Base want = Model({base.dat + h1 + h2 + h3, base.bin + text1 + text2}, users, false);
  for (const Case& c : cases) {
    Write("EMAIL", base);
    AppendingEnv env(&sleepless_);
    env.steps = c.steps;
    size_t next_pause = 0;
    sleepless_.on_sleep = [&](int64_t) {
      if (next_pause < c.pauses.size()) c.pauses[next_pause++]();
    };
    {
      EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {users.begin(), users.end()},
                                     "EMAIL", false))
          << c.name;
    }
    sleepless_.on_sleep = nullptr;
    EXPECT_TRUE(SameBase(Read("EMAIL"), want)) << c.name;
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT"})) << c.name;
  }
  EXPECT_TRUE(b_.ErrorLog().empty());
}

TEST_F(MessageBasePurgeTest, UnfinishedOrShrunkBaseIsLeftAlone) {
  std::mt19937 rng(14);
  Base base;
  AddMessage(rng, &base, 1, 2, "removed\r\n");
  AddMessage(rng, &base, 1, 3, "kept\r\n");
  const std::string dat = Path("EMAIL", ".DAT"), bin = Path("EMAIL", ".BIN");
  const std::string late = Header(rng, 1, 3, static_cast<int32_t>(base.bin.size() + 1), 50);
  struct Case {
    const char* name;
    std::function<void()> step;
    Base want;
  } cases[] = {
      {"text never completed",
       [&] {
         AppendBytes(dat, late);
         AppendBytes(bin, "half");
       },
       {base.dat + late, base.bin + "half"}},
      {"header never completed",
       [&] { AppendBytes(dat, late.substr(0, 300)); },
       {base.dat + late.substr(0, 300), base.bin}},
      {"text file shrank",
       [&] { WriteFileBytes(bin, base.bin.substr(1)); },
       {base.dat, base.bin.substr(1)}},
      {"header file shrank",
       [&] { WriteFileBytes(dat, base.dat.substr(0, kHeaderSize)); },
       {base.dat.substr(0, kHeaderSize), base.bin}},
  };
  for (const Case& c : cases) {
    Write("EMAIL", base);
    WriteFileBytes(Path("EMAIL", ".QSC"), Qsc({1, 1}));
    std::filesystem::remove(b_.MainFile("NLKERROR.LOG"));
    AppendingEnv env(&sleepless_);
    env.steps = {c.step};
    { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)) << c.name; }
    EXPECT_TRUE(SameBase(Read("EMAIL"), c.want)) << c.name;
    EXPECT_EQ(ReadFileBytes(Path("EMAIL", ".QSC")), Qsc({1, 1})) << c.name;
    EXPECT_EQ(Files(), (std::set<std::string>{"EMAIL.BIN", "EMAIL.DAT", "EMAIL.QSC"})) << c.name;
    EXPECT_EQ(LogEntries().size(), 1u) << c.name;
  }
  EXPECT_GT(sleepless_.sleeps(), 0);
}

// A header of a removed user stored during the purge that points at a kept
// message's text (a lying record, or a message the board stored twice): it
// came after the users were selected, so it stays, pointing where the kept
// text went, and the purge goes on.
TEST_F(MessageBasePurgeTest, AMessageStoredMeanwhileAtAKeptTextStays) {
  std::mt19937 rng(15);
  Base base;
  AddMessage(rng, &base, 1, 2, "removed\r\n");
  AddMessage(rng, &base, 1, 3, "kept\r\n");
  const std::string stray = Header(rng, 1, 2, 10, 6);
  Write("EMAIL", base);
  AppendingEnv env(&sleepless_);
  env.steps = {[&] { AppendBytes(Path("EMAIL", ".DAT"), stray); }};
  { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  Base got = Read("EMAIL");
  ASSERT_EQ(got.dat.size(), 2 * kHeaderSize);
  EXPECT_EQ(got.bin, "kept\r\n");
  EXPECT_EQ(FieldOf(got.dat, 0, mh::kTextOffset), 1);
  EXPECT_EQ(got.dat.substr(kHeaderSize, 12), stray.substr(0, 12));
  EXPECT_EQ(FieldOf(got.dat, 1, mh::kTextOffset), 1);
  EXPECT_TRUE(b_.ErrorLog().empty());
}

// ---------------------------------------------------------------------------
// Faults.

// Whichever single operation fails, the base is afterwards either exactly as
// it was or exactly purged, never one file of each.
TEST_F(MessageBasePurgeTest, FaultAtAnyStepLeavesBaseWholeOrPurged) {
  Env& env = sleepless_;
  const std::vector<int32_t> users = {2, 4};
  const Base base = Generate(2024, {30, 400});
  const std::string qsc = Qsc({7, 7, 7, 7, 7});
  Base purged;
  std::string purged_qsc;
  {
    BoardBuilder b;
    WriteFileBytes(b.MessageFile("EMAIL.DAT"), base.dat);
    WriteFileBytes(b.MessageFile("EMAIL.BIN"), base.bin);
    WriteFileBytes(b.MessageFile("EMAIL.QSC"), qsc);
    ASSERT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, users, "EMAIL", true));
    purged = {ReadFileBytes(b.MessageFile("EMAIL.DAT")), ReadFileBytes(b.MessageFile("EMAIL.BIN"))};
    purged_qsc = ReadFileBytes(b.MessageFile("EMAIL.QSC"));
  }
  ASSERT_FALSE(purged == base);
  const std::set<int32_t> owners = test::HeaderOwners(base.dat, true);

  int n = 1;
  for (bool reached = true; reached; ++n) {
    BoardBuilder b;
    WriteFileBytes(b.MessageFile("EMAIL.DAT"), base.dat);
    WriteFileBytes(b.MessageFile("EMAIL.BIN"), base.bin);
    WriteFileBytes(b.MessageFile("EMAIL.QSC"), qsc);
    FaultEnv faults(&sleepless_);
    faults.FailAt(n, test::FaultKind::kIoError, test::FaultMode::kOnce);
    bool answer;
    answer = DeleteUserMessages(RemovalContext{.env = faults}, users, "EMAIL", true);
    reached = faults.reached();
    Base got{ReadFileBytes(b.MessageFile("EMAIL.DAT")), ReadFileBytes(b.MessageFile("EMAIL.BIN"))};
    std::string got_qsc = ReadFileBytes(b.MessageFile("EMAIL.QSC"));
    EXPECT_TRUE(got == base || got == purged) << "fault at operation " << n;
    // The users' cells are independent of each other and of the base.
    ASSERT_EQ(got_qsc.size(), purged_qsc.size()) << "fault at operation " << n;
    for (size_t cell = 0; cell < got_qsc.size(); cell += 4) {
      EXPECT_TRUE(got_qsc.compare(cell, 4, qsc, cell, 4) == 0 ||
                  got_qsc.compare(cell, 4, purged_qsc, cell, 4) == 0)
          << "cell " << cell / 4 + 1 << ", fault at operation " << n;
    }
    // (A failed look for the .QSC file counts as its absence, so a true
    // answer may come with the cells untouched.)
    if (answer) {
      EXPECT_TRUE(got == purged) << "fault at operation " << n;
    }
    // A base left as it was keeps the cells of the users it holds messages of.
    if (got == base) {
      for (int32_t user : users) {
        if (!owners.count(user)) continue;
        auto cell = static_cast<size_t>(user - 1) * 4;
        EXPECT_EQ(got_qsc.substr(cell, 4), qsc.substr(cell, 4))
            << "user " << user << ", fault at operation " << n;
      }
    }
    EXPECT_LE(b.ErrorLog().size(), 1u) << "fault at operation " << n;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(b.paths().message_dir, ec)) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".tamrel-work"), std::string::npos) << name << ", fault at " << n;
      // A spare name is left only when its removal was the failing step.
      if (name.find(".tamrel-undo") != std::string::npos) {
        EXPECT_TRUE(got == purged) << name << ", fault at " << n;
      }
    }
  }
  EXPECT_GT(n, 20);  // the walk went through the whole purge
}

// What a purge keeps in its archive gives the base back as it was: headers
// at their places, texts where they lay (bytes between texts that no header
// claims included), the kept ones' positions with them.
TEST_F(MessageBasePurgeTest, TheArchivedMessagesGiveTheBaseBackAsItWas) {
  Env& env = sleepless_;
  int restored = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const Base base = Generate(seed, {.messages = 16, .max_text = 70});
    Write("EMAIL", base);
    auto archive = NewArchive(sleepless_, b_.MainFile("ARCHIVES"));
    ASSERT_NE(archive, nullptr);
    DeleteUserMessages(RemovalContext{.env = env, .archive = archive.get()}, {2, 5}, "EMAIL",
                       false);
    std::vector<ArchivedMessage> messages = ArchivedEmail(archive.get());
    if (!messages.empty()) ++restored;
    const Base now = Read("EMAIL");
    auto [dat, bin] = WithMessagesBack(now.dat, now.bin, messages);
    // A header part-way written when the purge began is left out by it,
    // and not kept (not yet).
    EXPECT_TRUE(dat == base.dat.substr(0, base.dat.size() / kHeaderSize * kHeaderSize))
        << "seed " << seed;
    EXPECT_TRUE(bin == base.bin) << "seed " << seed;
  }
  EXPECT_GT(restored, 40);
}

}  // namespace
}  // namespace tamrel
