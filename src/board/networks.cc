/*
 * Looks up networks and their settings in text files and reads node records from a binary one,
 * under the directories LoadedPaths gives. The text lookups read a whole file, split it at CR LF
 * and stop at the first match; GetNetEntry and GetKeyValue leave that to KeyValueIn. Functions
 * with a failed argument report trouble there and in the log, while GetKeyValue answers with an
 * empty text.
 */
#include "board/networks.h"

#include <array>
#include <exception>

#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr int32_t kNetworkFields = 8;

}  // namespace

bool GetNetworkInfo(Env& env, int32_t network_number, std::vector<std::string>* fields,
                    int16_t* failed) {
  *failed = 0;
  // Set before the first return, so a caller may index elements 1 to 8 whatever the outcome.
  fields->assign(kNetworkFields + 1, std::string());
  std::string path = JoinPath(LoadedPaths().data_dir, "NETWORKS.LST");
  if (network_number < 1 || !FileExists(env, path)) return false;
  std::string text, err;
  if (!ReadAllBytes(env, path, &text, &err)) {
    *failed = -1;
    LogFailure("GetNetworkInfo", kModule, err);
    return false;
  }
  std::vector<std::string> lines, parts;
  SplitToArray(kCrLf, text, &lines, 0, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (TrimLeft(lines[i]).empty()) continue;
    // A short line is padded with empty texts; in a long one field 8 keeps the rest, commas
    // included.
    SplitToArray(",", lines[i], &parts, kNetworkFields, kNetworkFields);
    // Compared as numbers, so " 01 " matches network 1 and "4x" network 4. Text without a number
    // counts as 0, which no network reaching this point has.
    if (LeadingNumber(parts[1]) == static_cast<double>(network_number)) {
      *fields = std::move(parts);
      return true;
    }
  }
  return false;
}

std::string GetNetEntry(Env& env, int32_t network_number, std::string_view key, int16_t* failed) {
  *failed = 0;
  if (network_number < 1) return std::string();
  try {
    std::string path = JoinPath(LoadedPaths().data_dir, "NET." + DecimalText(network_number));
    if (!FileExists(env, path)) return std::string();
    // A file that is there but can't be read is a failure, not a missing entry:
    // an empty answer would silently point the caller elsewhere.
    std::string text, err;
    if (!ReadAllBytes(env, path, &text, &err)) {
      *failed = -1;
      LogFailure("GetNetEntry", kModule, err);
      return std::string();
    }
    return KeyValueIn(key, text);
  } catch (const std::exception& e) {
    *failed = -1;
    LogFailure("GetNetEntry", kModule, e.what());
    return std::string();
  }
}

std::string KeyValueIn(std::string_view key, const std::string& text) {
  std::string wanted = ToUpper(Trim(key));
  // An empty key would otherwise match a line such as "=x".
  if (wanted.empty() || text.empty()) return std::string();
  std::vector<std::string> lines, parts;
  SplitToArray(kCrLf, text, &lines, 0, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splits at the first "=" only: "NETDIR=C:\a=b" gives "NETDIR" and "C:\a=b". Without "=" the
    // value is empty, and the line still ends the search when its key matches.
    SplitToArray("=", lines[i], &parts, 2, 2);
    if (ToUpper(Trim(parts[1])) == wanted) return parts[2];
  }
  return std::string();
}

std::string GetKeyValue(Env& env, std::string_view key, std::string_view file) {
  try {
    std::string path = Trim(file);
    std::string text;
    if (Trim(key).empty() || path.empty() || !ReadWholeFile(env, path, &text)) return std::string();
    return KeyValueIn(key, text);
  } catch (const std::exception&) {
    return std::string();
  }
}

NodeRecord GetNode(Env& env, int32_t node_number, int16_t* failed) {
  *failed = 0;
  // Zeroed, because the record is decoded even after a failed read.
  std::array<uint8_t, node_layout::kSize> bytes{};
  std::string path = JoinPath(LoadedPaths().node_dir, "CONTROL.DAT");
  std::string err;
  // Nodes count from 0: node n is record n + 1.
  int64_t offset = int64_t{node_number} * static_cast<int64_t>(node_layout::kSize);
  if (node_number < 0)
    err = path + ": node number " + DecimalText(node_number) + " is out of range";
  // A negative node stops here before any read, keeping the text set above. A record past the end
  // of an existing file is no failure and comes back as zero bytes.
  if (node_number < 0 || !ReadBytesAt(env, path, offset, bytes.data(), bytes.size(), &err)) {
    *failed = -1;
    LogFailure("GetNode", kModule, err);
  }
  return DecodeNodeRecord(bytes.data());
}

}  // namespace tamrel
