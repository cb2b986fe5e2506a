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

void KillPersonalFiles(int32_t user) {
  std::string number = DecimalText(user);
  for (int32_t n = 1;; ++n) {
    std::string mm = DataFile("MM" + number + "." + DecimalText(n));
    if (!FileExists(mm)) break;
    KillFile(mm);
  }
  KillFile(DataFile("AB" + number + ".DAT"));
  KillFile(DataFile("IRC" + number + ".DAT"));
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
  // A directory that is not there holds no work copy (its files fail, and
  // log, where they are used).
  for (const std::string& dir : {LoadedPaths().message_dir, LoadedPaths().main_dir,
                                 GetNetEntry(4, "NETDIR", &failed)}) {
    if (DirExists(dir)) RemoveLeftoverWorkFiles(dir);
  }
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
