#pragma once
// The record an application keeps of the release installed in it: the release's manifest as the
// publisher wrote it, its number where it was signed, and for each file the identity it got when
// it was installed. No I/O, and no input, however damaged, makes it abort: what it can't read is
// a failure value.
//
//   refitter release 1
//   number N                       the signed release's number; "number -" where it had none
//   i INODE CTIME SIZE NAME        a file's identity once installed: its inode, its change time
//                                  (nanoseconds), its length, and its path as the manifest
//                                  writes it ("./a/b", escaped as names there are)
//   manifest                       the rest, to the end, is the manifest
//
// A file without an "i" line, or whose identity differs now, is known by its digest alone.

#include <sys/types.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/base/error.h"
#include "util/base/manifest.h"

/// What a file of the release looked like once it was installed.
struct InstalledIdentity {
  ino_t ino = 0;
  long long ctime = 0;  ///< nanoseconds
  off_t size = 0;
  bool operator==(const InstalledIdentity&) const = default;
};

struct ReleaseRecord {
  std::optional<long long> number;
  std::string manifestText;  ///< as the publisher wrote it
  Manifest manifest;
  std::map<std::string, InstalledIdentity, std::less<>> identities;  ///< by manifest path
};

/// The record's text: record.number, every identity, then record.manifestText.
std::string releaseRecordText(const ReleaseRecord& record);

/// Reads text, a record that messages call shown, into out; its manifest is read as
/// parseManifest reads one. A failure reads "verify SHOWN: reason".
[[nodiscard]] Error parseReleaseRecord(std::string_view text, std::string_view shown,
                                       ReleaseRecord& out);

/// The release number of a signed release's trusted comment: the value of its "release=N" word
/// (N a decimal integer). None where there is no such word, or two, or N is not a number.
std::optional<long long> releaseNumberOf(std::string_view trustedComment);
