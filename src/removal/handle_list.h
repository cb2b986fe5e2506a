// The board's handle lists (HANDLES.UIP, HANDLES.FID): text lines of comma
// separated fields whose second field holds a user number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "removal/kept_users.h"
#include "removal/removal_context.h"

namespace tamrel {

class SwitchFollower;

// A line to put back into a list: its place among the list's lines (from 0)
// and the line without its ending.
using PlacedLine = std::pair<int64_t, std::string>;

// Keeps the lines of a handle list that do not belong to any of the users,
// and puts lines back at their places (/UNDO). Lines end at CR LF or a lone
// CR (the last one may lack an ending) and come out ended by CR LF.
class HandleLineFilter {
 public:
  // put_back: lines to put back among the output's lines (those beyond its
  // last line follow it, at the first Finish).
  explicit HandleLineFilter(const std::vector<int32_t>* users,
                            std::vector<PlacedLine> put_back = {});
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
  void PutBack(bool all, std::string* out);
  const std::vector<int32_t>* users_;
  std::vector<PlacedLine> put_back_;  // by place
  size_t next_back_ = 0;
  int64_t out_lines_ = 0;
  std::vector<Dropped> dropped_;
  int64_t lines_ = 0;
  std::string line_;
  bool line_open_ = false;
  bool pending_cr_ = false;
  bool changed_ = false;
};

// True when the line's second field holds one of the users (sorted).
bool HandleLineBelongsTo(const std::string& line, const std::vector<int32_t>& users);
// The user whose line it is (the number its second field holds); 0 when
// that holds no user number.
int32_t HandleLineOwner(const std::string& line);

// Drops the users' lines from the list at path (a board path) in one pass.
// The list is rewritten through a work copy beside it and replaced in one
// step; lines a board program appends meanwhile are carried over. A list
// that is a symbolic link is rewritten where the link leads (work copy
// beside that file) and the link stays. False (logged as ScrubUser) on
// failure, with the list left as it was and, when kept is given, every one
// of the users kept with path as the file. The lines dropped are kept in
// context's archive, when there is one, and the list noted done there.
bool FilterHandleList(const RemovalContext& context, const std::string& path,
                      const std::vector<int32_t>& users, KeptUsers* kept = nullptr);

// The follower of a list's switch (the engine's, live_switch.h), on its own:
// the list at path filtered into its work copy by one pass for users (the
// list kept open), the lines dropped kept in archive when it is not null.
// Each of its moments can be driven from there. Null, with *err, when the
// pass failed.
std::unique_ptr<SwitchFollower> HandleListSwitchFollower(Env& env, const std::string& path,
                                                         const std::vector<int32_t>* users,
                                                         PurgeArchive* archive, std::string* err);

// Puts lines back into the list at path at their places among the lines
// that stayed (the lines a board program added since after them), through
// the same work copy, replacement and carry-over as FilterHandleList. False
// (logged) when the list is left as it was.
bool PutLinesBack(Env& env, const std::string& path, std::vector<PlacedLine> lines);

// The name of the work copy of a file that is being rewritten.
std::string WorkCopyName(const std::string& path);

}  // namespace tamrel
