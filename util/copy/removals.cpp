/*
 * Stages the removal of each entry that the installed record's manifest lists and the next
 * release's manifest does not, walking the installed list from its end so that deeper entries come
 * first. Each parent directory is reached through DirsBelow from the application's top. The entry
 * is then checked against what was installed: its kind, a file's identity or bytes, a link's
 * target. Anything in doubt is kept and logged. What passes is held through run.stage and added as
 * a change for the commit to carry out.
 */
#include "util/copy/removals.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "util/base/log.h"
#include "util/base/path.h"
#include "util/base/sha256.h"
#include "util/copy/entry_states.h"
#include "util/copy/release_files.h"
#include "util/copy/transaction.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"

namespace {

using Kind = ManifestEntry::Kind;

// Whether the installed file open as fd (status st) holds what the record says was installed.
bool asInstalled(int fd, const struct stat& st, const ManifestEntry& was,
                 const InstalledIdentity* id, const std::string& shown) {
  // A different length decides at once, without reading.
  if (st.st_size != was.size) return false;
  // The recorded inode, change time and length all still match, so the file is taken as installed
  // without hashing it.
  if (id && id->ino == st.st_ino && id->ctime == ctimeOf(st) && id->size == st.st_size) return true;
  // Another identity proves no edit (a rename of a commit, a rollback or a recovery changes the
  // change time): the bytes decide.
  Sha256 hash;
  // A read failure counts as not installed, so the file is kept.
  if (hashBytes(fd, shown, st.st_size, hash)) return false;
  return hash.final() == was.sha256;
}

void keep(const std::string& shown, const std::string& why) {
  logHandle.line("release: keep", shown + ":", why);
}

}  // namespace

Error stageRemovals(CopyRun& run, Release& release) {
  if (!release.installed) return {};
  const auto& was = release.installed->manifest.entries();
  DirsBelow dirs(release.top.get(), release.topShown);
  // The deepest first: a directory's entries are listed after it.
  for (size_t i = was.size(); i-- > 1;) {
    const ManifestEntry& entry = was[i];
    // Still listed in the release being installed, so the entry stays.
    if (release.next.manifest.find(entry.path)) continue;
    const auto [parentRel, name] = splitRel(entry.path);
    const std::string shown = dirs.shown(entry.path);
    const int parent = dirs.get(parentRel);
    // A missing directory (ENOENT) means the entry is gone already and is skipped without a log
    // line.
    if (parent < 0) {
      if (errno == EPERM)
        keep(shown, "others may rename entries on its way");
      else if (errno != ENOENT)
        keep(shown, "its directory is not reached without a link");
      continue;
    }
    struct stat st, parentSt;
    // AT_SYMLINK_NOFOLLOW looks at a link itself, not at where it leads.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(shown, errnoText(errno));
      continue;  // gone already
    }
    if (kindOf(st.st_mode) != entry.kind) {
      keep(shown, "not what the release installed");
      continue;
    }
    // Unlike the checks above, failing to stat the held parent fails the whole run.
    if (::fstat(parent, &parentSt) != 0) return logged(sysError("open", dirPath(shown), errno));
    if (renamesRefusedIn(parentSt)) {
      keep(shown, "its directory is sticky and others may write it");
      continue;
    }
    if (entry.kind == Kind::file) {
      // Comparing the open file's identity with the fstatat result refuses a file swapped in at
      // the name between the two looks.
      UniqueFd in = openBeneath(parent, name.c_str(), O_RDONLY | O_NONBLOCK | noAtimeFor(st));
      struct stat inSt;
      const auto id = release.installed->identities.find(entry.path);
      // Without a recorded identity, asInstalled gets null and the bytes decide.
      if (!in || ::fstat(in.get(), &inSt) != 0 || identityOf(inSt) != identityOf(st) ||
          !asInstalled(in.get(), inSt, entry,
                       id == release.installed->identities.end() ? nullptr : &id->second, shown)) {
        keep(shown, "changed since it was installed");
        continue;
      }
    } else if (entry.kind == Kind::link) {
      std::string target;
      // An unreadable link or a different target text keeps the link.
      if (!readLinkAt(parent, name.c_str(), target) || target != entry.link) {
        keep(shown, "changed since it was installed");
        continue;
      }
    }
    // Other kinds go on with the kind check alone.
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
      // Only non-directory removals take a temporary name from the stage.
      if (auto err = logged(run.stage.newTemp(held, change.temp))) return err;
    }
    logHandle.line("release: remove", entry.kind == Kind::dir ? shown + ", once empty" : shown);
    if (auto err = logged(run.stage.addChange(std::move(change)))) return err;
  }
  return {};
}
