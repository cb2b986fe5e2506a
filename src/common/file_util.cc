#include "common/file_util.h"

#include <memory>

#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

std::unique_ptr<File> Open(const std::string& path, OpenMode mode) {
  std::string err;
  return GetEnv()->OpenFile(path, mode, &err);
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

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  return Trim(dir) + "\\" + std::string(name);
}

bool DirExists(std::string_view path) {
  std::string p = Trim(path);
  return !p.empty() && GetEnv()->IsDirectory(p);
}

bool FileExists(std::string_view path) {
  std::string p = Trim(path);
  return !p.empty() && GetEnv()->IsFile(p);
}

bool HasWildcards(std::string_view text) {
  return text.find_first_of("?*") != std::string_view::npos;
}

int64_t FileLength(std::string_view path) {
  std::string p = Trim(path);
  if (p.empty()) return 0;
  int64_t size = GetEnv()->FileSize(p);
  return size < 0 ? 0 : size;
}

std::string FileNameOf(std::string_view path) {
  std::string p = Trim(path);
  size_t slash = p.find_last_of('\\');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ShortPathOf(std::string_view path) {
  std::string s = GetEnv()->ShortPath(std::string(path));
  if (s.size() > 300) s.resize(300);
  return s;
}

bool WriteTextFile(std::string_view path, std::string_view text) {
  std::string p = Trim(path);
  if (p.empty()) return false;
  auto file = Open(p, OpenMode::kTruncate);
  if (!file) return false;
  if (text.empty()) return true;
  std::string content(text);
  content += kCrLf;
  std::string err;
  return file->WriteAt(0, content.data(), content.size(), &err);
}

bool AppendToFile(std::string_view path, std::string_view text, bool no_line_break, bool append,
                  std::string* err) {
  std::string ignored;
  if (err == nullptr) err = &ignored;
  std::string p = Trim(path);
  if (p.empty()) {
    *err = "empty file name";
    return false;
  }
  auto file = GetEnv()->OpenFile(p, append ? OpenMode::kWrite : OpenMode::kTruncate, err);
  if (!file) return false;
  std::string content(text);
  if (!no_line_break) content += kCrLf;
  if (content.empty()) return true;
  return AppendWhole(file.get(), content, err);
}

bool ReadWholeFile(std::string_view path, std::string* content) {
  content->clear();
  std::string p = Trim(path);
  if (!FileExists(p)) return false;
  auto file = Open(p, OpenMode::kRead);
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

std::string ReadTextFile(std::string_view path) {
  std::string content;
  if (!ReadWholeFile(path, &content)) return std::string();
  return content;
}

bool ReadLines(std::string_view path, std::vector<std::string>* lines) {
  lines->assign(1, std::string());
  std::string p = Trim(path);
  if (!FileExists(p)) return false;
  std::string text = ReadTextFile(p);
  if (text.empty()) {
    lines->assign(2, std::string());
    return true;
  }
  SplitToArray(kCrLf, text, lines, 0, 0);
  return true;
}

bool KillFile(std::string_view path) {
  std::string p = Trim(path);
  std::string err;
  // A link goes as a link. Emptying it first would empty the file it points
  // to, wherever that is: for a run as root, any file of the system.
  if (!p.empty() && GetEnv()->IsLink(p)) return GetEnv()->RemoveFile(p, &err);
  if (!FileExists(p)) return true;
  WriteTextFile(p, "");
  return GetEnv()->RemoveFile(p, &err);
}

bool CopyFiles(std::string_view source, std::string_view target, bool delete_source) {
  std::string from = Trim(source);
  std::string to = Trim(target);
  if (from.empty() || to.empty()) return false;
  if (DirExists(to)) to = JoinPath(to, FileNameOf(from));
  std::string err;
  bool copied = GetEnv()->CopyFileOver(from, to, &err);
  // A source whose copy failed may be the only whole copy left of its data.
  if (delete_source && copied) KillFile(from);
  return copied;
}

bool MoveFiles(std::string_view source, std::string_view target) {
  return CopyFiles(source, target, true);
}

bool ReplaceContent(std::string_view path, std::string_view bytes, std::string* err) {
  // Through a link the file it leads to is rewritten, and the link stays.
  std::string target = FollowLinks(path);
  std::string work = target + ".tamrel-work";
  Env* env = GetEnv();
  // A link planted under the work copy's name would have the file it leads
  // to emptied and written.
  if (env->IsLink(work) && !env->RemoveFile(work, err)) return false;
  bool written = false;
  {
    auto file = env->OpenFile(work, OpenMode::kTruncate, err);
    written = file && file->WriteAt(0, bytes.data(), bytes.size(), err) && file->Sync(err);
  }
  if (written && env->ReplaceFile(work, target, err)) return true;
  std::string ignored;
  env->RemoveFile(work, &ignored);
  return false;
}

bool AppendAt(File* file, int64_t offset, std::string_view bytes, std::string* err) {
  if (file->WriteAt(offset, bytes.data(), bytes.size(), err)) return true;
  CutPartialWrite(file, offset, bytes);
  return false;
}

bool AppendWhole(File* file, std::string_view bytes, std::string* err) {
  std::string ignored;
  int64_t start = file->Size(&ignored);
  if (file->Append(bytes.data(), bytes.size(), err)) return true;
  if (start >= 0) CutPartialWrite(file, start, bytes);
  return false;
}

std::string FollowLinks(std::string_view path) {
  std::string p = Trim(path);
  return p.empty() ? p : GetEnv()->ResolveLink(p);
}

}  // namespace tamrel
