// Processes on Windows: the clean-up batches started, who may start them,
// the named lock, the process's own command line.
#include "platform/windows_process.h"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "platform/env_windows.h"
#include "platform/windows_file.h"
#include "platform/windows_handles.h"

namespace tamrel::win {
namespace {

// Processes started by StartDetached that may still run.
std::vector<HANDLE>& Children() {
  static std::vector<HANDLE> children;
  return children;
}

constexpr size_t kMaxChildren = 8;

// Closes the handles of finished children; with block, waits until fewer
// than kMaxChildren run.
void ReapChildren(bool block) {
  auto& children = Children();
  auto finished = [](HANDLE h) {
    if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return false;
    ::CloseHandle(h);
    return true;
  };
  children.erase(std::remove_if(children.begin(), children.end(), finished), children.end());
  while (block && children.size() >= kMaxChildren) {
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(children.size()), children.data(), FALSE,
                                       INFINITE);
    if (r >= WAIT_OBJECT_0 + children.size()) {
      // No wait possible: stop keeping count rather than block for ever.
      for (HANDLE h : children) ::CloseHandle(h);
      children.clear();
      return;
    }
    size_t i = r - WAIT_OBJECT_0;
    ::CloseHandle(children[i]);
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// The argument reaches the command interpreter (a .BAT file runs through
// cmd.exe), so only characters it reads literally are let through.
bool PlainArgument(const std::string& argument) {
  return std::all_of(argument.begin(), argument.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Whether this process runs with an administrator's full rights.
bool Elevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// This process's own account (an administrator, when it runs elevated).
std::vector<BYTE> OwnUserSid() {
  std::vector<BYTE> sid;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return sid;
  ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return sid;
  }
  PSID own = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  sid.assign(static_cast<BYTE*>(own), static_cast<BYTE*>(own) + ::GetLengthSid(own));
  return sid;
}

// An account an elevated run may trust with its programs: the system, the
// administrators, Windows' installer and this process's own account.
bool Administrative(PSID sid, const std::vector<BYTE>& own) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid) ||
      ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
    return true;
  }
  if (!own.empty() && ::EqualSid(sid, const_cast<BYTE*>(own.data()))) return true;
  PSID installer = nullptr;
  bool is_installer = false;
  if (::ConvertStringSidToSidA("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                               &installer)) {
    is_installer = ::EqualSid(sid, installer) != 0;
    ::LocalFree(installer);
  }
  return is_installer;
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "an account";
  std::string out = text;
  ::LocalFree(text);
  char name[256], domain[256];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (::LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    out =
        (domain[0] != '\0' ? std::string(domain) + "\\" : std::string()) + name + " (" + out + ")";
  }
  return out;
}

// Who, besides the administrators, may change the file or directory at
// path: its owner (who may change its access list) or an account its list
// lets write it (change a directory's entries). Empty when nobody.
std::string NonAdministrativeWriter(const std::string& path, bool directory,
                                    const std::vector<BYTE>& own) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS)
    return "nobody can tell (its security can't be read, error " + std::to_string(code) + ")";
  std::string writer;
  const DWORD writes = directory ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                       WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL
                                 : FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  if (owner != nullptr && !Administrative(owner, own)) {
    writer = "its owner " + SidText(owner);
  } else if (dacl == nullptr) {
    writer = "everyone (it has no access list)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && writer.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
        continue;
      }
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      PSID sid = &ace->SidStart;
      if ((ace->Mask & writes) != 0 && !Administrative(sid, own)) writer = SidText(sid);
    }
  }
  ::LocalFree(descriptor);
  return writer;
}

// Why an elevated run does not start the program: an account that is no
// administrator may change it or its directory. Empty when it may start,
// and always in a run that is not elevated.
std::string StartRefusal(const std::string& program) {
  if (!Elevated()) return std::string();
  const std::vector<BYTE> own = OwnUserSid();
  std::string writer = NonAdministrativeWriter(program, false, own);
  if (!writer.empty()) return "it may be written by " + writer + ", who is no administrator";
  const size_t cut = program.find_last_of("\\/");
  const std::string dir = cut == std::string::npos ? "." : program.substr(0, cut);
  writer = NonAdministrativeWriter(dir, true, own);
  if (!writer.empty()) {
    return "its directory " + dir + " may be written by " + writer + ", who is no administrator";
  }
  return std::string();
}

// Wine marks its ntdll with an export of its own.
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A console of its own, minimized and without the focus: the batch file's
// output stays out of ours, and our Ctrl+C handling out of it. Wine without
// a display starts a new console's host late, and until it runs cmd.exe
// loses what it echoes into files; there the batch file gets no console.
DWORD ConsoleFlagFor() { return RunningUnderWine() ? DETACHED_PROCESS : CREATE_NEW_CONSOLE; }

}  // namespace

bool StartDetached(const std::string& program, const std::string& argument, std::string* err) {
  // With no application name, CreateProcessA runs a .BAT file through
  // cmd.exe, which reads the command line as its own. The program's path is
  // quoted and the argument (in this tool the user number in decimal) may
  // only hold letters, digits and ". - _", so nothing in either can be
  // taken as an operator or a second command.
  if (program.find('"') != std::string::npos || !PlainArgument(argument)) {
    if (err != nullptr) {
      *err = "start(" + program + " " + argument +
             "): the command interpreter would read more than a path and an argument";
    }
    return false;
  }
  // Elevated, the run starts no program an account without those rights
  // could have changed.
  const std::string refusal = StartRefusal(program);
  if (!refusal.empty()) {
    if (err != nullptr) *err = program + ": " + refusal;
    return false;
  }
  std::string line = "\"" + program + "\"";
  if (!argument.empty()) line += " " + argument;
  std::vector<char> command(line.begin(), line.end());
  command.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWMINNOACTIVE;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  ReapChildren(/*block=*/true);
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE,
                        ConsoleFlagFor() | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
    SetErr(err, "start", line, ::GetLastError());
    return false;
  }
  ::CloseHandle(process.hThread);
  Children().push_back(process.hProcess);
  return true;
}

bool AcquireNamedLock(const std::string& name) {
  HANDLE mutex = ::CreateMutexA(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) return false;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return false;
  }
  // Kept open on purpose until the process ends.
  return true;
}

std::string CommandLine() {
  const char* raw = ::GetCommandLineA();
  return ArgumentsOfCommandLine(raw != nullptr ? raw : "");
}

std::string ProgramName() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "tamrel";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) path.erase(0, slash + 1);
  size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot > 0) path.erase(dot);
  return path.empty() ? std::string("tamrel") : path;
}

}  // namespace tamrel::win

namespace tamrel {

std::string ArgumentsOfCommandLine(std::string_view raw) {
  size_t pos = 0;
  if (!raw.empty() && raw[0] == '"') {
    size_t close = raw.find('"', 1);
    pos = close == std::string_view::npos ? raw.size() : close + 1;
  } else {
    while (pos < raw.size() && raw[pos] != ' ' && raw[pos] != '\t') ++pos;
  }
  while (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t')) ++pos;
  return std::string(raw.substr(pos));
}

void SetProcessArguments(int /*argc*/, char** /*argv*/) {}

}  // namespace tamrel
