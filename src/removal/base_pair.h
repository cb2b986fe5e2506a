// The two pairs of files of a message base while it is rewritten: the
// previous header and text files (those the board used when the rewrite
// began) and the new ones (work copies first, the base's files once put in
// place), each with the counters that describe it, and the header walk that
// every step reads them with. docs/BASE_REWRITE.md tells the whole story.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "platform/env.h"
#include "removal/text_positions.h"

namespace tamrel {

struct BaseFiles;

// One message header record, and how many of them go through a buffer.
inline constexpr int64_t kHeaderSize = static_cast<int64_t>(message_header_layout::kSize);
inline constexpr size_t kHeadersPerChunk = 512;  // about 291 KiB of headers at a time
using Header = std::vector<uint8_t>;

int32_t TextOffsetOf(const uint8_t* header);
// The text a header names (TextRangeOf of its TextOffset and TextLength).
TextRange TextOfHeader(const uint8_t* header);

// Reads the complete headers in bytes [from, to) of file, a chunk at a time,
// and calls visit(at, header) for each, at its byte offset. False when a
// read fails (*err says why) or when visit answers false.
bool ForEachHeaderIn(File* file, int64_t from, int64_t to, std::string* err,
                     const std::function<bool(int64_t, const uint8_t*)>& visit);

// ForEachHeaderIn for a step of a rewrite: false with *why ("can't read the
// header file: ...") when a read fails; false with *why left empty when
// visit answered false (it stopped on purpose, or recorded its own reason).
using HeaderVisit = std::function<bool(int64_t, const uint8_t*)>;
bool ReadHeaders(File* file, int64_t from, int64_t to, std::string* why, const HeaderVisit& visit);

// The header and text files the board used when the rewrite began. They
// stay open until the rewrite ends, so that what the board still writes
// into them after their replacement is seen (where a replaced file stays
// open to its holders).
struct PreviousFiles {
  std::unique_ptr<File> dat, bin;
  int64_t dat_start = 0;  // lengths when the rewrite began
  int64_t bin_start = 0;
  int64_t dat_seen = 0;  // lengths at the last look
  int64_t bin_seen = 0;
  int64_t bin_first_look = 0;  // the text file's length before the header file's
  int64_t headers_done = 0;    // headers carried over or left out
  // Text bytes below this that no header claims were waited for in vain (a
  // store that died): they hold nothing back.
  int64_t stale_below = 0;

  // Opens both and takes their lengths. A missing text file holds no text.
  bool Open(Env& env, const BaseFiles& f, std::string* why);
  // Measures the text file, the header file and the text file again (a
  // header seen has its text in the text file as measured after it: the
  // board writes the text first). by_name: the header file is measured by
  // its name (before its switch it is the same file). A text file the board
  // creates is opened. Fails when a length can't be taken or went down.
  bool Look(Env& env, const BaseFiles& f, bool by_name, int64_t* dat_now, int64_t* bin_now,
            std::string* why);
  // True when the header file ends in part of a header that the board is
  // writing. One that was there when the rewrite began is left over from a
  // write that never finished: a header goes down in one write.
  bool HeaderUnderWay(int64_t dat_now) const {
    return dat_now % kHeaderSize != 0 && dat_now != dat_start;
  }
};

// The new header and text files: the work copies, then the base's files.
struct NewFiles {
  std::unique_ptr<File> dat, bin;
  int64_t dat_size = 0;  // bytes the rewrite wrote (up to the text file's switch)
  int64_t bin_size = 0;
  // Where the rewrite's own copies of headers lie in the new header file
  // (headers the board wrote into the previous one after its switch).
  std::set<int64_t> copies;

  bool Create(Env& env, const BaseFiles& f, std::string* why);
  bool Sync(std::string* why);
};

// Appends out to file (its length *size, named path) and empties it.
template <typename Bytes>
bool WriteOut(File* file, int64_t* size, const std::string& path, Bytes* out, std::string* why) {
  std::string err;
  if (!out->empty() && !file->WriteAt(*size, out->data(), out->size(), &err)) {
    *why = "can't write " + path + ": " + err;
    return false;
  }
  *size += static_cast<int64_t>(out->size());
  out->clear();
  return true;
}

void CloseAll(PreviousFiles* old, NewFiles* fresh);

}  // namespace tamrel
