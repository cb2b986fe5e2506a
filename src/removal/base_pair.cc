#include "removal/base_pair.h"

#include <algorithm>

#include "board/record_codec.h"
#include "board/record_io.h"
#include "common/file_util.h"
#include "removal/base_replacement.h"

namespace tamrel {

namespace mh = message_header_layout;

int32_t TextOffsetOf(const uint8_t* header) { return GetInt32(header, mh::kTextOffset); }

TextRange TextOfHeader(const uint8_t* header) {
  return TextRangeOf(TextOffsetOf(header), GetInt32(header, mh::kTextLength));
}

bool ForEachHeaderIn(File* file, int64_t from, int64_t to, std::string* err,
                     const std::function<bool(int64_t, const uint8_t*)>& visit) {
  // Only as large as the range needs: the switches look at a header or two
  // many times a second, and must look fast.
  const int64_t headers = std::max<int64_t>(0, (to - from) / kHeaderSize);
  std::vector<uint8_t> buf(
      static_cast<size_t>(std::min<int64_t>(headers, static_cast<int64_t>(kHeadersPerChunk))) *
      mh::kSize);
  for (int64_t at = from; at + kHeaderSize <= to;) {
    int64_t count =
        std::min<int64_t>((to - at) / kHeaderSize, static_cast<int64_t>(kHeadersPerChunk));
    if (!ReadExactly(file, at, buf.data(), static_cast<size_t>(count) * mh::kSize, err)) {
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (!visit(at + i * kHeaderSize, buf.data() + static_cast<size_t>(i) * mh::kSize)) {
        return false;
      }
    }
    at += count * kHeaderSize;
  }
  return true;
}

bool ReadHeaders(File* file, int64_t from, int64_t to, std::string* why, const HeaderVisit& visit) {
  std::string err;
  bool visited = true;
  if (ForEachHeaderIn(file, from, to, &err, [&](int64_t at, const uint8_t* header) {
        return visited = visit(at, header);
      })) {
    return true;
  }
  if (visited) *why = "can't read the header file: " + err;
  return false;
}

bool PreviousFiles::Open(Env& env, const BaseFiles& f, std::string* why) {
  std::string err;
  dat = env.OpenFile(f.dat, OpenMode::kRead, &err);
  if (!dat) {
    *why = "can't open the header file: " + err;
    return false;
  }
  dat_seen = dat->Size(&err);
  if (dat_seen < 0) {
    *why = "can't measure the header file: " + err;
    return false;
  }
  dat_start = dat_seen;
  bin = env.OpenFile(f.bin, OpenMode::kRead, &err);
  if (!bin) {
    // A missing text file holds no text; one that is there but can't be
    // opened would lose every text if taken as empty.
    if (FileExists(env, f.bin)) {
      *why = "can't open the text file: " + err;
      return false;
    }
    return true;
  }
  bin_seen = bin->Size(&err);
  if (bin_seen < 0) {
    *why = "can't measure the text file: " + err;
    return false;
  }
  bin_start = bin_seen;
  return true;
}

bool PreviousFiles::Look(Env& env, const BaseFiles& f, bool by_name, int64_t* dat_now,
                         int64_t* bin_now, std::string* why) {
  std::string err;
  if (!bin) {
    int64_t size = env.FileSize(f.bin);
    if (size > 0) {
      bin = env.OpenFile(f.bin, OpenMode::kRead, &err);
      if (!bin) {
        *why = "can't open the text file: " + err;
        return false;
      }
    }
  }
  // The text file is measured before and after the header file: every text
  // there at the first look that the board finished storing has its header
  // in the header file as measured, and every header there has its text
  // (stored first) in the text file at the second.
  bin_first_look = bin ? bin->Size(&err) : 0;
  if (bin_first_look >= 0 && by_name) {
    *dat_now = env.FileSize(f.dat);
    if (*dat_now < 0) err = "can't find " + f.dat;
  } else {
    *dat_now = bin_first_look < 0 ? -1 : dat->Size(&err);
  }
  *bin_now = *dat_now < 0 ? -1 : bin ? bin->Size(&err) : 0;
  if (*bin_now < 0 || *dat_now < 0) {
    *why = "can't measure the base's files: " + err;
    return false;
  }
  if (*dat_now < dat_seen || *bin_now < bin_seen) {
    *why = "the header or text file shrank during the purge; base left as it is";
    return false;
  }
  return true;
}

bool NewFiles::Create(Env& env, const BaseFiles& f, std::string* why) {
  std::string err;
  dat = env.OpenFile(f.work_dat, OpenMode::kTruncate, &err);
  if (!dat) {
    *why = "can't create " + f.work_dat + ": " + err;
    return false;
  }
  bin = env.OpenFile(f.work_bin, OpenMode::kTruncate, &err);
  if (!bin) {
    *why = "can't create " + f.work_bin + ": " + err;
    return false;
  }
  return true;
}

bool NewFiles::Sync(std::string* why) {
  std::string err;
  if (!dat->Sync(&err) || !bin->Sync(&err)) {
    *why = "can't flush the work copies: " + err;
    return false;
  }
  return true;
}

void CloseAll(PreviousFiles* old, NewFiles* fresh) {
  fresh->dat.reset();
  fresh->bin.reset();
  old->dat.reset();
  old->bin.reset();
}

}  // namespace tamrel
