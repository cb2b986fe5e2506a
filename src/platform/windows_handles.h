// The Win32 layer's shared tools: failure texts, owned handles, reads and
// writes at an offset, which file a handle or a path is, and the retries
// while another program has a file open for a moment. NOMINMAX and
// WIN32_LEAN_AND_MEAN, which windows.h wants first, come from the build.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace tamrel::win {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
inline constexpr DWORD kMaxChunk = 1u << 30;

// The system's text for code, with the code.
std::string Win32Text(DWORD code);
// *err (when given): "op(path): " and the system's text.
void SetErr(std::string* err, const char* op, const std::string& path, DWORD code);
// A name holding a NUL would be cut short there by the system and name
// another file than the board meant (a path field its file cut short is
// NUL-filled): it names no file at all.
bool HoldsNul(const std::string& path);
// Fails an operation on paths one of which holds a NUL.
bool RefuseNul(std::string* err, const char* op, std::initializer_list<const std::string*> paths);

// Closes a handle when it goes out of scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (ok()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// An open that shares reading, writing and deletion.
HANDLE OpenShared(const std::string& path, DWORD access, DWORD disposition);

inline DWORD ChunkOf(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, kMaxChunk)); }

// Reads up to n bytes at offset; *got is short only at the end of the file.
bool ReadHandleAt(HANDLE h, int64_t offset, char* p, size_t n, size_t* got, DWORD* code);
// Writes all n bytes at offset; an offset of -1 writes each piece at the
// file's end as the system finds it at that moment.
bool WriteHandleAt(HANDLE h, int64_t offset, const char* p, size_t n, DWORD* code);
bool SizeOfHandle(HANDLE h, int64_t* size);
bool SetHandleSize(HANDLE h, int64_t length);

// Which file a handle or a path is: the volume and the file's index there.
struct FileId {
  DWORD volume = 0;  // 0: unknown (Wine tells none for a file renamed while open)
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId& o) const {
    return high == o.high && low == o.low && (volume == o.volume || volume == 0 || o.volume == 0);
  }
};

bool IdOfHandle(HANDLE h, FileId* id);
bool IdOfPath(const std::string& path, FileId* id);
// The name a handle's file has now (renames included); false when it has
// none the system can tell.
bool FinalName(HANDLE h, std::string* name);

inline bool RetriableMoveError(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Tries at putting a file in place: at once again (the rest of the time
// slice given up) for the first ones, as a board program's one operation
// takes microseconds and whatever it stores meanwhile must be followed;
// then every millisecond, then every 50 ms, over half a second in all.
inline constexpr int kInstantTries = 200;
inline constexpr int kQuickTries = 40;
inline constexpr int kSlowTries = 9;

// Does step until it succeeds, retrying while another program has the file
// open for a moment: a board program opens its files for one operation at a
// time, so the moment between two of them comes within milliseconds; a
// scanner or backup program lets go soon as well. A board program that keeps
// the file open does not, and HeldOpen says so to the caller. *code: the
// error of the last try.
template <typename Step>
bool Retrying(Step step, DWORD* code) {
  if (step()) return true;
  *code = ::GetLastError();
  for (int attempt = 0;
       attempt < kInstantTries + kQuickTries + kSlowTries && RetriableMoveError(*code); ++attempt) {
    ::Sleep(attempt < kInstantTries ? 0 : attempt < kInstantTries + kQuickTries ? 1 : 50);
    if (step()) return true;
    *code = ::GetLastError();
  }
  return false;
}

}  // namespace tamrel::win
