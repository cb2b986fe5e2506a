// The Win32 layer's shared tools.
#include "platform/windows_handles.h"

#include <cstring>

namespace tamrel::win {
namespace {

// Splits offset into the two 32-bit halves the system wants: 0x100000010 gives Offset 0x10 and
// OffsetHigh 1. For -1 both halves become 0xFFFFFFFF, which WriteFile takes as "at the end of the
// file".
OVERLAPPED At(int64_t offset) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  auto u = static_cast<uint64_t>(offset);
  ov.Offset = static_cast<DWORD>(u & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(u >> 32);
  return ov;
}

}  // namespace

std::string Win32Text(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer through this argument,
  // hence the cast and the LocalFree below. IGNORE_INSERTS keeps it from looking for values to put
  // in for %1 and the like, as none are passed.
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error";
  return message + " (error " + std::to_string(code) + ")";
}

void SetErr(std::string* err, const char* op, const std::string& path, DWORD code) {
  if (err != nullptr) *err = std::string(op) + "(" + path + "): " + Win32Text(code);
}

bool HoldsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool RefuseNul(std::string* err, const char* op, std::initializer_list<const std::string*> paths) {
  for (const std::string* path : paths) {
    if (HoldsNul(*path)) {
      // The message shows the name only up to its first NUL: "A.DAT" followed by NULs is reported
      // as A.DAT.
      SetErr(err, op, path->substr(0, path->find('\0')), ERROR_INVALID_NAME);
      return true;
    }
  }
  return false;
}

HANDLE OpenShared(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool ReadHandleAt(HANDLE h, int64_t offset, char* p, size_t n, size_t* got, DWORD* code) {
  size_t done = 0;
  while (done < n) {
    OVERLAPPED ov = At(offset + static_cast<int64_t>(done));
    DWORD r = 0;
    if (!::ReadFile(h, p + done, ChunkOf(n - done), &r, &ov)) {
      DWORD e = ::GetLastError();
      // The end of the file is no failure: the bytes read so far, possibly none, are the result.
      if (e == ERROR_HANDLE_EOF) break;
      *got = done;
      *code = e;
      return false;
    }
    if (r == 0) break;
    done += r;
  }
  *got = done;
  return true;
}

bool WriteHandleAt(HANDLE h, int64_t offset, const char* p, size_t n, DWORD* code) {
  size_t done = 0;
  while (done < n) {
    // -1 must stay -1 for each piece: adding done would turn it into a real position, 4 after 5
    // bytes, and overwrite the file's start.
    OVERLAPPED ov = At(offset < 0 ? -1 : offset + static_cast<int64_t>(done));
    DWORD r = 0;
    if (!::WriteFile(h, p + done, ChunkOf(n - done), &r, &ov)) {
      *code = ::GetLastError();
      return false;
    }
    // A write that succeeds with no bytes would repeat for ever, and it leaves no error to fetch,
    // so one is chosen here.
    if (r == 0) {
      *code = ERROR_DISK_FULL;
      return false;
    }
    done += r;
  }
  return true;
}

// On failure *size keeps its value and the cause stays in GetLastError, which WindowsFile reads
// right after the call.
bool SizeOfHandle(HANDLE h, int64_t* size) {
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(h, &li)) return false;
  *size = li.QuadPart;
  return true;
}

bool SetHandleSize(HANDLE h, int64_t length) {
  LARGE_INTEGER li;
  li.QuadPart = length;
  // SetEndOfFile cuts or extends at the handle's file pointer, so the pointer moves first.
  // ReadHandleAt and WriteHandleAt give their own offsets and don't depend on where it is left.
  return ::SetFilePointerEx(h, li, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

bool IdOfHandle(HANDLE h, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Opening for no access at all passes even a file another program holds
// without sharing.
bool IdOfPath(const std::string& path, FileId* id) {
  ScopedHandle h(OpenShared(path, 0, OPEN_EXISTING));
  return h.ok() && IdOfHandle(h.get(), id);
}

bool FinalName(HANDLE h, std::string* name) {
  char buf[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A result of at least the buffer's size is the length needed, not a name that was written.
  if (n == 0 || n >= sizeof buf) return false;
  name->assign(buf, n);
  return true;
}

}  // namespace tamrel::win
