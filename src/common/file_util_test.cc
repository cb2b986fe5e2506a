#include "common/file_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fault_env.h"
#include "held_env.h"
#include "platform/env.h"
#include "test_util.h"
#include "testing/test_env_wrapper.h"

namespace tamrel {
namespace {

using test::PathExists;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// The board's form of a native path: backslashes throughout.
std::string BoardPath(std::string native) {
  std::replace(native.begin(), native.end(), '/', '\\');
  return native;
}

// A temp dir holding A.TXT (5 bytes), EMPTY.TXT and the directory "sub".
class FileUtilTest : public testing::Test {
 protected:
  FileUtilTest() {
    WriteFileBytes(dir_.Sub("A.TXT"), "abc\r\n");
    WriteFileBytes(dir_.Sub("EMPTY.TXT"), "");
    std::filesystem::create_directory(dir_.Sub("sub"));
  }

  // The board's path of a name in the temp dir ("sub\\X.TXT").
  std::string Board(const std::string& name) const {
    return BoardPath(dir_.path()) + "\\" + BoardPath(name);
  }
  std::string Native(const std::string& name) const { return dir_.Sub(name); }

  // The names in the temp dir, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(FileUtilTest, ExistenceAndLengthOfFilesAndDirectories) {
  Env& env = *PlatformEnv();
  struct Case {
    std::string path;
    bool dir_exists, file_exists;
    int64_t length;
  } cases[] = {
      {Board("A.TXT"), false, true, 5},
      {"  " + Board("A.TXT") + "  ", false, true, 5},
      {Board("a.txt"), false, true, 5},
      {Native("A.TXT"), false, true, 5},
      {Board("EMPTY.TXT"), false, true, 0},
      {Board("sub"), true, false, 0},
      {" " + Board("SUB") + " ", true, false, 0},
      {Board("sub") + "\\", true, false, 0},
      {Board("MISSING.TXT"), false, false, 0},
      {Board("nodir\\A.TXT"), false, false, 0},
      {"", false, false, 0},
      {"   ", false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirExists(env, c.path), c.dir_exists) << "[" << c.path << "]";
    EXPECT_EQ(FileExists(env, c.path), c.file_exists) << "[" << c.path << "]";
    EXPECT_EQ(FileLength(env, c.path), c.length) << "[" << c.path << "]";
  }
}

TEST(FileUtilNamesTest, HasWildcardsLooksForQuestionMarkAndStar) {
  struct Case {
    const char* text;
    bool wild;
  } cases[] = {
      {"", false},          {"USERFILE.DAT", false}, {"*.DAT", true},     {"MM1.?", true},
      {"C:\\BBS\\*", true}, {"a?b*c", true},         {"[ab].DAT", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasWildcards(c.text), c.wild) << c.text;
}

TEST(FileUtilNamesTest, FileNameOfTakesTheTextAfterTheLastBackslash) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\BBS\\DATA\\USERFILE.DAT", "USERFILE.DAT"},
      {"USERFILE.DAT", "USERFILE.DAT"},
      {"  C:\\BBS\\MM1.3  ", "MM1.3"},
      {"  USERFILE.DAT ", "USERFILE.DAT"},
      {"C:\\BBS\\", ""},
      {"\\X", "X"},
      {"", ""},
      {"   ", ""},
      {"C:FILE.TXT", "C:FILE.TXT"},
      {"dir/file.txt", "dir/file.txt"},
      {"C:\\My Files\\A B.TXT", "A B.TXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameOf(c.path), c.name) << "[" << c.path << "]";
}

TEST(FileUtilNamesTest, JoinPathPutsOneBackslashBetween) {
  EXPECT_EQ(JoinPath("  C:\\BBS  ", "USERFILE.DAT"), "C:\\BBS\\USERFILE.DAT");
  EXPECT_EQ(JoinPath("DATA", "X"), "DATA\\X");
}

TEST_F(FileUtilTest, ShortPathOfPassesThePathUntrimmed) {
  Env& env = *PlatformEnv();
  EXPECT_EQ(ShortPathOf(env, Board("A.TXT")), Board("A.TXT"));
  EXPECT_EQ(ShortPathOf(env, Board("MISSING.TXT")), "");
  EXPECT_EQ(ShortPathOf(env, " " + Board("A.TXT")), "");
}

TEST(FileUtilShortPathTest, ShortPathOfIsCutTo300Characters) {
  class LongShortNames : public test::TestEnvWrapper {
   public:
    LongShortNames() : TestEnvWrapper(PlatformEnv()) {}
    std::string ShortPath(const std::string& path) override { return path + std::string(400, 'x'); }
  } env;
  std::string got = ShortPathOf(env, "C:\\A");
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(got.substr(0, 5), "C:\\Ax");
}

TEST_F(FileUtilTest, WriteTextFileAddsCrLfUnlessEmpty) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* text;
    const char* content;
  } cases[] = {
      {"abc", "abc\r\n"},
      {"", ""},
      {"two\r\nlines", "two\r\nlines\r\n"},
      {" x ", " x \r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WriteTextFile(env, " " + Board("A.TXT") + " ", c.text)) << c.text;
    EXPECT_EQ(ReadFileBytes(Native("A.TXT")), c.content) << c.text;
    EXPECT_TRUE(WriteTextFile(env, Board("NEW.TXT"), c.text)) << c.text;
    EXPECT_EQ(ReadFileBytes(Native("NEW.TXT")), c.content) << c.text;
    std::filesystem::remove(Native("NEW.TXT"));
  }
  EXPECT_FALSE(WriteTextFile(env, Board("sub"), "abc"));
  EXPECT_FALSE(WriteTextFile(env, Board("nodir\\X.TXT"), "abc"));
  EXPECT_FALSE(WriteTextFile(env, "  ", "abc"));
}

TEST_F(FileUtilTest, AppendToFileModes) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* before;  // nullptr: no file
    const char* text;
    bool no_line_break, append;
    const char* after;
  } cases[] = {
      // One line added to a log or queue file.
      {nullptr, "line", false, true, "line\r\n"},
      {"old\r\n", "line", false, true, "old\r\nline\r\n"},
      {"", "", false, true, "\r\n"},
      // A message text added unchanged.
      {"old", "text\r\n", true, true, "oldtext\r\n"},
      {nullptr, "", true, true, ""},
      {"old", "", true, true, "old"},
      // A file's whole content replaced.
      {"old content", "new", true, false, "new"},
      {"old content", "", true, false, ""},
      {nullptr, "new", true, false, "new"},
      {"old content", "new", false, false, "new\r\n"},
  };
  for (const Case& c : cases) {
    std::string path = Native("F.TXT");
    std::filesystem::remove(path);
    if (c.before != nullptr) WriteFileBytes(path, c.before);
    std::string label = std::string(c.before == nullptr ? "(none)" : c.before) + " + " + c.text +
                        " no_line_break=" + (c.no_line_break ? "1" : "0") +
                        " append=" + (c.append ? "1" : "0");
    EXPECT_TRUE(AppendToFile(env, "  " + Board("F.TXT") + " ", c.text, c.no_line_break, c.append))
        << label;
    EXPECT_TRUE(PathExists(path)) << label;
    EXPECT_EQ(ReadFileBytes(path), c.after) << label;
  }
}

TEST_F(FileUtilTest, AppendToFileRefusesBlankPathsAndDirectories) {
  Env& env = *PlatformEnv();
  std::vector<std::string> before = Entries();
  for (const char* path : {"", "   "}) {
    EXPECT_FALSE(AppendToFile(env, path, "x", false, true)) << "[" << path << "]";
    EXPECT_FALSE(AppendToFile(env, path, "x", true, false)) << "[" << path << "]";
  }
  EXPECT_FALSE(AppendToFile(env, Board("sub"), "x", false, true));
  EXPECT_FALSE(AppendToFile(env, Board("nodir\\X.TXT"), "x", false, true));
  EXPECT_EQ(Entries(), before);
}

TEST_F(FileUtilTest, ReadTextFileIsByteForByte) {
  Env& env = *PlatformEnv();
  const std::string bytes("a\r\nb\0c\xff\r\n\n\r", 11);
  WriteFileBytes(Native("BIN.DAT"), bytes);
  struct Case {
    std::string path;
    std::string content;
  } cases[] = {
      {Board("BIN.DAT"), bytes},
      {" " + Board("bin.dat") + " ", bytes},
      {Board("A.TXT"), "abc\r\n"},
      {Board("EMPTY.TXT"), ""},
      {Board("MISSING.TXT"), ""},
      {Board("sub"), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadTextFile(env, c.path), c.content) << "[" << c.path << "]";
  }
}

TEST_F(FileUtilTest, ReadLinesSplitsAtCrLfOnly) {
  Env& env = *PlatformEnv();
  struct Case {
    std::string content;
    std::vector<std::string> lines;  // element 0 included
  } cases[] = {
      {"one\r\ntwo", {"", "one", "two"}},
      {"one\r\ntwo\r\n", {"", "one", "two", ""}},
      {"", {"", ""}},
      {"\r\n", {"", "", ""}},
      {"a\rb\nc", {"", "a\rb\nc"}},
      {"\r\n\r\nx", {"", "", "", "x"}},
      {"a\n\r\nb", {"", "a\n", "b"}},
  };
  for (const Case& c : cases) {
    WriteFileBytes(Native("L.TXT"), c.content);
    std::vector<std::string> lines = {"stale", "stale"};
    EXPECT_TRUE(ReadLines(env, " " + Board("L.TXT") + " ", &lines))
        << testing::PrintToString(c.content);
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.content);
  }
  for (const std::string& path : {Board("MISSING.TXT"), Board("sub"), std::string()}) {
    std::vector<std::string> lines = {"stale", "stale"};
    EXPECT_FALSE(ReadLines(env, path, &lines)) << "[" << path << "]";
    EXPECT_EQ(lines, std::vector<std::string>{""}) << "[" << path << "]";
  }
}

TEST_F(FileUtilTest, KillFileDeletesFilesOnly) {
  Env& env = *PlatformEnv();
  EXPECT_TRUE(KillFile(env, "  " + Board("a.txt") + "  "));
  EXPECT_FALSE(PathExists(Native("A.TXT")));
  std::vector<std::string> before = Entries();
  // Nothing to delete: a missing file, a directory, a blank path.
  for (const std::string& path : {Board("A.TXT"), Board("sub"), std::string("  ")}) {
    EXPECT_TRUE(KillFile(env, path)) << "[" << path << "]";
  }
  EXPECT_EQ(Entries(), before);
}

TEST_F(FileUtilTest, KillFileThatCannotBeDeletedStaysEmptied) {
  class NoRemove : public test::TestEnvWrapper {
   public:
    NoRemove() : TestEnvWrapper(PlatformEnv()) {}
    bool RemoveFile(const std::string&, std::string* err) override {
      *err = "unlink: Permission denied";
      return false;
    }
  } env;
  EXPECT_FALSE(KillFile(env, Board("A.TXT")));
  EXPECT_TRUE(PathExists(Native("A.TXT")));
  EXPECT_EQ(ReadFileBytes(Native("A.TXT")), "");
}

TEST_F(FileUtilTest, CopyFilesReplacesOrCopiesIntoADirectory) {
  Env& env = *PlatformEnv();
  WriteFileBytes(Native("B.TXT"), "old and longer\r\n");
  struct Case {
    std::string source, target;
    std::string copy;  // native path of the copy
  } cases[] = {
      {Board("A.TXT"), Board("B.TXT"), Native("B.TXT")},
      {Board("A.TXT"), Board("C.TXT"), Native("C.TXT")},
      {" " + Board("A.TXT") + " ", " " + Board("sub") + " ", Native("sub/A.TXT")},
      {Board("A.TXT"), Board("SUB") + "\\", Native("sub/A.TXT")},
  };
  for (const Case& c : cases) {
    std::string label = c.source + " -> " + c.target;
    std::filesystem::remove(Native("sub/A.TXT"));
    EXPECT_TRUE(CopyFiles(env, c.source, c.target, false)) << label;
    EXPECT_EQ(ReadFileBytes(c.copy), "abc\r\n") << label;
    EXPECT_EQ(ReadFileBytes(Native("A.TXT")), "abc\r\n") << label;
  }
}

TEST_F(FileUtilTest, CopyFilesFailures) {
  Env& env = *PlatformEnv();
  WriteFileBytes(Native("B.TXT"), "keep");
  EXPECT_FALSE(CopyFiles(env, Board("MISSING.TXT"), Board("B.TXT"), false));
  EXPECT_FALSE(CopyFiles(env, Board("MISSING.TXT"), Board("B.TXT"), true));
  EXPECT_FALSE(CopyFiles(env, Board("A.TXT"), Board("nodir\\B.TXT"), false));
  EXPECT_FALSE(CopyFiles(env, Board("A.TXT"), "  ", false));
  EXPECT_FALSE(CopyFiles(env, "", Board("B.TXT"), false));
  EXPECT_EQ(ReadFileBytes(Native("B.TXT")), "keep");
}

TEST_F(FileUtilTest, MoveFilesDeletesTheSourceAfterACopy) {
  Env& env = *PlatformEnv();
  WriteFileBytes(Native("B.TXT"), "old and longer\r\n");
  EXPECT_TRUE(MoveFiles(env, Board("A.TXT"), Board("B.TXT")));
  EXPECT_FALSE(PathExists(Native("A.TXT")));
  EXPECT_EQ(ReadFileBytes(Native("B.TXT")), "abc\r\n");

  EXPECT_TRUE(MoveFiles(env, " " + Board("B.TXT"), Board("sub") + " "));
  EXPECT_FALSE(PathExists(Native("B.TXT")));
  EXPECT_EQ(ReadFileBytes(Native("sub/B.TXT")), "abc\r\n");
}

TEST_F(FileUtilTest, MoveFilesOntoItselfKeepsTheFile) {
  Env& env = *PlatformEnv();
  // The target names the source itself: through its own directory, another
  // letter case, or a second link.
  std::filesystem::create_hard_link(Native("A.TXT"), Native("LINK.TXT"));
  const std::string targets[] = {Board(""), Board("A.TXT"), Board("a.txt"), Board("LINK.TXT")};
  for (const std::string& target : targets) {
    EXPECT_FALSE(MoveFiles(env, Board("A.TXT"), target)) << target;
    EXPECT_EQ(ReadFileBytes(Native("A.TXT")), "abc\r\n") << target;
  }
}

TEST_F(FileUtilTest, MoveFilesKeepsTheSourceWhenTheCopyFails) {
  Env& env = *PlatformEnv();
  EXPECT_FALSE(MoveFiles(env, Board("A.TXT"), Board("nodir\\A.TXT")));
  EXPECT_EQ(ReadFileBytes(Native("A.TXT")), "abc\r\n");
}

// ---------------------------------------------------------------------------
// Writes that must never leave half a record or line behind.

// A file in memory whose first write fails after putting down only part of
// its bytes; another program may append just before that part lands.
class PartlyWrittenFile : public File {
 public:
  PartlyWrittenFile(std::string bytes, size_t lands, std::string other)
      : bytes_(std::move(bytes)), lands_(lands), other_(std::move(other)) {}
  const std::string& bytes() const { return bytes_; }

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string*) override {
    size_t at = std::min(bytes_.size(), static_cast<size_t>(offset));
    *got = std::min(n, bytes_.size() - at);
    std::copy_n(bytes_.data() + at, *got, static_cast<char*>(buf));
    return true;
  }
  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    return Put(static_cast<size_t>(offset), static_cast<const char*>(buf), n, err);
  }
  bool Append(const void* buf, size_t n, std::string* err) override {
    bytes_ += other_;
    other_.clear();
    return Put(bytes_.size(), static_cast<const char*>(buf), n, err);
  }
  int64_t Size(std::string*) override { return static_cast<int64_t>(bytes_.size()); }
  bool Truncate(int64_t length, std::string*) override {
    bytes_.resize(static_cast<size_t>(length));
    return true;
  }
  bool Sync(std::string*) override { return true; }

 private:
  bool Put(size_t offset, const char* buf, size_t n, std::string* err) {
    size_t put = failed_ ? n : std::min(n, lands_);
    if (bytes_.size() < offset + put) bytes_.resize(offset + put);
    bytes_.replace(offset, put, buf, put);
    if (failed_) return true;
    failed_ = true;
    bytes_ += other_;  // (for WriteAt: another program appends after the part)
    *err = "No space left on device";
    return false;
  }
  std::string bytes_;
  size_t lands_;
  std::string other_;
  bool failed_ = false;
};

TEST(FileUtilAppendTest, APartWrittenAppendIsTakenBackUnlessAnotherFollowedIt) {
  const std::string before = "old\r\n", line = "a new line\r\n", other = "board\r\n";
  struct Case {
    const char* name;
    bool at_offset;  // AppendAt at the end measured before, else AppendWhole
    size_t lands;
    std::string other;
    std::string want;
  } cases[] = {
      {"append, part lands", false, 4, "", before},
      {"append, nothing lands", false, 0, "", before},
      {"append after another program's", false, 4, other, before + other + line.substr(0, 4)},
      {"write at the end, part lands", true, 4, "", before},
      {"write at the end, another program appends after the part", true, 4, other,
       before + line.substr(0, 4) + other},
  };
  for (const Case& c : cases) {
    PartlyWrittenFile file(before, c.lands, c.other);
    std::string err;
    bool ok = c.at_offset ? AppendAt(&file, static_cast<int64_t>(before.size()), line, &err)
                          : AppendWhole(&file, line, &err);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(err, "No space left on device") << c.name;
    EXPECT_EQ(file.bytes(), c.want) << c.name;
  }
}

TEST_F(FileUtilTest, ReplaceContentIsAllOrNothing) {
  // Whichever of its steps fails, the file keeps its old content and no work
  // copy stays; without a failure the file holds exactly the new content.
  // The flush of the directory comes after the switch: when it fails, the
  // file is new, and the answer says that it may not last a power cut.
  bool reached = true;
  for (int64_t n = 1; reached; ++n) {
    WriteFileBytes(Native("A.TXT"), "abc\r\n");
    test::FaultEnv env(PlatformEnv());
    env.FailAt(n, test::FaultKind::kDiskFull, test::FaultMode::kOnce);
    std::string err;
    bool ok;
    { ok = ReplaceContent(env, Board("A.TXT"), "new content", &err); }
    reached = env.reached();
    // A failing look for links answers "no link": there is none here.
    const bool unflushed = reached && env.faulted().op == test::FileOp::kSyncDir;
    const bool replaced = !reached || env.faulted().op == test::FileOp::kIsLink ||
                          env.faulted().op == test::FileOp::kResolveLink || unflushed;
    EXPECT_EQ(ok, replaced && !unflushed) << "fault at " << n;
    EXPECT_EQ(ReadFileBytes(Native("A.TXT")), replaced ? "new content" : "abc\r\n") << n;
    EXPECT_FALSE(PathExists(Native("A.TXT.tamrel-work"))) << "fault at " << n;
    if (!ok) {
      EXPECT_NE(err.find("(injected)"), std::string::npos) << "fault at " << n;
    }
  }
}

// A target that a board program holds open the Windows way ("TARGET.DAT",
// through HeldFilesEnv) beside a work copy "WORK.TMP" to put in its place.
class FileUtilHeldTest : public FileUtilTest {
 protected:
  // Rewrites TARGET.DAT from WORK.TMP through env (which wraps held_).
  bool Replace(Env* env, std::string* err) {
    return ReplaceFileOrRewrite(*env, Board("WORK.TMP"), Board("TARGET.DAT"), err);
  }
  std::string Target() const { return ReadFileBytes(Native("TARGET.DAT")); }
  std::string Keep() const { return Native(std::string("TARGET.DAT") + kKeepSuffix); }

  test::HeldFilesEnv held_{PlatformEnv(), {"TARGET.DAT"}};
};

// The program that holds the target reads the new bytes through its own
// handle, whether they are fewer, more or as many as the old ones.
TEST_F(FileUtilHeldTest, AHeldTargetIsRewrittenInPlace) {
  const std::string old_content = "old content of the target\r\n";
  for (const std::string& fresh :
       {std::string("new"), std::string(200000, 'n'), std::string(old_content.size(), 'n')}) {
    WriteFileBytes(Native("WORK.TMP"), fresh);
    WriteFileBytes(Native("TARGET.DAT"), old_content);
    std::string err;
    auto board = PlatformEnv()->OpenFile(Board("TARGET.DAT"), OpenMode::kRead, &err);
    ASSERT_TRUE(board) << err;
    ASSERT_TRUE(Replace(&held_, &err)) << err;
    std::string seen(fresh.size() + 10, '\0');
    size_t got = 0;
    ASSERT_TRUE(board->ReadAt(0, seen.data(), seen.size(), &got, &err)) << err;
    EXPECT_EQ(seen.substr(0, got), fresh);
    EXPECT_EQ(Target(), fresh);
    EXPECT_FALSE(PathExists(Native("WORK.TMP")));
    EXPECT_FALSE(PathExists(Keep()));
  }
}

// A failure at any step of keep / rewrite / put back, once or from then on,
// leaves the target with its old or its new content: a failed rewrite puts
// the old bytes back, and where even that fails, they are whole in the kept
// copy, which the error names. Old content over several copy chunks, new
// content shorter, longer and as long.
TEST_F(FileUtilHeldTest, AFailureAtAnyStepLeavesTheTargetWhole) {
  std::string old_content;
  for (int i = 0; i < 8000; ++i) old_content += "old record " + std::to_string(i) + "\r\n";
  const size_t sizes[] = {10, old_content.size() / 2, old_content.size(), old_content.size() + 5,
                          old_content.size() * 2};
  const struct {
    test::FaultKind kind;
    test::FaultMode mode;
  } variants[] = {{test::FaultKind::kIoError, test::FaultMode::kOnce},
                  {test::FaultKind::kDiskFull, test::FaultMode::kOnce},
                  {test::FaultKind::kAccessDenied, test::FaultMode::kFromThenOn}};
  int64_t restored = 0, kept = 0;
  for (size_t size : sizes) {
    const std::string fresh(size, 'n');
    for (const auto& v : variants) {
      bool reached = true;
      for (int64_t n = 1; reached; ++n) {
        WriteFileBytes(Native("WORK.TMP"), fresh);
        WriteFileBytes(Native("TARGET.DAT"), old_content);
        test::FaultEnv env(&held_);
        env.FailAt(n, v.kind, v.mode);
        std::string err;
        const bool ok = Replace(&env, &err);
        reached = env.reached();
        const std::string where = std::to_string(size) + " bytes, " + test::FaultKindName(v.kind) +
                                  " at " + std::to_string(n) + " (" +
                                  test::FileOpName(env.faulted().op) + " " + env.faulted().path +
                                  "): " + err;
        const std::string target = Target();
        if (ok) {
          EXPECT_EQ(target, fresh) << where;
        } else if (target == old_content) {
          ++restored;
          // A kept copy goes again, unless the failure goes on and stops
          // its removal as well.
          if (v.mode == test::FaultMode::kOnce) {
            EXPECT_FALSE(PathExists(Keep())) << where;
          }
          EXPECT_EQ(ReadFileBytes(Native("WORK.TMP")), fresh) << where;
        } else {
          // Only a failure that goes on can stop the old bytes going back.
          ++kept;
          EXPECT_EQ(v.mode, test::FaultMode::kFromThenOn) << where;
          EXPECT_EQ(ReadFileBytes(Keep()), old_content) << where;
          EXPECT_NE(err.find("kept in " + Board("TARGET.DAT") + kKeepSuffix), std::string::npos)
              << where;
        }
        if (!ok) {
          EXPECT_NE(err.find("(injected)"), std::string::npos) << where;
        }
        // What stays after a complete rewrite could not be deleted: the
        // work copy, or the kept copy, which holds the old content.
        if (ok && (PathExists(Keep()) || PathExists(Native("WORK.TMP")))) {
          EXPECT_EQ(env.faulted().op, test::FileOp::kRemoveFile) << where;
          if (PathExists(Keep())) {
            EXPECT_EQ(ReadFileBytes(Keep()), old_content) << where;
          }
        }
        std::filesystem::remove(Keep());
      }
    }
  }
  // Both ways out were taken.
  EXPECT_GT(restored, 0);
  EXPECT_GT(kept, 0);
}

// A kept copy left by an earlier run stops the rewrite while the target
// differs from it (the target may be part new, the copy its only whole old
// content); one the target matches byte for byte was left before anything
// changed, and goes.
TEST_F(FileUtilHeldTest, AnEarlierKeptCopyStopsTheRewriteUnlessTheTargetMatchesIt) {
  struct Case {
    const char* target;
    const char* keep;
    bool rewritten;
  } cases[] = {
      {"half", "whole", false}, {"whole", "whole!", false},
      {"", "whole", false},     {"whole", "whole", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.keep);
    WriteFileBytes(Native("WORK.TMP"), "new");
    WriteFileBytes(Native("TARGET.DAT"), c.target);
    WriteFileBytes(Keep(), c.keep);
    std::string err;
    EXPECT_EQ(Replace(&held_, &err), c.rewritten) << err;
    if (c.rewritten) {
      EXPECT_EQ(Target(), "new");
      EXPECT_FALSE(PathExists(Keep()));
      EXPECT_FALSE(PathExists(Native("WORK.TMP")));
      continue;
    }
    EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
    EXPECT_EQ(Target(), c.target);
    EXPECT_EQ(ReadFileBytes(Keep()), c.keep);
    EXPECT_EQ(ReadFileBytes(Native("WORK.TMP")), "new");
    std::filesystem::remove(Keep());
  }
}

// A target that can't be replaced for another reason than a holder is not
// rewritten in place: the replacement's own failure is the answer.
TEST_F(FileUtilHeldTest, OnlyAHeldTargetIsRewrittenInPlace) {
  WriteFileBytes(Native("WORK.TMP"), "new");
  WriteFileBytes(Native("TARGET.DAT"), "old");
  test::FaultEnv env(PlatformEnv());
  env.FailAt(1, test::FaultKind::kAccessDenied, test::FaultMode::kOnce);
  std::string err;
  EXPECT_FALSE(Replace(&env, &err));
  EXPECT_EQ(env.faulted().op, test::FileOp::kReplaceFile);
  EXPECT_EQ(env.count(), 1);
  EXPECT_EQ(Target(), "old");
  EXPECT_FALSE(PathExists(Keep()));
}

#ifndef _WIN32

// Files of the temp dir and of a directory "outside" it that links lead to,
// as a board whose files live elsewhere would have them.
class FileUtilLinkTest : public FileUtilTest {
 protected:
  FileUtilLinkTest() {
    std::filesystem::create_directory(Native("outside"));
    WriteFileBytes(Native("outside/TARGET.DAT"), "target content");
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), Native(name).c_str()), 0) << name;
  }
  bool IsLinkTo(const std::string& name, const std::string& target) {
    std::error_code ec;
    return std::filesystem::is_symlink(Native(name), ec) &&
           std::filesystem::read_symlink(Native(name), ec).string() == target;
  }
};

TEST_F(FileUtilLinkTest, FollowLinksFollowsTheLastComponentsLinks) {
  Env& env = *PlatformEnv();
  const std::string target = Native("outside/TARGET.DAT");
  std::filesystem::create_directory(Native("sub/inner"));
  Link(target, "ABSOLUTE.DAT");
  Link("outside/TARGET.DAT", "RELATIVE.DAT");
  Link("../outside/TARGET.DAT", "sub/UP.DAT");
  Link("../UP.DAT", "sub/inner/CHAIN.DAT");
  Link("LOOP.B", "LOOP.A");
  Link("LOOP.A", "LOOP.B");
  Link("outside/NEW.DAT", "DANGLING.DAT");
  Link("outside/ODD\\NAME.DAT", "ODD.DAT");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"  " + Board("absolute.dat") + " ", Board("outside/TARGET.DAT")},
      {Board("RELATIVE.DAT"), Board("outside/TARGET.DAT")},
      {Board("sub\\UP.DAT"), Board("sub/../outside/TARGET.DAT")},
      {Board("SUB\\INNER\\CHAIN.DAT"), Board("sub/inner/../../outside/TARGET.DAT")},
      // A file to be made where the link leads.
      {Board("DANGLING.DAT"), Board("outside/NEW.DAT")},
      // No link, or none that leads anywhere: the path as given.
      {Board("A.TXT"), Board("A.TXT")},
      {Board("MISSING.TXT"), Board("MISSING.TXT")},
      {Board("LOOP.A"), Board("LOOP.A")},
      // A name the board's paths can't spell (a backslash in it).
      {Board("ODD.DAT"), Board("ODD.DAT")},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FollowLinks(env, c.path), c.want) << c.path;
  EXPECT_EQ(ReadTextFile(env, FollowLinks(env, Board("SUB\\INNER\\CHAIN.DAT"))), "target content");
}

TEST_F(FileUtilLinkTest, FollowLinksOfARelativePathCountsFromItsDirectory) {
  Env& env = *PlatformEnv();
  Link("../outside/TARGET.DAT", "sub/REL.DAT");
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::string got = FollowLinks(env, "SUB\\REL.DAT");
  std::string content = ReadTextFile(env, got);
  std::filesystem::current_path(saved);
  EXPECT_EQ(got, "sub\\..\\outside\\TARGET.DAT");
  EXPECT_EQ(content, "target content");
}

// A link is deleted as a link: the file it leads to is never emptied or
// deleted, wherever it is.
TEST_F(FileUtilLinkTest, KillFileOfALinkLeavesItsTarget) {
  Env& env = *PlatformEnv();
  Link(Native("outside/TARGET.DAT"), "MM5.1");
  Link("outside/MISSING.DAT", "AB5.DAT");
  Link(Native("outside"), "IRC5.DAT");
  for (const char* name : {"MM5.1", "AB5.DAT", "IRC5.DAT"}) {
    EXPECT_TRUE(KillFile(env, Board(name))) << name;
    EXPECT_FALSE(std::filesystem::is_symlink(Native(name))) << name;
  }
  EXPECT_EQ(ReadFileBytes(Native("outside/TARGET.DAT")), "target content");
  EXPECT_FALSE(PathExists(Native("outside/MISSING.DAT")));
  EXPECT_TRUE(std::filesystem::is_directory(Native("outside")));
}

TEST_F(FileUtilLinkTest, ReplaceContentThroughALinkRewritesItsTarget) {
  Env& env = *PlatformEnv();
  Link("outside/TARGET.DAT", "SYSPATHS.BAK");
  std::string err;
  ASSERT_TRUE(ReplaceContent(env, Board("SYSPATHS.BAK"), "new content", &err)) << err;
  EXPECT_TRUE(IsLinkTo("SYSPATHS.BAK", "outside/TARGET.DAT"));
  EXPECT_EQ(ReadFileBytes(Native("outside/TARGET.DAT")), "new content");
  EXPECT_FALSE(PathExists(Native("outside/TARGET.DAT.tamrel-work")));
  EXPECT_FALSE(PathExists(Native("SYSPATHS.BAK.tamrel-work")));
}

// A link planted under the work copy's name is taken away, never written
// through.
TEST_F(FileUtilLinkTest, ReplaceContentDoesNotWriteThroughAWorkCopyLink) {
  Env& env = *PlatformEnv();
  Link(Native("outside/TARGET.DAT"), "A.TXT.tamrel-work");
  std::string err;
  ASSERT_TRUE(ReplaceContent(env, Board("A.TXT"), "new content", &err)) << err;
  EXPECT_EQ(ReadFileBytes(Native("A.TXT")), "new content");
  EXPECT_EQ(ReadFileBytes(Native("outside/TARGET.DAT")), "target content");
  EXPECT_FALSE(std::filesystem::is_symlink(Native("A.TXT.tamrel-work")));
}

#endif  // _WIN32

}  // namespace
}  // namespace tamrel
