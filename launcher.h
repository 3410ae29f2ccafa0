#pragma once
// Opening an application, file or address through the desktop's opener when a run ends.

#include <string>

#include "util/base/error.h"

/// Starts xdg-open, found on PATH, on uri (one argument, as it is) and returns without waiting.
/// The opener runs in a session of its own with 0, 1 and 2 on /dev/null and nothing else open.
/// Fails when no opener is found or it cannot be started.
[[nodiscard]] Error Open(const std::string& uri);

/// The relaunch at the end of a run: logs "Ready to run", opens what, logs "Runned". An empty
/// what does nothing.
void relaunch(const std::string& what);
