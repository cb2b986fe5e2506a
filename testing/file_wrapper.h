// A File that hands every operation to another: a test's file wraps it and
// overrides only what it watches or changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/env.h"

namespace tamrel::test {

// Owns one File and passes each call, with its arguments and result unchanged, to the same
// operation of that file, so target must not be null. A derived class overrides an operation and
// goes on through target(), which lends the pointer without giving up ownership. Each operation is
// forwarded on its own: an override of Append does not see AppendAlone or WriteAt, so a class that
// watches writes has to override all three.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    return target_->ReadAt(offset, buf, n, got, err);
  }
  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    return target_->WriteAt(offset, buf, n, err);
  }
  bool Append(const void* buf, size_t n, std::string* err) override {
    return target_->Append(buf, n, err);
  }
  bool AppendAlone(const void* buf, size_t n, std::string* err) override {
    return target_->AppendAlone(buf, n, err);
  }
  int64_t Size(std::string* err) override { return target_->Size(err); }
  bool Truncate(int64_t length, std::string* err) override {
    return target_->Truncate(length, err);
  }
  bool Sync(std::string* err) override { return target_->Sync(err); }
  void ReadForTheLastTime(int64_t offset, int64_t length) override {
    target_->ReadForTheLastTime(offset, length);
  }

 protected:
  File* target() const { return target_.get(); }

 private:
  std::unique_ptr<File> target_;
};

}  // namespace tamrel::test
