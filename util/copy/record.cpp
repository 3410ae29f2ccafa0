#include "util/copy/record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>

#include "util/base/log.h"
#include "util/base/path.h"
#include "util/copy/entry_states.h"
#include "util/copy/release_files.h"
#include "util/fs/beneath.h"

namespace {

using Kind = ManifestEntry::Kind;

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

// The release number held in the state directory for key: none where there is none, or it is
// not a file of the run's user's that nobody else may write, or does not read.
std::optional<long long> heldNumber(const StateDir& state, const std::string& key) {
  UniqueFd in =
      openBeneath(state.fd.get(), stateName(key, ".release").c_str(), O_RDONLY | O_NONBLOCK);
  struct stat st;
  std::string text;
  if (!in || ::fstat(in.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || readWhole(in.get(), st, text, {}, 64))
    return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return releaseNumberOf(text);
}

}  // namespace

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
  if (!err) err = readWhole(in.get(), inSt, text, shown, kManifestLimit * 2);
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
