// The file to put back in place of a header file that went in before its
// text file did: the previous header file, followed by the headers the
// board stored into the new one since (their texts went to the end of the
// previous text file, which is still in place). The next run's recovery
// writes it from the files left; a rewrite that failed between its two
// switches writes it from the two header files it still holds, while the
// board stores (live_put_back.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"
#include "removal/base_replacement.h"

namespace tamrel {

// What of the two header files went into the file to put back: the end of
// the previous header file's headers and of the new one's.
struct PutBackSeen {
  int64_t previous = 0;
  int64_t replaced = 0;
  // The file to put back as it went in place: its length, and how far the
  // texts of its headers reach.
  int64_t back = 0;
  int64_t texts_end = 0;
};

// The previous and the new header file, still open to a rewrite that failed
// between its two switches, while the board may go on storing into either.
struct HeldHeaderFiles {
  File* previous;
  File* replaced;
};

// The ends of the complete headers the two held header files hold now.
bool HeldEnds(const HeldHeaderFiles& held, PutBackSeen* now, std::string* err);

// Where the text a header names ends (0 for none).
int64_t TextEndOf(const uint8_t* header);

// Appends the complete headers in bytes [from, to) of file to *out at *at,
// leaving out those skip answers true for; with texts_end, notes how far
// the texts of those appended reach.
bool AppendHeadersFrom(File* file, int64_t from, int64_t to, const SkipHeader& skip, File* out,
                       int64_t* at, std::string* err, int64_t* texts_end = nullptr);

// Writes the previous header file, followed by the headers the board
// appended to the new one since it was put in place (the first kept are the
// rewrite's own), as the file to put back (f.back), and flushes it. Headers
// for which skip answers true are left out. held: the two header files as a
// rewrite still holds them (null: they are opened by name).
bool WriteHeadersToPutBack(Env& env, const BaseFiles& f, int64_t kept, const SkipHeader& skip,
                           const HeldHeaderFiles* held, PutBackSeen* seen, std::string* err);

}  // namespace tamrel
