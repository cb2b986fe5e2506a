// The first pass of a message base's rewrite: every header there when it
// began is read once, and the work copies are written from it. The board
// may store into the base meanwhile; what it appends lies past the lengths
// taken at the start and is carried over by the steps that follow.
#pragma once

#include "removal/base_rewrite.h"

namespace tamrel {

// Reads the headers there at the start: notes the users' messages (their
// texts go into rw->removed, each message into the archive as it is found,
// their owners into rw->owners) and the end of the last text a header
// claims (text bytes after it belong to a store under way, whose header
// comes later: they start rw->late). Sets rw->walked.
bool WalkHeaders(BaseRewrite* rw);

// Writes the work copies for a purge: the headers that stay, each with its
// TextOffset lowered by the text removed before it, and the texts that stay,
// closed up; then flushes them.
bool WriteWorkCopies(BaseRewrite* rw);

// Writes the work copies for /UNDO: the headers and texts there at the start
// with rw->back's archived messages put back among them; then flushes them.
bool WriteWorkCopiesWithMessagesBack(BaseRewrite* rw);

}  // namespace tamrel
