// The failure texts of the POSIX layer: the operation, the path and the
// system's own words, as ninja writes them.
#pragma once

#include <cstring>
#include <string>

namespace tamrel::posix {

inline std::string ErrnoText(const char* op, const std::string& path, int error) {
  return std::string(op) + "(" + path + "): " + std::strerror(error);
}

inline void SetErr(std::string* err, const char* op, const std::string& path, int error) {
  if (err != nullptr) *err = ErrnoText(op, path, error);
}

inline void SetText(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
}

}  // namespace tamrel::posix
