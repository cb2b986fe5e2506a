// Each follower of the switch engine driven on its own, one moment at a
// time, on a base (or list) the test writes and a board the test plays: what
// each look answers and what it did to the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "removal/first_pass.h"
#include "removal/handle_list.h"
#include "removal/header_file_switch.h"
#include "removal/live_put_back.h"
#include "removal/live_switch.h"
#include "removal/message_base_test_util.h"
#include "removal/text_file_switch.h"

namespace tamrel::mbtest {
namespace {

// The native name of a board path.
std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}
std::string Bytes(const std::string& path) { return ReadFileBytes(Native(path)); }

void AppendTo(const std::string& path, const std::string& bytes) {
  std::ofstream out(Native(path), std::ios::binary | std::ios::app);
  out << bytes;
}

// Empties the board's message directory (what an earlier case left).
void Clear(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
}

std::unique_ptr<File> OpenForWriting(const std::string& path) {
  std::string err;
  std::unique_ptr<File> file = PlatformEnv()->OpenFile(path, OpenMode::kWrite, &err);
  EXPECT_TRUE(file) << err;
  return file;
}

// What a file handle of a board program writes: at the file's end.
void WriteThrough(File* file, const std::string& bytes) {
  if (bytes.empty()) return;
  std::string err;
  ASSERT_TRUE(AppendWhole(file, bytes, &err)) << err;
}

// Fences on the previous text file as a system with leases gives them,
// scripted: in_use, a board program has the file open for writing; knocked,
// one began opening it since the fence went up.
class FenceEnv : public test::SleeplessEnv {
 public:
  using SleeplessEnv::SleeplessEnv;
  std::unique_ptr<WriterFence> FenceWriters(File*, FenceState* state) override {
    *state = in_use ? FenceState::kInUse : FenceState::kUp;
    if (in_use) return nullptr;
    return std::make_unique<Fence>(this);
  }
  bool in_use = false;
  bool knocked = false;
  int up = 0;  // fences standing

 private:
  class Fence : public WriterFence {
   public:
    explicit Fence(FenceEnv* env) : env_(env) { ++env_->up; }
    ~Fence() override { --env_->up; }
    bool Knocked() override { return env_->knocked; }

   private:
    FenceEnv* env_;
  };
};

// A base of three messages, the second user 2's, rewritten for user 2: the
// rewrite as the first pass leaves it, and the board beside it.
class BaseSwitchTest : public MessageBasePurgeTest {
 protected:
  void SetUp() override {
    Clear(b_.paths().message_dir);
    env_.in_use = env_.knocked = false;
    wait_.emplace(env_);
    rng_.seed(7);
    start_ = Base();
    AddMessage(rng_, &start_, 1, 3, "the first text");
    AddMessage(rng_, &start_, 5, 2, "the user's text");
    AddMessage(rng_, &start_, 4, 3, "the last text");
    Write("EMAIL", start_);
    board_ = start_;
    first_ = FirstPassFound();
    rw_ = std::make_unique<BaseRewrite>(env_, Way::kPurge, std::vector<int32_t>{2}, "EMAIL", false,
                                        nullptr, "Test");
    std::string why;
    ASSERT_TRUE(rw_->old.Open(env_, rw_->f, &why)) << why;
    ASSERT_TRUE(WalkHeaders(rw_.get(), &first_));
    ASSERT_TRUE(WriteWorkCopies(rw_.get(), first_)) << rw_->result.failure;
    // Board programs that opened the base's files before any switch.
    old_dat_ = OpenForWriting(rw_->f.dat);
    old_bin_ = OpenForWriting(rw_->f.bin);
  }
  void TearDown() override {
    old_dat_.reset();
    old_bin_.reset();
    CloseAll(&rw_->old, &rw_->fresh);
  }

  // A header for a text the board appends to the text file now.
  std::string HeaderFor(int32_t to, const std::string& text) {
    return Header(rng_, 1, to, static_cast<int32_t>(board_.bin.size() + 1),
                  static_cast<int32_t>(text.size()));
  }
  // The board stores a message by the base's names, its text first.
  void Store(int32_t to, const std::string& text) {
    std::string header = HeaderFor(to, text);
    StoreText(text);
    AppendTo(rw_->f.dat, header);
    board_.dat += header;
  }
  void StoreText(const std::string& text) {
    AppendTo(rw_->f.bin, text);
    board_.bin += text;
  }
  // The rewrite's work copies as they stand.
  Base Work() const { return {Bytes(rw_->f.work_dat), Bytes(rw_->f.work_bin)}; }
  Base Now() const { return Read("EMAIL"); }
  void Shrink() {
    std::filesystem::resize_file(Native(rw_->f.dat), start_.dat.size() - kHeaderSize);
  }
  void Switch(const std::string& work, const std::string& path) {
    std::string err;
    ASSERT_TRUE(PlatformEnv()->ReplaceFile(work, path, &err)) << err;
  }

  FenceEnv env_{PlatformEnv()};
  std::mt19937 rng_{7};
  Base start_;  // the base as the rewrite began
  Base board_;  // the base with what the board stored since (by name)
  std::unique_ptr<BaseRewrite> rw_;
  FirstPassFound first_;
  std::unique_ptr<File> old_dat_, old_bin_;
  std::optional<WriterWait> wait_;  // made afresh for each case
};

class HeaderFileSwitchTest : public BaseSwitchTest {
 protected:
  // Starts a case afresh, with the follower made.
  void Restart() {
    follower_.reset();
    TearDown();
    SetUp();
    out_ = HeaderSwitchHandoff();
    follower_ = HeaderFileSwitchFollower(rw_.get(), first_, &out_);
  }
  // The looks up to the first try: the rewrite on the disk, then the try.
  void LookUpToTheTry() {
    ASSERT_EQ(follower_->Prepare(&*wait_), Prepared::kLookAgain);
    ASSERT_EQ(follower_->Prepare(&*wait_), Prepared::kTry);
  }

  HeaderSwitchHandoff out_;
  std::unique_ptr<SwitchFollower> follower_;
};

// The look before a try: what the board stored goes into the work copies;
// at the first quiet moment the rewrite goes on the disk, at the next the
// switch is tried.
TEST_F(HeaderFileSwitchTest, PrepareCarriesWhatWasStoredAndTriesOnlyWhenQuiet) {
  struct Want {
    Prepared first, second;  // the first two looks
    bool on_disk;            // the rewrite went on the disk at the first (the record begun)
    bool carried;            // the work copies hold what the board stored
    bool fails;
  };
  // A quiet look puts the rewrite on the disk first, and tries the switch at the next.
  const Want kQuietLook{Prepared::kLookAgain, Prepared::kTry, true, true, false};
  const Want kUnderWay{Prepared::kLookAgain, Prepared::kLookAgain, false, false, false};
  const Want kFails{Prepared::kFailed, Prepared::kFailed, false, false, true};
  struct Case {
    const char* name;
    std::function<void()> board;  // before the first look
    Want want;
  } cases[] = {
      {"nothing stored", [] {}, kQuietLook},
      {"a message stored", [this] { Store(3, "a late text"); }, kQuietLook},
      {"a user's message stored", [this] { Store(2, "the user's late text"); }, kQuietLook},
      {"a text without its header", [this] { StoreText("a text alone"); }, kUnderWay},
      {"a header part-way written",
       [this] {
         std::string header = HeaderFor(3, "text");
         StoreText("text");
         AppendTo(rw_->f.dat, header.substr(0, 100));
       },
       kUnderWay},
      {"the header file shrank", [this] { Shrink(); }, kFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    c.board();
    const Prepared first = follower_->Prepare(&*wait_);
    const bool on_disk = FileExists(env_, rw_->f.record) && FileExists(env_, rw_->f.undo);
    const Prepared second = follower_->Prepare(&*wait_);
    const Want& want = c.want;
    EXPECT_EQ(first, want.first);
    EXPECT_EQ(on_disk, want.on_disk);
    EXPECT_EQ(second, want.second);
    EXPECT_TRUE(SameBase(Work(), Model(want.carried ? board_ : start_, {2}, false)));
    EXPECT_EQ(out_.replacing, want.on_disk);
    EXPECT_EQ(rw_->result.failure.find("shrank") != std::string::npos, want.fails)
        << rw_->result.failure;
    EXPECT_EQ(rw_->result.failed(), want.fails) << rw_->result.failure;
  }
}

// The last look: a complete store since the look is carried and looked at
// again; one under way (or a look that fails) stops the try.
TEST_F(HeaderFileSwitchTest, TheLastLookCarriesCompleteStoresAndStopsForOnesUnderWay) {
  struct Case {
    const char* name;
    std::function<void()> board;  // between the look and the last look
    bool still;
    bool failed;
  } cases[] = {
      {"nothing stored", [] {}, true, false},
      {"a message stored", [this] { Store(3, "stored at the last moment"); }, true, false},
      {"a text without its header", [this] { StoreText("alone"); }, false, false},
      {"a header part-way written", [this] { AppendTo(rw_->f.dat, std::string(200, 'h')); }, false,
       false},
      {"the header file shrank", [this] { Shrink(); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    LookUpToTheTry();
    c.board();
    bool failed = false;
    EXPECT_EQ(follower_->StillAsLooked(&*wait_, &failed), c.still);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(rw_->result.failed(), c.failed) << rw_->result.failure;
    if (c.still) {
      EXPECT_TRUE(SameBase(Work(), Model(board_, {2}, false)));
    }
  }
}

// The moment after the switch: the complete headers a program wrote into
// the previous header file go into the new one as they are, a user's
// message is left out, a header whose text is not all there waits.
TEST_F(HeaderFileSwitchTest, TheMomentCopiesTheHeadersThatCameIntoThePreviousFile) {
  struct Case {
    const char* name;
    int32_t to;
    bool text_there;
    bool copied;
    int64_t headers_done;
  } cases[] = {
      {"a message stored", 3, true, true, 4},
      {"a user's message stored", 2, true, false, 4},
      {"a header whose text is not there yet", 3, false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    LookUpToTheTry();
    bool failed = false;
    ASSERT_TRUE(follower_->StillAsLooked(&*wait_, &failed));
    Switch(rw_->f.work_dat, rw_->f.dat);
    const std::string text = "stored in the moment";
    const std::string header = HeaderFor(c.to, text);
    if (c.text_there) StoreText(text);
    WriteThrough(old_dat_.get(), header);
    follower_->CarryInMoment();
    EXPECT_FALSE(rw_->result.failed()) << rw_->result.failure;
    const std::string kept = Model(start_, {2}, false).dat;
    EXPECT_EQ(Bytes(rw_->f.dat), c.copied ? kept + header : kept);
    ASSERT_EQ(out_.copies.size(), c.copied ? 1U : 0U);
    if (c.copied) {
      const auto at = static_cast<int64_t>(kept.size());
      EXPECT_EQ(out_.copies[0].first, at);
      EXPECT_EQ(std::string(out_.copies[0].second.begin(), out_.copies[0].second.end()), header);
      EXPECT_EQ(rw_->fresh.copies, std::set<int64_t>{at});
    }
    EXPECT_EQ(rw_->old.headers_done, c.headers_done);
  }
}

// The text file's switch, from where the header file's switch left the
// rewrite.
class TextFileSwitchTest : public BaseSwitchTest {
 protected:
  void SetUp() override {
    BaseSwitchTest::SetUp();
    ASSERT_EQ(SwitchHeaderFile(rw_.get(), first_, &in_), Ended::kGoOn) << rw_->result.failure;
    out_ = TextSwitchHandoff();
    follower_ = TextFileSwitchFollower(rw_.get(), first_, in_, &out_);
    ASSERT_TRUE(follower_);
  }
  void TearDown() override {
    follower_.reset();
    out_ = TextSwitchHandoff();
    BaseSwitchTest::TearDown();
  }

  HeaderSwitchHandoff in_;
  TextSwitchHandoff out_;
  std::unique_ptr<SwitchFollower> follower_;
};

// The look before a try: at a quiet moment the tail is built (each late
// header's text after the kept texts, its new position among the fixes)
// and the fence goes up on the previous text file; a store under way, or a
// program that has the file open for writing, is looked at again first.
TEST_F(TextFileSwitchTest, PrepareBuildsTheTailAndFencesOnlyAtAQuietMoment) {
  const std::string late = "a late text";
  struct Case {
    const char* name;
    std::function<void()> board;
    Prepared want;
    bool copy;  // the header went into the previous header file: copied over
    bool tail;  // the late text is in the tail, its header among the fixes
  } cases[] = {
      {"nothing stored", [] {}, Prepared::kTry, false, false},
      {"a message stored into the new header file", [&] { Store(3, late); }, Prepared::kTry, false,
       true},
      {"a message stored into the previous header file",
       [&] {
         std::string header = HeaderFor(3, late);
         StoreText(late);
         WriteThrough(old_dat_.get(), header);
         board_.dat += header;
       },
       Prepared::kTry, true, true},
      {"a user's message stored into the previous header file",
       [&] {
         std::string header = HeaderFor(2, late);
         StoreText(late);
         WriteThrough(old_dat_.get(), header);
       },
       Prepared::kTry, false, false},
      {"a text without its header", [&] { StoreText(late); }, Prepared::kLookAgain, false, false},
      {"a header before its text", [&] { AppendTo(rw_->f.dat, HeaderFor(3, late)); },
       Prepared::kLookAgain, false, false},
      {"a program has the text file open for writing", [this] { env_.in_use = true; },
       Prepared::kLookAgain, false, false},
  };
  const Base kept = Model(start_, {2}, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.board();
    const std::string new_dat = Bytes(rw_->f.dat);
    EXPECT_EQ(follower_->Prepare(&*wait_), c.want);
    EXPECT_FALSE(rw_->result.failed()) << rw_->result.failure;
    EXPECT_EQ(env_.up, c.want == Prepared::kTry ? 1 : 0);
    EXPECT_EQ(Bytes(rw_->f.work_bin), c.tail ? kept.bin + late : kept.bin);
    EXPECT_EQ(Bytes(rw_->f.dat), c.copy ? new_dat + board_.dat.substr(start_.dat.size()) : new_dat);
    ASSERT_EQ(out_.fixes.size(), c.tail ? 1U : 0U);
    if (c.tail) {
      EXPECT_EQ(out_.fixes[0].at, static_cast<int64_t>(kept.dat.size()));
      EXPECT_EQ(out_.fixes[0].offset, static_cast<int32_t>(kept.bin.size() + 1));
    }
  }
}

// The last look: the previous files as the look found them and nobody at
// the fence; then the new text file is fenced too.
TEST_F(TextFileSwitchTest, TheLastLookFindsTheFilesAsLookedAndFencesTheNewTextFile) {
  struct Case {
    const char* name;
    std::function<void()> board;  // between the look and the last look
    bool still;
  } cases[] = {
      {"nothing stored", [] {}, true},
      {"a text came in", [this] { StoreText("unseen"); }, false},
      {"a header came into the previous header file",
       [this] { WriteThrough(old_dat_.get(), std::string(kHeaderSize, 'h')); }, false},
      {"a program knocked at the fence", [this] { env_.knocked = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(follower_->Prepare(&*wait_), Prepared::kTry);
    c.board();
    bool failed = true;
    EXPECT_EQ(follower_->StillAsLooked(&*wait_, &failed), c.still);
    EXPECT_FALSE(failed);
    EXPECT_EQ(env_.up, c.still ? 2 : 1);
    follower_->Missed(false, &*wait_);
    EXPECT_EQ(env_.up, 0);  // a try missed lets go of both fences
  }
}

// The moment after the switch: what came into the previous text file since
// the last look goes to the end of the new one, and the handoff says where
// the follow-up starts and whether a program knocked meanwhile.
TEST_F(TextFileSwitchTest, TheMomentMovesWhatCameIntoThePreviousTextFile) {
  struct Case {
    const char* name;
    std::string text;  // written into the previous text file after the switch
    bool knocked;
  } cases[] = {
      {"nothing came", "", false},
      {"a text came", "written after the last look", false},
      {"a program knocked at the fence", "", true},
  };
  const Base kept = Model(start_, {2}, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(follower_->Prepare(&*wait_), Prepared::kTry);
    bool failed = false;
    ASSERT_TRUE(follower_->StillAsLooked(&*wait_, &failed));
    Switch(rw_->f.work_bin, rw_->f.bin);
    env_.knocked = c.knocked;
    if (!c.text.empty()) WriteThrough(old_bin_.get(), c.text);
    follower_->CarryInMoment();
    EXPECT_FALSE(rw_->result.failed()) << rw_->result.failure;
    EXPECT_TRUE(out_.follow);
    EXPECT_EQ(out_.writer_at_switch, c.knocked);
    EXPECT_EQ(out_.bin_at_switch, static_cast<int64_t>(kept.bin.size()));
    // The follow-up starts where the moment's move ended.
    EXPECT_EQ(out_.tail_end_old, static_cast<int64_t>(start_.bin.size() + c.text.size()));
    EXPECT_EQ(Bytes(rw_->f.bin), kept.bin + c.text);
    EXPECT_EQ(out_.moved.size(), c.text.empty() ? 0U : 1U);
  }
}

// A handle list's switch, its work copy caught up by one pass.
class CaughtUpSwitchTest : public testing::Test {
 protected:
  void SetUp() override {
    test::WriteFileBytes(list_, "a,1,x\r\nb,2,x\r\nc,3,x\r\n");
    std::string err;
    follower_ = HandleListSwitchFollower(env_, list_, &users_, nullptr, &err);
    ASSERT_TRUE(follower_) << err;
  }
  void TearDown() override { follower_.reset(); }

  std::string Work() const { return test::ReadFileBytes(WorkCopyName(list_)); }

  test::SleeplessEnv env_{PlatformEnv()};
  test::TempDir dir_;
  std::string list_ = dir_.Sub("HANDLES.UIP");
  std::vector<int32_t> users_ = {2};
  std::unique_ptr<SwitchFollower> follower_;
  WriterWait wait_{env_};
};

// A miss for lines added since the look catches the work copy up before the
// next try (the users' lines left out); a miss for a program that had the
// list open does not.
TEST_F(CaughtUpSwitchTest, AMissCatchesTheWorkCopyUpWithTheLinesAdded) {
  struct Case {
    const char* name;
    std::string added;  // after the look
    bool another_program;
    std::string work;  // the work copy at the next try
  } cases[] = {
      {"nothing added", "", false, "a,1,x\r\nc,3,x\r\n"},
      {"a line added", "d,4,x\r\n", false, "a,1,x\r\nc,3,x\r\nd,4,x\r\n"},
      {"a user's line added", "e,2,x\r\n", false, "a,1,x\r\nc,3,x\r\n"},
      {"a program had the list open", "d,4,x\r\n", true, "a,1,x\r\nc,3,x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(follower_->Prepare(&wait_), Prepared::kTry);
    AppendTo(list_, c.added);
    bool failed = true;
    EXPECT_EQ(follower_->StillAsLooked(&wait_, &failed), c.added.empty());
    EXPECT_FALSE(failed);
    follower_->Missed(c.another_program, &wait_);
    ASSERT_EQ(follower_->Prepare(&wait_), Prepared::kTry);
    EXPECT_EQ(Work(), c.work);
    EXPECT_EQ(follower_->StillAsLooked(&wait_, &failed), !c.another_program);
  }
}

// A board that adds a line before every last look: past kSwitchTries the
// last look no longer waits for one that finds none, and the moment carries
// what came since the last catch-up into the new list.
TEST_F(CaughtUpSwitchTest, PastItsTriesTheLastLookPassesAndTheMomentCarriesTheRest) {
  auto old_list = OpenForWriting(list_);
  std::string want = "a,1,x\r\nc,3,x\r\n";
  for (int i = 1; i <= kSwitchTries; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(follower_->Prepare(&wait_), Prepared::kTry);
    // Every other line is a user's; the last, which the moment carries, is not.
    const std::string line = "n," + std::to_string(i % 2 != 0 ? 2 : 10 + i) + ",x\r\n";
    WriteThrough(old_list.get(), line);
    if (i % 2 == 0) want += line;
    bool failed = false;
    const bool still = follower_->StillAsLooked(&wait_, &failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(still, i == kSwitchTries);
    if (!still) follower_->Missed(false, &wait_);
  }
  std::string err;
  ASSERT_TRUE(PlatformEnv()->ReplaceFile(WorkCopyName(list_), list_, &err)) << err;
  const std::string in_moment = "m,7,x\r\nm,2,x\r\n";
  WriteThrough(old_list.get(), in_moment);
  follower_->CarryInMoment();
  EXPECT_EQ(test::ReadFileBytes(list_), want + "m,7,x\r\n");
}

// The put-back's switch: its looks always pass, and its moment is the
// put-back's first look.
class PutBackMomentTest : public MessageBasePurgeTest {
 protected:
  void SetUp() override {
    MessageBasePurgeTest::SetUp();
    Clear(b_.paths().message_dir);
    std::mt19937 rng(3);
    back_ = Base();
    headers_.clear();
    AddMessage(rng, &back_, 1, 3, "a text");
    AddMessage(rng, &back_, 1, 4, "another text");
    Write("EMAIL", {"", back_.bin});
    WriteFileBytes(Native(f_.back), back_.dat);
    WriteFileBytes(previous_, back_.dat);
    WriteFileBytes(replaced_, "");
    held_previous_ = OpenForWriting(previous_);
    held_replaced_ = OpenForWriting(replaced_);
    for (int i = 0; i < 3; ++i) headers_.push_back(Header(rng, 1, 5, 1, 6));
  }
  void TearDown() override {
    held_previous_.reset();
    held_replaced_.reset();
  }

  BaseFiles f_{sleepless_, Trim(b_.paths().message_dir), "EMAIL"};
  std::string previous_ = b_.MessageFile("PREVIOUS.DAT"), replaced_ = b_.MessageFile("NEW.DAT");
  Base back_;
  std::unique_ptr<File> held_previous_, held_replaced_;
  std::vector<std::string> headers_;
};

TEST_F(PutBackMomentTest, TheMomentAppendsWhatCameIntoEitherHeldFileButTheRewritesCopies) {
  struct Case {
    const char* name;
    std::string into_previous, into_replaced;
    bool copy_of_ours;  // the replaced file's header is the rewrite's copy
    bool text_file_gone;
  } cases[] = {
      {"nothing came", "", "", false, false},
      {"a header into the previous file", headers_[0], "", false, false},
      {"a header into the replaced file", "", headers_[1], false, false},
      {"a header into each", headers_[0], headers_[1], false, false},
      {"the rewrite's own copy", "", headers_[2], true, false},
      {"a text file that can't be measured", headers_[0], "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto back_size = static_cast<int64_t>(back_.dat.size());
    PutBackSeen seen{back_size, 0, back_size, static_cast<int64_t>(back_.bin.size())};
    HeldHeaderFiles held{held_previous_.get(), held_replaced_.get()};
    const bool ours = c.copy_of_ours;
    SkipHeader skip = [ours](int64_t at, const uint8_t*) { return ours && at == 0; };
    std::string err;
    auto follower = PutBackMomentFollower(sleepless_, f_, held, seen, skip, &err);
    WriteThrough(held_previous_.get(), c.into_previous);
    WriteThrough(held_replaced_.get(), c.into_replaced);
    bool failed = false;
    EXPECT_EQ(follower->Prepare(nullptr), Prepared::kTry);
    EXPECT_TRUE(follower->StillAsLooked(nullptr, &failed));
    ASSERT_TRUE(PlatformEnv()->ReplaceFile(f_.back, f_.dat, &err)) << err;
    if (c.text_file_gone) std::filesystem::remove(Native(f_.bin));
    follower->CarryInMoment();
    if (c.text_file_gone) {
      EXPECT_NE(err.find(f_.bin), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(Bytes(f_.dat), back_.dat + c.into_previous + (c.copy_of_ours ? "" : c.into_replaced));
  }
}

}  // namespace
}  // namespace tamrel::mbtest
