#pragma once
// Placing one entry of the source in an open destination directory: a file, a link, a node, or a
// directory to enter.

#include <sys/stat.h>
#include <string>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/copy/follow.h"
#include "util/copy/run_state.h"
#include "util/copy/set_id.h"
#include "util/fs/status.h"

/// Where one entry goes: name in the open destination directory dir. shown names the entry in
/// messages.
struct Place {
  int dir;
  const char* name;
  const std::string& shown;
  bool fresh = false;           ///< dir was made by this run just now, so nothing is in it yet
  bool shared = false;          ///< its group or others may write dir, and so plant entries in it
  bool modesMayDiffer = false;  ///< new entries of dir may not get the modes asked for (an ACL)
  Identity dirId{};             ///< dir's identity
  /// Who could have staged the entry's directory, and the entry's own status: where a link in
  /// the way leads out of the destination, they must own where it leads (follow.h). None for
  /// what the run writes of its own.
  const StagedBy* stagedBy = nullptr;
  const struct stat* staged = nullptr;
};

/// Puts the regular file open as in (status inSt, named srcShown) at to, with exactly mode
/// (07777). In a directory made by this run it is written under its name. Elsewhere it is staged
/// under a temporary name beside what it replaces (a file, a running program, a node, a link to
/// one), to be renamed over it by the commit (run.stage); a file with the same bytes is left
/// alone, and only a mode that differs is recorded. A link to a file is followed, when it may be,
/// and the file it leads to replaced so.
[[nodiscard]] Error placeFile(CopyRun& run, const Place& to, int in, const std::string& srcShown,
                              const struct stat& inSt, mode_t mode);

/// Makes a link with the target text at to, staged as files are; anything there but a directory
/// is replaced.
[[nodiscard]] Error placeLink(CopyRun& run, const Place& to, const std::string& target);

/// Makes a named pipe, socket or device like entry at to, with exactly its mode; anything there but
/// a directory is replaced. A device whose source filesystem honours no devices (sourceNodev) is
/// not made.
[[nodiscard]] Error placeNode(CopyRun& run, const Place& to, const FileStatus& entry,
                              bool sourceNodev);

/// A destination directory that the walk has entered.
struct DestDir {
  UniqueFd fd;
  bool made = false;            ///< made by this run just now: empty, of the filling mode
  dev_t dev = 0;                ///< its filesystem
  bool shared = false;          ///< its group or others may write it
  bool modesMayDiffer = false;  ///< new entries in it may not get the modes asked for
  mode_t mode = 0;              ///< its mode when entered
  Identity id{};                ///< its identity
};

/// Opens the directory at to into out, making it with mode filling when it is missing (staged
/// under a temporary name, outside a directory made just now). A link there is entered when it
/// may be followed. A directory of the source is refused, and so is a
/// directory made here that is not, when opened, the one made (another was renamed onto its name).
[[nodiscard]] Error enterDir(CopyRun& run, const Place& to, mode_t filling, DestDir& out);

/// Fills in what out tells of the open destination directory out.fd, admitted for the run: its
/// filesystem, whether others may write it, whether its new entries' modes may differ, and lends
/// its owner's write bit where an earlier run left it read-only (run.lent, to be given back at the
/// run's end). Failures read as admitDestDir's.
[[nodiscard]] Error takeDestDir(CopyRun& run, const std::string& shown, bool inheritsAcl,
                                DestDir& out);
