#pragma once
// What a release's rooms share: reading a release's small files whole (bytes.h's readWhole), the
// kind of an entry as a manifest names it, and reaching an application's directories by their paths
// below its top.

#include <sys/stat.h>
#include <map>
#include <string>
#include <utility>

#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/base/manifest.h"
#include "util/fs/bytes.h"

/// What the program reads of a release's manifest at most, and of a signature or key file.
inline constexpr off_t kManifestLimit = off_t{64} << 20;
inline constexpr off_t kSignatureLimit = 4096;

/// readWhole for the file name of the directory dir, reached with no link followed.
[[nodiscard]] Error readBeneath(int dir, const char* name, off_t limit, const std::string& shown,
                                std::string& out);

/// The manifest's kind for an entry of mode.
ManifestEntry::Kind kindOf(mode_t mode);

/// A file's change time in nanoseconds, as the record keeps it.
long long ctimeOf(const struct stat& st);

/// rel split at its last "/": its directory ("" the top) and its name.
std::pair<std::string, std::string> splitRel(const std::string& rel);

/// The directories of the application reached by their paths below its top, no link followed on
/// the way, a few held open at once. Only where nobody but the run's user may rename entries on
/// the way (othersMayRenameIn): elsewhere the directory at a path may be another by now than the
/// one that path names, and what is found in it proves nothing of what was installed there.
class DirsBelow {
 public:
  DirsBelow(int top, const std::string& topShown) : top_(top), topShown_(topShown) {}

  // The directory at rel ("" the top): -1 where it is missing, not a directory, reached through
  // a link, or below one where others may rename (errno EPERM then).
  int get(const std::string& rel);

  std::string shown(const std::string& rel) const;

 private:
  int top_;
  const std::string& topShown_;
  std::map<std::string, UniqueFd> open_;
};
