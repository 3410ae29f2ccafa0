#pragma once
// Whom the programs that a run starts run as: never as root on behalf of a user who asked a root
// run for the update (through sudo or pkexec).

#include <sys/types.h>
#include <string>
#include <vector>

#include "util/base/error.h"

struct RunAs {
  /// Drop to uid, gid and groups in the child before exec. False: the run's own user.
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  ///< the supplementary groups, from /etc/group
  /// From /etc/passwd, for the started program's environment: empty where it lists no such user.
  std::string name, home, shell;
  std::vector<std::string> groupNames;  ///< the names of groups, for a policy's %group
  /// An invoker named that can't be run as: nothing is started or written for it, drop stays
  /// false. "start P: ..." is added by the caller.
  std::string refused;
  /// Who asked, for the log: "uid 1000 (SUDO_UID)".
  std::string who;
};

/// For a root run: the user that SUDO_UID (and SUDO_GID) or PKEXEC_UID name, with that user's
/// groups from /etc/group, read as files (a static binary has no name service). Anything else (no
/// invoker, uid 0, a run that is not root's) runs programs as the run's own user.
RunAs invokerOf();

/// Drops the calling process to as's groups, group and user, all three ids of each, so that
/// nothing can be taken back: 0, or the errno of the step that failed (EPERM where root could be
/// had again). Only system calls: safe in a child between fork and exec.
int dropTo(const RunAs& as);
