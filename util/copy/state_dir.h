#pragma once
// Where a run keeps what it must find again after a cut: a directory of the run's user's own that
// nobody else may write, holding one journal and one lock for each destination. Nothing the
// application's owner can write is ever read as a journal.
//
//   root                /var/lib/refitter
//   any other user      HOME/.local/state/refitter, HOME from the password database
//
// Files there are named after the destination's resolved path (util/base/journal_format.h's key):
// KEY's '%' and '/' written as %25 and %2f, cut and ended by a hash where that is too long, then
// ".journal"; one file, "locks", holds the locks of all. A user without a home that can hold it
// keeps it in /tmp/refitter-state-UID, a directory that must be that user's alone.

#include <string>

#include "util/base/error.h"
#include "util/base/fd.h"

struct StateDir {
  UniqueFd fd;
  std::string shown;
};

/// Opens the run's user's state directory into dir, making what is missing of it (mode 0700).
/// Every directory on its path must be owned by root or the run's user and writable by nobody
/// else, and it itself by the run's user alone. Failures read "mkdir P: reason", "open P: reason"
/// or "open P: not trusted: ...".
[[nodiscard]] Error openStateDir(StateDir& dir);

/// The name of the file with suffix kept in the state directory for the resolved path key.
std::string stateName(const std::string& key, const char* suffix);

/// Takes the lock of key for the run: shared on every directory above key, exclusive on key
/// itself, so that no two runs update one destination, or one inside another's, at once. Where
/// another run holds one, logs that the run waits, and waits; a stop signal ends the wait. The
/// locks go with held, or with the process. Without wait, a lock held elsewhere leaves held
/// empty at once, nothing logged. Failures read "open P: reason" or "stopped by ...".
[[nodiscard]] Error lockDestination(const StateDir& dir, const std::string& key,
                                    const std::string& shown, UniqueFd& held, bool wait = true);
