#include "removal/scrub_user.h"

#include <string>

#include "board/networks.h"
#include "board/sys_paths.h"
#include "board/votes.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/handle_list.h"
#include "removal/message_base_purge.h"

namespace tamrel {
namespace {

std::string DataFile(const std::string& name) {
  return JoinPath(LoadedPaths().data_dir, name);
}

void ClearVotes(const std::vector<int32_t>& users) {
  for (int32_t vote = 1; FileExists(DataFile("VOTE" + DecimalText(vote) + ".DAT")); ++vote) {
    PutUserVotes(users, vote, 0);
  }
}

// Deletes one of a deleted user's files; one that stays is logged, so that
// the sysop hears of it.
bool KillPersonalFile(const std::string& path) {
  if (KillFile(path)) return true;
  LogFailure("ScrubUser", "modNalk", "can't delete " + path);
  return false;
}

void KillPersonalFiles(int32_t user) {
  std::string number = DecimalText(user);
  auto mm = [&](int32_t n) { return DataFile("MM" + number + "." + DecimalText(n)); };
  // The files up to the first missing number go, the highest first, and a
  // file that stays keeps the lower ones: a run that stops or fails part-way
  // leaves the lowest numbers, which the next run finds again, never a gap
  // that would hide the rest from it.
  int32_t last = 0;
  while (FileExists(mm(last + 1))) ++last;
  for (int32_t n = last; n >= 1 && KillPersonalFile(mm(n)); --n) {
  }
  KillPersonalFile(DataFile("AB" + number + ".DAT"));
  KillPersonalFile(DataFile("IRC" + number + ".DAT"));
}

}  // namespace

bool ScrubUser(const std::vector<int32_t>& users) {
  DeleteUserMessages(users, "EMAIL", false);
  DeleteUserMessages(users, "SNTEMAIL", true);
  DeleteUserMessages(users, "ONELINE", false);

  std::string uip = JoinPath(LoadedPaths().main_dir, "HANDLES.UIP");
  if (FileExists(uip) && !FilterHandleList(uip, users)) return false;
  int16_t failed = 0;
  std::string fid = JoinPath(GetNetEntry(4, "NETDIR", &failed), "HANDLES.FID");
  if (FileExists(fid) && !FilterHandleList(fid, users)) return false;

  ClearVotes(users);
  for (int32_t user : users) KillPersonalFiles(user);
  return true;
}

void RemoveInterruptedWork() {
  int16_t failed = 0;
  RemoveLeftoverWorkFiles(LoadedPaths().message_dir);
  RemoveLeftoverWorkFiles(LoadedPaths().main_dir);
  std::string netdir = GetNetEntry(4, "NETDIR", &failed);
  if (DirExists(netdir)) RemoveLeftoverWorkFiles(netdir);
}

void StartCleanupBatch(const std::vector<int32_t>& users) {
  std::string batch = JoinPath(LoadedPaths().main_dir, "ACTCLNUP.BAT");
  for (int32_t user : users) {
    if (!FileExists(batch)) return;
    std::string err;
    if (!GetEnv()->StartDetached(batch, DecimalText(user), &err)) {
      LogFailure("ScrubUser", "modNalk", err);
    }
  }
}

}  // namespace tamrel
