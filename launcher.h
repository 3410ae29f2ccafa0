#pragma once
// The programs a run starts when it ends: the application itself (-start) and the desktop's opener
// on what -run names. Each is started and left to run, never waited for.

#include <sys/types.h>
#include <string>
#include <vector>

#include "invoker.h"
#include "util/base/error.h"

/// Starts program (a path, not searched for) with argv, the run's environment and working
/// directory, as as says (for an invoker: the user's HOME, USER, LOGNAME and SHELL, no SUDO_*,
/// PKEXEC_UID or MAIL, in the user's home or the root), and returns once it runs or has failed
/// to: in a session of its own, 0,
/// 1 and 2 on /dev/null and nothing else open, every signal at its default and none blocked.
/// Failures read "exec program: reason" (also for a failed drop of privileges) or "fork ...".
[[nodiscard]] Error startDetached(const std::string& program, const std::vector<std::string>& argv,
                                  const RunAs& as, pid_t& pid);

/// Starts xdg-open, found on PATH, on uri (one argument, as it is), as startDetached. Fails when
/// no opener is found or it cannot be started; for a root run with nobody to start it for, also
/// where the opener found is not root's alone (root_alone.h).
[[nodiscard]] Error Open(const std::string& uri, const RunAs& as);

/// The relaunch at the end of a run that succeeded: logs "Ready to run", opens what, logs
/// "Runned". An empty what does nothing.
void relaunch(const std::string& what, const RunAs& as);

/// Starts program itself (argv[0] its path, no argument), as startDetached, and logs that it did
/// or why not. A root run with nobody to start it for starts only a program that nobody but root
/// could have written, on a path that nobody but root can change, and none at all where notAsRoot
/// says why not (the update came from a tree that others could have staged).
void startProgram(const std::string& program, const RunAs& as, const std::string& notAsRoot);
