// The board's handle lists (HANDLES.UIP, HANDLES.FID): text lines of comma
// separated fields whose second field holds a user number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "removal/kept_users.h"

namespace tamrel {

// Keeps the lines of a handle list that do not belong to any of the users.
// Lines end at CR LF or a lone CR (the last one may lack an ending) and come
// out ended by CR LF.
class HandleLineFilter {
 public:
  explicit HandleLineFilter(const std::vector<int32_t>* users) : users_(users) {}
  // Filters the next bytes of the list, appending kept lines to *out.
  void Feed(const char* data, size_t n, std::string* out);
  // Ends the list: a last line without ending is kept (ended) or dropped.
  void Finish(std::string* out);
  // True while bytes of a line without an ending are pending.
  bool LineOpen() const { return line_open_; }
  // True once the output differs from the input.
  bool Changed() const { return changed_; }
  // The lines dropped so far, each with its place among the list's lines
  // (from 0), as read (without their ending).
  struct Dropped {
    int64_t place;
    std::string line;
  };
  const std::vector<Dropped>& dropped() const { return dropped_; }

 private:
  void EndLine(std::string* out, bool crlf);
  const std::vector<int32_t>* users_;
  std::vector<Dropped> dropped_;
  int64_t lines_ = 0;
  std::string line_;
  bool line_open_ = false;
  bool pending_cr_ = false;
  bool changed_ = false;
};

// True when the line's second field holds one of the users (sorted).
bool HandleLineBelongsTo(const std::string& line, const std::vector<int32_t>& users);

// Drops the users' lines from the list at path (a board path) in one pass.
// The list is rewritten through a work copy beside it and replaced in one
// step; lines a board program appends meanwhile are carried over. A list
// that is a symbolic link is rewritten where the link leads (work copy
// beside that file) and the link stays. False (logged as ScrubUser) on
// failure, with the list left as it was and, when kept is given, every one
// of the users kept with path as the file.
bool FilterHandleList(const std::string& path, const std::vector<int32_t>& users,
                      KeptUsers* kept = nullptr);

// The name of the work copy of a file that is being rewritten.
std::string WorkCopyName(const std::string& path);

}  // namespace tamrel
