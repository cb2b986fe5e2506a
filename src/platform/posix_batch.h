// Who a program the run starts on the board's behalf (the clean-up batch)
// runs as, and whether it may be started at all: a program runs with the
// rights of the account that may change it, never with more, and one that
// other accounts could have changed is not run (cron's and logrotate's
// convention).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tamrel {

struct StartIdentity {
  bool other_account = false;  // run as uid, gid and groups; else as this process
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
  std::string user;           // USER and LOGNAME
  std::string home;           // HOME
};

// Looks at the program at path (a native path) as this process would start
// it. False, with *why, when an account other than its owner and root could
// have changed what runs: the file (the one a link leads to) is writable by
// its group or by others; a directory from the one that holds the program
// down to the file is writable by its group or others without the sticky
// bit, or belongs to another account than root and the file's owner; a link
// leads out of the directory that holds the program; or, in a run that is
// not root's, the file belongs to another account than this one (that
// account would run with this one's rights). In a run that is root's, a
// file of another account makes *who that account: its primary group and
// supplementary groups from the system's account databases, HOME from
// there; a uid without an entry runs with the file's group alone (never
// root's), HOME "/" and its number as its name. True otherwise, *who telling
// this process's own account.
bool ProgramMayStart(const std::string& path, StartIdentity* who, std::string* why);

// This process's environment, with HOME, USER and LOGNAME those of who when
// it is another account.
std::vector<std::string> EnvironmentFor(const StartIdentity& who);

}  // namespace tamrel
