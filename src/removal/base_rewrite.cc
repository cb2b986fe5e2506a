/*
 * Decides whose a header is, keeps removed messages in the archive and finds a place in the new
 * files for messages the board stores meanwhile. PlaceLateMessage joins these parts: it asks
 * Owned, then archives the message through ArchiveMessage or copies its text with CopyLateText,
 * and hands back the offset for its caller to write. They work on the shared old and fresh files
 * and on one read-ahead window. A step that can't go on fills *why and answers false; recording
 * that in result is left to its caller.
 */
#include "removal/base_rewrite.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/file_util.h"
#include "common/text.h"
#include "removal/first_pass.h"
#include "removal/purge_archive.h"

namespace tamrel {

namespace mh = message_header_layout;

// Text bytes read at once for the archive.
constexpr int64_t kArchiveReadAhead = int64_t{256} * 1024;

namespace {

// Flags for user numbers 0 up to the highest of users, when that is no
// more than a few million.
std::vector<bool> FlagsOf(const std::vector<int32_t>& users) {
  // At one bit a flag in the usual std::vector<bool>, 4194304 flags take about half a megabyte.
  constexpr int32_t kMostFlags = int32_t{1} << 22;
  std::vector<bool> flags;
  if (users.empty()) return flags;
  auto [low, high] = std::minmax_element(users.begin(), users.end());
  // One number outside the range gives up the flags altogether: Owned takes an empty vector as the
  // sign to search users instead.
  if (*low < 0 || *high >= kMostFlags) return flags;
  // Users {2, 5} give six flags, 0 to 5, with 2 and 5 set.
  flags.resize(static_cast<size_t>(*high) + 1);
  for (int32_t u : users) flags[static_cast<size_t>(u)] = true;
  return flags;
}

}  // namespace

// Members are initialized in the order the struct declares them: users must stay ahead of
// user_flags, and base ahead of f, since each later one is built from the earlier member. users_in
// is moved from by then, so FlagsOf reads the member.
BaseRewrite::BaseRewrite(Env& env_in, Way way_in, std::vector<int32_t> users_in,
                         std::string_view base_name, bool by_sender_in, PurgeArchive* archive_in,
                         const char* procedure_in)
    : env(env_in),
      way(way_in),
      users(std::move(users_in)),
      user_flags(FlagsOf(users)),
      base(base_name),
      by_sender(by_sender_in),
      f(env_in, Trim(LoadedPaths().message_dir), base),
      archive(archive_in),
      procedure(procedure_in),
      carry_late(env_in.ReplacedFileStaysOpen()) {}

std::string BaseRewrite::Line(std::string_view why) const { return base + ": " + std::string(why); }

// Adds a note, not a failure, so the rewrite goes on; a count of zero or less adds nothing.
void BaseRewrite::NoteUnclaimed(int64_t bytes) {
  if (bytes <= 0) return;
  result.notes.push_back(Line(DecimalText(bytes) +
                              " text bytes that no header claims (a message the board did not "
                              "finish storing) are kept at the end of " +
                              f.bin));
}

std::string BaseRewrite::TooBusy(std::string_view what, size_t waiting) const {
  return "the board kept the base too busy to switch its " + std::string(what) + " safely; " +
         DecimalText(static_cast<int64_t>(waiting)) +
         " user(s) with messages there wait for the next run, which finishes it";
}

int32_t BaseRewrite::Owner(const uint8_t* header) const {
  return GetInt32(header, by_sender ? mh::kFromUserNo : mh::kToUserNo);
}

bool BaseRewrite::Owned(const uint8_t* header) const {
  int32_t owner = Owner(header);
  // The search relies on users being sorted. With no users at all the flags are empty too, and no
  // header is owned.
  if (user_flags.empty()) return std::binary_search(users.begin(), users.end(), owner);
  // The number comes from the file and may be negative or above the highest user, so it is checked
  // before it is an index.
  return owner >= 0 && static_cast<size_t>(owner) < user_flags.size() &&
         user_flags[static_cast<size_t>(owner)];
}

bool BaseRewrite::ArchiveMessage(int64_t place, const uint8_t* header, std::string* why,
                                 int64_t text_file_end) {
  if (archive == nullptr) return true;
  TextRange r = TextOfHeader(header);
  const int64_t seen = std::max(old.bin_seen, text_file_end);
  // A header may claim more text than the file was seen to hold: with a text from 5000 to 6000 and
  // seen at 5500, the first 500 bytes are archived.
  r.end = std::min(r.end, seen);
  std::string text;
  std::string err;
  // A header without text still goes to the archive, with an empty text.
  if (old.bin && r.begin >= 0 && !r.empty()) {
    const int64_t window_end = archive_window_at + static_cast<int64_t>(archive_window.size());
    if (r.begin < archive_window_at || r.end > window_end) {
      // Bytes the text file held when the rewrite looked: what lies there
      // stays as it is while the board appends.
      const int64_t want = std::max(r.end, std::min(seen, r.begin + kArchiveReadAhead));
      // With seen at 1000000, a text from 1000 to 1500 loads bytes 1000 to 263144, and a following
      // text at 200000 needs no read. A text longer than the read-ahead is loaded whole.
      archive_window.resize(static_cast<size_t>(want - r.begin));
      archive_window_at = r.begin;
      size_t got = 0;
      bool read =
          old.bin->ReadAt(r.begin, archive_window.data(), archive_window.size(), &got, &err);
      // A short read is an error only when it cuts into this message's own text; missing
      // read-ahead bytes just make the window smaller.
      archive_window.resize(got);
      if (read && r.end > r.begin + static_cast<int64_t>(got)) {
        err = "the file ended early at byte " + DecimalText(r.begin + static_cast<int64_t>(got));
        read = false;
      }
      if (!read) {
        // An emptied window covers no text, so the next message reads afresh instead of trusting a
        // partial load.
        archive_window.clear();
        *why = "can't read a removed text for the archive: " + err;
        return false;
      }
    }
    text.assign(archive_window, static_cast<size_t>(r.begin - archive_window_at),
                static_cast<size_t>(r.end - r.begin));
  }
  std::string_view bytes(reinterpret_cast<const char*>(header), mh::kSize);
  if (!archive->Add(base, {place, bytes, text}, &err)) {
    *why = "can't keep a removed message in " + archive->dir() + ": " + err;
    return false;
  }
  return true;
}

bool BaseRewrite::FlushArchive(std::string* why) {
  std::string err;
  if (archive != nullptr && !archive->Flush(&err)) {
    *why = "can't flush " + archive->dir() + ": " + err;
    return false;
  }
  return true;
}

bool BaseRewrite::ArchiveUnflushed() const { return archive != nullptr && archive->Unflushed(); }

bool BaseRewrite::CopyLateText(TextRange r, int64_t* begin, std::string* why) {
  std::string err;
  // The range must not run backwards: a negative length would turn into a huge size here.
  std::vector<char> text(static_cast<size_t>(r.end - r.begin));
  if (!ReadExactly(old.bin.get(), r.begin, text.data(), text.size(), &err)) {
    *why = "can't read the text file: " + err;
    return false;
  }
  if (!fresh.bin->WriteAt(fresh.bin_size, text.data(), text.size(), &err)) {
    *why = "can't write " + f.work_bin + ": " + err;
    return false;
  }
  *begin = fresh.bin_size;
  // The size moves on only after the whole write succeeded, so bytes of a failed write are not
  // counted and the next copy would start at the same place.
  fresh.bin_size += static_cast<int64_t>(text.size());
  return true;
}

// The cases are tried in order: no text, text below the floor, text already placed, message to
// drop, new text to copy. begin counts bytes from 0 while the header's offset counts from 1, so a
// text at byte 0 gets offset 1.
bool BaseRewrite::PlaceLateMessage(const FirstPassFound& first, const uint8_t* header,
                                   bool may_drop, LateTexts* texts, bool* keep, int32_t* offset,
                                   std::string* why) {
  TextRange r = TextOfHeader(header);
  bool drop = may_drop && Owned(header);
  *offset = TextOffsetOf(header);
  *keep = !drop;
  int64_t begin = 0;
  if (r.empty()) {
    // No text to place: it points where the texts stand now.
    if (*offset >= 1) {
      // Only the pointer is kept sensible here; no bytes are copied.
      begin = r.begin < texts->floor() ? first.NewPosition(r.begin) : fresh.bin_size;
    }
  } else if (r.begin < texts->floor()) {
    if (first.removed.Overlaps(r)) {
      // Its text went with a removed one: the message can't stay.
      if (drop) return true;
      *why = "a message stored during the purge has its text inside a removed one (message " +
             MessageIdText(header) + "); base left as it is";
      return false;
    }
    // A message of the users whose text lies among the kept ones came after
    // the users were selected: it stays.
    *keep = true;
    begin = first.NewPosition(r.begin);
  } else if (texts->PlacedAt(r, &begin) && begin >= 0) {
    *keep = true;  // a second header for a text already placed
  } else if (drop) {
    // Whoever hands a late message here saw its text all there.
    if (!ArchiveMessage(-1, header, why, r.end)) return false;
    // The -1 marks the text as claimed but without a place in the new file. A later header for the
    // same text that has to stay fails the begin >= 0 test above and gets the text copied after
    // all.
    texts->Claim(r, -1);
    return true;
  } else {
    if (!CopyLateText(r, &begin, why)) return false;
    texts->Claim(r, begin);
  }
  // An offset below 1 names no text and stays as the board wrote it.
  if (*offset < 1) return true;
  // The offset is a signed 32-bit field: a begin of 2147483646 is the last that fits. begin is 64
  // bits wide, so the sum itself can't overflow.
  if (begin + 1 > INT32_MAX) {
    *why = "the text file would grow too long";
    return false;
  }
  *offset = static_cast<int32_t>(begin + 1);
  return true;
}

bool BaseRewrite::AppendHeaderCopy(const Header& h, int64_t* at, std::string* why) {
  constexpr int kTries = 8;
  std::string err;
  std::string_view bytes(reinterpret_cast<const char*>(h.data()), h.size());
  for (int tries = 0; tries < kTries; ++tries) {
    // Measured anew on every try, before the append, so that the search below starts no later than
    // where the copy can land.
    int64_t before = fresh.dat->Size(&err);
    if (before < 0 || !AppendWholeAlone(fresh.dat.get(), bytes, &err)) {
      *why = "can't write the header file: " + err;
      return false;
    }
    int64_t after = fresh.dat->Size(&err);
    if (after < 0) {
      *why = "can't measure the header file: " + err;
      return false;
    }
    int64_t found = -1;
    // Both ends are rounded down to whole headers: a partial header at the old end has its slot
    // searched too, and one still being written at the new end is left out.
    if (!ForEachHeaderIn(fresh.dat.get(), before / kHeaderSize * kHeaderSize,
                         after / kHeaderSize * kHeaderSize, &err,
                         [&](int64_t place, const uint8_t* r) {
                           // Board headers may lie in the same stretch, so the copy is known by
                           // its bytes; the first match counts.
                           if (found < 0 && std::equal(h.begin(), h.end(), r)) found = place;
                           return true;
                         })) {
      *why = "can't read the header file: " + err;
      return false;
    }
    // Not there means something else was written over it, so it is appended again, up to eight
    // times in all.
    if (found < 0) continue;
    fresh.copies.insert(found);
    *at = found;
    return true;
  }
  *why = "a header copied into the header file was written over again and again";
  return false;
}

std::string MessageIdText(const uint8_t* header) {
  return DecimalText(GetInt32(header, mh::kMessageId));
}

}  // namespace tamrel
