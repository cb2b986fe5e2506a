/*
 * Runs the handle line filter, and the file rewrite built on it, against small lists and compares
 * the results byte for byte. The first tests feed text straight into a HandleLineFilter and touch
 * no file. The rest call FilterHandleList on paths in a board made for the test, then look at the
 * list, at whether a work copy remains and, after a failure, at the error log. A list that grows
 * during its pass comes from an environment wrapper that adds bytes right after the first read, so
 * the growth falls at a fixed point without a second thread.
 */
#include "removal/handle_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "board_builder.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "test_util.h"
#include "testing/sleepless_env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// The filter keeps only a pointer to users, so the vector must outlive it, and it looks owners up
// by binary search, so users must be sorted. Finish has to follow Feed, or a last line without its
// ending would never reach out.
std::string Filtered(const std::string& text, const std::vector<int32_t>& users) {
  HandleLineFilter filter(&users);
  std::string out;
  filter.Feed(text.data(), text.size(), &out);
  filter.Finish(&out);
  return out;
}

TEST(HandleListTest, DropsTheUsersLinesAndEndsEveryLineWithCrLf) {
  // Owners come from the leading number of the second field: "1 2" reads as 12, while 7.5 is not
  // whole and yields 0, which matches nobody. In the lone LF case the text is a single line whose
  // second field is "1\nBob"; that reads as 1, so the whole line goes and nothing is left.
  struct Case {
    const char* name;
    std::string in;
    std::vector<int32_t> users;
    std::string out;
  } cases[] = {
      {"plain", "Ann,1,x\r\nBob,2,y\r\nCid,3,z\r\n", {2}, "Ann,1,x\r\nCid,3,z\r\n"},
      {"several users at once", "Ann,1\r\nBob,2\r\nCid,3\r\nDee,4\r\n", {1, 3, 4}, "Bob,2\r\n"},
      {"blanks around the number", "Ann, 7 ,x\r\nBob,8\r\n", {7}, "Bob,8\r\n"},
      {"number followed by other characters", "Ann,7abc,x\r\nBob,8\r\n", {7}, "Bob,8\r\n"},
      {"blanks inside the number", "Ann,1 2,x\r\nBob,8\r\n", {12}, "Bob,8\r\n"},
      {"a fraction is no user number", "Ann,7.5,x\r\n", {7}, "Ann,7.5,x\r\n"},
      {"no second field stays", "Lonely\r\nBob,8\r\n", {8}, "Lonely\r\n"},
      {"commas in the rest", "Ann,9,a,b,c,d\r\nBob,8,a,b\r\n", {8}, "Ann,9,a,b,c,d\r\n"},
      {"a comma right after the number", "Ann,7,\r\nBob,8\r\n", {7}, "Bob,8\r\n"},
      {"an empty second field", "Ann,,7\r\nBob,8\r\n", {7}, "Ann,,7\r\nBob,8\r\n"},
      {"the second field at the end", "Ann,7\r\nBob,\r\n", {7}, "Bob,\r\n"},
      {"last line without ending", "Ann,1\r\nBob,2", {1}, "Bob,2\r\n"},
      {"lone CR ends a line", "Ann,1\rBob,2\r\n", {3}, "Ann,1\r\nBob,2\r\n"},
      {"lone LF stays inside a line", "Ann,1\nBob,2\r\n", {1}, ""},
      {"empty lines stay", "\r\nAnn,1\r\n\r\n", {1}, "\r\n\r\n"},
      {"empty list", "", {1}, ""},
      {"nobody to drop", "Ann,1\r\n", {}, "Ann,1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Filtered(c.in, c.users), c.out) << c.name;
}

TEST(HandleListTest, ALineSplitAcrossFeedsIsOneLine) {
  std::vector<int32_t> users = {2};
  HandleLineFilter filter(&users);
  std::string out;
  std::string text = "Ann,1\r\nBob,2\r\nCid,3\r\n";
  // One byte at a time puts CR and LF into different calls. The filter holds a CR as pending until
  // it sees the next byte; otherwise the LF would open the following line.
  for (char c : text) filter.Feed(&c, 1, &out);
  filter.Finish(&out);
  EXPECT_EQ(out, "Ann,1\r\nCid,3\r\n");
}

class HandleListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bounds how often a pass pauses for a last line that has no ending before it takes the line
    // as it stands.
    AppendWaitSettings().retries = 3;
    path_ = board_.MainFile("HANDLES.UIP");
  }
  // Also makes its main directory current; puts the wait settings back.
  test::BoardBuilder board_;
  // Nothing else writes the lists here: the waits need not take time.
  test::SleeplessEnv sleepless_{PlatformEnv()};
  std::string path_;
};

TEST_F(HandleListFileTest, RewritesTheListAndLeavesNoWorkCopy) {
  Env& env = sleepless_;
  // The last line lacks its ending, so the rewritten list is expected to gain a CR LF after
  // "Cid,3".
  WriteFileBytes(path_, "Ann,1\r\nBob,2\r\nCid,3");
  ASSERT_TRUE(FilterHandleList(RemovalContext{.env = env}, path_, {2}));
  EXPECT_EQ(ReadFileBytes(path_), "Ann,1\r\nCid,3\r\n");
  EXPECT_FALSE(test::PathExists(WorkCopyName(path_)));
}

#ifndef _WIN32
// A list kept elsewhere behind a link is rewritten there; the link stays.
TEST_F(HandleListFileTest, AListThatIsALinkIsRewrittenWhereItLeads) {
  Env& env = sleepless_;
  const std::string target = test::JoinNative(board_.root(), "elsewhere/HANDLES.UIP");
  WriteFileBytes(target, "Ann,1\r\nBob,2\r\nCid,3\r\n");
  const std::filesystem::path link =
      std::filesystem::relative(target, std::filesystem::path(path_).parent_path());
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(link, path_);
  ASSERT_TRUE(FilterHandleList(RemovalContext{.env = env}, path_, {2}));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  // Comparing the stored target shows that the link itself was left as it was, still relative, and
  // not just that some link is there.
  EXPECT_EQ(std::filesystem::read_symlink(path_), link);
  EXPECT_EQ(ReadFileBytes(target), "Ann,1\r\nCid,3\r\n");
  EXPECT_FALSE(test::PathExists(WorkCopyName(path_)));
  // The link is followed before the work copy is named, so the copy is made beside the target;
  // both places are checked.
  EXPECT_FALSE(test::PathExists(WorkCopyName(target)));
}
#endif

TEST_F(HandleListFileTest, AnUnchangedListIsNotRewritten) {
  Env& env = sleepless_;
  WriteFileBytes(path_, "Ann,1\r\nBob,2\r\n");
  // Both lines already end in CR LF and neither belongs to user 9, so the pass reports no change
  // and the list is never switched. A lone CR or a missing ending would have counted as a change.
  ASSERT_TRUE(FilterHandleList(RemovalContext{.env = env}, path_, {9}));
  EXPECT_EQ(ReadFileBytes(path_), "Ann,1\r\nBob,2\r\n");
  EXPECT_FALSE(test::PathExists(WorkCopyName(path_)));
}

// Appends a line to the list the first time the filter looks at its size, as
// a board program adding a user mid-filter would.
class AppendingEnv : public test::TestEnvWrapper {
 public:
  AppendingEnv(Env* target, std::string native, std::string line)
      : TestEnvWrapper(target), native_(std::move(native)), line_(std::move(line)) {}

  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    auto file = target()->OpenFile(path, mode, err);
    // Only a read of the list itself is wrapped, and only until the append has happened; path must
    // equal native_ exactly. The work copy has another name and is opened plainly.
    if (file && path == native_ && mode == OpenMode::kRead && !done_) {
      return std::make_unique<Hook>(std::move(file), this);
    }
    return file;
  }

 private:
  class Hook : public File {
   public:
    Hook(std::unique_ptr<File> f, AppendingEnv* env) : f_(std::move(f)), env_(env) {}
    bool ReadAt(int64_t o, void* b, size_t n, size_t* g, std::string* e) override {
      // The read comes before the append, so the caller gets the bytes it measured and meets the
      // new ones only when it asks for the size again.
      bool ok = f_->ReadAt(o, b, n, g, e);
      if (!env_->done_) {
        env_->done_ = true;
        test::WriteFileBytes(env_->native_, test::ReadFileBytes(env_->native_) + env_->line_);
      }
      return ok;
    }
    bool WriteAt(int64_t o, const void* b, size_t n, std::string* e) override {
      return f_->WriteAt(o, b, n, e);
    }
    bool Append(const void* b, size_t n, std::string* e) override { return f_->Append(b, n, e); }
    int64_t Size(std::string* e) override { return f_->Size(e); }
    bool Truncate(int64_t l, std::string* e) override { return f_->Truncate(l, e); }
    bool Sync(std::string* e) override { return f_->Sync(e); }

   private:
    std::unique_ptr<File> f_;
    // Not owned: the environment must outlive every file it hands out, since ReadAt reaches back
    // into it.
    AppendingEnv* env_;
  };

  std::string native_;
  std::string line_;
  bool done_ = false;
};

TEST_F(HandleListFileTest, LinesAppendedWhileFilteringSurvive) {
  WriteFileBytes(path_, "Ann,1\r\nBob,2\r\n");
  // The pass first sees 14 bytes and reads them, then finds 28 and reads the other 14 through the
  // same filter. That is why "Old,2" is dropped although it came late, while "New,5" stays.
  AppendingEnv env(&sleepless_, path_, "New,5\r\nOld,2\r\n");
  ASSERT_TRUE(FilterHandleList(RemovalContext{.env = env}, path_, {2}));
  EXPECT_EQ(ReadFileBytes(path_), "Ann,1\r\nNew,5\r\n");
}

TEST_F(HandleListFileTest, AHalfWrittenLineIsWaitedForNotCut) {
  // The writer's line arrives in two pieces: the filter must not end it early.
  WriteFileBytes(path_, "Ann,1\r\nBob,2\r\n");
  // "Ne" has no second field, so it belongs to nobody and is kept. The pass pauses for it three
  // times, then Finish ends it with CR LF.
  AppendingEnv env(&sleepless_, path_, "Ne");
  ASSERT_TRUE(FilterHandleList(RemovalContext{.env = env}, path_, {2}));
  // With nobody finishing the line it is finally taken as the list's last line.
  EXPECT_EQ(ReadFileBytes(path_), "Ann,1\r\nNe\r\n");
}

TEST_F(HandleListFileTest, UnreadableListIsLeftAlone) {
  Env& env = sleepless_;
  std::string missing = board_.MainFile("GONE.UIP");
  // Opening the list for reading fails before a work copy is opened, so neither file may exist
  // afterwards.
  EXPECT_FALSE(FilterHandleList(RemovalContext{.env = env}, missing, {1}));
  EXPECT_FALSE(test::PathExists(missing));
  EXPECT_FALSE(test::PathExists(WorkCopyName(missing)));
  // The failure is logged once, where the filtering gives up; FilterHandleList passes the false on
  // without a second entry.
  ASSERT_EQ(board_.ErrorLog().size(), 1u);
  EXPECT_NE(board_.ErrorLog()[0].find("modNalk ScrubUser - "), std::string::npos);
}

}  // namespace
}  // namespace tamrel
