// Shared vocabulary of the tests: a scoped temporary directory and byte-level
// file helpers that bypass the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tamrel::test {

// A fresh directory below the system's temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name ("data/USERFILE.DAT").
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);

// Runs a command through the system's shell (/bin/sh, or cmd.exe on
// Windows); answers its exit status, with its standard output (and error,
// when merge_stderr) in *output.
int RunCommand(const std::string& command, std::string* output, bool merge_stderr = false);

// A path quoted as one word for RunCommand's shell.
std::string ShellQuote(const std::string& path);
// The quoted path of a program this build made (TAMREL_BINARY and the like).
// Under Wine the build's Unix path is given as Wine's drive Z: sees it.
std::string ProgramWord(const std::string& built_path);
// A command line that runs command in dir, with standard input empty.
std::string InDirectory(const std::string& dir, const std::string& command);

#ifdef _WIN32
// Whether this process runs with an administrator's full rights.
bool RunsElevated();
// Gives the file or directory at path the access list written as SDDL,
// "ME" standing for the running account ("D:(A;;FA;;;ME)(A;;FA;;;WD)").
bool SetAccessList(const std::string& path, std::string sddl);
#endif

// Waits until state() holds, looking every millisecond. The bound is a
// safety net for a test that would otherwise hang, far beyond what a slow or
// loaded machine takes (a minute): false only when state() still does not
// hold then. A test waits for a state this way, never for a time.
bool WaitUntil(const std::function<bool()>& state);

// "/" joined paths for building fixtures on the real disk.
inline std::string JoinNative(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).string();
}

}  // namespace tamrel::test
