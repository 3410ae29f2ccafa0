#pragma once
// The record of the release installed in an application (util/base/release_record has its text),
// as a release's run reads, stages and rewrites it; and the release number the run's state
// directory holds for the destination.
//
// The record is read back: it is trusted only where nobody but the run's user (or root) could
// have written it or renamed it into place. An untrusted record counts as none: nothing is
// removed, every file is read, and only the state directory's number is held against the new one.

#include <string>

#include "util/base/error.h"
#include "util/copy/place.h"
#include "util/copy/release.h"
#include "util/copy/run_state.h"
#include "util/copy/state_dir.h"

/// The name of the installed record at the application's top.
inline constexpr char kRecordName[] = ".refitter-release";

/// Reads the installed record at the application's open top (shown), where it is trusted, and
/// refuses a signed release older than the installed one ("verify S: release N is older than the
/// installed M", logged): older than the record's, and than the number the run's state directory
/// state holds for the destination key, which holds even where the record counts for nothing.
/// Keeps a descriptor of top for after the commit.
[[nodiscard]] Error loadInstalled(Release& release, int top, const std::string& topShown,
                                  const StateDir& state, const std::string& key);

/// Once a signed release is in place: its number, held in the state directory for key. A failure
/// is logged.
void holdReleaseNumber(const Release& release, const StateDir& state, const std::string& key);

/// Stages the release's record at the top, place (its name there), as the update's own file.
[[nodiscard]] Error stageRecord(CopyRun& run, const Release& release, const Place& place);

/// Once the update is in place and on disk: the record again, now with the identity each file has
/// after the commit's renames, replacing the one the commit put there. A failure is logged and
/// leaves that one, which tells files by their digests alone.
void refreshRecord(const Release& release);
