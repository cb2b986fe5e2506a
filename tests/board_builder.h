// A board in a temporary directory for tests: the directories of the path
// configuration, loaded as the program-wide paths and with the main directory
// made current (so NLKERROR.LOG lands there), plus byte-level writers for the
// user file and its index that go through the codecs, not the routines under
// test. The destructor puts the process-wide state (ScopedProcessState) back
// as it found it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/records.h"
#include "platform/env.h"
#include "test_util.h"
#include "testing/process_state.h"

namespace tamrel::test {

class BoardBuilder {
 public:
  BoardBuilder();
  BoardBuilder(const BoardBuilder&) = delete;
  BoardBuilder& operator=(const BoardBuilder&) = delete;

  // The paths as loaded (absolute native directories, no padding).
  const SystemPaths& paths() const { return paths_; }
  const std::string& root() const { return dir_.path(); }

  // Native paths of files in each directory.
  std::string MainFile(std::string_view name) const;
  std::string DataFile(std::string_view name) const;
  std::string TextFile(std::string_view name) const;
  std::string NodeFile(std::string_view name) const;
  std::string TempFile(std::string_view name) const;
  std::string MessageFile(std::string_view name) const;
  std::string AttachFile(std::string_view name) const;

  // A user record with these names; everything else zero.
  static UserRecord User(std::string_view handle, std::string_view real_name);
  // A user record whose every byte is set (after seed), so that a stray
  // write shows: the handle, real name "<handle> Real", flags "ABC" and
  // security level 20.
  static UserRecord FullUser(const std::string& handle, int32_t seed);
  // Appends the user to USERFILE.DAT and a matching entry (real name, handle,
  // number) to USERFILE.IDX; answers the user's number.
  int32_t AddUser(const UserRecord& user);
  void SetUser(int32_t number, const UserRecord& user);
  void SetIndexEntry(int32_t number, const UserIndexRecord& entry);
  static UserIndexRecord IndexEntry(std::string_view real_name, std::string_view handle,
                                    int16_t number);

  // Writes SYSPATHS.CFG in the main directory from paths() (each path must
  // fit its 40 characters).
  void WriteSysPathsCfg() const;

  // The lines of NLKERROR.LOG in the main directory (none when missing).
  std::vector<std::string> ErrorLog() const;

 private:
  TempDir dir_;
  // After dir_: the previous directory is current again before dir_ goes.
  ScopedProcessState state_;
  SystemPaths paths_;
  int32_t user_count_ = 0;
};

// The part of an error-log line after the version: "modNalk GetUser - text".
std::string LogEntryOf(const std::string& line);

// Empty when the two byte strings are equal, else where they first differ
// (short enough for a failure message).
std::string ByteDiff(const std::string& got, const std::string& want);

// Writes bytes at offset of a native file, creating it when missing.
void WriteBytesAtOffset(const std::string& path, int64_t offset, const std::string& bytes);

}  // namespace tamrel::test
