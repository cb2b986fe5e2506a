#include "removal/late_text_move.h"

#include <algorithm>

#include "board/record_io.h"
#include "common/file_util.h"

namespace tamrel {

bool LateTextMove::SinceTheTail() {
  std::string err;
  int64_t old_bin = rw_.old.bin->Size(&err);
  if (old_bin < 0) return Fail("purged, but can't measure the previous text file: " + err);
  if (old_bin > s_.tail_end_old && !Move({s_.tail_end_old, old_bin})) return false;
  s_.tail_end_old = std::max(s_.tail_end_old, old_bin);
  return true;
}

bool LateTextMove::Append(TextRange r, int64_t* begin) {
  std::string err;
  std::string text(static_cast<size_t>(r.end - r.begin), '\0');
  if (!ReadExactly(rw_.old.bin.get(), r.begin, text.data(), text.size(), &err)) {
    return Fail("purged, but can't read a text stored meanwhile: " + err);
  }
  int64_t before = rw_.fresh.bin->Size(&err);
  if (before < 0 || !AppendWholeAlone(rw_.fresh.bin.get(), text, &err)) {
    return Fail("purged, but can't write a text stored meanwhile: " + err);
  }
  int64_t after = rw_.fresh.bin->Size(&err);
  if (after < 0) return Fail("purged, but can't measure the text file: " + err);
  // Another writer may have come in between: find the bytes.
  std::string tail(static_cast<size_t>(after - before), '\0');
  if (!ReadExactly(rw_.fresh.bin.get(), before, tail.data(), tail.size(), &err)) {
    return Fail("purged, but can't read the text file: " + err);
  }
  size_t hit = tail.find(text);
  if (hit == std::string::npos) return Fail("purged, but a text stored meanwhile went astray");
  *begin = before + static_cast<int64_t>(hit);
  s_.moved.push_back({*begin, *begin + r.end - r.begin});
  return true;
}

bool LateTextMove::Move(TextRange r) {
  int64_t begin = 0;
  if (!Append(r, &begin)) return false;
  if (!s_.pending.empty()) {
    TextSwitchHandoff::Pending& last = s_.pending.back();
    if (last.old_range.end == r.begin &&
        last.new_begin + (last.old_range.end - last.old_range.begin) == begin) {
      last.old_range.end = r.end;
      return true;
    }
  }
  s_.pending.push_back({r, begin});
  return true;
}

}  // namespace tamrel
