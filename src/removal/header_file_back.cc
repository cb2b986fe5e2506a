#include "removal/header_file_back.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "board/layouts.h"
#include "board/record_io.h"
#include "removal/base_pair.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;

}  // namespace

bool HeldEnds(const HeldHeaderFiles& held, PutBackSeen* now, std::string* err) {
  int64_t previous = held.previous->Size(err);
  int64_t replaced = previous < 0 ? -1 : held.replaced->Size(err);
  if (replaced < 0) return false;
  now->previous = previous / kHeaderSize * kHeaderSize;
  now->replaced = replaced / kHeaderSize * kHeaderSize;
  return true;
}

int64_t TextEndOf(const uint8_t* header) {
  TextRange r = TextOfHeader(header);
  return r.empty() ? 0 : r.end;
}

bool AppendHeadersFrom(File* file, int64_t from, int64_t to, const SkipHeader& skip, File* out,
                       int64_t* at, std::string* err, int64_t* texts_end) {
  std::vector<uint8_t> buf;
  auto flush = [&] {
    if (!buf.empty() && !out->WriteAt(*at, buf.data(), buf.size(), err)) return false;
    *at += static_cast<int64_t>(buf.size());
    buf.clear();
    return true;
  };
  bool ok = ForEachHeaderIn(file, from, to, err, [&](int64_t place, const uint8_t* header) {
    if (skip && skip(place, header)) return true;
    if (texts_end != nullptr) *texts_end = std::max(*texts_end, TextEndOf(header));
    buf.insert(buf.end(), header, header + mh::kSize);
    return buf.size() < kHeadersPerChunk * mh::kSize || flush();
  });
  return ok && flush();
}

bool WriteHeadersToPutBack(Env& env, const BaseFiles& f, int64_t kept, const SkipHeader& skip,
                           const HeldHeaderFiles* held, PutBackSeen* seen, std::string* err) {
  if (!env.CopyFileOver(f.undo, f.back, err)) return false;
  auto back = env.OpenFile(f.back, OpenMode::kWrite, err);
  if (!back) return false;
  std::unique_ptr<File> opened;
  File* dat = held != nullptr ? held->replaced : nullptr;
  if (dat == nullptr) {
    opened = env.OpenFile(f.dat, OpenMode::kRead, err);
    if (!opened) return false;
    dat = opened.get();
  }
  int64_t back_size = back->Size(err);
  if (back_size < 0) return false;
  int64_t dat_size = dat->Size(err);
  if (dat_size < 0) return false;
  // A header file shorter than the record counts lost the headers last
  // carried into it to a power cut (the record was written again with them
  // in the moment of the switch); the board's own, which came after them,
  // went with them.
  const int64_t records = std::max(dat_size / kHeaderSize, kept);
  // Appended headers take the place of a partial record, as appends do.
  int64_t at = back_size / kHeaderSize * kHeaderSize;
  seen->previous = at;
  seen->replaced = records * kHeaderSize;
  if (held != nullptr) {
    // Where the second name is a copy (no hard links), the headers the board
    // wrote into the previous header file after the copy was taken, before
    // the switch, come first, as they were stored first.
    PutBackSeen now;
    const int64_t from = at;
    if (!HeldEnds(*held, &now, err) ||
        !AppendHeadersFrom(held->previous, from, now.previous, nullptr, back.get(), &at, err)) {
      return false;
    }
    seen->previous = std::max(seen->previous, now.previous);
  }
  if (!AppendHeadersFrom(dat, kept * kHeaderSize, seen->replaced, skip, back.get(), &at, err)) {
    return false;
  }
  return back->Sync(err);
}
}  // namespace tamrel
