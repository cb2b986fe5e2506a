// Files on POSIX. Open files hand the storage of a large file gone from
// every directory back on a thread of their own, write large pieces back to
// the disk ahead of their flush, and wait for that thread when the disk is
// full; the process waits for it before it ends. The operations answer as
// Env's of the same names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace tamrel::posix {

std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode, std::string* err);
// The descriptor of a file OpenFile opened, or -1 for any other File.
int DescriptorOf(File* file);

bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);
int64_t FileSize(const std::string& path);
bool RemoveFile(const std::string& path, std::string* err);
bool CreateDir(const std::string& path, std::string* err);
bool RemoveDir(const std::string& path, std::string* err);
bool SyncDir(const std::string& path, std::string* err);
bool CopyFileOver(const std::string& source, const std::string& target, std::string* err);
bool LinkFile(const std::string& existing, const std::string& new_path, std::string* err);
bool ListDir(const std::string& path, std::vector<std::string>* names, std::string* err);
bool SetCurrentDir(const std::string& path, std::string* err);
bool IsLink(const std::string& path);
std::string ShortPath(const std::string& path);
bool MayWrite(const std::string& path);

}  // namespace tamrel::posix
