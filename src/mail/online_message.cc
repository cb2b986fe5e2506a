#include "mail/online_message.h"

#include <exception>

#include "board/networks.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr size_t kMaxText = 255;

bool Matches(int32_t online_user, int32_t user_number) {
  return user_number > 0 ? online_user == user_number : online_user > 0;
}

}  // namespace

std::string NodeQueuePath(int32_t node_number) {
  return JoinPath(LoadedPaths().node_dir, "IN" + DecimalText(node_number) + ".QUE");
}

std::string OnlineMessageLine(std::string_view text, std::string_view from_name) {
  // Cut before it is trimmed, so leading blanks use up part of the 255 characters.
  std::string_view cut = text.substr(0, kMaxText);
  if (from_name.empty()) return ColorCode("6") + "*** " + ColorCode("1") + std::string(cut);
  return ColorCode("6") + "*** From: " + ColorCode("3") + std::string(from_name) + ColorCode("2") +
         ": " + ColorCode("1") + Trim(cut);
}

bool SendOnlineMessage(Env& env, std::string_view text, int32_t user_number, int32_t node_number,
                       std::string_view from_name) {
  try {
    if (TrimLeft(text).empty()) return false;
    const std::string line = OnlineMessageLine(text, from_name);
    if (user_number == 0 && node_number >= 0) {
      AppendToFile(env, NodeQueuePath(node_number), line, false, true);
      return true;
    }
    for (int32_t node = 0; node <= kHighestNode; ++node) {
      int16_t failed = 0;
      NodeRecord record = GetNode(env, node, &failed);
      if (failed != 0) record = NodeRecord();
      if (Matches(record.online_user, user_number)) {
        AppendToFile(env, NodeQueuePath(node), line, false, true);
      }
    }
    return true;
  } catch (const std::exception& e) {
    LogFailure("SendOnlineMessage", kModule, e.what());
    return false;
  }
}

}  // namespace tamrel
