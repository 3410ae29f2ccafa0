#include "util/copy/transaction.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "util/base/journal_format.h"
#include "util/base/log.h"
#include "util/base/path.h"
#include "util/copy/entry_states.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"
#include "util/fs/remove.h"
#include "util/fs/rename.h"

namespace {

// Directories held open at once: wider updates open the rest again by path when they need them.
constexpr size_t kHeldFds = 128;

std::string randomPrefix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const unsigned long long pid = static_cast<unsigned long long>(::getpid());
    for (size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(pid >> (8 * (i % 4)));
  }
  char text[40];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(".refitter-stage-") + text + "-";
}

// Rewrites the file name of dir, the one of the change, with the source's bytes: the one change
// that can't be put back, so everything that can fail before a byte is lost is tried first.
Error rewriteInPlace(int dir, StagedChange& change) {
  const std::string& shown = change.shown;
  UniqueFd out = openBeneath(dir, change.name.c_str(), O_WRONLY | O_NONBLOCK);
  struct stat st;
  if (!out || ::fstat(out.get(), &st) != 0) return sysError("open", shown, errno);
  // Other names would see the new bytes too (a hard-link snapshot of the application).
  if (!S_ISREG(st.st_mode) || identityOf(st) != change.staged || st.st_nlink != 1)
    return pathError("open", shown, "changed during the copy");
  const off_t size = change.sourceSt.st_size;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<unsigned long long>(size) > limit.rlim_cur)
    return sysError("write", shown, EFBIG);
  if (size > 0 && ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return sysError("write", shown, errno);
  change.done = true;  // from here on a failure leaves it torn
  if (::ftruncate(out.get(), 0) != 0) return sysError("write", shown, errno);
  if (auto err =
          copyBytes(change.source.get(), change.sourceShown, change.sourceSt, out.get(), shown))
    return err;
  if ((st.st_mode & kModeBits) != change.mode && ::fchmod(out.get(), change.mode) != 0)
    return sysError("chmod", shown, errno);
  if (::fsync(out.get()) != 0) return sysError("sync", shown, errno);
  if (int err = out.close()) return sysError("write", shown, err);
  return {};
}

}  // namespace

void Transaction::bind(const StateDir& dir, std::string key, std::string shown) {
  stateDir_ = &dir;
  key_ = std::move(key);
  shown_ = std::move(shown);
  journal_ = stateName(key_, ".journal");
}

Error Transaction::journalFailure(const char* op, int err) {
  return sysError(op, stateDir_->shown + "/" + journal_, err);
}

Error Transaction::startJournal() {
  if (state_ == State::staging) return {};
  if (state_ != State::idle || !stateDir_) return journalFailure("open", EINVAL);
  if (prefix_.empty()) prefix_ = randomPrefix();
  // Made new: any journal of the name was a cut run's, finished before this run began.
  UniqueFd out =
      openBeneath(stateDir_->fd.get(), journal_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return journalFailure("open", errno);
  journalFd_ = std::move(out);
  state_ = State::staging;
  std::string text = journalHead(key_, prefix_);
  for (size_t i = 0; i < dirs_.size(); ++i)
    text += journalDirLine(i, dirs_[i].id.ino, dirs_[i].path);
  // Its name in the state directory on disk too, before anything is staged.
  if (auto err = journalLines(text, true)) return err;
  if (::fsync(stateDir_->fd.get()) != 0) return journalFailure("sync", errno);
  return {};
}

Error Transaction::journalLines(const std::string& lines, bool durable) {
  if (!journalFd_) return {};
  // What was made waits for the next line: one write for both. A cut before it is written leaves
  // a name without its record, which the next run removes as such.
  const std::string text = std::exchange(pendingMade_, {}) + lines;
  if (!writeAll(journalFd_.get(), text)) return journalFailure("write", errno);
  if (durable && ::fdatasync(journalFd_.get()) != 0) return journalFailure("sync", errno);
  return {};
}

Error Transaction::holdDir(int fd, const Identity& id, const std::string& shown, size_t& index) {
  for (size_t i = dirs_.size(); i-- > 0;) {
    if (dirs_[i].id == id) {
      index = i;
      return {};
    }
  }
  HeldDir held;
  held.id = id;
  held.shown = shown;
  held.path = pathOf(fd);
  if (held.path.empty()) return sysError("open", shown, errno);
  if (heldFds_ < kHeldFds) {
    held.fd = dupFd(fd);
    if (!held.fd) return sysError("open", shown, errno);
    ++heldFds_;
  }
  index = dirs_.size();
  const std::string line = journalDirLine(index, id.ino, held.path);
  // Outside the destination (where a followed link led), no listing of the destination finds what
  // a power cut kept the journal from naming: this line is on disk before anything is made there.
  const bool outside = held.path != key_ && !held.path.starts_with(key_ + "/");
  dirs_.push_back(std::move(held));
  return journalLines(line, outside);
}

int Transaction::dirFd(size_t dir) {
  HeldDir& held = dirs_[dir];
  if (held.fd) return held.fd.get();
  // Past the budget, the last one opened again is kept: changes come a directory at a time.
  if (reopened_ && reopenedDir_ == dir) return reopened_.get();
  reopened_ = openResolvedDir(held.path, held.id.ino);
  reopenedDir_ = dir;
  struct stat st;
  if (reopened_ && (::fstat(reopened_.get(), &st) != 0 || identityOf(st) != held.id)) {
    reopened_ = UniqueFd();
    errno = ESTALE;
  }
  return reopened_ ? reopened_.get() : -1;
}

Error Transaction::newTemp(size_t dir, std::string& temp) {
  if (auto err = startJournal()) return err;
  temp = prefix_ + std::to_string(next_++);
  temps_.push_back({dir, temp});
  return journalLines(journalTempLine(dir, temp), false);
}

Error Transaction::noteMade(size_t dir, const std::string& temp, const struct stat& made) {
  for (auto it = temps_.rbegin(); it != temps_.rend(); ++it) {
    if (it->dir != dir || it->name != temp) continue;
    it->made = identityOf(made);
    it->recorded = true;
    break;
  }
  // Where others may rename beside it, only a directory the journal names is ever removed as the
  // run's: that line must be on disk before anything goes into it.
  bool durable = false;
  if (S_ISDIR(made.st_mode)) {
    struct stat parent;
    const int fd = dirFd(dir);
    durable = fd < 0 || ::fstat(fd, &parent) != 0 || othersMayRenameIn(parent);
  }
  const std::string line = journalMadeLine(dir, temp, made.st_ino, S_ISDIR(made.st_mode));
  if (durable) return journalLines(line, true);
  pendingMade_ += line;
  return {};
}

Error Transaction::addChange(StagedChange change) {
  if (change.kind == StagedChange::modeOnly) {
    if (auto err = startJournal()) return err;
  }
  changes_.push_back(std::move(change));
  return {};
}

Error Transaction::noteLent(size_t dir, mode_t old, mode_t lent) {
  if (auto err = startJournal()) return err;
  return journalLines(journalLentLine(dir, old, lent), true);
}

Error Transaction::writeCommit() {
  if (auto err = startJournal()) return err;
  std::string lines;
  size_t count = 0;
  for (const auto& change : changes_) {
    if (change.kind == StagedChange::rewrite) continue;
    JournalChange line;
    line.kind = static_cast<char>(change.kind);
    line.dir = change.dir;
    line.temp = change.kind == StagedChange::modeOnly ? std::string() : change.temp;
    line.name = change.name;
    line.staged = change.staged.ino;
    line.old = change.old.ino;
    line.mode = change.mode;
    line.uid = change.sourceUid;
    line.gid = change.sourceGid;
    line.size = change.stagedSize;
    line.mtime = change.stagedMtime;
    lines += journalChangeLine(line);
    ++count;
  }
  // The changes on disk first, then the line that says they are all there.
  if (auto err = journalLines(lines, true)) return err;
  return journalLines(journalCommitLine(count), true);
}

Error Transaction::applyAll() {
  auto failed = [&](Error err) {
    state_ = undoAll() ? State::undone : State::partly;
    return err;
  };
  for (auto& change : changes_) {
    if (change.kind != StagedChange::add && change.kind != StagedChange::replace &&
        change.kind != StagedChange::remove)
      continue;
    const int dir = dirFd(change.dir);
    if (dir < 0) return failed(pathError("rename", change.shown, "changed during the copy"));
    const EntrySituation seen = lookAt(dir, change);
    // Only what the run staged goes in: whoever may write the directory could have put something
    // else under the temporary name.
    const int err = putInPlace(dir, change, seen);
    if (err == ESTALE) return failed(pathError("rename", change.shown, "changed during the copy"));
    if (err != 0) return failed(sysError("rename", change.shown, err));
  }
  // The modes of files whose bytes stay, last: nothing before depends on them.
  for (auto& change : changes_) {
    if (change.kind != StagedChange::modeOnly) continue;
    const int dir = dirFd(change.dir);
    const int err = dir < 0 ? errno : giveMode(dir, change, change.mode, true, &change.oldMode);
    if (err == ESTALE) return failed(pathError("chmod", change.shown, "changed during the copy"));
    if (err != 0) return failed(sysError("chmod", change.shown, err));
    change.done = true;
  }
  // Last, the files of directories that take no new entries, rewritten in place.
  for (auto& change : changes_) {
    if (change.kind != StagedChange::rewrite) continue;
    const int dir = dirFd(change.dir);
    if (dir < 0) return failed(sysError("open", change.shown, errno));
    if (auto err = rewriteInPlace(dir, change)) {
      rewriteBegun_ |= change.done;
      return failed(std::move(err));
    }
    rewriteBegun_ = true;
  }
  return {};
}

Error Transaction::markUndone() { return journalLines(journalUndoneLine(), true); }

bool Transaction::undoAll() {
  bool whole = !rewriteBegun_;
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    StagedChange& change = *it;
    const int dir = dirFd(change.dir);
    if (change.kind == StagedChange::modeOnly) {
      if (!change.done) continue;
      if (dir < 0 || giveMode(dir, change, change.oldMode, false, nullptr) != 0)
        whole = false;
      else
        change.done = false;
      continue;
    }
    if (change.kind == StagedChange::rewrite) {
      if (change.done) whole = false;
      continue;
    }
    if (change.kind == StagedChange::removeDir) continue;  // only ever done once on disk
    if (dir < 0 || !takeOutOfPlace(dir, change, lookAt(dir, change))) whole = false;
  }
  return whole;
}

Error Transaction::finish() {
  // The replaced entries wait under the temporary names: gone now. Only a file, link or node was
  // ever replaced: a directory under the name now is not what the exchange took away.
  Error left;
  for (auto& change : changes_) {
    if (change.kind != StagedChange::replace && change.kind != StagedChange::remove) continue;
    const int dir = dirFd(change.dir);
    if (dir < 0) continue;
    if (const int err = removeReplaced(dir, change); err != 0 && !left)
      left = sysError("remove", dirPath(change.shown) + "/" + change.temp, err);
  }
  // Directories the update takes away, the deepest first (as they were staged), once what was in
  // them is gone: one that holds something else by now stays.
  for (auto& change : changes_) {
    if (change.kind != StagedChange::removeDir) continue;
    const int dir = dirFd(change.dir);
    if (dir < 0) continue;
    // Any failure keeps it: the update is in place, and a directory that can't go now (a mount
    // on it, an I/O error) must not hold up every run after this one.
    const int err = removeEmptyDir(dir, change);
    if (err == ENOTEMPTY)
      logHandle.line("release: keep", change.shown + ":", "holds what the release did not install");
    else if (err != 0 && err != ENOENT && err != ESTALE)
      logHandle.line("release: keep", change.shown + ":", errnoText(err));
  }
  // The update is in place; the journal leads the next run to what is left of the old.
  keepJournal_ = bool(left);
  return left;
}

void Transaction::rollBack() {
  if (state_ == State::idle && changes_.empty()) return;
  // In place already: only what it replaced is left, for the next run. (commit never returns
  // while committing: its failures end undone or partly.)
  if (state_ == State::committed) return;
  if (state_ == State::partly) {
    // The journal finishes the update forward: what is staged must stay for it.
    keepJournal_ = true;
    logHandle.line("rollback:", shown_, "partly updated; the next run finishes it");
    return;
  }
  size_t removed = 0;
  bool whole = true;
  for (const auto& temp : temps_) {
    if (!temp.recorded) continue;
    const int dir = dirFd(temp.dir);
    if (dir < 0) {
      whole = false;
      continue;
    }
    struct stat st;
    if (::fstatat(dir, temp.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      whole &= errno == ENOENT;
      continue;
    }
    if (identityOf(st) != temp.made) continue;  // not the run's: left alone
    if (removeEntry(dir, temp.name.c_str(), &temp.made))
      ++removed;
    else
      whole &= errno == ESTALE;
  }
  // What could not be removed now, the journal leads the next run to.
  state_ = State::undone;
  keepJournal_ = !whole;
  if (whole)
    logHandle.line("rollback:", shown_, "left as it was,", std::to_string(removed),
                   "staged entries removed");
  else
    logHandle.line("rollback:", shown_, "left as it was; what was staged the next run removes");
  changes_.clear();
}

void Transaction::noteLateSync(const std::string& failure) {
  logHandle.line("commit:", shown_, "in place and on disk; what it replaced not yet:", failure);
}

void Transaction::closeJournal(bool synced) {
  if (!journalFd_ || keepJournal_ || !synced || state_ == State::partly ||
      state_ == State::committing)
    return;
  journalFd_ = UniqueFd();
  const std::string shown = stateDir_->shown + "/" + journal_;
  if (::unlinkat(stateDir_->fd.get(), journal_.c_str(), 0) != 0 && errno != ENOENT)
    logHandle.line("journal:", shown, "not removed:", errnoText(errno));
  else if (::fsync(stateDir_->fd.get()) != 0)
    logHandle.line("journal:", shown, "removal not on disk:", errnoText(errno));
}
