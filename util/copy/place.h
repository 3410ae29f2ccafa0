#pragma once
// Placing one entry of the source in an open destination directory: a file, a link, a node, or a
// directory to enter.

#include <sys/stat.h>
#include <string>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/copy/run_state.h"
#include "util/fs/status.h"

/// Where one entry goes: name in the open destination directory dir. fresh: dir was made by this
/// run just now, so nothing is in it yet. shown names the entry in messages.
struct Place {
  int dir;
  const char* name;
  const std::string& shown;
  bool fresh;
};

/// mode less the set-user-ID and set-group-ID bits that the source's owner could not have given a
/// file owned as copy is: they stay where the source's owner is root or is the copy's owner (its
/// group, for set-group-ID). A root run must not turn an ordinary user's staged file into a
/// set-user-ID root program.
mode_t grantableMode(mode_t mode, const struct stat& source, const struct stat& copy);

/// Writes the regular file open as in (status inSt, named srcShown) to to, with exactly mode
/// (07777). A file there is rewritten in place; a link to a file is rewritten through, when it may
/// be followed; a running program, a node, or a link to one is replaced by a rename.
[[nodiscard]] Error placeFile(CopyRun& run, const Place& to, int in, const std::string& srcShown,
                              const struct stat& inSt, mode_t mode);

/// Makes a link with the target text at to; anything there but a directory is replaced.
[[nodiscard]] Error placeLink(const Place& to, const std::string& target);

/// Makes a named pipe, socket or device like entry at to, with exactly its mode; anything there but
/// a directory is replaced.
[[nodiscard]] Error placeNode(const Place& to, const FileStatus& entry);

/// Opens the directory at to into out, making it with mode filling when it is missing (made tells).
/// A link there is entered when it may be followed. A directory of the source is refused.
[[nodiscard]] Error enterDir(CopyRun& run, const Place& to, mode_t filling, UniqueFd& out,
                             bool& made);
