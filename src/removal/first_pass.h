// The first pass of a message base's rewrite: every header there when it
// began is read once, and the work copies are written from it. The board
// may store into the base meanwhile; what it appends lies past the lengths
// taken at the start and is carried over by the steps that follow.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "removal/base_rewrite.h"
#include "removal/messages_back.h"
#include "removal/text_positions.h"

namespace tamrel {

// What the first pass hands on, read by every step after it and changed by
// none: where the texts below the floor land in the new text file (for a
// late message whose text lies among them), the count of users waiting (a
// failure names it); and, for the entry point, which users the base still
// holds messages of after a failure.
struct FirstPassFound {
  std::set<int32_t> owners;  // the users with messages in the base
  bool walked = false;       // every header there at the start was read
  // The end of the last text a header there at the start claims: text
  // bytes after it belong to stores the board made meanwhile (LateTexts).
  int64_t floor = 0;
  RemovedTexts removed;  // the users' texts, cut out below the floor
  // The archived messages to put back (Way::kPutBack), placed among the
  // headers the walk found; set by the entry point after the walk.
  std::optional<MessagesBack> back;

  // Where a text below the floor lands in the new text file.
  int64_t NewPosition(int64_t pos) const {
    return back ? back->NewPosition(pos) : removed.NewPosition(pos);
  }
};

// Reads the headers there at the start: notes the users' messages (their
// texts go into found->removed, each message into the archive as it is
// found, their owners into found->owners) and the floor. Sets
// found->walked.
bool WalkHeaders(BaseRewrite* rw, FirstPassFound* found);

// Writes the work copies for a purge: the headers that stay, each with its
// TextOffset lowered by the text removed before it, and the texts that stay
// (below the floor), closed up; then flushes them.
bool WriteWorkCopies(BaseRewrite* rw, const FirstPassFound& found);

// Writes the work copies for /UNDO: the headers and texts there at the start
// with found->back's archived messages put back among them; then flushes
// them.
bool WriteWorkCopiesWithMessagesBack(BaseRewrite* rw, FirstPassFound* found);

}  // namespace tamrel
