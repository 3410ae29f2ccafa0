#pragma once
// The run's outcome as a file that the application reads at its next start: key=value lines in
// the os-release style, put in place whole by a rename.

#include <sys/types.h>
#include <ctime>
#include <string>

#include "invoker.h"
#include "util/base/error.h"

struct Outcome {
  std::string result;   ///< "updated", "unchanged", "failed" or "stopped"
  int status = 0;       ///< the exit status
  std::string message;  ///< the failure's message; empty after success
  std::string src, app;
  std::time_t started = 0, ended = 0;
  pid_t pid = 0;
  std::string recovered = "none";  ///< what a cut run's journal made this run do
  std::string log;                 ///< the log file the run wrote to
};

/// The file's text: one key=value line for each field, values quoted and escaped where they hold
/// anything but letters and digits, control bytes escaped as the log escapes them.
std::string outcomeText(const Outcome& outcome);

/// Writes text to a temporary file beside path, syncs it and renames it over path, in the
/// directory reached as the copy reaches its source's (links followed only across safe
/// transitions). Never follows a link at path; in a sticky directory that others may write,
/// replaces nothing of another user's, and nothing that is not a regular file or a link (a device,
/// a pipe or a socket stays: "status P: not replaced: not a regular file"). Failures read
/// "open P: reason", "write P: reason", "sync P: reason" or "rename P: reason".
[[nodiscard]] Error writeOutcome(const std::string& path, const std::string& text);

/// writeOutcome with the rights of as: for an invoker, in a child that has dropped to the user's
/// ids and groups before it opens anything, so that the file is written only where that user
/// could write it.
[[nodiscard]] Error writeOutcomeAs(const std::string& path, const std::string& text,
                                   const RunAs& as);
