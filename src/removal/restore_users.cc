#include "removal/restore_users.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/records.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "RestoreUsers";
constexpr char kModule[] = "modNalk";

bool AllBytes(std::string_view bytes, char c) {
  return std::all_of(bytes.begin(), bytes.end(), [c](char b) { return b == c; });
}

// The four fields a deletion writes, as bytes: (offset, width).
struct Span {
  size_t offset;
  size_t width;
};
constexpr Span kDeletionFields[] = {
    {user_layout::kFlags.offset, user_layout::kFlags.width},
    {user_layout::kClearedOnDelete.offset, 4},
    {user_layout::kSecurityLevel.offset, 2},
    {user_layout::kDeleted.offset, 2},
};

// True while the record holds what the deletion wrote: flags all blanks,
// the cleared value, the level 0 and the deleted mark 1.
bool AsTheDeletionLeftIt(const std::string& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  return AllBytes(record.substr(user_layout::kFlags.offset, user_layout::kFlags.width), ' ') &&
         GetInt32(bytes, user_layout::kClearedOnDelete) == 0 &&
         GetInt16(bytes, user_layout::kSecurityLevel) == 0 &&
         GetInt16(bytes, user_layout::kDeleted) == 1;
}

void NotPutBack(const std::string& what, const std::string& why) {
  LogFailure(kProcedure, kModule, what + " is not put back: " + why);
}

void RestoreRecord(const ArchivedUser& u) {
  const std::string path = UserFilePath();
  std::string err;
  int64_t at = 0;
  std::string now(user_layout::kSize, '\0');
  if (!RecordOffset(path, u.number, now.size(), &at, &err) ||
      !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    return NotPutBack("the record of user " + DecimalText(u.number), err);
  }
  if (!AsTheDeletionLeftIt(now)) {
    return NotPutBack("the record of user " + DecimalText(u.number),
                      "the board changed it since the purge");
  }
  for (const Span& s : kDeletionFields) {
    if (!WriteBytesAt(path, at + static_cast<int64_t>(s.offset), u.record.data() + s.offset,
                      s.width, &err)) {
      return NotPutBack("the record of user " + DecimalText(u.number), err);
    }
  }
}

void RestoreEntry(const ArchivedUser& u) {
  if (u.entry.size() != user_index_layout::kSize) return;  // not kept: not changed
  const std::string path = UserIndexPath();
  std::string err;
  int64_t at = 0;
  std::string now(user_index_layout::kSize, '\0');
  if (!RecordOffset(path, u.number, now.size(), &at, &err) ||
      !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    return NotPutBack("the index entry of user " + DecimalText(u.number), err);
  }
  std::string_view handle = std::string_view(now).substr(user_index_layout::kHandle.offset,
                                                         user_index_layout::kHandle.width);
  if (!handle.starts_with(kDeletedMarker)) {
    return NotPutBack("the index entry of user " + DecimalText(u.number),
                      "the board gave the entry to another user since the purge");
  }
  if (!WriteBytesAt(path, at, u.entry.data(), u.entry.size(), &err)) {
    NotPutBack("the index entry of user " + DecimalText(u.number), err);
  }
}

// A vote or message base cell, while it still holds 0.
void RestoreCell(const ArchiveEntry& e) {
  const std::string& path = e.fields[0];
  const int64_t user = e.Number(1);
  const std::string& cell = e.fields[2];
  const std::string what = "the cell of user " + DecimalText(user) + " in " + path;
  std::string err;
  int64_t at = (user - 1) * static_cast<int64_t>(cell.size());
  std::string now(cell.size(), '\0');
  if (user < 1 || cell.empty() || !ReadBytesAt(path, at, now.data(), now.size(), &err)) {
    return NotPutBack(what, err.empty() ? "the archive's entry is malformed" : err);
  }
  if (!AllBytes(now, '\0')) return NotPutBack(what, "the board wrote it since the purge");
  if (!WriteBytesAt(path, at, cell.data(), cell.size(), &err)) NotPutBack(what, err);
}

// A personal file, where no file of its name is now.
void RestoreFile(const PurgeArchive& archive, const ArchiveEntry& e) {
  const std::string& path = e.fields[0];
  const std::string kept = JoinPath(archive.dir(), e.fields[1]);
  if (GetEnv()->IsFile(path) || GetEnv()->IsLink(path)) {
    return NotPutBack(path, "the board made a file of that name since the purge");
  }
  if (!GetEnv()->IsFile(kept) && !GetEnv()->IsLink(kept)) return;  // never moved
  std::string err;
  if (!GetEnv()->ReplaceFile(kept, path, &err)) NotPutBack(path, err);
}

// A cell file the purge lengthened, back to its length while what lies
// beyond it is still zero bytes.
void RestoreLength(const ArchiveEntry& e) {
  const std::string& path = e.fields[0];
  const int64_t length = e.Number(1);
  std::string content, err;
  if (!ReadAllBytes(path, &content, &err) || length < 0 ||
      static_cast<int64_t>(content.size()) <= length) {
    return;
  }
  if (!AllBytes(std::string_view(content).substr(static_cast<size_t>(length)), '\0')) {
    return NotPutBack("the length of " + path, "the board wrote beyond it since the purge");
  }
  auto file = GetEnv()->OpenFile(path, OpenMode::kWrite, &err);
  if (!file || !file->Truncate(length, &err)) NotPutBack("the length of " + path, err);
}

}  // namespace

std::string WithLinesBack(std::string_view list,
                          const std::vector<std::pair<int64_t, std::string>>& lines) {
  std::vector<std::pair<int64_t, std::string>> back(lines);
  std::sort(back.begin(), back.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  size_t next = 0;  // the next archived line
  int64_t place = 0;
  auto put_back = [&] {
    while (next < back.size() && back[next].first <= place) {
      out += back[next++].second + "\r\n";
      ++place;
    }
  };
  size_t at = 0;
  while (at < list.size()) {
    put_back();
    size_t end = list.find("\r\n", at);
    size_t stop = end == std::string_view::npos ? list.size() : end + 2;
    out += list.substr(at, stop - at);
    if (end == std::string_view::npos) out += "\r\n";
    at = stop;
    ++place;
  }
  put_back();
  for (; next < back.size(); ++next) out += back[next].second + "\r\n";
  return out;
}

std::pair<std::string, std::string> WithMessagesBack(std::string_view dat, std::string_view bin,
                                                     std::vector<ArchivedMessage> messages) {
  namespace mh = message_header_layout;
  const size_t size = mh::kSize;
  auto offset_of = [](std::string_view header) {
    return GetInt32(reinterpret_cast<const uint8_t*>(header.data()), mh::kTextOffset);
  };
  // The texts go back where they lay, in the order of their places there;
  // a cut is where a text goes in the text file as it is now.
  struct Cut {
    int64_t at;  // in the text file as it is now
    const std::string* text;
  };
  std::vector<Cut> cuts;
  int64_t before = 0;
  std::vector<const ArchivedMessage*> by_offset;
  for (const ArchivedMessage& m : messages) {
    if (m.header.size() == size && offset_of(m.header) >= 1 && !m.text.empty()) {
      by_offset.push_back(&m);
    }
  }
  std::sort(by_offset.begin(), by_offset.end(), [&](const auto* a, const auto* b) {
    return offset_of(a->header) < offset_of(b->header);
  });
  for (const ArchivedMessage* m : by_offset) {
    int64_t at =
        std::clamp<int64_t>(offset_of(m->header) - 1 - before, 0, static_cast<int64_t>(bin.size()));
    cuts.push_back({at, &m->text});
    before += static_cast<int64_t>(m->text.size());
  }
  std::string new_bin;
  size_t from = 0;
  for (const Cut& c : cuts) {
    size_t at = std::max(from, static_cast<size_t>(c.at));
    new_bin.append(bin.substr(from, at - from));
    new_bin.append(*c.text);
    from = at;
  }
  new_bin.append(bin.substr(from));
  // A text that stayed moves up by the texts put back before it.
  auto moved = [&](int32_t offset) {
    if (offset < 1) return offset;
    int64_t shift = 0;
    for (const Cut& c : cuts) {
      if (c.at <= offset - 1) shift += static_cast<int64_t>(c.text->size());
    }
    return static_cast<int32_t>(std::min<int64_t>(offset + shift, INT32_MAX));
  };
  std::stable_sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return (a.place < 0 ? INT64_MAX : a.place) < (b.place < 0 ? INT64_MAX : b.place);
  });
  std::string new_dat;
  size_t next = 0;
  int64_t place = 0;
  auto put_back = [&] {
    while (next < messages.size() && messages[next].place >= 0 && messages[next].place <= place) {
      if (messages[next].header.size() == size) {
        new_dat += messages[next].header;
        ++place;
      }
      ++next;
    }
  };
  size_t whole = dat.size() / size * size;
  for (size_t at = 0; at < whole; at += size) {
    put_back();
    std::string header(dat.substr(at, size));
    auto* h = reinterpret_cast<uint8_t*>(header.data());
    PutInt32(h, mh::kTextOffset, moved(GetInt32(h, mh::kTextOffset)));
    new_dat += header;
    ++place;
  }
  put_back();
  for (; next < messages.size(); ++next) {
    if (messages[next].header.size() == size) new_dat += messages[next].header;
  }
  new_dat.append(dat.substr(whole));  // a header part-way written stays last
  return {new_dat, new_bin};
}

bool RestoreLines(const PurgeArchive& archive) {
  std::vector<ArchiveEntry> lines, done;
  std::string err;
  if (!archive.Read(kArchivedLines, &lines, &err) || !archive.Read(kArchivedDone, &done, &err)) {
    LogFailure(kProcedure, kModule, "can't read " + archive.dir() + ": " + err);
    return false;
  }
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> by_list;
  for (const ArchiveEntry& e : lines) {
    if (e.fields.size() == 3) by_list[e.fields[0]].emplace_back(e.Number(1), e.fields[2]);
  }
  for (const auto& [path, back] : by_list) {
    bool purged = std::any_of(done.begin(), done.end(), [&](const ArchiveEntry& d) {
      return !d.fields.empty() && d.fields[0] == path;
    });
    if (!purged) continue;  // its rewrite never went in: the lines are there
    std::string list;
    if (!ReadWholeFile(path, &list) || !ReplaceContent(path, WithLinesBack(list, back), &err)) {
      NotPutBack("the lines of " + path, err.empty() ? "can't read it" : err);
    }
  }
  return true;
}

bool ArchivedUsers(const PurgeArchive& archive, std::vector<ArchivedUser>* users) {
  std::vector<ArchiveEntry> entries;
  std::string err;
  users->clear();
  if (!archive.Read(kArchivedUsers, &entries, &err)) return false;
  for (const ArchiveEntry& e : entries) {
    if (e.fields.size() != 3 || e.fields[1].size() != user_layout::kSize) continue;
    users->push_back({static_cast<int32_t>(e.Number(0)), e.fields[1], e.fields[2]});
  }
  return true;
}

bool RestoreUsers(const PurgeArchive& archive) {
  std::vector<ArchivedUser> users;
  std::vector<ArchiveEntry> cells, files, lengths;
  std::string err;
  if (!ArchivedUsers(archive, &users) || !archive.Read(kArchivedCells, &cells, &err) ||
      !archive.Read(kArchivedFiles, &files, &err) ||
      !archive.Read(kArchivedLengths, &lengths, &err)) {
    LogFailure(kProcedure, kModule, "can't read " + archive.dir() + ": " + err);
    return false;
  }
  // The traces first and the record last, as the deletion went the other
  // way: a run that stops part-way leaves users still marked, whom the next
  // /UNDO of the same archive finishes.
  for (const ArchiveEntry& e : files) {
    if (e.fields.size() == 2) RestoreFile(archive, e);
  }
  for (const ArchiveEntry& e : cells) {
    if (e.fields.size() == 3) RestoreCell(e);
  }
  for (const ArchiveEntry& e : lengths) {
    if (e.fields.size() == 2) RestoreLength(e);
  }
  RestoreLines(archive);
  for (const ArchivedUser& u : users) {
    RestoreEntry(u);
    RestoreRecord(u);
  }
  return true;
}

}  // namespace tamrel
