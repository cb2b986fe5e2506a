// An Env on which chosen files are held open by a board program the way the
// board's programs hold them on Windows: for reading and writing, shared for
// reading and writing but not for deletion. Such a file can't be renamed
// over or deleted (ReplaceFile and RemoveFile fail as the system does) and
// HeldOpen says so. A replaced file does not stay open to whoever held it
// (a platform layer that can't keep it so: the purge then holds nothing
// across a switch and rewrites a held file in place), and a second name
// (LinkFile) is a copy, never a hard link that a rewrite in place would
// change as well. With it, the rewrite in place that such a file gets runs
// on every platform, under the counting fault Env of the whole-run loops.
//
// Files are chosen by name: the last component of the path, any letter case.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/env.h"
#include "testing/test_env_wrapper.h"

namespace tamrel::test {

class HeldFilesEnv : public test::TestEnvWrapper {
 public:
  HeldFilesEnv(Env* target, std::vector<std::string> names)
      : TestEnvWrapper(target), names_(std::move(names)) {}

  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    if (!Held(target)) return TestEnvWrapper::ReplaceFile(source, target, err);
    return Refuse("rename", source + " -> " + target, err);
  }
  bool RemoveFile(const std::string& path, std::string* err) override {
    if (!Held(path)) return TestEnvWrapper::RemoveFile(path, err);
    return Refuse("delete", path, err);
  }
  bool HeldOpen(const std::string& path) override { return Held(path); }
  bool ReplacedFileStaysOpen() override { return false; }
  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override {
    if (TestEnvWrapper::IsFile(new_path) || TestEnvWrapper::IsDirectory(new_path)) {
      if (err != nullptr) *err = "copy(" + new_path + "): The file exists";
      return false;
    }
    return TestEnvWrapper::CopyFileOver(existing, new_path, err);
  }

 private:
  bool Held(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    std::string name = ToUpper(path.substr(cut == std::string::npos ? 0 : cut + 1));
    for (const std::string& held : names_) {
      if (ToUpper(held) == name) return TestEnvWrapper::IsFile(path);
    }
    return false;
  }
  static bool Refuse(const char* op, const std::string& what, std::string* err) {
    if (err != nullptr) {
      *err = std::string(op) + "(" + what +
             "): The process cannot access the file because it is being used by another "
             "process (held)";
    }
    return false;
  }

  std::vector<std::string> names_;
};

}  // namespace tamrel::test
