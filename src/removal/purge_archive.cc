#include "removal/purge_archive.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "board/record_io.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kStateFile[] = "STATE";

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller has checked that width bytes are there. The cast to uint8_t keeps a byte of 0x80 or
// more from being sign-extended over the bytes already gathered.
uint64_t GetLE(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return v;
}

// One entry as written: the count of fields, then each field's length and
// bytes.
std::string Encode(const std::vector<ArchiveField>& fields) {
  // A single field "AB" becomes ten bytes: 01 00 00 00, 02 00 00 00, 41 42.
  std::string out;
  PutU32(&out, static_cast<uint32_t>(fields.size()));
  for (const ArchiveField& f : fields) {
    PutU32(&out, static_cast<uint32_t>(f.bytes.size()));
    out += f.bytes;
  }
  return out;
}

// Reads the entry at *at; false (and *at unchanged) when the bytes end
// before it does.
bool Decode(const std::string& bytes, size_t* at, ArchiveEntry* entry) {
  // Works on a copy of the position; entry, unlike *at, may be left holding some fields when this
  // fails.
  size_t p = *at;
  if (bytes.size() - p < 4) return false;
  uint64_t count = GetLE(bytes, p, 4);
  p += 4;
  entry->fields.clear();
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - p < 4) return false;
    uint64_t length = GetLE(bytes, p, 4);
    p += 4;
    // Compares with the bytes that remain, since p never passes the end and the subtraction can't
    // wrap, however large a damaged length is.
    if (bytes.size() - p < length) return false;
    entry->fields.push_back(bytes.substr(p, static_cast<size_t>(length)));
    p += static_cast<size_t>(length);
  }
  *at = p;
  return true;
}

}  // namespace

ArchiveField::ArchiveField(int64_t number) {
  // A negative number goes out in two's complement, so -1 is eight FF bytes and Number gives -1
  // back.
  auto v = static_cast<uint64_t>(number);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

ArchiveField::ArchiveField(std::string_view b) : bytes(b) {}
ArchiveField::ArchiveField(const std::string& b) : bytes(b) {}
// Stops at the first zero byte, so binary data has to come as a string or string_view.
ArchiveField::ArchiveField(const char* b) : bytes(b) {}

int64_t ArchiveEntry::Number(size_t i) const {
  // A missing field also gives 0, which the caller can't tell from a stored 0.
  if (i >= fields.size() || fields[i].size() != 8) return 0;
  return static_cast<int64_t>(GetLE(fields[i], 0, 8));
}

std::unique_ptr<PurgeArchive> PurgeArchive::Create(Env& env, const std::string& archive_root,
                                                   const std::string& stamp, std::string* err) {
  // Each folder's entry goes to the disk with its parent before anything
  // is put into it.
  if (!env.IsDirectory(archive_root) &&
      (!env.CreateDir(archive_root, err) || !SyncDirectoryOf(env, archive_root, err))) {
    return nullptr;
  }
  // Two purges in the same second get folders of their own.
  for (int n = 1; n < 100; ++n) {
    std::string name = n == 1 ? stamp : stamp + "-" + DecimalText(n);
    std::string dir = JoinPath(archive_root, name);
    if (env.IsDirectory(dir) || env.IsFile(dir)) continue;
    if (!env.CreateDir(dir, err) || !env.SyncDir(archive_root, err)) return nullptr;
    return std::make_unique<PurgeArchive>(env, dir);
  }
  if (err != nullptr) *err = "too many archives named " + stamp + " in " + archive_root;
  return nullptr;
}

PurgeArchive::PurgeArchive(Env& env, std::string dir) : env_(env), dir_(std::move(dir)) {}
PurgeArchive::~PurgeArchive() {
  // What was added and never flushed still goes down (unflushed).
  std::string ignored;
  for (OpenFile& f : open_) WritePending(&f, &ignored);
}

std::string PurgeArchive::Name() const { return FileNameOf(dir_); }

std::string PurgeArchive::Path(const std::string& file) const { return JoinPath(dir_, file); }

bool PurgeArchive::Add(const std::string& file, const std::vector<ArchiveField>& fields,
                       std::string* err) {
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const OpenFile& entry) { return entry.name == file; });
  if (it == open_.end()) {
    std::unique_ptr<File> f = env_.OpenFile(Path(file), OpenMode::kWrite, err);
    if (!f) return false;
    entries_unsynced_ = true;
    open_.push_back({file, std::move(f), {}, false});
    it = open_.end() - 1;
  }
  // Entries gather in memory and go down in large writes, each entry whole
  // in one of them: a purge keeps tens of thousands.
  it->pending += Encode(fields);
  it->unsynced = true;
  return it->pending.size() < kPendingBytes || WritePending(&*it, err);
}

bool PurgeArchive::WritePending(OpenFile* f, std::string* err) {
  if (f->pending.empty()) return true;
  int64_t end = f->file->Size(err);
  if (end < 0 || !AppendAt(f->file.get(), end, f->pending, err)) return false;
  // Reached after a successful append; a failed one keeps the entries for the next call.
  f->pending.clear();
  return true;
}

bool PurgeArchive::Unflushed() const {
  return entries_unsynced_ ||
         std::any_of(open_.begin(), open_.end(), [](const OpenFile& f) { return f.unsynced; });
}

bool PurgeArchive::Flush(std::string* err) {
  // Only what was written since the last flush: a purge flushes often.
  for (OpenFile& f : open_) {
    if (!f.unsynced) continue;
    if (!WritePending(&f, err) || !f.file->Sync(err)) return false;
    f.unsynced = false;
  }
  if (entries_unsynced_ && !env_.SyncDir(dir_, err)) return false;
  entries_unsynced_ = false;
  return true;
}

bool PurgeArchive::CreateFolder(const std::string& name, std::string* err) {
  if (!env_.CreateDir(Path(name), err)) return false;
  entries_unsynced_ = true;
  return true;
}

bool PurgeArchive::Read(const std::string& file, std::vector<ArchiveEntry>* entries,
                        std::string* err) const {
  entries->clear();
  std::string path = Path(file);
  if (!FileExists(env_, path)) return true;
  std::string bytes;
  if (!ReadWholeFile(env_, path, &bytes)) {
    if (err != nullptr) *err = "can't read " + path;
    return false;
  }
  size_t at = 0;
  ArchiveEntry entry;
  while (Decode(bytes, &at, &entry)) entries->push_back(entry);
  return true;
}

bool PurgeArchive::SetState(std::string_view state, std::string* err) {
  // The states are one short word each, written over the last in one write
  // that no page boundary cuts: a power cut leaves one state or the other.
  const std::string path = Path(kStateFile);
  const bool made = !env_.IsFile(path);
  auto file = env_.OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  if (size < 0 || !file->WriteAt(0, state.data(), state.size(), err)) return false;
  if (size > static_cast<int64_t>(state.size()) &&
      !file->Truncate(static_cast<int64_t>(state.size()), err)) {
    return false;
  }
  if (!file->Sync(err) || (made && !env_.SyncDir(dir_, err))) return false;
  // Earlier versions wrote the state through a work copy, which a run that
  // ended at the wrong moment left behind.
  const std::string work = path + ".tamrel-work";
  std::string ignored;
  if (env_.IsFile(work)) env_.RemoveFile(work, &ignored);
  return true;
}

std::string PurgeArchive::State() const { return ReadTextFile(env_, Path(kStateFile)); }

void ArchiveCells(Env& env, PurgeArchive* archive, const std::string& path,
                  const std::vector<int32_t>& users, size_t cell_size,
                  std::vector<int32_t>* not_kept) {
  if (users.empty()) return;
  std::string err;
  std::string content;
  if (!ReadAllBytes(env, path, &content, &err)) {
    not_kept->insert(not_kept->end(), users.begin(), users.end());
    return;
  }
  std::vector<int32_t> added;
  // A cell written past the file's end lengthens it: its length before goes
  // with the cells, so that /UNDO can give it back.
  const int64_t furthest =
      int64_t{*std::max_element(users.begin(), users.end())} * static_cast<int64_t>(cell_size);
  bool lengthened = furthest > static_cast<int64_t>(content.size());
  if (lengthened &&
      !archive->Add(kArchivedLengths, {path, static_cast<int64_t>(content.size())}, &err)) {
    not_kept->insert(not_kept->end(), users.begin(), users.end());
    return;
  }
  for (int32_t user : users) {
    if (user < 1) continue;
    size_t at = static_cast<size_t>(user - 1) * cell_size;
    if (at + cell_size > content.size()) continue;  // no cell: nothing to keep
    std::string cell = content.substr(at, cell_size);
    if (cell.find_first_not_of('\0') == std::string::npos) continue;
    if (archive->Add(kArchivedCells, {path, int64_t{user}, cell}, &err)) {
      added.push_back(user);
    } else {
      not_kept->push_back(user);
    }
  }
  if ((lengthened || !added.empty()) && !archive->Flush(&err)) {
    not_kept->insert(not_kept->end(), added.begin(), added.end());
  }
}

bool NoteSwitching(PurgeArchive* archive, const std::string& name, std::string* err) {
  return archive->Add(kArchivedSwitching, {name}, err) && archive->Flush(err);
}

bool ArchiveDone(PurgeArchive* archive, const std::string& name, std::string* err) {
  return archive->Add(kArchivedDone, {name}, err) && archive->Flush(err);
}

std::string UsersField(const std::set<int32_t>& users) {
  std::string field;
  for (int32_t user : users) PutU32(&field, static_cast<uint32_t>(user));
  return field;
}

std::set<int32_t> UsersOfField(std::string_view field) {
  std::set<int32_t> users;
  const std::string bytes(field);
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    users.insert(static_cast<int32_t>(GetLE(bytes, at, 4)));
  }
  return users;
}

bool ListArchives(Env& env, const std::string& archive_root,
                  std::vector<std::string>* archives_out) {
  std::vector<std::string>& archives = *archives_out;
  archives.clear();
  std::vector<std::string> names;
  std::string err;
  if (!env.IsDirectory(archive_root)) return true;
  if (!env.ListDir(archive_root, &names, &err)) return false;
  for (std::string& name : names) {
    // "YYYYMMDD-HHMMSS", perhaps with a suffix: the names sort by time.
    if (name.size() >= 15 && name[8] == '-' &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }) &&
        env.IsDirectory(JoinPath(archive_root, name))) {
      archives.push_back(std::move(name));
    }
  }
  std::sort(archives.begin(), archives.end(), [](const std::string& a, const std::string& b) {
    // "-10" comes after "-9": the stamp first, then the suffix's number.
    std::string sa = a.substr(0, 15), sb = b.substr(0, 15);
    if (sa != sb) return sa < sb;
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return true;
}

std::string ArchiveStamp(int year, int month, int day, int hour, int minute, int second) {
  char text[32];
  // Zero padding makes text order match time order and puts the dash at index 8, both of which
  // ListArchives relies on.
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", year, month, day, hour, minute,
                second);
  return text;
}

}  // namespace tamrel
