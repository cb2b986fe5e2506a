// The board writing at the very moments a purge replaces a file: after the
// purge's last look at a message base or handle list and before, between or
// just after the renames that put the new copies in place. Each board write is
// made the board's way (a file opened for the one write), and nothing it
// writes may be lost or left pointing at another message's text.
// A file renamed over stays open for whoever holds it, a board program
// included: POSIX only (on Windows a board program's open makes the rename
// wait; the Windows layer's own moments are tested in env_windows_test.cc
// and, beside a Windows board program, by scripts/test-windows-live.sh).
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_builder.h"
#include "common/file_util.h"
#include "common/text.h"
#include "fault_env.h"
#include "removal/append_wait.h"
#include "removal/base_replacement.h"
#include "removal/handle_list.h"
#include "removal/kept_users.h"
#include "removal/message_base_purge.h"
#include "removal/purge_archive.h"
#include "test_util.h"
#include "testing/file_wrapper.h"
#include "testing/sleepless_env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::ReadFileBytes;
using test::WriteFileBytes;
namespace mh = message_header_layout;

// True when path (a board path or a native one) names a file of that name.
bool Names(const std::string& path, const std::string& name) {
  size_t cut = path.find_last_of("\\/");
  return path.substr(cut == std::string::npos ? 0 : cut + 1) == name;
}

// Fences on the text file as the platform would give them, scripted.
struct ScriptedFences {
  std::function<void()> at_fence;  // runs (once) as a fence is asked for
  bool inside = false;             // a board program has the text file open for writing
  std::set<std::string> writing;   // names of files a board program has open for writing
  bool knocked = false;            // one began opening it while a fence was up
  std::function<void()> lifted;    // runs (once) as a fence goes
};

class ScriptedFence : public WriterFence {
 public:
  explicit ScriptedFence(ScriptedFences* s) : s_(s) {}
  ~ScriptedFence() override {
    if (s_->lifted) std::exchange(s_->lifted, nullptr)();
  }
  bool Knocked() override { return s_->knocked; }

 private:
  ScriptedFences* s_;
};

// Runs a scripted action just before or just after the rename that puts a
// file of that name in place.
class RenameHookEnv : public test::TestEnvWrapper {
 public:
  explicit RenameHookEnv(Env* target) : TestEnvWrapper(target) {}
  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    for (auto& [name, action] : before) {
      if (Names(target, name) && action) std::exchange(action, nullptr)();
    }
    if (fail.count(FileNameOf(target)) != 0 && Names(source, FileNameOf(target) + ".tamrel-work")) {
      *err = "rename refused by the test";
      return false;
    }
    bool ok = TestEnvWrapper::ReplaceFile(source, target, err);
    for (auto& [name, action] : after) {
      if (Names(target, name) && action) std::exchange(action, nullptr)();
    }
    return ok;
  }
  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    for (auto& [name, action] : look) {
      if (Names(target, name) && action) std::exchange(action, nullptr)();
    }
    // The board gets at the new file the moment the switch lets it.
    auto settled_then = [&] {
      if (settled) settled();
      for (auto& [name, action] : once_settled) {
        if (Names(target, name) && action) std::exchange(action, nullptr)();
      }
    };
    return Env::ReplaceFileWhen(source, target, ready, settled_then, not_ready, err);
  }
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    std::unique_ptr<File> file = TestEnvWrapper::OpenFile(path, mode, err);
    if (file) opened[file.get()] = path.substr(path.find_last_of("\\/") + 1);
    return file;
  }
  std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) override {
    if (fences == nullptr) return TestEnvWrapper::FenceWriters(file, state);
    if (fences->at_fence) std::exchange(fences->at_fence, nullptr)();
    bool in_use = fences->inside || fences->writing.count(opened[file]) != 0;
    *state = in_use ? FenceState::kInUse : FenceState::kUp;
    if (in_use) return nullptr;
    return std::make_unique<ScriptedFence>(fences);
  }
  ScriptedFences* fences = nullptr;     // none given unless set
  std::map<File*, std::string> opened;  // the name each open file was opened by
  // before: ahead of the rename; look: ahead of the last look before the
  // switch, where the purge asks for one; after: right after the rename;
  // once_settled: once the purge is done with the moment of the switch,
  // where it asks for one.
  std::map<std::string, std::function<void()>> before, look, after, once_settled;
  std::set<std::string> fail;  // files whose work copy can't be put in place
};

// An open file of the board's, written at the file's end when the board gets
// round to it (O_APPEND, as every board write here).
class BoardFile {
 public:
  explicit BoardFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644)) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~BoardFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int64_t Length() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  void Write(const std::string& bytes) {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

std::string Header(int32_t id, int32_t to, int64_t offset, size_t length) {
  std::string h(mh::kSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutInt32(p, mh::kFromUserNo, 1);
  PutInt32(p, mh::kToUserNo, to);
  PutInt32(p, mh::kMessageId, id);
  PutInt32(p, mh::kTextOffset, static_cast<int32_t>(offset));
  PutInt32(p, mh::kTextLength, static_cast<int32_t>(length));
  return h;
}

std::string TextOfMessage(int32_t id) {
  return "Text of message " + std::to_string(id) +
         std::string(static_cast<size_t>(id % 7) * 9, '.') + "\r\n";
}

class RenameWindowTest : public testing::Test {
 protected:
  std::string Dat() const { return b_.MessageFile("EMAIL.DAT"); }
  std::string Bin() const { return b_.MessageFile("EMAIL.BIN"); }

  // An archive for the purge under the board's ARCHIVES (null, a failure
  // reported, when it can't be made).
  std::string ArchiveRoot() const { return b_.MainFile("ARCHIVES"); }
  std::unique_ptr<PurgeArchive> NewArchive(Env& env) {
    std::string err;
    auto archive = PurgeArchive::Create(env, ArchiveRoot(), "20261213-000000", &err);
    EXPECT_NE(archive, nullptr) << err;
    return archive;
  }

  // A base of messages 1..8; user 2 receives messages 2, 4 and 6.
  void WriteBase() {
    std::string dat, bin;
    for (int32_t id = 1; id <= 8; ++id) {
      std::string text = TextOfMessage(id);
      dat += Header(id, id % 2 == 0 && id < 8 ? 2 : 3, static_cast<int64_t>(bin.size()) + 1,
                    text.size());
      bin += text;
    }
    WriteFileBytes(Dat(), dat);
    WriteFileBytes(Bin(), bin);
  }

  // The board stores message id: text at the end of the text file, then the
  // header, each through its own open.
  void StoreText(int32_t id, int64_t* offset) {
    BoardFile bin(Bin());
    *offset = bin.Length() + 1;
    bin.Write(TextOfMessage(id));
  }
  void StoreHeader(int32_t id, int64_t offset) {
    BoardFile(Dat()).Write(Header(id, 3, offset, TextOfMessage(id).size()));
  }
  std::function<void()> Store(int32_t id) {
    return [this, id] {
      int64_t offset = 0;
      StoreText(id, &offset);
      StoreHeader(id, offset);
    };
  }

  // Every message of the base with its text. Fails the test on a header
  // that points outside the text file and on text bytes that belong to no
  // header or to two. (A message whose header the board wrote into the old
  // header file after the purge's last look may come after later ones.)
  std::map<int32_t, std::string> Messages() {
    std::map<int64_t, int64_t> texts;  // offset -> length
    std::map<int32_t, std::string> messages = HeaderTexts(&texts);
    int64_t next = 1;
    for (const auto& [offset, length] : texts) {
      EXPECT_EQ(offset, next) << "text bytes without a header, or shared by two";
      next = offset + length;
    }
    EXPECT_EQ(next, static_cast<int64_t>(ReadFileBytes(Bin()).size()) + 1)
        << "text without a header";
    return messages;
  }

  // The base holds exactly messages ids, each with its own text, their
  // headers in that order (the order the board stored them) and their texts
  // in the order of their headers.
  void ExpectMessagesInStoreOrder(const std::vector<int32_t>& ids) {
    std::map<int32_t, std::string> messages = Messages();
    EXPECT_EQ(messages.size(), ids.size());
    for (int32_t id : ids) EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
    const std::string dat = ReadFileBytes(Dat());
    std::vector<int32_t> order;
    int64_t last_offset = 0;
    for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
      const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
      order.push_back(GetInt32(h, mh::kMessageId));
      EXPECT_GT(GetInt32(h, mh::kTextOffset), last_offset) << "texts out of header order";
      last_offset = GetInt32(h, mh::kTextOffset);
    }
    EXPECT_EQ(order, ids) << "headers out of store order";
  }

  // Scripts message id stored across the header file's rename: its text,
  // and an open of the header file, before it; its header through that open
  // (into the previous header file) after it, followed by then.
  void StoreAcrossTheHeaderSwitch(RenameHookEnv* env, int32_t id, std::function<void()> then) {
    auto old_dat = std::make_shared<std::unique_ptr<BoardFile>>();
    auto offset = std::make_shared<int64_t>();
    env->before["EMAIL.DAT"] = [=, this] {
      StoreText(id, offset.get());
      *old_dat = std::make_unique<BoardFile>(Dat());
    };
    env->after["EMAIL.DAT"] = [=] {
      (*old_dat)->Write(Header(id, 3, *offset, TextOfMessage(id).size()));
      old_dat->reset();
      then();
    };
  }

  // Each header's message number and the text it points at (and, in
  // *ranges, each text's offset and length); fails the test on a header
  // that points outside the text file.
  std::map<int32_t, std::string> HeaderTexts(std::map<int64_t, int64_t>* ranges = nullptr) {
    std::string dat = ReadFileBytes(Dat()), bin = ReadFileBytes(Bin());
    EXPECT_EQ(dat.size() % mh::kSize, 0u);
    std::map<int32_t, std::string> texts;
    for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
      const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
      int32_t id = GetInt32(h, mh::kMessageId);
      int64_t offset = GetInt32(h, mh::kTextOffset), length = GetInt32(h, mh::kTextLength);
      if (offset < 1 || offset - 1 + length > static_cast<int64_t>(bin.size())) {
        ADD_FAILURE() << "message " << id << " points outside the text file";
        continue;
      }
      if (ranges != nullptr) (*ranges)[offset] = length;
      texts[id] = bin.substr(static_cast<size_t>(offset - 1), static_cast<size_t>(length));
    }
    return texts;
  }

  BoardBuilder b_;
  // The text file can't be replaced, so the previous header file goes back.
  // Just before that a board program stores text 22 and opens the header
  // file (the new one); it writes the header through that open once the
  // header file is back: at once (pause 0) or at that pause of the purge's
  // after it. Answers the pauses the purge made after the put-back.
  int PutBackBesideAStore(int pause) {
    WriteBase();
    RenameHookEnv env(&sleepless_);
    env.fail.insert("EMAIL.BIN");
    auto held = std::make_shared<std::unique_ptr<BoardFile>>();
    auto offset = std::make_shared<int64_t>();
    int pauses_after = -1;
    auto write_header = [=, this] {
      (*held)->Write(Header(22, 3, *offset, TextOfMessage(22).size()));
      held->reset();
    };
    env.after["EMAIL.DAT"] = [=, this, &env, &pauses_after] {
      env.before["EMAIL.DAT"] = [=, this] {
        StoreText(22, offset.get());
        *held = std::make_unique<BoardFile>(Dat());
      };
      env.after["EMAIL.DAT"] = [=, &pauses_after] {
        pauses_after = 0;
        if (pause == 0) write_header();
      };
    };
    sleepless_.on_sleep = [=, &pauses_after](int64_t) {
      if (pauses_after >= 0 && ++pauses_after == pause && *held) write_header();
    };
    { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
    sleepless_.on_sleep = nullptr;
    return pauses_after;
  }

  // A board that always has a store under way each time the purge pauses (the
  // header of the last text goes down and the next text follows), from the
  // start or from the header file's switch on: the file waiting for its switch
  // is never switched. The base keeps every message, those stored meanwhile
  // included, each once with its own text, and the user waits for the next
  // run; the one line names the file.
  void BoardNeverQuietFrom(bool busy_from_start, const char* file) {
    WriteBase();
    const std::string dat_before = ReadFileBytes(Dat());
    const AppendWait saved = AppendWaitSettings();
    AppendWaitSettings().busy_ms = 40;
    int32_t next_id = 40;
    int64_t open_offset = 0;
    auto finish_store = [&] {
      if (open_offset > 0) StoreHeader(next_id - 1, open_offset);
      open_offset = 0;
    };
    bool busy = busy_from_start;
    sleepless_.on_sleep = [&](int64_t) {
      finish_store();
      if (busy) StoreText(next_id++, &open_offset);
    };
    // A store under way when the purge begins, or right after the header
    // file's switch.
    RenameHookEnv env(&sleepless_);
    if (busy_from_start) sleepless_.on_sleep(0);
    env.after["EMAIL.DAT"] = [&] {
      busy = true;
      sleepless_.on_sleep(0);
    };
    KeptUsers kept;
    { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false, &kept)); }
    sleepless_.on_sleep = nullptr;
    AppendWaitSettings() = saved;
    finish_store();  // the board finishes its last store
    ASSERT_GT(next_id, 41) << "the board stored nothing during the purge";
    std::map<int32_t, std::string> messages = Messages();
    for (int32_t id = 1; id < next_id; ++id) {
      if (id > 8 && id < 40) continue;
      EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
    }
    const std::string dat = ReadFileBytes(Dat());
    EXPECT_EQ(dat.size(), static_cast<size_t>(8 + next_id - 40) * mh::kSize)
        << "a message is missing or there twice";
    EXPECT_TRUE(dat.substr(0, dat_before.size()) == dat_before) << "the base's headers changed";
    EXPECT_TRUE(kept.Contains(2));
    ASSERT_EQ(b_.ErrorLog().size(), 1u);
    EXPECT_NE(b_.ErrorLog()[0].find(std::string("too busy to switch its ") + file + " safely"),
              std::string::npos)
        << b_.ErrorLog()[0];
    EXPECT_NE(b_.ErrorLog()[0].find("1 user(s) with messages there wait for the next run"),
              std::string::npos)
        << b_.ErrorLog()[0];
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(Dat()).parent_path())) {
      std::string name = ToUpper(entry.path().filename().string());
      EXPECT_EQ(name.find("TAMREL"), std::string::npos) << name << " was left";
    }
  }

  test::SleeplessEnv sleepless_{PlatformEnv()};
};

TEST_F(RenameWindowTest, MessagesStoredWhileTheBaseIsReplacedAreKept) {
  // Where the board's two writes fall around the purge's two renames (the
  // header file's first, then the text file's).
  struct Case {
    const char* name;
    std::function<void(RenameHookEnv*)> script;
  } cases[] = {
      {"whole message after the last look",
       [&](RenameHookEnv* env) { env->before["EMAIL.DAT"] = Store(20); }},
      {"text before the header file is replaced, header after",
       [&](RenameHookEnv* env) {
         auto offset = std::make_shared<int64_t>();
         env->before["EMAIL.DAT"] = [=, this] { StoreText(20, offset.get()); };
         env->after["EMAIL.DAT"] = [=, this] { StoreHeader(20, *offset); };
       }},
      {"whole message between the two renames",
       [&](RenameHookEnv* env) { env->after["EMAIL.DAT"] = Store(20); }},
      {"text before the text file is replaced, header after",
       [&](RenameHookEnv* env) {
         auto offset = std::make_shared<int64_t>();
         env->before["EMAIL.BIN"] = [=, this] { StoreText(20, offset.get()); };
         env->after["EMAIL.BIN"] = [=, this] { StoreHeader(20, *offset); };
       }},
      {"text file opened before it is replaced, written after",
       [&](RenameHookEnv* env) {
         auto bin = std::make_shared<std::unique_ptr<BoardFile>>();
         env->before["EMAIL.BIN"] = [=, this] { *bin = std::make_unique<BoardFile>(Bin()); };
         env->after["EMAIL.BIN"] = [=, this] {
           int64_t offset = (*bin)->Length() + 1;
           (*bin)->Write(TextOfMessage(20));
           bin->reset();
           StoreHeader(20, offset);
         };
       }},
      {"header file opened before it is replaced, written after",
       [&](RenameHookEnv* env) {
         auto dat = std::make_shared<std::unique_ptr<BoardFile>>();
         auto offset = std::make_shared<int64_t>();
         env->before["EMAIL.DAT"] = [=, this] {
           StoreText(20, offset.get());
           *dat = std::make_unique<BoardFile>(Dat());
         };
         env->after["EMAIL.BIN"] = [=] {
           (*dat)->Write(Header(20, 3, *offset, TextOfMessage(20).size()));
           dat->reset();
         };
       }},
      {"one message in each gap",
       [&](RenameHookEnv* env) {
         env->before["EMAIL.DAT"] = Store(20);
         env->after["EMAIL.DAT"] = Store(21);
         env->after["EMAIL.BIN"] = Store(22);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBase();
    std::filesystem::remove(b_.MainFile("NLKERROR.LOG"));
    RenameHookEnv env(&sleepless_);
    c.script(&env);
    { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
    std::map<int32_t, std::string> messages = Messages();
    for (int32_t id : {1, 3, 5, 7, 8}) EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
    for (int32_t id : {2, 4, 6}) EXPECT_EQ(messages.count(id), 0u) << id;
    for (int32_t id : {20, 21, 22}) {
      if (messages.count(id) != 0) {
        EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
      }
    }
    EXPECT_EQ(messages.count(20), 1u) << "the stored message was lost";
    EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
  }
}

// A text file that ends in bytes no header claims (a store that never
// finished, long ago) keeps them after the kept texts. Messages the board
// stores into the new text file right after its switch then lie where those
// bytes lay in the old one, once the board has stored more than the purge
// removed: each still points at its own text, not at the old bytes.
TEST_F(RenameWindowTest, MessagesStoredWhereUnclaimedBytesLayKeepTheirOwnTexts) {
  WriteBase();
  const std::string unclaimed(300, '?');
  WriteFileBytes(Bin(), ReadFileBytes(Bin()) + unclaimed);
  RenameHookEnv env(&sleepless_);
  env.after["EMAIL.BIN"] = [this] {
    for (int32_t id = 20; id < 24; ++id) Store(id)();
  };
  { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  std::map<int32_t, std::string> texts = HeaderTexts();
  EXPECT_EQ(texts.size(), 9u);
  for (int32_t id : {1, 3, 5, 7, 8, 20, 21, 22, 23}) EXPECT_EQ(texts[id], TextOfMessage(id)) << id;
  EXPECT_NE(ReadFileBytes(Bin()).find(unclaimed), std::string::npos)
      << "the unclaimed bytes are gone";
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

// A store that died after its text (a board program that ended before its
// header) holds back no message the board stored meanwhile: a header written
// into the previous header file after its switch still has to be copied
// into the new one, and once the dead store has shown no progress for the
// idle bound, the copy goes down and the purge goes on. The dead store's
// text is kept, and logged.
TEST_F(RenameWindowTest, AStoreThatDiedHoldsBackNoMessageStoredMeanwhile) {
  WriteBase();
  RenameHookEnv env(&sleepless_);
  StoreAcrossTheHeaderSwitch(&env, 20, [this] {
    int64_t ignored = 0;
    StoreText(21, &ignored);
  });
  { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  std::map<int32_t, std::string> texts = HeaderTexts();
  EXPECT_EQ(texts.size(), 6u);
  for (int32_t id : {1, 3, 5, 7, 8, 20}) EXPECT_EQ(texts[id], TextOfMessage(id)) << id;
  EXPECT_NE(ReadFileBytes(Bin()).find(TextOfMessage(21)), std::string::npos);
  ASSERT_EQ(b_.ErrorLog().size(), 1u);
  EXPECT_NE(b_.ErrorLog()[0].find("no header claims"), std::string::npos) << b_.ErrorLog()[0];
}

TEST_F(RenameWindowTest, ATextFileThatCannotFollowPutsTheBaseBackWithTheBoardsMessages) {
  // The board stores two messages between the purge's two renames: one whose
  // header goes into the old header file, held open from before the first
  // rename (the purge copies that header into the new one), one into the new
  // header file. Then the text file can't be replaced: the previous header
  // file goes back with each message once, pointing at its own text.
  WriteBase();
  const std::string dat_before = ReadFileBytes(Dat());
  RenameHookEnv env(&sleepless_);
  StoreAcrossTheHeaderSwitch(&env, 20, Store(21));
  env.fail.insert("EMAIL.BIN");
  { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  std::map<int32_t, std::string> messages = Messages();
  for (int32_t id : {1, 2, 3, 4, 5, 6, 7, 8, 20, 21}) {
    EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  }
  const std::string dat = ReadFileBytes(Dat());
  EXPECT_EQ(dat.size(), 10 * mh::kSize) << "a message is there twice";
  EXPECT_EQ(dat.substr(0, dat_before.size()), dat_before);
  ASSERT_EQ(b_.ErrorLog().size(), 1u);
  EXPECT_NE(b_.ErrorLog()[0].find("can't replace the text file"), std::string::npos)
      << b_.ErrorLog()[0];
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(Dat()).parent_path())) {
    std::string name = ToUpper(entry.path().filename().string());
    EXPECT_EQ(name.find("TAMREL"), std::string::npos) << name << " was left";
  }
}

TEST_F(RenameWindowTest, AHeaderStoredWhileThePreviousHeaderFileGoesBackIsKept) {
  // A board program opens the header file (the new one) just before the
  // put-back and writes its header through that open just after: the header
  // lands in the file that is no longer the base's, and the purge carries it
  // over.
  PutBackBesideAStore(0);
  std::map<int32_t, std::string> messages = Messages();
  for (int32_t id : {1, 2, 3, 4, 5, 6, 7, 8, 22}) {
    EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  }
  EXPECT_EQ(ReadFileBytes(Dat()).size(), 9 * mh::kSize) << "a message is missing or there twice";
  ASSERT_EQ(b_.ErrorLog().size(), 1u);
  EXPECT_NE(b_.ErrorLog()[0].find("can't replace the text file"), std::string::npos)
      << b_.ErrorLog()[0];
}

TEST_F(RenameWindowTest, AStoreThatPausesLongerThanTheQuietLooksIsFollowedAfterThePutBack) {
  // As above, but the program pauses between taking the header file's
  // length and writing its header for longer than a few looks of the purge:
  // its text waits without a header all that time, so the purge goes on
  // looking until the header lands (in the file no longer the base's) and
  // carries it over.
  EXPECT_GE(PutBackBesideAStore(8), 8) << "the purge stopped looking before the header came";
  std::map<int32_t, std::string> messages = Messages();
  for (int32_t id : {1, 2, 3, 4, 5, 6, 7, 8, 22}) {
    EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  }
  EXPECT_EQ(ReadFileBytes(Dat()).size(), 9 * mh::kSize) << "a message is missing or there twice";
}

TEST_F(RenameWindowTest, ThePreviousHeaderFileGoesBackWhenNoStoreIsUnderWay) {
  // Just before the text file's switch, which fails, a board program stores
  // a text and opens the header file (the new one); it writes its header
  // there at the purge's next pause. The previous header file goes back
  // only once that header is in it, so the message the board stores next,
  // into the header file that is back, comes after it: the headers stay in
  // the order of their texts.
  WriteBase();
  RenameHookEnv env(&sleepless_);
  env.fail.insert("EMAIL.BIN");
  auto held = std::make_shared<std::unique_ptr<BoardFile>>();
  auto offset = std::make_shared<int64_t>();
  env.before["EMAIL.BIN"] = [=, this, &env] {
    StoreText(22, offset.get());
    *held = std::make_unique<BoardFile>(Dat());
    env.after["EMAIL.DAT"] = Store(23);  // right after the put-back's rename
  };
  sleepless_.on_sleep = [=](int64_t) {
    if (!*held) return;
    (*held)->Write(Header(22, 3, *offset, TextOfMessage(22).size()));
    held->reset();
  };
  { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  sleepless_.on_sleep = nullptr;
  EXPECT_FALSE(*held) << "the header of the store under way was never written";
  std::map<int64_t, int64_t> texts;
  std::map<int32_t, std::string> messages = HeaderTexts(&texts);
  for (int32_t id : {1, 2, 3, 4, 5, 6, 7, 8, 22, 23}) {
    EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  }
  const std::string dat = ReadFileBytes(Dat());
  ASSERT_EQ(dat.size(), 10 * mh::kSize) << "a message is missing or there twice";
  std::vector<int32_t> order;
  for (size_t at = 0; at < dat.size(); at += mh::kSize) {
    order.push_back(GetInt32(reinterpret_cast<const uint8_t*>(dat.data()) + at, mh::kMessageId));
  }
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 22, 23}));
}

TEST_F(RenameWindowTest, CopiesTheBoardWritesOverAfterThePutBackGoDownAgain) {
  // Two board programs store a text each and open the header file (the new
  // one) just before the put-back, and write their headers through those
  // opens just after: the purge carries both over. A third stores its text
  // and measures the header file that is back before those copies go down,
  // and writes its header where it measured, over the first copy, at the
  // purge's next pause: that copy goes down again, and every message is
  // there once with its own text.
  WriteBase();
  RenameHookEnv env(&sleepless_);
  env.fail.insert("EMAIL.BIN");
  auto held = std::make_shared<std::vector<std::unique_ptr<BoardFile>>>();
  auto offsets = std::make_shared<std::map<int32_t, int64_t>>();
  int64_t measured = -1;
  env.after["EMAIL.DAT"] = [=, this, &env, &measured] {
    env.before["EMAIL.DAT"] = [=, this] {
      for (int32_t id : {22, 23}) {
        StoreText(id, &(*offsets)[id]);
        held->push_back(std::make_unique<BoardFile>(Dat()));
      }
    };
    env.after["EMAIL.DAT"] = [=, this, &measured] {
      for (size_t i = 0; i < held->size(); ++i) {
        int32_t id = 22 + static_cast<int32_t>(i);
        (*held)[i]->Write(Header(id, 3, (*offsets)[id], TextOfMessage(id).size()));
      }
      held->clear();
      StoreText(24, &(*offsets)[24]);
      measured = static_cast<int64_t>(std::filesystem::file_size(Dat()));
    };
  };
  bool written_over = false;
  sleepless_.on_sleep = [&](int64_t) {
    if (measured < 0 || written_over) return;
    written_over = true;
    const std::string h = Header(24, 3, (*offsets)[24], TextOfMessage(24).size());
    int fd = ::open(Dat().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, h.data(), h.size(), measured), static_cast<ssize_t>(h.size()));
    ::close(fd);
  };
  { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  sleepless_.on_sleep = nullptr;
  ASSERT_TRUE(written_over) << "the purge made no pause after the put-back";
  std::map<int32_t, std::string> messages = Messages();
  for (int32_t id : {1, 2, 3, 4, 5, 6, 7, 8, 22, 23, 24}) {
    EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  }
  EXPECT_EQ(ReadFileBytes(Dat()).size(), 11 * mh::kSize) << "a message is missing or there twice";
}

TEST_F(RenameWindowTest, ABoardNeverQuietForTheHeaderFilesSwitchKeepsTheBaseWithEveryMessage) {
  BoardNeverQuietFrom(true, "header file");
}

TEST_F(RenameWindowTest, ABoardNeverQuietForTheTextFilesSwitchKeepsTheBaseWithEveryMessage) {
  BoardNeverQuietFrom(false, "text file");
}

TEST_F(RenameWindowTest, AStoreBetweenTheLastLookAndASwitchKeepsItsPlace) {
  // The board stores into a file after the purge's last look and before its
  // switch, and again into the new file as soon as the switch lets it (on
  // Windows, where the switch keeps the board out of the new file for its
  // moment, that is all a board can do). What it stored first comes first.
  const std::string list = b_.MainFile("HANDLES.UIP");
  struct Case {
    const char* name;
    const char* file;
    std::function<void()> first, next;
  } cases[] = {
      {"a message around the header file's switch", "EMAIL.DAT", Store(40), Store(41)},
      {"a message around the text file's switch", "EMAIL.BIN", Store(40), Store(41)},
      {"a handle line", "HANDLES.UIP", [&] { BoardFile(list).Write("Late,4,Late Name,1\r\n"); },
       [&] { BoardFile(list).Write("Later,5,Later Name,1\r\n"); }},
  };
  const std::string kept = "Keeper,3,Kept Name,1\r\n";
  const std::string gone = "Leaver,2,Gone Name,1\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBase();
    WriteFileBytes(list, kept + gone + kept);
    RenameHookEnv env(&sleepless_);
    env.before[c.file] = c.first;
    env.once_settled[c.file] = c.next;
    {
      EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false));
      EXPECT_TRUE(FilterHandleList(RemovalContext{.env = env}, list, {2}));
    }
    if (std::string(c.file) == "HANDLES.UIP") {
      EXPECT_EQ(ReadFileBytes(list),
                kept + kept + "Late,4,Late Name,1\r\nLater,5,Later Name,1\r\n");
      continue;
    }
    ExpectMessagesInStoreOrder({1, 3, 5, 7, 8, 40, 41});
  }
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

// Keeps what each file under dir held at its last flush: what a power cut
// would leave of it.
class ArchiveFlushEnv : public RenameHookEnv {
 public:
  ArchiveFlushEnv(Env* target, std::string dir) : RenameHookEnv(target), dir_(std::move(dir)) {}
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    std::unique_ptr<File> file = RenameHookEnv::OpenFile(path, mode, err);
    if (!file || path.rfind(dir_, 0) != 0) return file;
    return std::make_unique<Watched>(std::move(file), &flushed_[FileNameOf(path)]);
  }
  // What the file named name held when it was last flushed.
  std::string Flushed(const std::string& name) const {
    auto it = flushed_.find(name);
    return it == flushed_.end() ? "" : it->second;
  }

 private:
  class Watched : public test::FileWrapper {
   public:
    Watched(std::unique_ptr<File> file, std::string* flushed)
        : FileWrapper(std::move(file)), flushed_(flushed) {}
    bool Sync(std::string* err) override {
      const int64_t size = target()->Size(err);
      if (size < 0 || !target()->Sync(err)) return false;
      std::string bytes(static_cast<size_t>(size), '\0');
      size_t got = 0;
      if (!target()->ReadAt(0, bytes.data(), bytes.size(), &got, err)) return false;
      bytes.resize(got);
      *flushed_ = std::move(bytes);
      return true;
    }

   private:
    std::string* flushed_;
  };
  std::string dir_;
  std::map<std::string, std::string> flushed_;
};

TEST_F(RenameWindowTest, AUsersMessagesStoredDuringTheSwitchesAreFlushedToTheArchiveFirst) {
  // The board stores to the user being purged between the header file's
  // last look and its switch (carried in the moment of the switch), and,
  // after that moment, through an open of the previous header file made
  // before the switch (carried between the switches). Neither stays in the
  // base, and the text file's switch takes their texts with the previous
  // text file: the archive holds both, whole, on the disk before it.
  WriteBase();
  ArchiveFlushEnv env(&sleepless_, ArchiveRoot());
  auto archive = NewArchive(env);
  ASSERT_NE(archive, nullptr);
  auto store_to_user = [this](int32_t id, int64_t* offset) {
    StoreText(id, offset);
    return Header(id, 2, *offset, TextOfMessage(id).size());
  };
  auto old_dat = std::make_shared<std::unique_ptr<BoardFile>>();
  env.before["EMAIL.DAT"] = [=, this] {
    int64_t at = 0;
    BoardFile(Dat()).Write(store_to_user(40, &at));
    *old_dat = std::make_unique<BoardFile>(Dat());
  };
  env.once_settled["EMAIL.DAT"] = [=] {
    int64_t at = 0;
    (*old_dat)->Write(store_to_user(41, &at));
    old_dat->reset();
  };
  std::string flushed_at_text_switch;
  env.before["EMAIL.BIN"] = [&] { flushed_at_text_switch = env.Flushed("EMAIL"); };
  {
    EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env, .archive = archive.get()}, {2},
                                   "EMAIL", false));
  }
  ExpectMessagesInStoreOrder({1, 3, 5, 7, 8});
  for (int32_t id : {2, 4, 6, 40, 41}) {
    EXPECT_NE(flushed_at_text_switch.find(TextOfMessage(id)), std::string::npos)
        << "message " << id << " not flushed to the archive before the text file's switch";
  }
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

TEST_F(RenameWindowTest, AUsersMessageStoredIntoThePreviousFilesAfterTheTextFilesSwitchIsArchived) {
  // A board program opened both previous files before their switches and
  // stores a message to the user being purged there right after the text
  // file's switch: it leaves the board with them, and the archive keeps it
  // (on the disk by the end of the rewrite), so /UNDO can give it back.
  WriteBase();
  ArchiveFlushEnv env(&sleepless_, ArchiveRoot());
  auto archive = NewArchive(env);
  ASSERT_NE(archive, nullptr);
  auto old_dat = std::make_shared<std::unique_ptr<BoardFile>>();
  auto old_bin = std::make_shared<std::unique_ptr<BoardFile>>();
  env.before["EMAIL.DAT"] = [=, this] { *old_dat = std::make_unique<BoardFile>(Dat()); };
  env.before["EMAIL.BIN"] = [=, this] { *old_bin = std::make_unique<BoardFile>(Bin()); };
  env.after["EMAIL.BIN"] = [=] {
    const int64_t offset = (*old_bin)->Length() + 1;
    (*old_bin)->Write(TextOfMessage(42));
    (*old_dat)->Write(Header(42, 2, offset, TextOfMessage(42).size()));
    old_bin->reset();
    old_dat->reset();
  };
  {
    EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env, .archive = archive.get()}, {2},
                                   "EMAIL", false));
  }
  EXPECT_EQ(*old_bin, nullptr) << "the board program never stored";
  std::map<int32_t, std::string> messages = HeaderTexts();
  EXPECT_EQ(messages.size(), 5u);
  for (int32_t id : {1, 3, 5, 7, 8}) EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  EXPECT_NE(env.Flushed("EMAIL").find(TextOfMessage(42)), std::string::npos)
      << "message 42 is not in the archive";
  // Its text went over with the previous text file's late bytes before its
  // header was seen: it stays at the end of the text file, and is noted.
  std::vector<std::string> log = b_.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("EMAIL: " + std::to_string(TextOfMessage(42).size()) +
                        " text bytes that no header claims"),
            std::string::npos)
      << log[0];
}

TEST_F(RenameWindowTest, AMoveThatFailsInTheTextFilesMomentStillGivesTheTailItsPositions) {
  // Between the switches the board stores message 40 (its text into the
  // previous text file, its header into the new header file): the tail
  // takes its text, and the header is to point there. In the moment of the
  // text file's switch a program that opened the previous text file before
  // writes more text into it, which can't be read: the move fails and the
  // follow-up ends, but message 40's header still gets its text.
  WriteBase();
  test::FaultEnv faults(&sleepless_);
  RenameHookEnv env(&faults);
  env.once_settled["EMAIL.DAT"] = Store(40);
  auto held = std::make_shared<std::unique_ptr<BoardFile>>();
  env.before["EMAIL.BIN"] = [=, this] { *held = std::make_unique<BoardFile>(Bin()); };
  env.after["EMAIL.BIN"] = [&, held] {
    (*held)->Write(TextOfMessage(41));
    held->reset();
    faults.FailReads("EMAIL.BIN");
  };
  { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  EXPECT_EQ(*held, nullptr) << "the text file's switch was not made";
  std::map<int32_t, std::string> messages = HeaderTexts();
  EXPECT_EQ(messages.size(), 6u);
  for (int32_t id : {1, 3, 5, 7, 8, 40}) EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
  std::vector<std::string> log = b_.ErrorLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("EMAIL: purged, but can't read a text stored meanwhile"), std::string::npos)
      << log[0];
}

TEST_F(RenameWindowTest, ABoardProgramOpeningTheTextFileAroundItsSwitchKeepsItsPlace) {
  // A board program storing message 40 opens the text file for writing at
  // a moment of the switch: an open the fence holds goes on when the fence
  // goes. It writes the text at the purge's first pause after that (the
  // previous text file, should the switch have been made meanwhile) and,
  // once the purge has paused a millisecond more, the header; then it
  // closes the file and stores message 41. Message 40 comes first.
  struct Case {
    const char* name;
    const char* hook;  // "fence": open already when the fence goes up; else a RenameHookEnv hook
  } cases[] = {
      {"open for writing when the fence goes up", "fence"},
      {"opened right before the last look", "look"},
      {"opened between the last look and the switch", "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBase();
    RenameHookEnv env(&sleepless_);
    ScriptedFences fences;
    env.fences = &fences;
    std::unique_ptr<BoardFile> bin;
    bool going = false;
    int64_t offset = 0, slept = 0;
    auto open = [&] {
      bin = std::make_unique<BoardFile>(Bin());
      fences.inside = true;
    };
    if (std::string(c.hook) == "fence") {
      fences.at_fence = [&] {
        open();
        going = true;
      };
    } else {
      (std::string(c.hook) == "look" ? env.look : env.before)["EMAIL.BIN"] = [&] {
        open();
        fences.knocked = true;
        fences.lifted = [&] {
          fences.knocked = false;
          going = true;
        };
      };
    }
    sleepless_.on_sleep = [&](int64_t micros) {
      if (!going) return;
      if (offset == 0) {
        offset = bin->Length() + 1;
        bin->Write(TextOfMessage(40));
      }
      slept += micros;
      if (slept < 1000 || !bin) return;
      StoreHeader(40, offset);
      bin.reset();
      fences.inside = false;
      Store(41)();
    };
    { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
    sleepless_.on_sleep = nullptr;
    EXPECT_FALSE(bin) << "the board program never got to its header";
    ExpectMessagesInStoreOrder({1, 3, 5, 7, 8, 40, 41});
  }
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

TEST_F(RenameWindowTest, TheFollowUpGivesItsGraceOnlyWhileAProgramMayStillWriteThePreviousFiles) {
  // Where the system tells that no program has the previous files open for
  // writing, nothing more can come into them and the follow-up after the
  // switches ends without its grace. A program that opened the previous
  // header file before its switch, stalled there past the wait's bound,
  // writes its header in the follow-up's grace: message 40 keeps it.
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a program holds the previous header file" : "nobody writes");
    WriteBase();
    RenameHookEnv env(&sleepless_);
    ScriptedFences fences;
    env.fences = &fences;
    std::unique_ptr<BoardFile> dat;
    int64_t offset = 0;
    int graces = 0;
    if (writer) {
      env.before["EMAIL.DAT"] = [&] {
        StoreText(40, &offset);
        dat = std::make_unique<BoardFile>(Dat());
        fences.writing.insert("EMAIL.DAT");
      };
    }
    sleepless_.on_sleep = [&](int64_t micros) {
      if (micros != 10000) return;
      ++graces;
      if (!dat) return;
      dat->Write(Header(40, 3, offset, TextOfMessage(40).size()));
      dat.reset();
      fences.writing.clear();
    };
    { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
    sleepless_.on_sleep = nullptr;
    if (writer) {
      EXPECT_GE(graces, 1);
      EXPECT_FALSE(dat) << "the program holding the header file never got to write";
      ExpectMessagesInStoreOrder({1, 3, 5, 7, 8, 40});
    } else {
      EXPECT_EQ(graces, 0);
      ExpectMessagesInStoreOrder({1, 3, 5, 7, 8});
    }
  }
}

TEST_F(RenameWindowTest, AStoreBetweenThePutBacksLastLookAndItsSwitchKeepsItsPlace) {
  // The text file can't be put in place, so the previous header file goes
  // back; the board stores a message into the new header file after the
  // put-back's last look, and another as soon as the put-back lets it. The
  // first comes first.
  WriteBase();
  RenameHookEnv env(&sleepless_);
  env.fail.insert("EMAIL.BIN");
  env.after["EMAIL.DAT"] = [&] {
    env.before["EMAIL.DAT"] = [&] {
      Store(40)();
      env.once_settled["EMAIL.DAT"] = Store(41);
    };
  };
  { EXPECT_FALSE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  ExpectMessagesInStoreOrder({1, 2, 3, 4, 5, 6, 7, 8, 40, 41});
}

TEST_F(RenameWindowTest, ABoardAddingALineBeforeEveryLookStillGetsItsLinesInOrder) {
  // Before every last look at the list's switch the board adds a line, so
  // that no look finds the list as the one before; once the switch lets it,
  // it adds one more. The switch goes in place all the same, every line in
  // the order the board added it.
  const std::string list = b_.MainFile("HANDLES.UIP");
  const std::string kept = "Keeper,3,Kept Name,1\r\n";
  WriteFileBytes(list, kept + "Leaver,2,Gone Name,1\r\n");
  RenameHookEnv env(&sleepless_);
  int added = 0;
  std::string expected = kept;
  auto line = [](int n) { return "Late" + std::to_string(n) + ",4,Late Name,1\r\n"; };
  std::function<void()> add_each_look = [&] {
    expected += line(++added);
    BoardFile(list).Write(line(added));
    env.look["HANDLES.UIP"] = add_each_look;
  };
  env.look["HANDLES.UIP"] = add_each_look;
  env.once_settled["HANDLES.UIP"] = [&] { BoardFile(list).Write("Later,5,Later Name,1\r\n"); };
  { EXPECT_TRUE(FilterHandleList(RemovalContext{.env = env}, list, {2})); }
  EXPECT_GT(added, 1);
  EXPECT_EQ(ReadFileBytes(list), expected + "Later,5,Later Name,1\r\n");
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

// RenameHookEnv that also runs a scripted action when the purge opens its
// recovery record.
class RecordHookEnv : public RenameHookEnv {
 public:
  using RenameHookEnv::RenameHookEnv;
  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    if (at_record && FileNameOf(path).ends_with(".TAMREL-RECOVER")) {
      std::exchange(at_record, nullptr)();
    }
    return RenameHookEnv::OpenFile(path, mode, err);
  }
  std::function<void()> at_record;
};

TEST_F(RenameWindowTest, AStoreBeforeEachLastLookAtTheHeaderFileGoesIntoTheSwitch) {
  // The board finishes a store (one to the purged user among them) just
  // before every last look at the header file's switch, as a board with a
  // pace shorter than a try's preparation does (Windows); in the first try
  // it stores again while the purge notes what it carried, and right after
  // the switch it stores into the new header file. What it stored before
  // the switch is carried there, and the switch goes on: the base is not
  // left for the board's pace, and the headers stay in store order.
  WriteBase();
  RecordHookEnv env(&sleepless_);
  int32_t next_id = 40;
  auto store = [&] {
    int64_t offset = 0;
    StoreText(next_id, &offset);
    BoardFile(Dat()).Write(
        Header(next_id, next_id == 40 ? 2 : 3, offset, TextOfMessage(next_id).size()));
    ++next_id;
  };
  std::function<void()> store_each_look = [&] {
    store();
    env.look["EMAIL.DAT"] = store_each_look;
  };
  env.look["EMAIL.DAT"] = [&] {
    store_each_look();
    env.at_record = store;
  };
  env.after["EMAIL.DAT"] = store;
  { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  ASSERT_GT(next_id, 42) << "the board did not store in the switch's moments";
  std::vector<int32_t> ids = {1, 3, 5, 7, 8};
  for (int32_t id = 41; id < next_id; ++id) ids.push_back(id);
  ExpectMessagesInStoreOrder(ids);
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

// Runs the next scripted step each time the purge measures the header file
// while its work copy is being written.
class LookHookEnv : public test::TestEnvWrapper {
 public:
  explicit LookHookEnv(Env* target) : TestEnvWrapper(target) {}
  int64_t FileSize(const std::string& path) override {
    if (Names(path, "EMAIL.DAT") && target()->IsFile(path + ".tamrel-work") &&
        next_ < steps.size()) {
      steps[next_++]();
    }
    return TestEnvWrapper::FileSize(path);
  }
  std::vector<std::function<void()>> steps;

 private:
  size_t next_ = 0;
};

TEST_F(RenameWindowTest, AUsersMessageStoredDuringThePurgeGoesWithItsText) {
  WriteBase();
  auto offset = std::make_shared<int64_t>();
  LookHookEnv env(&sleepless_);
  // The board stores a message to the user being purged: its text comes in
  // at one look, its header at the next. Both go, and no text is left
  // without its header.
  env.steps = {
      [=, this] { StoreText(30, offset.get()); },
      [=, this] { BoardFile(Dat()).Write(Header(30, 2, *offset, TextOfMessage(30).size())); }};
  { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
  std::map<int32_t, std::string> messages = Messages();
  for (int32_t id : {2, 4, 6, 30}) EXPECT_EQ(messages.count(id), 0u) << id;
  EXPECT_EQ(messages.size(), 5u);
  EXPECT_TRUE(b_.ErrorLog().empty()) << b_.ErrorLog()[0];
}

TEST_F(RenameWindowTest, ATextWrittenInTwoPartsAcrossTheTextFilesSwitchKeepsItsHeader) {
  // A board program opened the text file before its switch and writes text
  // 20 there after it, in two parts (a look can find a long write part-way:
  // the file grows a page at a time); the purge's first look after the
  // switch finds the first part. The header, which names the whole text,
  // gets the whole text in the new file, whether the rest lands right after
  // the part moved or after a message another program stored between them.
  for (bool between : {false, true}) {
    SCOPED_TRACE(between ? "a store between the parts" : "nothing between the parts");
    WriteBase();
    const size_t log_lines = b_.ErrorLog().size();
    RenameHookEnv env(&sleepless_);
    auto held = std::make_shared<std::unique_ptr<BoardFile>>();
    auto offset = std::make_shared<int64_t>();
    const std::string text = TextOfMessage(20);
    const size_t cut = text.size() / 2;
    env.before["EMAIL.BIN"] = [=, this] {
      *held = std::make_unique<BoardFile>(Bin());
      *offset = (*held)->Length() + 1;
    };
    env.after["EMAIL.BIN"] = [=] { (*held)->Write(text.substr(0, cut)); };
    sleepless_.on_sleep = [=, this](int64_t) {
      if (!*held) return;
      if (between) Store(21)();
      (*held)->Write(text.substr(cut));
      held->reset();
      StoreHeader(20, *offset);
    };
    { EXPECT_TRUE(DeleteUserMessages(RemovalContext{.env = env}, {2}, "EMAIL", false)); }
    sleepless_.on_sleep = nullptr;
    ASSERT_EQ(*held, nullptr) << "the purge made no pause after the text file's switch";
    std::map<int32_t, std::string> messages = between ? HeaderTexts() : Messages();
    std::vector<int32_t> ids = {1, 3, 5, 7, 8, 20};
    if (between) ids.push_back(21);
    EXPECT_EQ(messages.size(), ids.size());
    for (int32_t id : ids) EXPECT_EQ(messages[id], TextOfMessage(id)) << id;
    EXPECT_EQ(b_.ErrorLog().size(), log_lines) << b_.ErrorLog().back();
  }
}

TEST_F(RenameWindowTest, LinesAddedWhileAHandleListIsReplacedAreKept) {
  const std::string list = b_.MainFile("HANDLES.UIP");
  const std::string kept = "Keeper,3,Kept Name,1\r\n";
  const std::string gone = "Leaver,2,Gone Name,1\r\n";
  struct Case {
    const char* name;
    std::function<void(RenameHookEnv*)> script;
  } cases[] = {
      {"line added after the last look",
       [&](RenameHookEnv* env) {
         env->before["HANDLES.UIP"] = [&] { BoardFile(list).Write("Late,4,Late Name,1\r\n"); };
       }},
      {"list opened before it is replaced, written after",
       [&](RenameHookEnv* env) {
         auto file = std::make_shared<std::unique_ptr<BoardFile>>();
         env->before["HANDLES.UIP"] = [=] { *file = std::make_unique<BoardFile>(list); };
         env->after["HANDLES.UIP"] = [=] {
           (*file)->Write("Late,4,Late Name,1\r\n");
           file->reset();
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(list, kept + gone + kept);
    RenameHookEnv env(&sleepless_);
    c.script(&env);
    { EXPECT_TRUE(FilterHandleList(RemovalContext{.env = env}, list, {2})); }
    EXPECT_EQ(ReadFileBytes(list), kept + kept + "Late,4,Late Name,1\r\n");
    EXPECT_TRUE(b_.ErrorLog().empty());
  }
}

TEST_F(RenameWindowTest, AHandleListsGraceIsGivenOnlyWhileAProgramHasTheOldListOpenForWriting) {
  // A program that opened the list before its switch, and has it open for
  // writing still, adds its line in the grace after the switch; where the
  // system tells that nobody has the old list open for writing, no grace.
  const std::string list = b_.MainFile("HANDLES.UIP");
  const std::string kept = "Keeper,3,Kept Name,1\r\n";
  const std::string gone = "Leaver,2,Gone Name,1\r\n";
  const std::string late = "Late,4,Late Name,1\r\n";
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a program holds the old list" : "nobody writes");
    WriteFileBytes(list, kept + gone + kept);
    RenameHookEnv env(&sleepless_);
    ScriptedFences fences;
    env.fences = &fences;
    std::unique_ptr<BoardFile> file;
    int graces = 0;
    if (writer) {
      env.before["HANDLES.UIP"] = [&] {
        file = std::make_unique<BoardFile>(list);
        fences.writing.insert("HANDLES.UIP");
      };
    }
    sleepless_.on_sleep = [&](int64_t micros) {
      if (micros != 10000) return;
      ++graces;
      if (!file) return;
      file->Write(late);
      file.reset();
      fences.writing.clear();
    };
    { EXPECT_TRUE(FilterHandleList(RemovalContext{.env = env}, list, {2})); }
    sleepless_.on_sleep = nullptr;
    EXPECT_EQ(graces, writer ? 1 : 0);
    EXPECT_EQ(ReadFileBytes(list), kept + kept + (writer ? late : ""));
    EXPECT_TRUE(b_.ErrorLog().empty());
  }
}

TEST_F(RenameWindowTest, LinesAddedRightBeforeAHandleListsSwitchKeepTheirPlace) {
  // A board program adds two lines (one of the purged user's) after the
  // pass's last look, the first part-way at first; another adds a line to
  // the new list right after the switch. The lines added before the switch
  // come first, filtered like the rest.
  const std::string list = b_.MainFile("HANDLES.UIP");
  const std::string kept = "Keeper,3,Kept Name,1\r\n";
  const std::string gone = "Leaver,2,Gone Name,1\r\n";
  WriteFileBytes(list, kept + gone + kept);
  RenameHookEnv env(&sleepless_);
  env.look["HANDLES.UIP"] = [&] {
    BoardFile(list).Write("Late,4,Late");
    env.look["HANDLES.UIP"] = [&] { BoardFile(list).Write(" Name,1\r\n" + gone); };
  };
  env.after["HANDLES.UIP"] = [&] { BoardFile(list).Write("Later,5,Later Name,1\r\n"); };
  sleepless_.on_sleep = [&](int64_t) {
    if (auto& action = env.look["HANDLES.UIP"]) std::exchange(action, nullptr)();
  };
  { EXPECT_TRUE(FilterHandleList(RemovalContext{.env = env}, list, {2})); }
  sleepless_.on_sleep = nullptr;
  EXPECT_EQ(ReadFileBytes(list),
            kept + kept + "Late,4,Late Name,1\r\n" + "Later,5,Later Name,1\r\n");
  EXPECT_TRUE(b_.ErrorLog().empty());
}

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
