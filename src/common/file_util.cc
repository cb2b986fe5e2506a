#include "common/file_util.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

std::unique_ptr<File> Open(Env& env, const std::string& path, OpenMode mode) {
  std::string err;
  return env.OpenFile(path, mode, &err);
}

// After a failed write of bytes at offset: when the file now ends inside
// them and what lies there is their beginning, that part is cut off again.
void CutPartialWrite(File* file, int64_t offset, std::string_view bytes) {
  std::string ignored;
  int64_t size = file->Size(&ignored);
  if (size <= offset || size >= offset + static_cast<int64_t>(bytes.size())) return;
  std::string landed(static_cast<size_t>(size - offset), '\0');
  size_t got = 0;
  if (!file->ReadAt(offset, landed.data(), landed.size(), &got, &ignored) || got != landed.size() ||
      bytes.compare(0, landed.size(), landed) != 0) {
    return;
  }
  file->Truncate(offset, &ignored);
}

constexpr size_t kCopyChunk = size_t{1} << 16;

// Copies bytes [0, length) of from over the same bytes of to. *touched grows
// to the end of every range a write was tried on: what a failure may have
// changed.
bool CopyOver(File* from, File* to, int64_t length, int64_t* touched, std::string* err) {
  std::vector<char> buf(kCopyChunk);
  for (int64_t offset = 0; offset < length;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - offset, kCopyChunk));
    size_t got = 0;
    if (!from->ReadAt(offset, buf.data(), want, &got, err)) return false;
    if (got != want) {
      *err = "the file shrank under the copy";
      return false;
    }
    int64_t end = offset + static_cast<int64_t>(got);
    *touched = std::max(*touched, end);
    if (!to->WriteAt(offset, buf.data(), got, err)) return false;
    offset = end;
  }
  return true;
}

// The old content of target, whole and on the disk, in keep, which must be
// new: a kept copy already there (*left_over) is left as it is, and so is a
// file that can't be looked at. Only the copy begun here is removed again
// when it fails.
bool KeepOldContent(Env& env, File* target, int64_t length, const std::string& keep,
                    bool* left_over, std::string* why) {
  *left_over = env.IsFile(keep) || env.IsDirectory(keep);
  if (*left_over) return false;
  // Opened without emptying it, and measured: should the look above have
  // missed a kept copy, that copy is not lost to a truncation.
  std::unique_ptr<File> kept = env.OpenFile(keep, OpenMode::kWrite, why);
  if (!kept) return false;
  int64_t size = kept->Size(why);
  *left_over = size > 0;
  if (*left_over) return false;
  int64_t ignored = 0;
  if (size == 0 && CopyOver(target, kept.get(), length, &ignored, why) && kept->Sync(why)) {
    return true;
  }
  kept.reset();
  std::string unused;
  env.RemoveFile(keep, &unused);
  return false;
}

// Writes source's bytes over target and gives it source's length. When that
// fails, puts back from keep what may have changed: the bytes written over,
// or all of them once the length changed. *restored says whether it did.
bool WriteOver(Env& env, File* source, File* target, int64_t old_length, const std::string& keep,
               bool* restored, std::string* why) {
  int64_t new_length = source->Size(why);
  int64_t touched = 0;
  bool resized = false;
  bool ok = new_length >= 0 && CopyOver(source, target, new_length, &touched, why);
  if (ok) {
    resized = new_length != old_length;
    ok = target->Truncate(new_length, why) && target->Sync(why);
  }
  if (ok) return true;
  std::string restore_why;
  std::unique_ptr<File> kept = env.OpenFile(keep, OpenMode::kRead, &restore_why);
  int64_t restore = resized ? old_length : std::min(touched, old_length);
  int64_t ignored = 0;
  *restored = kept && CopyOver(kept.get(), target, restore, &ignored, &restore_why) &&
              target->Truncate(old_length, &restore_why) && target->Sync(&restore_why);
  if (!*restored) *why += "; putting the old content back: " + restore_why;
  return false;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  return Trim(dir) + "\\" + std::string(name);
}

bool DirExists(Env& env, std::string_view path) {
  std::string p = Trim(path);
  return !p.empty() && env.IsDirectory(p);
}

bool FileExists(Env& env, std::string_view path) {
  std::string p = Trim(path);
  return !p.empty() && env.IsFile(p);
}

bool HasWildcards(std::string_view text) {
  return text.find_first_of("?*") != std::string_view::npos;
}

int64_t FileLength(Env& env, std::string_view path) {
  std::string p = Trim(path);
  if (p.empty()) return 0;
  int64_t size = env.FileSize(p);
  return size < 0 ? 0 : size;
}

std::string FileNameOf(std::string_view path) {
  std::string p = Trim(path);
  size_t slash = p.find_last_of('\\');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirectoryOf(std::string_view path) {
  std::string p = Trim(path);
  size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  if (cut == 0 || p[cut - 1] == ':') return p.substr(0, cut + 1);
  return p.substr(0, cut);
}

bool SyncDirectoryOf(Env& env, std::string_view path, std::string* err) {
  return env.SyncDir(DirectoryOf(path), err);
}

std::string ShortPathOf(Env& env, std::string_view path) {
  std::string s = env.ShortPath(std::string(path));
  if (s.size() > 300) s.resize(300);
  return s;
}

bool WriteTextFile(Env& env, std::string_view path, std::string_view text) {
  std::string p = Trim(path);
  if (p.empty()) return false;
  auto file = Open(env, p, OpenMode::kTruncate);
  if (!file) return false;
  if (text.empty()) return true;
  std::string content(text);
  content += kCrLf;
  std::string err;
  return file->WriteAt(0, content.data(), content.size(), &err);
}

bool AppendToFile(Env& env, std::string_view path, std::string_view text, bool no_line_break,
                  bool append, std::string* err) {
  std::string ignored;
  if (err == nullptr) err = &ignored;
  std::string p = Trim(path);
  if (p.empty()) {
    *err = "empty file name";
    return false;
  }
  auto file = env.OpenFile(p, append ? OpenMode::kWrite : OpenMode::kTruncate, err);
  if (!file) return false;
  std::string content(text);
  if (!no_line_break) content += kCrLf;
  if (content.empty()) return true;
  return AppendWhole(file.get(), content, err);
}

bool ReadWholeFile(Env& env, std::string_view path, std::string* content) {
  content->clear();
  std::string p = Trim(path);
  if (!FileExists(env, p)) return false;
  auto file = Open(env, p, OpenMode::kRead);
  if (!file) return false;
  std::string err;
  int64_t size = file->Size(&err);
  if (size < 0) return false;
  content->resize(static_cast<size_t>(size));
  size_t got = 0;
  if (!file->ReadAt(0, content->data(), content->size(), &got, &err)) {
    content->clear();
    return false;
  }
  content->resize(got);
  return true;
}

std::string ReadTextFile(Env& env, std::string_view path) {
  std::string content;
  if (!ReadWholeFile(env, path, &content)) return std::string();
  return content;
}

bool ReadLines(Env& env, std::string_view path, std::vector<std::string>* lines) {
  lines->assign(1, std::string());
  std::string p = Trim(path);
  if (!FileExists(env, p)) return false;
  std::string text = ReadTextFile(env, p);
  if (text.empty()) {
    lines->assign(2, std::string());
    return true;
  }
  SplitToArray(kCrLf, text, lines, 0, 0);
  return true;
}

bool KillFile(Env& env, std::string_view path) {
  std::string p = Trim(path);
  std::string err;
  // A link goes as a link. Emptying it first would empty the file it points
  // to, wherever that is: for a run as root, any file of the system.
  if (!p.empty() && env.IsLink(p)) return env.RemoveFile(p, &err);
  if (!FileExists(env, p)) return true;
  WriteTextFile(env, p, "");
  return env.RemoveFile(p, &err);
}

bool CopyFiles(Env& env, std::string_view source, std::string_view target, bool delete_source) {
  std::string from = Trim(source);
  std::string to = Trim(target);
  if (from.empty() || to.empty()) return false;
  if (DirExists(env, to)) to = JoinPath(to, FileNameOf(from));
  std::string err;
  bool copied = env.CopyFileOver(from, to, &err);
  // A source whose copy failed may be the only whole copy left of its data.
  if (delete_source && copied) KillFile(env, from);
  return copied;
}

bool MoveFiles(Env& env, std::string_view source, std::string_view target) {
  return CopyFiles(env, source, target, true);
}

bool ReplaceContent(Env& env, std::string_view path, std::string_view bytes, std::string* err) {
  // Through a link the file it leads to is rewritten, and the link stays.
  std::string target = FollowLinks(env, path);
  std::string work = target + std::string(kWorkFileSuffix);
  // A link planted under the work copy's name would have the file it leads
  // to emptied and written.
  if (env.IsLink(work) && !env.RemoveFile(work, err)) return false;
  bool written = false;
  {
    auto file = env.OpenFile(work, OpenMode::kTruncate, err);
    written = file && file->WriteAt(0, bytes.data(), bytes.size(), err) && file->Sync(err);
  }
  if (written && ReplaceFileOrRewrite(env, work, target, err)) {
    if (SyncDirectoryOf(env, target, err)) return true;
    *err = target + " is replaced, but its directory can't be flushed: " + *err;
    return false;
  }
  std::string ignored;
  env.RemoveFile(work, &ignored);
  return false;
}

bool SameFileContent(Env& env, const std::string& a, const std::string& b, bool* same,
                     std::string* err) {
  std::unique_ptr<File> fa = env.OpenFile(a, OpenMode::kRead, err);
  std::unique_ptr<File> fb = fa ? env.OpenFile(b, OpenMode::kRead, err) : nullptr;
  if (!fb) return false;
  int64_t size = fa->Size(err);
  int64_t other = size < 0 ? -1 : fb->Size(err);
  if (other < 0) return false;
  *same = size == other;
  std::vector<char> ca(size_t{1} << 16), cb(ca.size());
  for (int64_t at = 0; *same && at < size;) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(ca.size())));
    size_t got_a = 0, got_b = 0;
    if (!fa->ReadAt(at, ca.data(), want, &got_a, err) ||
        !fb->ReadAt(at, cb.data(), want, &got_b, err)) {
      return false;
    }
    if (got_a != want || got_b != want) {
      *err = "a file changed length while it was compared";
      return false;
    }
    *same = std::equal(ca.begin(), ca.begin() + static_cast<std::ptrdiff_t>(want), cb.begin());
    at += static_cast<int64_t>(want);
  }
  return true;
}

bool ReplaceFileOrRewrite(Env& env, const std::string& source, const std::string& target,
                          std::string* err) {
  if (env.ReplaceFile(source, target, err)) return true;
  // A board program that holds its file open without delete sharing keeps
  // it for as long as it runs: no wait gets the file free, only a rewrite
  // through the program's own sharing does.
  if (!env.HeldOpen(target)) return false;
  return RewriteInPlace(env, source, target, err);
}

bool ReplaceFollowedFile(Env& env, const std::string& source, const std::string& target,
                         std::string* err) {
  if (env.ReplaceFile(source, target, err)) return true;
  if (env.HeldOpen(target) && err != nullptr) {
    *err = HeldByAnotherProgram(target) + " (" + *err + ")";
  }
  return false;
}

bool ReplaceFollowedFileWhen(Env& env, const std::string& source, const std::string& target,
                             const std::function<bool()>& ready,
                             const std::function<void()>& settled, bool* not_ready,
                             std::string* err) {
  if (env.ReplaceFileWhen(source, target, ready, settled, not_ready, err)) return true;
  if (!*not_ready && env.HeldOpen(target) && err != nullptr) {
    *err = HeldByAnotherProgram(target) + " (" + *err + ")";
  }
  return false;
}

std::string HeldByAnotherProgram(const std::string& path) {
  return path +
         " is held open by another program, so it can't be switched while the board stores "
         "into it; left as it is";
}

bool HeldForLong(Env& env, const std::string& path) {
  constexpr int kLooks = 11;
  constexpr int64_t kApartMicros = 50'000;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) env.SleepForMicroseconds(kApartMicros);
    if (!env.HeldOpen(path)) return false;
  }
  return true;
}

bool RewriteInPlace(Env& env, const std::string& source, const std::string& target,
                    std::string* err) {
  const std::string keep = target + kKeepSuffix;
  std::string why;
  auto fail = [&](const std::string& what) {
    if (err != nullptr) *err = "replace(" + source + " -> " + target + "): " + what + ": " + why;
    return false;
  };
  // Should the target be gone meanwhile, the one created here gets the new
  // content, as a replacement would have given it.
  std::unique_ptr<File> out = env.OpenFile(target, OpenMode::kWrite, &why);
  if (!out) return fail("can't open the target in place");
  std::unique_ptr<File> in = env.OpenFile(source, OpenMode::kRead, &why);
  if (!in) return fail("can't open the source");
  int64_t old_length = out->Size(&why);
  if (old_length < 0) return fail("can't tell the sizes");

  // 1. The old bytes in a file of their own, on the disk, before any change.
  bool left_over = false;
  if (!KeepOldContent(env, out.get(), old_length, keep, &left_over, &why)) {
    if (!left_over) return fail("can't keep the old content in " + keep);
    // A kept copy that holds the target's bytes was left before any of them
    // changed: the target is whole, and the copy is of no more use.
    bool same = false;
    std::string ignored;
    if (!SameFileContent(env, target, keep, &same, &ignored) || !same ||
        !env.RemoveFile(keep, &ignored) ||
        !KeepOldContent(env, out.get(), old_length, keep, &left_over, &why)) {
      why = "it already exists";
      return fail(keep + " is left from an interrupted replacement; " + target + " left as it is");
    }
  }

  // 2. The new bytes over the old ones, then the new length; 3. on a
  // failure, the old bytes back.
  bool restored = false;
  if (!WriteOver(env, in.get(), out.get(), old_length, keep, &restored, &why)) {
    if (!restored) {
      return fail(
          "can't rewrite the target in place nor put its old content back; "
          "that content is kept in " +
          keep);
    }
    std::string ignored;
    env.RemoveFile(keep, &ignored);
    return fail("can't rewrite the target in place; left as it was");
  }

  // 4. Done: the work file and the kept copy go. A source that another
  // program holds stays behind; the target is complete all the same.
  in.reset();
  std::string ignored;
  env.RemoveFile(source, &ignored);
  env.RemoveFile(keep, &ignored);
  return true;
}

bool AppendAt(File* file, int64_t offset, std::string_view bytes, std::string* err) {
  if (file->WriteAt(offset, bytes.data(), bytes.size(), err)) return true;
  CutPartialWrite(file, offset, bytes);
  return false;
}

namespace {

// Appends bytes by the given way; a part of them that went down before a
// failure is cut off again.
bool AppendOrCut(File* file, std::string_view bytes, std::string* err,
                 bool (File::*append)(const void*, size_t, std::string*)) {
  std::string ignored;
  int64_t start = file->Size(&ignored);
  if ((file->*append)(bytes.data(), bytes.size(), err)) return true;
  if (start >= 0) CutPartialWrite(file, start, bytes);
  return false;
}

}  // namespace

bool AppendWhole(File* file, std::string_view bytes, std::string* err) {
  return AppendOrCut(file, bytes, err, &File::Append);
}

bool AppendWholeAlone(File* file, std::string_view bytes, std::string* err) {
  return AppendOrCut(file, bytes, err, &File::AppendAlone);
}

std::string FollowLinks(Env& env, std::string_view path) {
  std::string p = Trim(path);
  return p.empty() ? p : env.ResolveLink(p);
}

}  // namespace tamrel
