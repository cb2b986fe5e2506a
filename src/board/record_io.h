// Transfers of the board's fixed-size records. Each call given a path opens
// the file shared, moves its bytes and closes it again; failures answer false
// and put a description naming the path and the system's reason into *err.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/env.h"

namespace tamrel {

// Byte offset of record number (from 1) in a file of record_size records.
// False when the number is below 1.
bool RecordOffset(const std::string& path, int64_t number, size_t record_size, int64_t* offset,
                  std::string* err);

// Reads up to size bytes at offset of an existing file into buf. Bytes past
// the file's end are left as they were, as the board's readers do; that is no
// failure.
bool ReadBytesAt(Env& env, const std::string& path, int64_t offset, void* buf, size_t size,
                 std::string* err);

// Writes size bytes at offset, creating the file when it is missing and
// lengthening it when offset lies past its end.
bool WriteBytesAt(Env& env, const std::string& path, int64_t offset, const void* buf, size_t size,
                  std::string* err);

// A board file opened at its first use and kept open for the calls that
// follow: for runs of many record transfers in a row (a purge reads and marks
// thousands of records, and opening the file for each costs more than moving
// the record). A file that cannot be opened is tried again at the next use.
class HeldFile {
 public:
  HeldFile(Env& env, std::string path, OpenMode mode)
      : env_(env), path_(std::move(path)), mode_(mode) {}
  const std::string& path() const { return path_; }
  // The open file, or nullptr with *err set.
  File* Open(std::string* err);

 private:
  Env& env_;
  std::string path_;
  OpenMode mode_;
  std::unique_ptr<File> file_;
};

// ReadBytesAt and WriteBytesAt on a held file (opened for reading, and for
// writing, respectively).
bool ReadBytesAt(HeldFile* file, int64_t offset, void* buf, size_t size, std::string* err);
bool WriteBytesAt(HeldFile* file, int64_t offset, const void* buf, size_t size, std::string* err);

// Reads records of a held file (opened for reading) for a run over record
// numbers in ascending order: a record outside the records read last is
// read with the ones that follow it, many in one read. A record is read as
// ReadBytesAt reads it (bytes past the file's end left as they were).
class RecordWindows {
 public:
  RecordWindows(HeldFile* file, size_t record_size, size_t records_per_read)
      : file_(file), record_size_(record_size), records_per_read_(records_per_read) {}
  // Copies record number (from 1) into buf (record_size bytes). False, with
  // *err, when the number is below 1 or the read fails; the next record is
  // then read afresh.
  bool Read(int64_t number, void* buf, std::string* err);

 private:
  HeldFile* file_;
  size_t record_size_;
  size_t records_per_read_;
  int64_t first_ = 0;  // number of the first record in bytes_; 0: none
  std::string bytes_;  // as read: short at the file's end
};

// Reads exactly n bytes at offset of an open file; a short read is a
// failure.
bool ReadExactly(File* file, int64_t offset, void* buf, size_t n, std::string* err);

// The whole content of an existing file.
bool ReadAllBytes(Env& env, const std::string& path, std::string* content, std::string* err);

}  // namespace tamrel
