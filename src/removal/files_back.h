// The part of /UNDO that puts back into the files a purge rewrote (the
// message bases, the handle lists) what it took out of them, for some of
// its users or all, and the account both parts of /UNDO keep of what could
// not go back (restore_users.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "removal/restore_users.h"

namespace tamrel {

// What an /UNDO could not put back, each logged (procedure RestoreUsers)
// and, when refused is given, listed there too: an item the board reused
// the place of stays in the archive for good (Refused); one that could not
// be read or written (Failed) is left for another /UNDO of the same
// archive. A dry run's account logs nothing and lists every item instead,
// those that would go back included (Goes).
class PutBackLog {
 public:
  PutBackLog(std::vector<PutBackItem>* dry, std::vector<PutBackItem>* refused)
      : dry_(dry), refused_(refused) {}
  bool dry() const { return dry_ != nullptr; }
  void Goes(int32_t user, const std::string& what) const;
  void Refused(int32_t user, const std::string& what, const std::string& why) const;
  void Failed(int32_t user, const std::string& what, const std::string& why);
  bool retry() const { return retry_; }

 private:
  std::vector<PutBackItem>* dry_;
  std::vector<PutBackItem>* refused_;
  bool retry_ = false;
};

// Puts the users' messages back into the bases, and their lines into the
// handle lists, that the purge's rewrite went into (the archives of one
// purge, oldest first), each at its place among those that stayed and
// those put back before, through the same work copies, recovery record and
// carry-over as a purge. False when the archives' notes of their rewrites
// can't be read (logged).
bool FilesBack(Env& env, const std::vector<PurgeArchive*>& purge, const std::set<int32_t>& users,
               PutBackLog* log);

}  // namespace tamrel
