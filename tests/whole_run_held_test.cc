// A whole purge while a board program holds one of the files the purge
// replaces open without delete sharing, as the board's programs on Windows
// do: the held file is rewritten in place, its old content kept aside until
// the rewrite is complete (on Windows itself, a file the purge follows
// across its switch is left for the next run instead). The purge either completes or leaves what it
// could not replace as it was; a failure or a death at any step of keep /
// rewrite / put back leaves the held file with its old or its new content,
// or its old content whole in the kept copy; a later run removes a copy it
// can tell is of no more use and leaves any other with its file (and a
// message base's replacement with it) for the sysop.
//
// HeldFilesEnv holds the file on every platform; on Windows the file is also
// held for real, by a handle of a program's own.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/text.h"
#include "held_env.h"
#include "whole_run.h"

namespace tamrel::test {
namespace {

// Every kind of file the purge replaces: a base's header and text files,
// the sent mail's header file, a handle list.
const std::vector<std::string>& HeldFiles() {
  static const std::vector<std::string> files = {"MSGS/EMAIL.DAT", "MSGS/EMAIL.BIN",
                                                 "MSGS/SNTEMAIL.DAT", "HANDLES.UIP"};
  return files;
}

std::string LastComponent(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return ToUpper(path.substr(cut == std::string::npos ? 0 : cut + 1));
}

class WholeRunHeldTest : public WholeRunTest {
 protected:
  // The run with rel held and no fault: it completes, exactly as the
  // reference run did. Answers the operations (from 1) of rel's rewrite in
  // place: from the replacement that found rel held to the removal of its
  // kept copy.
  void RunHeld(const std::string& rel, int64_t* first, int64_t* last) {
    Restore();
    HeldFilesEnv held(run_env(), {LastComponent(rel)});
    FaultEnv probe(&held);
    probe.KeepTrace();
    ASSERT_EQ(RunMain(&probe), 0);
    BoardFiles got = ReadGot();
    EXPECT_TRUE(got == after_) << "the purge with " << rel << " held differs";
    const std::string name = LastComponent(rel);
    const std::string keep = LastComponent(rel + kKeepSuffix);
    *first = *last = 0;
    const std::vector<FileOpRecord>& ops = probe.trace();
    for (size_t i = 0; i < ops.size(); ++i) {
      const std::string component = LastComponent(ops[i].path);
      if (*first == 0 && ops[i].op == FileOp::kReplaceFile && component == name) {
        *first = static_cast<int64_t>(i) + 1;
      }
      if (ops[i].op == FileOp::kRemoveFile && component == keep)
        *last = static_cast<int64_t>(i) + 1;
    }
    ASSERT_GT(*first, 0) << rel << " was not replaced";
    ASSERT_GT(*last, *first) << rel << " was not rewritten in place";
  }

  // Takes the held file's kept copy out of got, so that the board can be
  // compared as after any run (a message base semantically: the sysop's mail
  // may have been stored into it); answers whether there was one. A kept
  // copy holds the file's old content whole, unless the file itself still
  // does (the copy was cut short before any byte of the file changed).
  bool TakeKeptCopy(const std::string& rel, const std::string& where, BoardFiles* got) {
    auto it = got->find(rel + kKeepSuffix);
    if (it == got->end()) return false;
    EXPECT_TRUE(it->second == before_.at(rel) || got->at(rel) == before_.at(rel))
        << where << ": " << rel << " was changed and its kept copy is not its old content";
    got->erase(it);
    return true;
  }

  // After a run left a kept copy, the next run (the file still held) either
  // settles it and leaves the board as any rerun does: a message base's
  // copy whose rewrite went through (its work copy gone), or whose file
  // still holds the copy's bytes. Or it leaves the copy and the file as they
  // are (the sysop's mail may be appended to the file), names a base's copy
  // in NLKERROR.LOG and marks no user with a trace in the file: the file has
  // changed, the copy may hold the only whole old content, and the sysop
  // decides. Answers whether the copy was left.
  bool ExpectNextRunSettlesOrLeavesTheKeptCopy(Env* env, const std::string& rel,
                                               const std::string& where, const BoardFiles& left) {
    const std::string keep = rel + kKeepSuffix;
    EXPECT_TRUE(RanToTheEnd(RunMain(env))) << where;
    BoardFiles got = ReadGot();
    if (got.count(keep) == 0) {
      for (const std::string& p : CompareRerun(before_, after_, got, purged_)) {
        ADD_FAILURE() << where << "; the next run settled the kept copy, then: " << p;
      }
      return false;
    }
    EXPECT_TRUE(got.at(keep) == left.at(keep)) << where;
    EXPECT_EQ(got.at(rel).compare(0, left.at(rel).size(), left.at(rel)), 0) << where;
    EXPECT_TRUE(left.at(rel) != left.at(keep))
        << where << ": the file holds its old content, yet its kept copy was left";
    for (const std::string& p : TracesOfMarkedUsers(before_, got)) {
      ADD_FAILURE() << where << "; after the next run: " << p;
    }
    // A message base's replacement is settled first thing; a handle list's
    // copy is named once a run has lines to take out of the list again.
    if (rel.starts_with("MSGS/")) {
      // Whatever the sysop needs to put the base right stays: its work
      // copies, the second name of its header file, its recovery record.
      for (const auto& [path, bytes] : left) {
        if ((IsWorkFile(path) || IsRecoveryFile(path) || path.ends_with(".tamrel-back")) &&
            !(got.count(path) != 0 && got.at(path) == bytes)) {
          ADD_FAILURE() << where << ": the next run did not leave " << path << " as it was";
        }
      }
      const std::string log = got.count(kErrorLog) != 0 ? got.at(kErrorLog) : "";
      EXPECT_NE(log.find(keep.substr(keep.find_last_of('/') + 1)), std::string::npos)
          << where << ": the next run does not name the kept copy";
    }
    return true;
  }
};

TEST_F(WholeRunHeldTest, AHeldFileIsRewrittenInPlace) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  for (const std::string& rel : HeldFiles()) {
    SCOPED_TRACE(rel);
    ASSERT_NE(before_.at(rel), after_.at(rel)) << "the purge does not change the held file";
    int64_t first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(RunHeld(rel, &first, &last));
    std::printf("[ held     ] %s: rewritten in place in operations %lld to %lld\n", rel.c_str(),
                static_cast<long long>(first), static_cast<long long>(last));
  }
}

// Fails every operation of the rewrite in place in turn: once (an I/O
// error; a full disk on writes), and from then on (access denied; a disk
// that stays full).
TEST_F(WholeRunHeldTest, AFailureAtAnyStepOfARewriteInPlaceLeavesTheFileWhole) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  int64_t runs = 0, kept_copies = 0, left_for_sysop = 0;
  for (const std::string& rel : HeldFiles()) {
    int64_t first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(RunHeld(rel, &first, &last));
    HeldFilesEnv held(run_env(), {LastComponent(rel)});
    for (int64_t n = first; n <= last; ++n) {
      std::vector<std::pair<FaultKind, FaultMode>> variants = {
          {FaultKind::kIoError, FaultMode::kOnce},
          {FaultKind::kAccessDenied, FaultMode::kFromThenOn},
          {FaultKind::kDiskFull, FaultMode::kOnce},
          {FaultKind::kDiskFull, FaultMode::kFromThenOn}};
      for (const auto& [kind, mode] : variants) {
        Restore();
        FaultEnv env(&held);
        env.FailAt(n, kind, mode);
        EXPECT_TRUE(RanToTheEnd(RunMain(&env)));
        ++runs;
        std::string where = rel + ", " + DescribeOp(n, env.faulted()) + ", " + FaultKindName(kind) +
                            (mode == FaultMode::kOnce ? ", once" : ", from then on");
        const BoardFiles left = ReadGot();
        BoardFiles got = left;
        if (TakeKeptCopy(rel, where, &got)) {
          ++kept_copies;
          left_for_sysop += ExpectNextRunSettlesOrLeavesTheKeptCopy(&held, rel, where, left);
          continue;
        }
        std::vector<std::string> leftovers;
        std::vector<std::string> problems = CompareFaultedRun(before_, after_, got, &leftovers);
        bool records = std::any_of(leftovers.begin(), leftovers.end(), IsRecoveryFile);
        if (mode == FaultMode::kOnce || !records) {
          for (const std::string& p : problems) ADD_FAILURE() << where << ": " << p;
        }
        if (leftovers.empty()) continue;
        RunStartRecovery(&held);
        got = ReadGot();
        leftovers.clear();
        for (const std::string& p : CompareFaultedRun(before_, after_, got, &leftovers)) {
          ADD_FAILURE() << where << ", next start: " << p;
        }
        for (const std::string& p : leftovers) ADD_FAILURE() << where << ", next start left " << p;
      }
    }
  }
  std::printf("[ held     ] %lld faulted runs, %lld left a kept copy, %lld of them for the sysop\n",
              static_cast<long long>(runs), static_cast<long long>(kept_copies),
              static_cast<long long>(left_for_sysop));
}

#ifndef _WIN32

constexpr int kCrashStatus = 3;

// Ends the run at every operation of the rewrite in place in turn (the
// process ends on the spot); the next run holds the file as well.
TEST_F(WholeRunHeldTest, ADeathAtAnyStepOfARewriteInPlaceLeavesTheFileWhole) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  int64_t deaths = 0, kept_copies = 0, left_for_sysop = 0;
  std::set<std::string> settled;  // files whose kept copy a next run settled
  for (const std::string& rel : HeldFiles()) {
    int64_t first = 0, last = 0;
    ASSERT_NO_FATAL_FAILURE(RunHeld(rel, &first, &last));
    HeldFilesEnv held(run_env(), {LastComponent(rel)});
    for (int64_t n = first; n <= last; ++n) {
      Restore();
      ASSERT_EQ(RunAndDieAt(n, kCrashStatus, run_env(), {LastComponent(rel)}), kCrashStatus) << n;
      ++deaths;
      const std::string where = rel + ", died at operation " + std::to_string(n);
      const BoardFiles left = ReadGot();
      BoardFiles got = left;
      const bool kept = TakeKeptCopy(rel, where, &got);
      for (const std::string& p : TracesOfMarkedUsers(before_, got)) {
        ADD_FAILURE() << where << ": " << p;
      }
      if (kept) {
        ++kept_copies;
        if (ExpectNextRunSettlesOrLeavesTheKeptCopy(&held, rel, where, left)) {
          ++left_for_sysop;
        } else {
          settled.insert(rel);
        }
        continue;
      }
      ASSERT_TRUE(RanToTheEnd(RunMain(&held))) << where;
      for (const std::string& p : CompareRerun(before_, after_, ReadGot(), purged_)) {
        ADD_FAILURE() << where << "; after the next run: " << p;
      }
    }
  }
  std::printf("[ held     ] %lld deaths, %lld left a kept copy, %lld of them for the sysop\n",
              static_cast<long long>(deaths), static_cast<long long>(kept_copies),
              static_cast<long long>(left_for_sysop));
  // A death before the file changed, or once its rewrite went through, is
  // settled for a message base's two files.
  for (const char* rel : {"MSGS/EMAIL.DAT", "MSGS/EMAIL.BIN"}) {
    EXPECT_EQ(settled.count(rel), 1u) << "no kept copy of " << rel << " was settled";
  }
}

#endif  // _WIN32

#ifdef _WIN32

// A file held the way a board program holds it: read and write, shared for
// reading and writing but not for deletion or renaming.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : handle_(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (ok()) ::CloseHandle(handle_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST_F(WholeRunHeldTest, AFileHeldByAnotherProgramIsReplacedInPlaceOrLeftWhole) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  for (const std::string& rel : HeldFiles()) {
    SCOPED_TRACE(rel);
    ASSERT_NE(before_.count(rel), 0u);
    ASSERT_NE(before_.at(rel), after_.at(rel)) << "the purge does not change the held file";
    Restore();
    int status = 0;
    {
      HeldFile held(dir() + "/" + rel);
      ASSERT_TRUE(held.ok()) << ::GetLastError();
      status = RunMain(run_env());
    }
    EXPECT_TRUE(RanToTheEnd(status)) << status;
    BoardFiles got = ReadGot();
    std::vector<std::string> leftovers;
    for (const std::string& p : CompareFaultedRun(before_, after_, got, &leftovers)) {
      ADD_FAILURE() << p;
    }
    for (const std::string& p : leftovers) ADD_FAILURE() << "left " << p;
    // The held file itself is one of the two states, whole: replaced in
    // place (a file the purge does not follow across its switch), or left
    // as it was (a base's file or a handle list, whose users wait for the
    // next run), a base's with the sysop's e-mail of this run after it.
    const bool replaced = got.at(rel) == after_.at(rel);
    const bool left = got.at(rel).compare(0, before_.at(rel).size(), before_.at(rel)) == 0;
    EXPECT_TRUE(replaced || left);
    std::printf("[ held     ] %s: %s\n", rel.c_str(),
                replaced ? "replaced in place" : "left as it was");
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tamrel::test
