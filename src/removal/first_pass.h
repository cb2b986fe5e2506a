// The first pass of a message base's rewrite: every header there when it
// began is read once, and the work copies are written from it. The board
// may store into the base meanwhile; what it appends lies past the lengths
// taken at the start and is carried over by the steps that follow.
#pragma once

#include <cstdint>
#include <set>

#include "removal/base_rewrite.h"

namespace tamrel {

// What the first pass hands on: to the switches, the floor and the count of
// users waiting (their failures name it); to the entry point, which users
// the base still holds messages of after a failure.
struct FirstPassFound {
  std::set<int32_t> owners;  // the users with messages in the base
  bool walked = false;       // every header there at the start was read
  // The end of the last text a header there at the start claims: text
  // bytes after it belong to stores the board made meanwhile (LateTexts).
  int64_t floor = 0;
};

// Reads the headers there at the start: notes the users' messages (their
// texts go into rw->removed, each message into the archive as it is found,
// their owners into found->owners) and the floor. Sets found->walked.
bool WalkHeaders(BaseRewrite* rw, FirstPassFound* found);

// Writes the work copies for a purge: the headers that stay, each with its
// TextOffset lowered by the text removed before it, and the texts that stay
// (below the floor), closed up; then flushes them.
bool WriteWorkCopies(BaseRewrite* rw, const FirstPassFound& found);

// Writes the work copies for /UNDO: the headers and texts there at the start
// with rw->back's archived messages put back among them; then flushes them.
bool WriteWorkCopiesWithMessagesBack(BaseRewrite* rw, const FirstPassFound& found);

}  // namespace tamrel
