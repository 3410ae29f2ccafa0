#pragma once
// Waiting for the application to quit: its process, known by a descriptor from the start of the
// run, so that an id the system hands to another process meanwhile is never taken for it.

#include <sys/types.h>
#include <chrono>
#include <string>
#include <string_view>

#include "util/base/error.h"
#include "util/base/fd.h"

struct Application {
  pid_t pid = 0;
  UniqueFd process;  ///< a pidfd; empty where there is nothing to wait for
};

/// Whether text is a process id (decimal digits, 1 or more), into pid.
bool readProcessId(std::string_view text, pid_t& pid);

/// Opens the process pid into app. A process that is gone, or an id that names none, leaves
/// app.process empty: nothing to wait for. Failures read "wait PID: reason".
[[nodiscard]] Error watchApplication(pid_t pid, Application& app);

/// Whether the application's process is one of uid's (its real user): a run on a user's behalf
/// waits only for that user's own. A process that has ended passes. Failures read "wait PID: not a
/// process of uid N".
[[nodiscard]] Error checkOwner(const Application& app, uid_t uid);

/// Waits until the application's process has ended, up to limit, logging that it waits. A stop
/// signal ends the wait. Failures read "wait PID: the application has not quit" or "stopped by
/// ...".
[[nodiscard]] Error waitForQuit(const Application& app, std::chrono::milliseconds limit);
