#include "test_util.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>
#else
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tamrel::test {

#ifdef _WIN32

bool RunsElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  const bool elevated =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

bool SetAccessList(const std::string& path, std::string sddl) {
  HANDLE token = nullptr;
  std::vector<char> user(1024);
  DWORD need = 0;
  char* me = nullptr;
  const bool known =
      ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
      ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                            &need) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &me);
  if (token != nullptr) ::CloseHandle(token);
  if (!known) return false;
  for (size_t at; (at = sddl.find("ME")) != std::string::npos;) sddl.replace(at, 2, me);
  ::LocalFree(me);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return false;
  }
  const bool set = ::SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd) != 0;
  ::LocalFree(sd);
  return set;
}

// ctest reads the list of cases from this binary's output: in text mode each
// name would end in a CR that became part of the name.
const bool kStdoutBinary = _setmode(_fileno(stdout), _O_BINARY) != -1;

// A short name below the temp dir: the boards built in it must fit their
// paths into SYSPATHS.CFG's 40-character fields.
TempDir::TempDir() {
  char base[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) {
    ADD_FAILURE() << "GetTempPathA failed";
    return;
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "tt%lx%x",
                  static_cast<unsigned long>(::GetCurrentProcessId() & 0xFFFF), ++counter);
    std::string path = std::string(base, n) + name;
    if (::CreateDirectoryA(path.c_str(), nullptr)) {
      path_ = path;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  ADD_FAILURE() << "cannot create a directory below " << base;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_.empty()) return;
  // Read-only files cannot be deleted on Windows: lift the flag first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ec);
}

int RunCommand(const std::string& command, std::string* output, bool merge_stderr) {
  // cmd /c drops the first and the last quote of a line that opens with
  // one; the outer pair keeps the command's own quotes intact.
  std::string full = "\"" + command + (merge_stderr ? " 2>&1" : "") + "\"";
  // A command that never started, or whose end could not be waited for, says
  // nothing and ends with -1 (no program of ours exits so), as a heavily
  // loaded Wine has been seen to do for a tamrel.exe that printed nothing,
  // not even its banner. It is tried again, a few times; a command that ran
  // and said something is never run twice.
  constexpr int kStarts = 3;
  int status = -1;
  for (int start = 0; start < kStarts && status == -1; ++start) {
    output->clear();
    FILE* pipe = ::_popen(full.c_str(), "rb");
    if (pipe == nullptr) continue;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
    status = ::_pclose(pipe);
    if (!output->empty()) break;
  }
  return status;
}

std::string ShellQuote(const std::string& path) { return "\"" + path + "\""; }

std::string ProgramWord(const std::string& built_path) {
  std::string path = built_path;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // Wine maps / to Z:
  std::replace(path.begin(), path.end(), '/', '\\');
  return ShellQuote(path);
}

std::string InDirectory(const std::string& dir, const std::string& command) {
  return "cd /d " + ShellQuote(dir) + " && " + command + " <NUL";
}

#else

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  char* made = ::mkdtemp(buf.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) {
    // Read-only leftovers of a test must not keep the directory alive.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
}

int RunCommand(const std::string& command, std::string* output, bool merge_stderr) {
  std::string full = command + (merge_stderr ? " 2>&1" : "");
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  output->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ProgramWord(const std::string& built_path) { return ShellQuote(built_path); }

std::string InDirectory(const std::string& dir, const std::string& command) {
  return "cd " + ShellQuote(dir) + " && " + command + " </dev/null";
}

#endif

std::string TempDir::Sub(const std::string& name) const { return JoinNative(path_, name); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool WaitUntil(const std::function<bool()>& state) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!state()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tamrel::test
