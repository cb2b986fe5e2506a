#include "removal/first_pass.h"

#include <algorithm>
#include <string>
#include <vector>

#include "board/record_codec.h"
#include "board/record_io.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;
constexpr size_t kTextChunk = size_t{256} * 1024;

// Reads the complete headers in bytes [from, to) of the previous header
// file for visit(at, header); a failed read fails the rewrite.
bool ForEachOldHeader(BaseRewrite* rw, int64_t from, int64_t to, const HeaderVisit& visit) {
  std::string why;
  return ReadHeaders(rw->old.dat.get(), from, to, &why, visit) || (!why.empty() && rw->Fail(why));
}

// The previous files' bytes are let go as the last pass over them goes by,
// a step at a time: the work copies' memory then comes from theirs, not from
// memory in use elsewhere (on a large base, taking that is most of the
// purge's time). Lets bytes [*released, upto) of file go once they make a
// step, or at all when last.
constexpr int64_t kReleaseStep = int64_t{8} << 20;

void Release(File* file, int64_t upto, bool last, int64_t* released) {
  if (upto - *released < (last ? 1 : kReleaseStep)) return;
  file->ReadForTheLastTime(*released, upto - *released);
  *released = upto;
}

bool Out(BaseRewrite* rw, bool dat, auto* out) {
  std::string why;
  bool ok = dat ? WriteOut(rw->fresh.dat.get(), &rw->fresh.dat_size, rw->f.work_dat, out, &why)
                : WriteOut(rw->fresh.bin.get(), &rw->fresh.bin_size, rw->f.work_bin, out, &why);
  return ok || rw->Fail(why);
}

// The new TextOffset of a kept header whose text lies below the floor: the
// old one less the text removed before it. False when its text shares bytes
// with a removed one.
bool KeptOffset(const FirstPassFound& found, const uint8_t* header, int32_t* offset) {
  *offset = TextOffsetOf(header);
  if (*offset < 1) return true;
  TextRange r = TextOfHeader(header);
  r.end = std::max(r.begin, std::min(r.end, found.floor));
  if (found.removed.Overlaps(r)) return false;
  *offset = static_cast<int32_t>(found.removed.NewPosition(r.begin) + 1);
  return true;
}

// Writes the kept headers among the first `records` of the header file.
bool WriteKept(BaseRewrite* rw, const FirstPassFound& found, int64_t records) {
  std::vector<uint8_t> out;
  out.reserve(kHeadersPerChunk * mh::kSize);
  int64_t released = 0;
  bool ok =
      ForEachOldHeader(rw, 0, records * kHeaderSize, [&](int64_t place, const uint8_t* header) {
        Release(rw->old.dat.get(), place, false, &released);
        if (rw->Owned(header)) return true;
        int32_t offset = 0;
        if (!KeptOffset(found, header, &offset)) {
          return rw->Fail("a kept message's text overlaps a removed one (message " +
                          MessageIdText(header) + "); base left as it is");
        }
        size_t at = out.size();
        out.insert(out.end(), header, header + mh::kSize);
        PutInt32(out.data() + at, mh::kTextOffset, offset);
        return out.size() < kHeadersPerChunk * mh::kSize || Out(rw, true, &out);
      });
  if (ok) Release(rw->old.dat.get(), records * kHeaderSize, true, &released);
  return ok && Out(rw, true, &out);
}

// Appends the old text bytes [from, to) that no removed text covers to the
// new text file. The text is read in large windows, removed bytes inside a
// window included, and the kept pieces are gathered into large writes: a
// purge removes thousands of short texts, and a read and a write for each
// piece between them would cost more than the copy.
bool CopyText(BaseRewrite* rw, const RemovedTexts& cut, int64_t from, int64_t to) {
  std::vector<char> window(kTextChunk);
  std::vector<char> out;
  out.reserve(kTextChunk);
  std::string err;
  int64_t released = from;
  const std::vector<TextRange>& removed = cut.ranges();
  auto next = std::partition_point(removed.begin(), removed.end(),
                                   [&](const TextRange& x) { return x.end <= from; });
  for (int64_t at = from; at < to;) {
    if (next != removed.end() && next->begin <= at) {
      at = std::max(at, next->end);
      ++next;
      continue;
    }
    int64_t window_end = std::min(to, at + static_cast<int64_t>(window.size()));
    if (!ReadExactly(rw->old.bin.get(), at, window.data(), static_cast<size_t>(window_end - at),
                     &err)) {
      return rw->Fail("can't read the text file: " + err);
    }
    Release(rw->old.bin.get(), window_end, false, &released);
    int64_t pos = at;
    while (pos < window_end) {
      if (next != removed.end() && next->begin <= pos) {
        pos = std::max(pos, next->end);  // may lie beyond the window
        ++next;
        continue;
      }
      int64_t piece_end = window_end;
      if (next != removed.end()) piece_end = std::min(piece_end, next->begin);
      out.insert(out.end(), window.data() + (pos - at), window.data() + (piece_end - at));
      if (out.size() >= kTextChunk && !Out(rw, false, &out)) return false;
      pos = piece_end;
    }
    at = pos;
  }
  Release(rw->old.bin.get(), to, true, &released);
  return Out(rw, false, &out);
}

bool CreateWorkCopies(BaseRewrite* rw) {
  std::string why;
  return rw->fresh.Create(rw->env, rw->f, &why) || rw->Fail(why);
}

bool SyncWorkCopies(BaseRewrite* rw) {
  std::string why;
  return rw->fresh.Sync(&why) || rw->Fail(why);
}

}  // namespace

bool WalkHeaders(BaseRewrite* rw, FirstPassFound* walk) {
  int64_t records = rw->old.dat_seen / kHeaderSize;
  std::vector<TextRange> found;
  std::vector<int32_t> owners;  // one per message: sorted into walk->owners after the walk
  int64_t claimed_end = 0;
  bool ok = ForEachOldHeader(rw, 0, records * kHeaderSize, [&](int64_t at, const uint8_t* header) {
    TextRange r = TextOfHeader(header);
    r.end = std::min(r.end, rw->old.bin_seen);
    if (!r.empty()) claimed_end = std::max(claimed_end, r.end);
    if (!rw->Owned(header)) return true;
    owners.push_back(rw->Owner(header));
    found.push_back(r);
    // Into the archive as it is found: holding them all would take
    // memory that grows with the base.
    std::string why;
    return rw->ArchiveMessage(at / kHeaderSize, header, &why) || rw->Fail(why);
  });
  if (!ok) return false;
  std::sort(owners.begin(), owners.end());
  walk->owners.insert(owners.begin(), std::unique(owners.begin(), owners.end()));
  walk->removed.Add(std::move(found));
  walk->floor = claimed_end;
  rw->old.headers_done = records;
  walk->walked = true;
  return true;
}

bool WriteWorkCopies(BaseRewrite* rw, const FirstPassFound& found) {
  return CreateWorkCopies(rw) && WriteKept(rw, found, rw->old.headers_done) &&
         CopyText(rw, found.removed, 0, found.floor) && SyncWorkCopies(rw);
}

bool WriteWorkCopiesWithMessagesBack(BaseRewrite* rw, FirstPassFound* found) {
  if (!CreateWorkCopies(rw)) return false;
  std::string out;
  int64_t released = 0;
  bool ok = ForEachOldHeader(
      rw, 0, rw->old.headers_done * kHeaderSize, [&](int64_t place, const uint8_t* header) {
        Release(rw->old.dat.get(), place, false, &released);
        found->back->AppendHeader({reinterpret_cast<const char*>(header), mh::kSize}, &out);
        return out.size() < kHeadersPerChunk * mh::kSize || Out(rw, true, &out);
      });
  if (!ok) return false;
  Release(rw->old.dat.get(), rw->old.headers_done * kHeaderSize, true, &released);
  found->back->FinishHeaders(&out);
  if (!Out(rw, true, &out)) return false;
  const int64_t floor = found->floor;
  std::string window;
  std::string err;
  int64_t text_released = 0;
  for (int64_t at = 0;;) {
    int64_t end = std::min(floor, at + static_cast<int64_t>(kTextChunk));
    window.resize(static_cast<size_t>(end - at));
    if (end > at && !ReadExactly(rw->old.bin.get(), at, window.data(), window.size(), &err)) {
      return rw->Fail("can't read the text file: " + err);
    }
    Release(rw->old.bin.get(), end, end == floor, &text_released);
    found->back->AppendText(at, window, end == floor, &out);
    if (!Out(rw, false, &out)) return false;
    if (end == floor) return SyncWorkCopies(rw);
    at = end;
  }
}

}  // namespace tamrel
