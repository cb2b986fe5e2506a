// The console on Windows: the standard handles, the console's modes and
// colour, and the message box.
#include "platform/windows_console.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/windows_handles.h"

namespace tamrel::win {
namespace {

// Console state saved by ConsoleSetup for ConsoleRestore.
struct ConsoleState {
  bool input_saved = false;
  bool output_saved = false;
  bool attribute_saved = false;
  DWORD input_mode = 0;
  DWORD output_mode = 0;
  WORD attribute = 0;
};

ConsoleState& SavedConsole() {
  static ConsoleState state;
  return state;
}

// A purge runs to its end: the interrupt and break keys and the closing of
// the console are all reported as handled.
BOOL WINAPI ConsoleCtrlHandler(DWORD /*event*/) { return TRUE; }

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// Writes all bytes to a standard handle; answers the count written.
int64_t WriteStd(DWORD which, const char* data, size_t n) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  size_t done = 0;
  while (done < n) {
    DWORD r = 0;
    if (!::WriteFile(h, data + done, ChunkOf(n - done), &r, nullptr) || r == 0) break;
    done += r;
  }
  return static_cast<int64_t>(done);
}

// Whether the process runs on a window station that a user can see; a
// service or a task run without a logged-on user has none.
bool VisibleWindowStation() {
  HWINSTA station = ::GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags;
  std::memset(&flags, 0, sizeof flags);
  DWORD needed = 0;
  if (!::GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

void ConsoleSetup() {
  ::SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  ConsoleState& s = SavedConsole();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  s.input_saved = ::GetConsoleMode(in, &s.input_mode) != 0;
  if (s.input_saved) {
    ::SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  }
  s.output_saved = ::GetConsoleMode(out, &s.output_mode) != 0;
  if (s.output_saved) {
    ::SetConsoleMode(out, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
  }
  CONSOLE_SCREEN_BUFFER_INFO info;
  s.attribute_saved = ::GetConsoleScreenBufferInfo(out, &info) != 0;
  if (s.attribute_saved) s.attribute = info.wAttributes;
}

void ConsoleRestore() {
  ConsoleState& s = SavedConsole();
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (s.attribute_saved) ::SetConsoleTextAttribute(out, s.attribute);
  if (s.input_saved) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), s.input_mode);
  if (s.output_saved) ::SetConsoleMode(out, s.output_mode);
  s = ConsoleState();
}

int64_t ConsoleWrite(const char* data, size_t n) { return WriteStd(STD_OUTPUT_HANDLE, data, n); }

int64_t StderrWrite(const char* data, size_t n) { return WriteStd(STD_ERROR_HANDLE, data, n); }

bool StdoutIsConsole() { return IsConsole(STD_OUTPUT_HANDLE); }

bool StderrIsStdout() {
  // A process has one console: both handles on it write to the same screen.
  if (IsConsole(STD_OUTPUT_HANDLE) && IsConsole(STD_ERROR_HANDLE)) return true;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  if (out == err) return true;
  // "2>&1" gives standard error a second handle on standard output's pipe
  // or file (Windows 10 and Wine can tell).
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  HMODULE kernelbase = ::GetModuleHandleA("kernelbase.dll");
  auto compare = kernelbase == nullptr ? nullptr
                                       : reinterpret_cast<Compare>(reinterpret_cast<void*>(
                                             ::GetProcAddress(kernelbase, "CompareObjectHandles")));
  if (compare != nullptr && compare(out, err)) return true;
  // Two opens of one file.
  BY_HANDLE_FILE_INFORMATION io;
  BY_HANDLE_FILE_INFORMATION ie;
  return ::GetFileType(out) == FILE_TYPE_DISK && ::GetFileType(err) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(out, &io) && ::GetFileInformationByHandle(err, &ie) &&
         io.dwVolumeSerialNumber == ie.dwVolumeSerialNumber &&
         io.nFileIndexHigh == ie.nFileIndexHigh && io.nFileIndexLow == ie.nFileIndexLow;
}

void ConsoleSetColumn(int column) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  // Fails when output is redirected: then nothing moves.
  if (!::GetConsoleScreenBufferInfo(out, &info)) return;
  int width = info.dwSize.X;
  COORD at;
  at.X = static_cast<SHORT>(std::clamp(column, 0, width));
  at.Y = info.dwCursorPosition.Y;
  ::SetConsoleCursorPosition(out, at);
}

bool ConsoleFlushInput() {
  if (!IsConsole(STD_INPUT_HANDLE)) return true;
  return ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE)) != 0;
}

// The box waits for a click. It is shown only to someone at the console on
// a desktop they can see; a scheduled task, a service, a run with standard
// error redirected (a batch file's log, a test) get the text on standard
// error instead and go on at once.
void ShowModalError(const std::string& title, const std::string& text) {
  if (IsConsole(STD_ERROR_HANDLE) && VisibleWindowStation() &&
      ::MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_ICONERROR | MB_OK) != 0) {
    return;
  }
  std::string message = title + ": " + text + "\r\n";
  WriteStd(STD_ERROR_HANDLE, message.data(), message.size());
}

}  // namespace tamrel::win
