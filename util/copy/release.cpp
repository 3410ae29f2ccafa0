/*
 * Reads and checks a release's source tree against its manifest. loadRelease reads the manifest
 * and, given a key file, verifies its minisign signature over those exact bytes and takes the
 * release number from the trusted comment. It then parses the manifest and sets up `seen`, one
 * flag per entry. While the tree is walked, checkListed and checkTarget hold each entry to its
 * listing, and vouchedFor lets an unchanged installed file skip reading. checkAllSeen runs last
 * and refuses any listed entry that the walk never marked.
 */
#include "util/copy/release.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "util/base/log.h"
#include "util/base/minisign.h"
#include "util/base/path.h"
#include "util/base/sha256.h"
#include "util/copy/release_files.h"

namespace {

using Kind = ManifestEntry::Kind;

// "a link", "a file", ... for messages.
std::string aKind(Kind kind) {
  // Reaches "an entry" only for a value that matches none of the enumerators.
  switch (kind) {
    case Kind::file:
      return "a file";
    case Kind::dir:
      return "a directory";
    case Kind::link:
      return "a link";
    case Kind::fifo:
      return "a named pipe";
    case Kind::socket:
      return "a socket";
    case Kind::block:
      return "a block device";
    case Kind::character:
      return "a character device";
  }
  return "an entry";
}

std::string octal(mode_t mode) {
  char text[16];
  // Four octal digits at least, so 0755 reads "0755" and 04755 reads "4755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string keyIdText(const MinisignKey& key) {
  // As minisign shows it: the stored bytes, last first.
  std::string text;
  char byte[3];
  // Walks from the last stored byte to the first, so stored bytes {0x01, 0x02} print as "0201".
  for (size_t i = key.id.size(); i-- > 0;) {
    std::snprintf(byte, sizeof byte, "%02X", key.id[i]);
    text += byte;
  }
  return text;
}

}  // namespace

Error loadRelease(int srcTop, const std::string& srcShown, const std::string& keyFile,
                  std::unique_ptr<Release>& out) {
  const std::string manifestShown = joinPath(srcShown, kManifestName);
  const std::string signatureShown = joinPath(srcShown, kSignatureName);
  struct stat st;
  // Looks at the manifest without following a link. With no manifest and no key, the function
  // returns success and leaves out as it was.
  if (::fstatat(srcTop, kManifestName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return logged(sysError("open", manifestShown, errno));
    // A key asks for a signed release: a tree without a manifest is none.
    if (!keyFile.empty())
      return logged(
          pathError("verify", srcShown, std::string("not a signed release: no ") + kManifestName));
    return {};
  }
  auto release = std::make_unique<Release>();
  release->srcShown = srcShown;
  // The manifest text kept in the release is what gets verified and then parsed, so the signature
  // covers exactly what is parsed.
  std::string& text = release->next.manifestText;
  if (auto err = readBeneath(srcTop, kManifestName, kManifestLimit, manifestShown, text))
    return logged(err);
  if (!keyFile.empty()) {
    if (!cryptoReady()) return logged(pathError("verify", keyFile, "libsodium failed to start"));
    UniqueFd keyIn = openFd(keyFile.c_str(), O_RDONLY | O_NONBLOCK);
    struct stat keySt;
    std::string keyText, signature, comment;
    if (!keyIn || ::fstat(keyIn.get(), &keySt) != 0)
      return logged(sysError("open", keyFile, errno));
    if (auto err = readWhole(keyIn.get(), keySt, keyText, keyFile, kSignatureLimit))
      return logged(err);
    MinisignKey key;
    if (auto err = parseMinisignKey(keyText, keyFile, key)) return logged(err);
    if (auto err = readBeneath(srcTop, kSignatureName, kSignatureLimit, signatureShown, signature))
      return logged(err);
    if (auto err = verifyMinisign(key, text, signature, signatureShown, comment))
      return logged(err);
    // A valid signature is not enough on its own: without release=N in the trusted comment, the
    // release is refused.
    release->next.number = releaseNumberOf(comment);
    if (!release->next.number)
      return logged(pathError("verify", signatureShown,
                              "the trusted comment carries no release number (release=N)"));
    logHandle.line("release:", manifestShown, "signed by key", keyIdText(key) + ",", "release",
                   std::to_string(*release->next.number));
  }
  if (auto err = parseManifest(text, manifestShown, release->next.manifest)) return logged(err);
  const auto& entries = release->next.manifest.entries();
  // One flag per manifest entry, indexed alike. Entry 0 must be the top directory, and it counts
  // as seen because it is the source itself.
  release->seen.assign(entries.size(), false);
  if (entries.empty() || entries.front().kind != Kind::dir)
    return logged(pathError("verify", manifestShown, "the top is not a directory"));
  release->seen[0] = true;  // the top itself: the run's source
  // Adds one for each entry of kind file.
  for (const ManifestEntry& entry : entries) release->files += entry.kind == Kind::file;
  if (keyFile.empty())
    logHandle.line("release:", manifestShown, "not signed: it proves the release whole, not its",
                   "origin");
  logHandle.line("release:", manifestShown, std::to_string(entries.size()), "entries");
  out = std::move(release);
  return {};
}

Error checkListed(Release& release, const std::string& rel, const FileStatus& entry,
                  const std::string& srcShown, const ManifestEntry*& listed) {
  listed = release.next.manifest.find(rel);
  if (!listed) return logged(pathError("verify", srcShown, "not in the manifest"));
  // The index comes from the pointer's offset into entries. The entry is marked seen before the
  // kind, mode and size checks, so a mismatch is reported here rather than as missing.
  release.seen[static_cast<size_t>(listed - release.next.manifest.entries().data())] = true;
  const Kind kind = kindOf(entry.mode);
  if (kind != listed->kind)
    return logged(pathError("verify", srcShown,
                            aKind(kind) + " where the manifest has " + aKind(listed->kind)));
  const mode_t mode = entry.mode & kModeBits;
  if (mode != listed->mode)
    return logged(
        pathError("verify", srcShown,
                  "mode " + octal(mode) + " where the manifest has " + octal(listed->mode)));
  // Size is compared for files only.
  if (kind == Kind::file && entry.size != listed->size)
    return logged(pathError("verify", srcShown, "size differs from the manifest"));
  return {};
}

Error checkTarget(const ManifestEntry& listed, const std::string& target,
                  const std::string& srcShown) {
  if (target != listed.link)
    return logged(pathError("verify", srcShown, "link target differs from the manifest"));
  return {};
}

bool vouchedFor(Release& release, const std::string& rel, const FileStatus& entry, int dir) {
  if (!release.installed || !S_ISREG(entry.mode)) return false;
  const ManifestEntry* found = release.next.manifest.find(rel);
  // Anything checkListed would refuse goes its way, to be refused there.
  if (!found || found->kind != Kind::file || found->mode != (entry.mode & kModeBits) ||
      found->size != entry.size)
    return false;
  const ManifestEntry& listed = *found;
  const char* name = entry.name.c_str();
  const ReleaseRecord& installed = *release.installed;
  const auto id = installed.identities.find(listed.path);
  const ManifestEntry* was = installed.manifest.find(listed.path);
  // The installed record must hold an identity for the path and list it as a file with the same
  // digest and size as the new listing.
  if (id == installed.identities.end() || !was || was->kind != Kind::file ||
      was->sha256 != listed.sha256 || was->size != listed.size)
    return false;
  struct stat st;
  // The file is looked at without following a link. Any write or chmod since install changes its
  // ctime, so a changed file fails this test and gets read.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_ino != id->second.ino || ctimeOf(st) != id->second.ctime ||
      st.st_size != id->second.size || (st.st_mode & kModeBits) != listed.mode)
    return false;
  // Marks the entry seen and counts it unread. This takes the place of checkListed for this entry.
  release.seen[static_cast<size_t>(found - release.next.manifest.entries().data())] = true;
  ++release.notRead;
  return true;
}

Error checkAllSeen(const Release& release) {
  const auto& entries = release.next.manifest.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only the first unseen entry is reported. For example, a listed file absent from the walked
    // tree fails here with its joined source path.
    if (release.seen[i]) continue;
    return logged(
        pathError("verify", joinPath(release.srcShown, entries[i].path), "missing from the tree"));
  }
  if (release.notRead > 0)
    logHandle.line("release: files unchanged since they were installed, not read:",
                   std::to_string(release.notRead));
  return {};
}
