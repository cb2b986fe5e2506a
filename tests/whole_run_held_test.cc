// A whole purge while a board program holds one of the files the purge
// replaces open without delete sharing, as the board's programs on Windows
// do: the purge either completes (the held file rewritten in place) or leaves
// what it could not replace as it was, never half-written.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "whole_run.h"

namespace tamrel::test {
namespace {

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

class WholeRunHeldTest : public WholeRunTest {};

TEST_F(WholeRunHeldTest, AHeldFileIsReplacedInPlaceOrLeftWhole) {
  ASSERT_NO_FATAL_FAILURE(RunReference());
  // Every kind of file the purge replaces: a base's header and text files,
  // the sent mail's header file, a handle list.
  const std::vector<std::string> held_files = {"MSGS/EMAIL.DAT", "MSGS/EMAIL.BIN",
                                               "MSGS/SNTEMAIL.DAT", "HANDLES.UIP"};
  for (const std::string& rel : held_files) {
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
    EXPECT_EQ(status, 0);
    BoardFiles got = ReadGot();
    std::vector<std::string> leftovers;
    for (const std::string& p : CompareFaultedRun(before_, after_, got, &leftovers)) {
      ADD_FAILURE() << p;
    }
    for (const std::string& p : leftovers) ADD_FAILURE() << "left " << p;
    // The held file itself is one of the two states, whole.
    EXPECT_TRUE(got.at(rel) == before_.at(rel) || got.at(rel) == after_.at(rel));
    std::printf("[ held     ] %s: %s\n", rel.c_str(),
                got.at(rel) == after_.at(rel) ? "replaced in place" : "left as it was");
  }
}

}  // namespace
}  // namespace tamrel::test
#endif  // _WIN32
