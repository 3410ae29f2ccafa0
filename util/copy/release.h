#pragma once
// A release: a staged tree with a manifest at its top that lists every entry of it. The walk
// checks each entry against the manifest as it stages it (a file's digest from the very bytes it
// copies), and the manifest's signature is checked before anything is staged. What the release
// installed is recorded in the application beside it (record.h), and what the installed record
// lists and the release does not is removed with the rest of the update (removals.h).

#include <sys/stat.h>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/base/manifest.h"
#include "util/base/release_record.h"
#include "util/fs/status.h"

struct Release {
  std::string srcShown;  ///< the staged tree's top
  ReleaseRecord next;    ///< the release being installed: its manifest and number
  std::vector<bool> seen;
  /// The record of the release installed now, where there is one and it is trusted.
  std::optional<ReleaseRecord> installed;
  UniqueFd top;  ///< the application's top, for what follows the commit
  std::string topShown;
  size_t files = 0;          ///< the files the manifest lists
  size_t notRead = 0;        ///< files left alone without reading, as the record allowed
  bool recordOnly = false;   ///< nothing but the record staged: the application is unchanged
  bool refreshOnly = false;  ///< nothing staged; the installed record lacks identities
};

/// Reads the manifest at the top of the staged tree srcTop (shown), if there is one, into out;
/// with keyFile, the manifest must be signed by that minisign key and carry its release number.
/// Logs what it found. Failures read "verify P: reason" or "open P: reason", logged.
[[nodiscard]] Error loadRelease(int srcTop, const std::string& srcShown, const std::string& keyFile,
                                std::unique_ptr<Release>& out);

/// The manifest's entry for the staged entry at rel (its path below the top), checked to be of the
/// entry's kind, mode and size: "verify S/x: reason" otherwise, logged.
[[nodiscard]] Error checkListed(Release& release, const std::string& rel, const FileStatus& entry,
                                const std::string& srcShown, const ManifestEntry*& listed);

/// A link's target text against the manifest's.
[[nodiscard]] Error checkTarget(const ManifestEntry& listed, const std::string& target,
                                const std::string& srcShown);

/// Whether the staged file entry at rel (its path below the top) is, as listed, what the manifest
/// asks for, and the installed file of that name in the open destination directory dir is what
/// the installed record says the installed release put there: the same digest, and the file still
/// has the identity (inode, change time, length) and the mode it got. Then the entry is seen, and
/// left alone: neither side is read.
bool vouchedFor(Release& release, const std::string& rel, const FileStatus& entry, int dir);

/// Every entry the manifest lists was found in the staged tree: "verify S/x: missing from the
/// tree" otherwise, logged.
[[nodiscard]] Error checkAllSeen(const Release& release);
