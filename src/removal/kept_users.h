// The selected users a purge could not rid of every trace, each with the
// file that kept them. A kept user is not marked deleted: the record and the
// index entry stay as they were, so the next run selects the user again and
// finishes the work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class KeptUsers {
 public:
  // Records that file kept user; the first file recorded for a user is the
  // one named.
  void Keep(int32_t user, std::string_view file);
  void KeepAll(const std::vector<int32_t>& users, std::string_view file);
  bool Contains(int32_t user) const { return kept_.count(user) != 0; }
  // The file that kept user; empty when the user was not kept.
  std::string FileOf(int32_t user) const;
  bool empty() const { return kept_.empty(); }
  size_t size() const { return kept_.size(); }
  // Kept users in ascending order with their files.
  const std::map<int32_t, std::string>& all() const { return kept_; }

 private:
  std::map<int32_t, std::string> kept_;
};

}  // namespace tamrel
