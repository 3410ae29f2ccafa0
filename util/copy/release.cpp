#include "util/copy/release.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <map>

#include "util/base/log.h"
#include "util/base/minisign.h"
#include "util/base/path.h"
#include "util/base/sha256.h"
#include "util/copy/entry_states.h"
#include "util/copy/transaction.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"
#include "util/fs/rename.h"

namespace {

// What the program reads of a release at most: a manifest of its most entries (a million) fits;
// a file beyond is no manifest of a real release, and must not take the run's memory (a root run's
// too, for a manifest that anyone who may write the staged tree can write).
constexpr off_t kManifestLimit = off_t{64} << 20;
constexpr off_t kSignatureLimit = 4096;
// Directories held open at once while reaching the entries of a record.
constexpr size_t kOpenDirs = 64;

using Kind = ManifestEntry::Kind;

// Reads the whole of the regular file open as fd (status st), at most limit bytes.
Error readWhole(int fd, const struct stat& st, off_t limit, const std::string& shown,
                std::string& out) {
  if (!S_ISREG(st.st_mode)) return pathError("verify", shown, "not a regular file");
  if (st.st_size > limit) return pathError("verify", shown, "too large");
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", shown, errno);
    }
    if (n == 0) return {};
    if (static_cast<off_t>(out.size()) + n > limit) return pathError("verify", shown, "too large");
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Reads the file name of the directory dir, reached with no link followed.
Error readBeneath(int dir, const char* name, off_t limit, const std::string& shown,
                  std::string& out) {
  UniqueFd in = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0) return sysError("open", shown, errno);
  return readWhole(in.get(), st, limit, shown, out);
}

Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::dir;
  if (S_ISLNK(mode)) return Kind::link;
  if (S_ISFIFO(mode)) return Kind::fifo;
  if (S_ISSOCK(mode)) return Kind::socket;
  if (S_ISBLK(mode)) return Kind::block;
  if (S_ISCHR(mode)) return Kind::character;
  return Kind::file;
}

// "a link", "a file", ... for messages.
std::string aKind(Kind kind) {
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
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

long long ctimeOf(const struct stat& st) {
  return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

std::string keyIdText(const MinisignKey& key) {
  // As minisign shows it: the stored bytes, last first.
  std::string text;
  char byte[3];
  for (size_t i = key.id.size(); i-- > 0;) {
    std::snprintf(byte, sizeof byte, "%02X", key.id[i]);
    text += byte;
  }
  return text;
}

// Whether the installed record (status record) in the application's top (status top) can have
// been written or put there by nobody but the run's user: why says otherwise.
bool recordTrusted(const struct stat& top, const struct stat& record, std::string& why) {
  const uid_t self = ::geteuid();
  if (top.st_uid != self && top.st_uid != 0)
    why = "the application's directory is another user's";
  else if ((top.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "others may write the application's directory";
  // Other names of it change nothing: only its owner may write it, wherever they are (a hard-link
  // snapshot of the application holds one).
  else if (!S_ISREG(record.st_mode))
    why = "not a regular file";
  else if (record.st_uid != self)
    why = "another user's";
  else if ((record.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "others may write it";
  else
    return true;
  return false;
}

// The directories of the application reached by their paths below its top, no link followed on
// the way, a few held open at once. Only where nobody but the run's user may rename entries on
// the way (othersMayRenameIn): elsewhere the directory at a path may be another by now than the
// one that path names, and what is found in it proves nothing of what was installed there.
class DirsBelow {
 public:
  DirsBelow(int top, const std::string& topShown) : top_(top), topShown_(topShown) {}

  // The directory at rel ("" the top): -1 where it is missing, not a directory, reached through
  // a link, or below one where others may rename (errno EPERM then).
  int get(const std::string& rel) {
    struct stat st;
    if (rel.empty()) {
      if (::fstat(top_, &st) != 0) return -1;
      if (othersMayRenameIn(st)) return errno = EPERM, -1;
      return top_;
    }
    if (auto it = open_.find(rel); it != open_.end()) return it->second.get();
    // The nearest directory on the way that is held, then the rest one element at a time.
    int at = -1;
    size_t from = 0;
    for (size_t end = rel.rfind('/'); end != std::string::npos && at < 0;
         end = end == 0 ? std::string::npos : rel.rfind('/', end - 1)) {
      if (auto it = open_.find(rel.substr(0, end)); it != open_.end())
        at = it->second.get(), from = end + 1;
    }
    if (at < 0 && (at = get({})) < 0) return -1;
    for (;;) {
      const size_t slash = rel.find('/', from);
      const std::string name = rel.substr(from, slash - from);
      UniqueFd fd = openBeneath(at, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
      if (othersMayRenameIn(st)) return errno = EPERM, -1;
      if (open_.size() >= kOpenDirs) open_.clear();
      const std::string key = rel.substr(0, slash);
      at = fd.get();
      open_[key] = std::move(fd);
      if (slash == std::string::npos) return at;
      from = slash + 1;
    }
  }

  std::string shown(const std::string& rel) const { return joinPath(topShown_, rel); }

 private:
  int top_;
  const std::string& topShown_;
  std::map<std::string, UniqueFd> open_;
};

std::pair<std::string, std::string> splitRel(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Whether the installed file open as fd (status st) holds what the record says was installed.
bool asInstalled(int fd, const struct stat& st, const ManifestEntry& was,
                 const InstalledIdentity* id, const std::string& shown) {
  if (st.st_size != was.size) return false;
  if (id && id->ino == st.st_ino && id->ctime == ctimeOf(st) && id->size == st.st_size) return true;
  // Another identity proves no edit (a rename of a commit, a rollback or a recovery changes the
  // change time): the bytes decide.
  Sha256 hash;
  if (hashBytes(fd, shown, st.st_size, hash)) return false;
  return hash.final() == was.sha256;
}

void keep(const std::string& shown, const std::string& why) {
  logHandle.line("release: keep", shown + ":", why);
}

// The release number held in the state directory for key: none where there is none, or it is
// not a file of the run's user's that nobody else may write, or does not read.
std::optional<long long> heldNumber(const StateDir& state, const std::string& key) {
  UniqueFd in =
      openBeneath(state.fd.get(), stateName(key, ".release").c_str(), O_RDONLY | O_NONBLOCK);
  struct stat st;
  std::string text;
  if (!in || ::fstat(in.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || readWhole(in.get(), st, 64, {}, text))
    return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return releaseNumberOf(text);
}

}  // namespace

Error loadRelease(int srcTop, const std::string& srcShown, const std::string& keyFile,
                  std::unique_ptr<Release>& out) {
  const std::string manifestShown = joinPath(srcShown, kManifestName);
  const std::string signatureShown = joinPath(srcShown, kSignatureName);
  struct stat st;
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
    if (auto err = readWhole(keyIn.get(), keySt, kSignatureLimit, keyFile, keyText))
      return logged(err);
    MinisignKey key;
    if (auto err = parseMinisignKey(keyText, keyFile, key)) return logged(err);
    if (auto err = readBeneath(srcTop, kSignatureName, kSignatureLimit, signatureShown, signature))
      return logged(err);
    if (auto err = verifyMinisign(key, text, signature, signatureShown, comment))
      return logged(err);
    release->next.number = releaseNumberOf(comment);
    if (!release->next.number)
      return logged(pathError("verify", signatureShown,
                              "the trusted comment carries no release number (release=N)"));
    logHandle.line("release:", manifestShown, "signed by key", keyIdText(key) + ",", "release",
                   std::to_string(*release->next.number));
  }
  if (auto err = parseManifest(text, manifestShown, release->next.manifest)) return logged(err);
  const auto& entries = release->next.manifest.entries();
  release->seen.assign(entries.size(), false);
  if (entries.empty() || entries.front().kind != Kind::dir)
    return logged(pathError("verify", manifestShown, "the top is not a directory"));
  release->seen[0] = true;  // the top itself: the run's source
  for (const ManifestEntry& entry : entries) release->files += entry.kind == Kind::file;
  if (keyFile.empty())
    logHandle.line("release:", manifestShown, "not signed: it proves the release whole, not its",
                   "origin");
  logHandle.line("release:", manifestShown, std::to_string(entries.size()), "entries");
  out = std::move(release);
  return {};
}

Error loadInstalled(Release& release, int top, const std::string& topShown, const StateDir& state,
                    const std::string& key) {
  if (const auto held = heldNumber(state, key);
      held && release.next.number && *release.next.number < *held)
    return logged(pathError("verify", release.srcShown,
                            "release " + std::to_string(*release.next.number) +
                                " is older than the installed " + std::to_string(*held)));
  release.top = dupFd(top);
  release.topShown = topShown;
  if (!release.top) return logged(sysError("open", topShown, errno));
  const std::string shown = joinPath(topShown, kRecordName);
  struct stat topSt, st;
  if (::fstat(top, &topSt) != 0) return logged(sysError("open", topShown, errno));
  if (::fstatat(top, kRecordName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return logged(sysError("open", shown, errno));
    logHandle.line("release:", shown, "none: the first release here removes nothing");
    return {};
  }
  std::string why, text;
  if (!recordTrusted(topSt, st, why)) {
    logHandle.line("release:", shown,
                   "not trusted (" + why + "):", "nothing is removed and every file is read");
    return {};
  }
  UniqueFd in = openBeneath(top, kRecordName, O_RDONLY | O_NONBLOCK);
  struct stat inSt;
  if (!in || ::fstat(in.get(), &inSt) != 0) return logged(sysError("open", shown, errno));
  ReleaseRecord record;
  Error err;
  if (identityOf(inSt) != identityOf(st) || !recordTrusted(topSt, inSt, why))
    err = pathError("verify", shown, "changed while it was read");
  if (!err) err = readWhole(in.get(), inSt, kManifestLimit * 2, shown, text);
  if (!err) err = parseReleaseRecord(text, shown, record);
  if (err) {
    // Not the program's, or damaged: it proves nothing of what is installed.
    logHandle.line("release:", shown,
                   "not read (" + *err + "):", "nothing is removed and every file is read");
    return {};
  }
  if (release.next.number && record.number && *release.next.number < *record.number)
    return logged(pathError("verify", release.srcShown,
                            "release " + std::to_string(*release.next.number) +
                                " is older than the installed " + std::to_string(*record.number)));
  logHandle.line("release:", shown, "lists", std::to_string(record.manifest.entries().size()),
                 "installed entries");
  release.installed = std::move(record);
  return {};
}

Error checkListed(Release& release, const std::string& rel, const FileStatus& entry,
                  const std::string& srcShown, const ManifestEntry*& listed) {
  listed = release.next.manifest.find(rel);
  if (!listed) return logged(pathError("verify", srcShown, "not in the manifest"));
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
  if (id == installed.identities.end() || !was || was->kind != Kind::file ||
      was->sha256 != listed.sha256 || was->size != listed.size)
    return false;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_ino != id->second.ino || ctimeOf(st) != id->second.ctime ||
      st.st_size != id->second.size || (st.st_mode & kModeBits) != listed.mode)
    return false;
  release.seen[static_cast<size_t>(found - release.next.manifest.entries().data())] = true;
  ++release.notRead;
  return true;
}

Error checkAllSeen(const Release& release) {
  const auto& entries = release.next.manifest.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (release.seen[i]) continue;
    return logged(
        pathError("verify", joinPath(release.srcShown, entries[i].path), "missing from the tree"));
  }
  if (release.notRead > 0)
    logHandle.line("release: files unchanged since they were installed, not read:",
                   std::to_string(release.notRead));
  return {};
}

Error stageRemovals(CopyRun& run, Release& release) {
  if (!release.installed) return {};
  const auto& was = release.installed->manifest.entries();
  DirsBelow dirs(release.top.get(), release.topShown);
  // The deepest first: a directory's entries are listed after it.
  for (size_t i = was.size(); i-- > 1;) {
    const ManifestEntry& entry = was[i];
    if (release.next.manifest.find(entry.path)) continue;
    const auto [parentRel, name] = splitRel(entry.path);
    const std::string shown = dirs.shown(entry.path);
    const int parent = dirs.get(parentRel);
    if (parent < 0) {
      if (errno == EPERM)
        keep(shown, "others may rename entries on its way");
      else if (errno != ENOENT)
        keep(shown, "its directory is not reached without a link");
      continue;
    }
    struct stat st, parentSt;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(shown, errnoText(errno));
      continue;  // gone already
    }
    if (kindOf(st.st_mode) != entry.kind) {
      keep(shown, "not what the release installed");
      continue;
    }
    if (::fstat(parent, &parentSt) != 0) return logged(sysError("open", dirPath(shown), errno));
    if (renamesRefusedIn(parentSt)) {
      keep(shown, "its directory is sticky and others may write it");
      continue;
    }
    if (entry.kind == Kind::file) {
      UniqueFd in = openBeneath(parent, name.c_str(), O_RDONLY | O_NONBLOCK | noAtimeFor(st));
      struct stat inSt;
      const auto id = release.installed->identities.find(entry.path);
      if (!in || ::fstat(in.get(), &inSt) != 0 || identityOf(inSt) != identityOf(st) ||
          !asInstalled(in.get(), inSt, entry,
                       id == release.installed->identities.end() ? nullptr : &id->second, shown)) {
        keep(shown, "changed since it was installed");
        continue;
      }
    } else if (entry.kind == Kind::link) {
      std::string target;
      if (!readLinkAt(parent, name.c_str(), target) || target != entry.link) {
        keep(shown, "changed since it was installed");
        continue;
      }
    }
    size_t held;
    if (auto err = logged(run.stage.holdDir(parent, identityOf(parentSt), dirPath(shown), held)))
      return err;
    StagedChange change{};
    change.dir = held;
    change.name = name;
    change.shown = shown;
    change.old = identityOf(st);
    if (entry.kind == Kind::dir) {
      change.kind = StagedChange::removeDir;
    } else {
      change.kind = StagedChange::remove;
      if (auto err = logged(run.stage.newTemp(held, change.temp))) return err;
    }
    logHandle.line("release: remove", entry.kind == Kind::dir ? shown + ", once empty" : shown);
    if (auto err = logged(run.stage.addChange(std::move(change)))) return err;
  }
  return {};
}

Error stageRecord(CopyRun& run, const Release& release, const Place& place) {
  // The record as a file of its own bytes, staged as any file of the update is.
  UniqueFd in(::memfd_create("refitter-release", MFD_CLOEXEC));
  ReleaseRecord record;
  record.number = release.next.number;
  record.manifestText = release.next.manifestText;
  const std::string text = releaseRecordText(record);
  struct stat st;
  if (!in || !writeAll(in.get(), text) || ::fstat(in.get(), &st) != 0)
    return logged(sysError("write", place.shown, errno));
  // The run's user's alone: it names and sizes files of directories that others may not read.
  return placeFile(run, place, in.get(), place.shown, st, 0600);
}

void refreshRecord(const Release& release) {
  const std::string shown = joinPath(release.topShown, kRecordName);
  const int top = release.top.get();
  ReleaseRecord record;
  record.number = release.next.number;
  record.manifestText = release.next.manifestText;
  DirsBelow dirs(top, release.topShown);
  for (const ManifestEntry& entry : release.next.manifest.entries()) {
    if (entry.kind != Kind::file) continue;
    const auto [parentRel, name] = splitRel(entry.path);
    const int parent = dirs.get(parentRel);
    struct stat st;
    if (parent < 0 || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size != entry.size)
      continue;  // known by its digest alone
    record.identities.emplace(entry.path, InstalledIdentity{st.st_ino, ctimeOf(st), st.st_size});
  }
  // Where others may rename beside it, the record would not be trusted anyway, and the name its
  // new text is written under could be theirs by the rename.
  struct stat topSt;
  if (::fstat(top, &topSt) != 0 || othersMayRenameIn(topSt)) return;
  // A fixed name: one that a cut left is taken again, never piled up. Whatever is there goes (a
  // link there is removed, never followed).
  const std::string temp = std::string(kRecordName) + ".new";
  (void)::unlinkat(top, temp.c_str(), 0);
  UniqueFd out = openBeneath(top, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const char* step = "write";
  bool done = out && writeAll(out.get(), releaseRecordText(record));
  if (done) step = "sync", done = ::fsync(out.get()) == 0;
  if (done) done = out.close() == 0;
  if (done) step = "rename", done = ::renameat(top, temp.c_str(), top, kRecordName) == 0;
  if (done) step = "sync", done = ::fsync(top) == 0 || errno == EINVAL || errno == EBADF;
  if (!done) {
    logHandle.line("release:", shown, "identities not recorded:", step, errnoText(errno));
    (void)::unlinkat(top, temp.c_str(), 0);
  }
}

void holdReleaseNumber(const Release& release, const StateDir& state, const std::string& key) {
  if (!release.next.number || heldNumber(state, key) == release.next.number) return;
  const std::string name = stateName(key, ".release"), temp = stateName(key, ".release.new");
  const int dir = state.fd.get();
  (void)::unlinkat(dir, temp.c_str(), 0);
  UniqueFd out = openBeneath(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  bool done = out &&
              writeAll(out.get(), "release=" + std::to_string(*release.next.number) + "\n") &&
              ::fsync(out.get()) == 0 && out.close() == 0 &&
              ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 && ::fsync(dir) == 0;
  if (!done) {
    logHandle.line("release:", state.shown + "/" + name, "not written:", errnoText(errno));
    (void)::unlinkat(dir, temp.c_str(), 0);
  }
}
