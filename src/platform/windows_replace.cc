// Replacing files on Windows.
#include "platform/windows_replace.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <vector>

#include "platform/env.h"
#include "platform/windows_file.h"
#include "platform/windows_handles.h"

namespace tamrel::win {
namespace {

// Whether another program holds path open without delete sharing, the one
// case in which a rename over it cannot succeed however long we wait.
bool HeldWithoutDeleteSharing(const std::string& path) {
  ScopedHandle h(OpenShared(path, DELETE, OPEN_EXISTING));
  return !h.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Whether the file at path has names besides path (hard links). Opening for
// no access at all passes even a file another program holds.
bool HasOtherNames(const std::string& path) {
  ScopedHandle h(OpenShared(path, 0, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info;
  return h.ok() && ::GetFileInformationByHandle(h.get(), &info) && info.nNumberOfLinks > 1;
}

// The attributes a replaced file keeps: those a sysop or the board sets.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Looks at the file that a replacement would put another in the place of:
// *attributes gets its attributes, INVALID_FILE_ATTRIBUTES when there is
// none. False, with *err, when it must stay: it is read-only, or the running
// account may not write it. A file held open by another program is no
// reason to stay here: the move answers for it, and HeldOpen tells why.
bool MayReplace(const std::string& target, DWORD* attributes, std::string* err) {
  *attributes = ::GetFileAttributesA(target.c_str());
  if (*attributes == INVALID_FILE_ATTRIBUTES) return true;  // the move answers for it
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  if ((*attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    if (err != nullptr) *err = "can't replace " + target + ": it is read-only";
    return false;
  }
  ScopedHandle probe(OpenShared(target, GENERIC_WRITE, OPEN_EXISTING));
  if (!probe.ok() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    if (err != nullptr) {
      *err = "can't replace " + target +
             ": the running account may not write it: " + Win32Text(ERROR_ACCESS_DENIED);
    }
    return false;
  }
  return true;
}

// Gives source the attributes of the file it replaces, so that the file in
// target's place (moved or rewritten in place) has them.
bool GiveAttributes(const std::string& source, DWORD attributes, std::string* err) {
  DWORD kept = attributes & kKeptAttributes;
  if (kept == 0) kept = FILE_ATTRIBUTE_NORMAL;  // "none" is said so
  if (::SetFileAttributesA(source.c_str(), kept)) return true;
  SetErr(err, "attributes", source, ::GetLastError());
  return false;
}

// The owner and DACL of a file, as one self-relative security descriptor.
bool ReadSecurity(const std::string& path, std::vector<char>* descriptor, DWORD* code) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD need = 256;
  for (int attempt = 0; attempt < 4; ++attempt) {
    descriptor->assign(need, '\0');
    if (::GetFileSecurityA(path.c_str(), kWhat, descriptor->data(), need, &need)) return true;
    *code = ::GetLastError();
    if (*code != ERROR_INSUFFICIENT_BUFFER) return false;
  }
  return false;
}

// Gives source the owner and the DACL (its protection from inheritance
// included) of the file it replaces, so that the file in target's place is
// open to exactly whom the old one was: a sysop's own permissions on a board
// file stay. The owner is given only where it differs from source's own, as
// giving another takes a privilege the running account may lack; where
// either can't be given, the target must stay (*err says why).
bool GiveSecurity(const std::string& source, const std::string& target, std::string* err) {
  std::vector<char> want;
  DWORD code = 0;
  if (!ReadSecurity(target, &want, &code)) {
    if (err != nullptr) {
      *err =
          "can't replace " + target + ": can't read its owner and permissions: " + Win32Text(code);
    }
    return false;
  }
  SECURITY_INFORMATION give = DACL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(want.data(), &owner, &defaulted) && owner != nullptr) {
    std::vector<char> have;
    PSID own = nullptr;
    if (!ReadSecurity(source, &have, &code) ||
        !::GetSecurityDescriptorOwner(have.data(), &own, &defaulted) || own == nullptr ||
        !::EqualSid(owner, own)) {
      give |= OWNER_SECURITY_INFORMATION;
    }
  }
  if (::SetFileSecurityA(source.c_str(), give, want.data())) return true;
  if (err != nullptr) {
    *err = "can't replace " + target + ": its " +
           ((give & OWNER_SECURITY_INFORMATION) != 0 ? "owner and permissions" : "permissions") +
           " can't be given to the file that would take its place: " + Win32Text(::GetLastError());
  }
  return false;
}

// Renames source over target. *code: the error of the last try.
bool MoveOver(const std::string& source, const std::string& target, DWORD* code) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  return Retrying([&] { return ::MoveFileExA(source.c_str(), target.c_str(), kFlags) != 0; }, code);
}

// Renames source over target once: a caller that looks at target right
// before takes another look rather than wait for a program that has it open.
bool MoveOverOnce(const std::string& source, const std::string& target, DWORD* code) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExA(source.c_str(), target.c_str(), kFlags)) return true;
  *code = ::GetLastError();
  return false;
}

// A second name for a file this program holds across its replacement.
std::string SecondName(const std::string& target) {
  static unsigned counter = 0;
  // Its ending (SetSecondNameSuffix) lets a later run remove one a death
  // left.
  return target + ".was" + std::to_string(++counter) + SecondNameSuffix();
}

// Puts source in the place of a file this program holds open (held), so
// that those handles go on with the old file, as on POSIX. Nothing can be
// renamed over a file that is open, so the old file gets a second name (a
// hard link) first, the handles let go of it for the moment of the rename
// (which puts source in place in one step: the name never goes missing) and
// take it up again through the second name, which then goes (the file stays
// while they hold it). A board program that has the file open makes each
// step wait; one that keeps it open makes the replacement fail before any
// of them, the file left as it was and still held.
// ready (when given) is asked right before the rename, which is tried once:
// when it answers false, or another program has target open at that moment,
// nothing is moved and *not_ready is set.
bool MoveOverHeld(const std::string& source, const std::string& target,
                  const std::vector<WindowsFile*>& held, const std::function<bool()>* ready,
                  bool* not_ready, DWORD* code) {
  // The second name could not go again while such a program holds the file.
  auto free = [&] {
    if (!HeldWithoutDeleteSharing(target)) return true;
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  };
  if (!Retrying(free, code)) return false;
  const std::string second = SecondName(target);
  DWORD ignored = 0;
  if (!::CreateHardLinkA(second.c_str(), target.c_str(), nullptr)) {
    *code = ::GetLastError();
    if (*code != ERROR_INVALID_FUNCTION && *code != ERROR_NOT_SUPPORTED) return false;
    // A volume without hard links (FAT): the old file is renamed aside,
    // held, and source takes the name; between the two renames the name is
    // missing for a moment, and a board program creating the file in it
    // would have that file replaced.
    if (ready != nullptr && !(*ready)()) {
      *not_ready = true;
      *code = ERROR_SUCCESS;
      return false;
    }
    if (!Retrying(
            [&] { return ::MoveFileExA(target.c_str(), second.c_str(), MOVEFILE_WRITE_THROUGH); },
            code)) {
      return false;
    }
    bool moved = MoveOver(source, target, code);
    if (!moved) MoveOver(second, target, &ignored);
    Retrying([&] { return ::DeleteFileA(second.c_str()) != 0; }, &ignored);
    return moved;
  }
  if (ready != nullptr && !(*ready)()) {
    *not_ready = true;
    *code = ERROR_SUCCESS;
    Retrying([&] { return ::DeleteFileA(second.c_str()) != 0; }, &ignored);
    return false;
  }
  for (WindowsFile* file : held) file->Release();
  bool moved =
      ready != nullptr ? MoveOverOnce(source, target, code) : MoveOver(source, target, code);
  for (WindowsFile* file : held) file->TakeUp(second);
  Retrying([&] { return ::DeleteFileA(second.c_str()) != 0; }, &ignored);
  if (!moved && ready != nullptr && RetriableMoveError(*code)) *not_ready = true;
  return moved;
}

}  // namespace

bool Replace(const std::string& source, const std::string& target,
             const std::function<bool()>* ready, const std::function<void()>* settled,
             bool* not_ready, std::string* err) {
  if (RefuseNul(err, "rename", {&source, &target})) return false;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (!MayReplace(target, &attributes, err)) return false;
  // The attributes first: the target's permissions may not let this
  // account set them once source has those permissions.
  if (attributes != INVALID_FILE_ATTRIBUTES && !GiveAttributes(source, attributes, err)) {
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      !GiveSecurity(source, target, err)) {
    return false;
  }
  DWORD code = ERROR_SUCCESS;
  std::vector<WindowsFile*> held = OursOn(target);
  std::vector<WindowsFile*> moving = OursOn(source);
  // A handle with delete access keeps every program that does not share
  // deletion (the board's) from opening the file; the rename takes the
  // file along, so from the switch until settled is done nobody of the
  // board's can write into the new file. A file still open can't be
  // renamed over, so no such handle can keep them from the old one.
  ScopedHandle keep_out;
  if (settled != nullptr) keep_out.Reset(OpenShared(source, DELETE, OPEN_EXISTING));
  bool moved = false;
  if (!held.empty()) {
    moved = MoveOverHeld(source, target, held, ready, not_ready, &code);
  } else if (ready == nullptr) {
    moved = MoveOver(source, target, &code);
  } else if ((*ready)()) {
    moved = MoveOverOnce(source, target, &code);
    *not_ready = !moved && RetriableMoveError(code);
  } else {
    *not_ready = true;
    return false;
  }
  if (moved) {
    for (WindowsFile* file : moving) file->Renamed(target);
    if (settled != nullptr) (*settled)();
    return true;
  }
  if (*not_ready) {
    // Refused for another program that had target open at that moment.
    if (code != ERROR_SUCCESS) SetErr(err, "rename", source + " -> " + target, code);
    return false;
  }
  if (RetriableMoveError(code) && HeldWithoutDeleteSharing(target) && HasOtherNames(target)) {
    // Its other names would see a rewrite in place as well, where a rename
    // would have left them the old bytes: it stays as it is.
    if (err != nullptr) {
      *err = "replace(" + source + " -> " + target +
             "): the target is held open and has other names; left as it is: " +
             Win32Text(ERROR_SHARING_VIOLATION);
    }
    return false;
  }
  SetErr(err, "rename", source + " -> " + target, code);
  return false;
}

bool HeldOpen(const std::string& path) {
  if (HoldsNul(path)) return false;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  // A file ReplaceFile keeps for its protection is not written in place
  // either.
  if (!MayReplace(path, &attributes, nullptr) || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  return HeldWithoutDeleteSharing(path) && !HasOtherNames(path);
}

}  // namespace tamrel::win
