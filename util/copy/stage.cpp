#include "util/copy/stage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "util/base/log.h"
#include "util/base/path.h"
#include "util/copy/follow.h"
#include "util/copy/top.h"
#include "util/fs/beneath.h"
#include "util/fs/bytes.h"
#include "util/fs/listing.h"
#include "util/fs/remove.h"

namespace {

constexpr const char* kJournalHead = "refitter journal 1";

bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// rename(2) that never replaces: where the filesystem can't promise that, what is at to is looked
// at first.
int renameNew(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  struct stat st;
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

// Swaps the entries at a and b in dir. Where the filesystem can't exchange, b is kept under a
// third name as a second link to it, a is renamed over b, and the old b takes a's name: the same
// end, one step at a time.
int exchange(int dir, const char* a, const char* b) {
  if (::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  const std::string kept = std::string(a) + "-old";
  if (::linkat(dir, b, dir, kept.c_str(), 0) != 0) return errno;
  if (::renameat(dir, a, dir, b) != 0) {
    const int err = errno;
    ::unlinkat(dir, kept.c_str(), 0);
    return err;
  }
  return ::renameat(dir, kept.c_str(), dir, a) == 0 ? 0 : errno;
}

// Gives the regular file name of dir, which must be the entry staged, the mode: through a handle,
// so that a name swapped meanwhile gets nothing. oldMode tells what it had.
int giveMode(int dir, const std::string& name, const Identity& staged, mode_t mode,
             mode_t* oldMode) {
  UniqueFd file(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || identityOf(st) != staged) return ESTALE;
  if (oldMode) *oldMode = st.st_mode & kModeBits;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.get());
  return ::chmod(path, mode) == 0 ? 0 : errno;
}

bool isStaged(int dir, const StagedChange& change) {
  struct stat st;
  return ::fstatat(dir, change.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         identityOf(st) == change.staged;
}

Error rewriteInPlace(int dir, StagedChange& change, const std::string& shown) {
  UniqueFd out = openBeneath(dir, change.name.c_str(), O_WRONLY | O_NONBLOCK);
  struct stat st;
  if (!out || ::fstat(out.get(), &st) != 0) return sysError("open", shown, errno);
  if (!S_ISREG(st.st_mode) || identityOf(st) != change.staged)
    return pathError("open", shown, "changed during the copy");
  if (::ftruncate(out.get(), 0) != 0) return sysError("open", shown, errno);
  if (auto err =
          copyBytes(change.source.get(), change.sourceShown, change.sourceSt, out.get(), shown))
    return err;
  if ((st.st_mode & kModeBits) != change.mode && ::fchmod(out.get(), change.mode) != 0)
    return sysError("chmod", shown, errno);
  if (::fsync(out.get()) != 0) return sysError("sync", shown, errno);
  if (int err = out.close()) return sysError("write", shown, err);
  return {};
}

// ---- the journal's text ---------------------------------------------------------------------

// Names and paths may hold any byte: spaces, newlines and % are written as %XX.
void putField(std::string& out, std::string_view text) {
  out.push_back(' ');
  out.push_back('=');
  for (unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02x", c);
      out.append(code);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool takeField(std::string_view& line, std::string& out) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.empty() || line.front() != '=') return false;
  line.remove_prefix(1);
  out.clear();
  while (!line.empty() && line.front() != ' ') {
    if (line.front() == '%' && line.size() >= 3) {
      out.push_back(static_cast<char>(std::stoi(std::string(line.substr(1, 2)), nullptr, 16)));
      line.remove_prefix(3);
    } else {
      out.push_back(line.front());
      line.remove_prefix(1);
    }
  }
  return true;
}

bool takeNumber(std::string_view& line, unsigned long long& out, int base = 10) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  size_t n = 0;
  while (n < line.size() && line[n] != ' ') ++n;
  if (n == 0) return false;
  const std::string text(line.substr(0, n));
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, base);
  line.remove_prefix(n);
  return end && *end == '\0';
}

// dirIno: the inode of the directory that holds the journal. With the journal's name, it ties the
// record to where it was written: one renamed or moved by whoever may rename there is not trusted.
std::string journalText(const Stage& stage, char state, unsigned long long dirIno) {
  std::string text = kJournalHead;
  text.append("\nstate ").push_back(state);
  text.append("\nprefix");
  putField(text, stage.prefix);
  text.append("\nfor ").append(std::to_string(dirIno));
  putField(text, stage.journal);
  text.push_back('\n');
  if (state != 'C') return text;
  for (const auto& change : stage.changes) {
    if (!change.listed || change.kind == StagedChange::rewrite) continue;
    const StagedDir& dir = stage.dirs[change.dir];
    char head[96];
    std::snprintf(head, sizeof head, "%c %llu %llu %o", change.kind,
                  static_cast<unsigned long long>(change.staged.dev),
                  static_cast<unsigned long long>(change.staged.ino), change.mode);
    text.append(head);
    putField(text, dir.rel);
    putField(text, dir.via);
    putField(text, change.temp);
    putField(text, change.name);
    text.push_back('\n');
  }
  return text;
}

// Removes every entry named with prefix below the open directory top, links not followed. A name
// only the run makes: a file, link or node goes whoever owns it (whoever could have put it there
// could remove it too). A directory goes only where it is the run's user's and either nobody else
// may rename in its parent or the journal lists it (listed): never a directory of the run's user's
// that someone renamed to such a name.
void removeLeftovers(int top, const std::string& prefix, bool deep,
                     const std::vector<unsigned long long>& listed) {
  std::vector<UniqueFd> todo;
  todo.push_back(openBeneath(top, ".", O_RDONLY | O_DIRECTORY));
  const uid_t self = ::geteuid();
  while (!todo.empty()) {
    UniqueFd dir = std::move(todo.back());
    todo.pop_back();
    struct stat dirSt;
    if (!dir || ::fstat(dir.get(), &dirSt) != 0) continue;
    std::vector<std::string> gone, below;
    (void)readEntries(dir.get(), {}, [&](const char* name, unsigned char type) -> Error {
      if (std::string_view(name).starts_with(prefix)) {
        gone.emplace_back(name);
      } else if (deep && (type == DT_DIR || type == DT_UNKNOWN)) {
        below.emplace_back(name);
      }
      return {};
    });
    const bool othersRename = othersMayRenameIn(dirSt);
    for (const auto& name : gone) {
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (st.st_uid != self) continue;
        if (othersRename && std::find(listed.begin(), listed.end(), st.st_ino) == listed.end()) {
          // Not listed: made just before the cut, and empty then, or renamed here by whoever may
          // rename. Removed only if empty, which whoever put it here could do as well.
          (void)::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
          continue;
        }
      }
      const Identity seen = identityOf(st);
      (void)removeEntry(dir.get(), name.c_str(), &seen);
    }
    for (const auto& name : below)
      todo.push_back(openBeneath(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
  }
}

// What a journal may name, even the run's own: an entry of one directory, and directories below
// the top, never above it.
bool oneName(const std::string& name, bool mayBeEmpty = false) {
  if (name.empty()) return mayBeEmpty;
  return name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool below(const std::string& rel) {
  if (rel.empty()) return true;
  if (rel.front() == '/') return false;
  for (size_t at = 0; at <= rel.size();) {
    const size_t end = std::min(rel.find('/', at), rel.size());
    if (!oneName(rel.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string journalName(const std::string& rest) {
  std::string name = ".refitter-journal";
  if (rest.empty()) return name;
  name.push_back('-');
  for (char c : rest) {
    if (c == '%')
      name.append("%25");
    else if (c == '/')
      name.append("%2f");
    else
      name.push_back(c);
  }
  // Room for the ".new" that it is written under first.
  constexpr size_t kLongest = 200;
  if (name.size() <= kLongest) return name;
  unsigned long long hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : rest) hash = (hash ^ c) * 1099511628211ull;
  char tail[24];
  std::snprintf(tail, sizeof tail, "-%016llx", hash);
  name.resize(kLongest - std::string_view(tail).size());
  return name + tail;
}

std::string stageName(Stage& stage) {
  if (stage.prefix.empty()) {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      const unsigned long long pid = static_cast<unsigned long long>(::getpid());
      for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(pid >> (8 * (i % 4)));
    }
    char text[40];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    stage.prefix = std::string(".refitter-stage-") + text + "-";
  }
  return stage.prefix + std::to_string(stage.next++);
}

bool stageDir(Stage& stage, int dir, const Identity& id, const std::string& rel,
              const std::string& via, size_t& index) {
  for (size_t i = stage.dirs.size(); i-- > 0;) {
    if (stage.dirs[i].id == id && stage.dirs[i].via == via) {
      index = i;
      return true;
    }
  }
  UniqueFd held = dupFd(dir);
  if (!held) return false;
  stage.dirs.push_back({std::move(held), id, rel, via});
  index = stage.dirs.size() - 1;
  return true;
}

namespace {

void retireJournal(Stage& stage) {
  if (!stage.journalFd) return;
  // Gone from its name, as it should be, or still reachable by another name that whoever may
  // rename beside it gave it: emptied then, so that it can lead no later run anywhere.
  struct stat st;
  if (::fstat(stage.journalFd.get(), &st) == 0 && st.st_nlink > 0 &&
      ::ftruncate(stage.journalFd.get(), 0) == 0)
    (void)::fsync(stage.journalFd.get());
  stage.journalFd = UniqueFd();
}

}  // namespace

void forgetJournal(Stage& stage) {
  if (stage.journaled && stage.top) ::unlinkat(stage.top.get(), stage.journal.c_str(), 0);
  retireJournal(stage);
  stage.journaled = false;
  stage.top = UniqueFd();
  stage.topShown.clear();
  stage.journal = journalName({});
  stage.wholeTree = true;
}

Error writeJournal(Stage& stage, char state) {
  const int top = stage.top.get();
  const std::string shown = stage.topShown + "/" + stage.journal;
  const std::string fresh = stage.journal + ".new";
  auto journalFailure = [&](const char* op) {
    stage.journalErrno = errno;
    stage.journalOp = op;
    return sysError(op, shown, stage.journalErrno);
  };
  // Made anew each time, never opened where it was: a link or a second name planted there must
  // not be written through.
  struct stat dirSt;
  if (::fstat(top, &dirSt) != 0) return journalFailure("open");
  if (::unlinkat(top, fresh.c_str(), 0) != 0 && errno != ENOENT) return journalFailure("open");
  UniqueFd out = openBeneath(top, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return journalFailure("open");
  // Not left behind where it could not take the journal's place.
  auto unmade = [&](const char* op) {
    Error err = journalFailure(op);
    ::unlinkat(top, fresh.c_str(), 0);
    return err;
  };
  const std::string text = journalText(stage, state, dirSt.st_ino);
  if (!writeAll(out.get(), text)) return unmade("write");
  if (::fsync(out.get()) != 0) return unmade("sync");
  if (::renameat(top, fresh.c_str(), top, stage.journal.c_str()) != 0) return unmade("rename");
  // The rename on disk too: the journal's filesystem synced through the journal itself.
  if (::syncfs(out.get()) != 0) return journalFailure("sync");
  retireJournal(stage);
  stage.journalFd = std::move(out);
  stage.journaled = true;
  return {};
}

bool othersMayRenameIn(const struct stat& dir) {
  if (dir.st_uid != ::geteuid()) return true;
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0;
}

Error noteStagedDir(Stage& stage, int parent, const Identity& made) {
  const std::string shown = stage.topShown + "/" + stage.journal;
  struct stat st;
  if (::fstat(parent, &st) != 0) return sysError("open", shown, errno);
  if (!othersMayRenameIn(st) || !stage.journalFd) return {};
  // Durable before anything goes into it: a cut after this finds it listed. Its device is not
  // written: it may change at the next boot, and a rename never leaves the filesystem.
  const std::string line = "D " + std::to_string(static_cast<unsigned long long>(made.ino)) + "\n";
  if (!writeAll(stage.journalFd.get(), line)) return sysError("write", shown, errno);
  if (::fdatasync(stage.journalFd.get()) != 0) return sysError("sync", shown, errno);
  return {};
}

Error startStaging(Stage& stage) {
  if (stage.journaled) return {};
  if (stage.prefix.empty()) (void)stageName(stage);
  return writeJournal(stage, 'S');
}

namespace {

// Puts back the renames of the changes before upTo, the last first.
void undoBefore(Stage& stage, size_t upTo) {
  for (size_t i = upTo; i-- > 0;) {
    StagedChange& change = stage.changes[i];
    if (!change.done || change.kind == StagedChange::modeOnly ||
        change.kind == StagedChange::rewrite)
      continue;
    const int dir = stage.dirs[change.dir].fd.get();
    const int err =
        change.kind == StagedChange::add
            ? (::renameat(dir, change.name.c_str(), dir, change.temp.c_str()) == 0 ? 0 : errno)
            : exchange(dir, change.temp.c_str(), change.name.c_str());
    if (err == 0) {
      change.done = false;
      change.exchanged = false;
    }
  }
}

}  // namespace

void undoChanges(Stage& stage) {
  for (auto& change : stage.changes) {
    if (change.kind == StagedChange::modeOnly && change.done) {
      (void)giveMode(stage.dirs[change.dir].fd.get(), change.name, change.staged, change.oldMode,
                     nullptr);
      change.done = false;
    }
  }
  undoBefore(stage, stage.changes.size());
}

Error applyChanges(Stage& stage) {
  auto undo = [&](size_t upTo) { undoBefore(stage, upTo); };
  for (size_t i = 0; i < stage.changes.size(); ++i) {
    StagedChange& change = stage.changes[i];
    if (change.kind == StagedChange::modeOnly || change.kind == StagedChange::rewrite) continue;
    const StagedDir& dir = stage.dirs[change.dir];
    // Only what the run staged goes in: whoever may write the directory could have put something
    // else under the temporary name.
    if (!isStaged(dir.fd.get(), change)) {
      undo(i);
      return pathError("rename", change.shown, "changed during the copy");
    }
    const int err = change.kind == StagedChange::add
                        ? renameNew(dir.fd.get(), change.temp.c_str(), change.name.c_str())
                        : exchange(dir.fd.get(), change.temp.c_str(), change.name.c_str());
    if (err != 0) {
      undo(i);
      return sysError("rename", change.shown, err);
    }
    change.done = true;
    change.exchanged = change.kind == StagedChange::replace;
  }
  // The modes of files whose bytes stay, last: nothing before depends on them.
  for (auto& change : stage.changes) {
    if (change.kind != StagedChange::modeOnly) continue;
    const StagedDir& dir = stage.dirs[change.dir];
    const int err =
        giveMode(dir.fd.get(), change.name, change.staged, change.mode, &change.oldMode);
    if (err != 0) {
      undoChanges(stage);
      return sysError("chmod", change.shown, err);
    }
    change.done = true;
  }
  // Last, the files of directories that take no new entries, rewritten in place: the one change
  // that can't be put back.
  for (auto& change : stage.changes) {
    if (change.kind != StagedChange::rewrite) continue;
    const StagedDir& dir = stage.dirs[change.dir];
    const std::string shown = change.shown;
    if (auto err = rewriteInPlace(dir.fd.get(), change, shown)) {
      undoChanges(stage);
      return err;
    }
    change.done = true;
  }
  return {};
}

Error finishCommit(Stage& stage) {
  // The replaced entries wait under the temporary names: gone now, then the journal. What can't
  // be removed keeps the journal, which leads the next run to it.
  // Only a file, link or node was ever replaced: a directory under the name now is not what the
  // exchange took away (whoever may rename in the directory put it there) and is left alone.
  Error left;
  for (auto& change : stage.changes) {
    if (!change.exchanged) continue;
    const int dir = stage.dirs[change.dir].fd.get();
    if (::unlinkat(dir, change.temp.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && !left)
      left = sysError("remove", dirPath(change.shown) + "/" + change.temp, errno);
  }
  if (!left && stage.journaled) {
    if (::unlinkat(stage.top.get(), stage.journal.c_str(), 0) != 0 && errno != ENOENT)
      left = sysError("remove", stage.topShown + "/" + stage.journal, errno);
    else
      retireJournal(stage);
  }
  stage.journaled = false;
  stage.changes.clear();
  return left;
}

void rollBack(Stage& stage, const std::string& dest) {
  if (stage.changes.empty() && !stage.journaled) return;
  size_t removed = 0;
  bool left = false;
  for (auto& change : stage.changes) {
    if (change.kind == StagedChange::modeOnly || change.kind == StagedChange::rewrite ||
        change.done)
      continue;
    const int dir = stage.dirs[change.dir].fd.get();
    struct stat st;
    if (::fstatat(dir, change.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      left |= errno != ENOENT;
      continue;
    }
    if (identityOf(st) != change.staged) continue;  // not the run's: left alone
    if (removeEntry(dir, change.temp.c_str(), &change.staged))
      ++removed;
    else
      left |= errno != ESTALE;
  }
  // What could not be removed now, the journal leads the next run to.
  if (stage.journaled && stage.top && !left) {
    ::unlinkat(stage.top.get(), stage.journal.c_str(), 0);
    retireJournal(stage);
  }
  stage.journaled = false;
  stage.changes.clear();
  logHandle.line("rollback:", dest, "left as it was,", std::to_string(removed),
                 "staged entries removed");
}

Error recoverInterrupted(int top, const std::string& dest, const std::string& journal,
                         bool wholeTree) {
  const std::string shown = dest + "/" + journal;
  UniqueFd in = openBeneath(top, journal.c_str(), O_RDONLY | O_NONBLOCK);
  if (!in) return errno == ENOENT ? Error{} : sysError("open", shown, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return sysError("open", shown, errno);
  // Only a record that the run's user made, and that nobody else could have written, says what
  // to rename and remove.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logHandle.line("recovery:", shown, "not trusted, left alone");
    return {};
  }
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", shown, errno);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  std::string_view rest = text;
  auto nextLine = [&](std::string_view& line) {
    if (rest.empty()) return false;
    const size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return true;
  };
  std::string_view line;
  std::string prefix;
  char state = 0;
  bool valid = nextLine(line) && line == kJournalHead;
  if (valid && nextLine(line) && line.starts_with("state ") && line.size() == 7) state = line[6];
  if (valid && nextLine(line) && line.starts_with("prefix")) {
    line.remove_prefix(6);
    valid = takeField(line, prefix) && prefix.starts_with(".refitter-stage-");
  } else {
    valid = false;
  }
  unsigned long long dirIno = 0;
  std::string writtenAs;
  if (valid && nextLine(line) && line.starts_with("for ")) {
    line.remove_prefix(3);
    valid = takeNumber(line, dirIno) && takeField(line, writtenAs);
  } else {
    valid = false;
  }
  if (!valid || (state != 'S' && state != 'C')) {
    logHandle.line("recovery:", shown, "not a journal of this program, left alone");
    return {};
  }
  // Written for this name in this directory: not one that was renamed here, or moved from another,
  // by whoever may rename entries there.
  struct stat topSt;
  if (writtenAs != journal || ::fstat(top, &topSt) != 0 || topSt.st_ino != dirIno) {
    logHandle.line("recovery:", shown, "not trusted, left alone");
    return {};
  }
  size_t finished = 0;
  // The directories the cut run staged where others may rename: those alone of its prefix there
  // are removed.
  std::vector<unsigned long long> listed;
  if (state == 'S') {
    for (unsigned long long ino; nextLine(line);) {
      if (line.starts_with("D ") && (line.remove_prefix(1), takeNumber(line, ino)) && line.empty())
        listed.push_back(ino);
    }
  }
  if (state == 'C') {
    // The staged entries were on disk before this journal was: finish what the cut ended.
    while (nextLine(line)) {
      if (line.empty()) continue;
      const char kind = line[0];
      line.remove_prefix(1);
      unsigned long long dev = 0, ino = 0, mode = 0;
      std::string rel, via, temp, name;
      if (!takeNumber(line, dev) || !takeNumber(line, ino) || !takeNumber(line, mode, 8) ||
          !takeField(line, rel) || !takeField(line, via) || !takeField(line, temp) ||
          !takeField(line, name) || (kind != 'M' && !temp.starts_with(prefix)) || !oneName(name) ||
          !oneName(temp, true) || !oneName(via, true) || !below(rel))
        continue;
      if (kind != 'M') listed.push_back(ino);
      UniqueFd dir;
      if (rel.empty()) {
        dir = dupFd(top);
      } else if (auto err = openBelow(top, rel, dir)) {
        continue;
      }
      if (!via.empty()) {
        UniqueFd endDir;
        std::string endName;
        struct stat end;
        if (followLink(dir.get(), via, dest, endDir, endName, end)) continue;
        dir = std::move(endDir);
      }
      // A filesystem's device number may change from one boot, or mount, to the next: the staged
      // entry is its inode on the filesystem of the directory it is in.
      struct stat dirSt;
      if (::fstat(dir.get(), &dirSt) != 0) continue;
      const Identity staged{dirSt.st_dev, static_cast<ino_t>(ino)};
      struct stat at;
      const bool atName = ::fstatat(dir.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0;
      struct stat tempSt;
      const bool atTemp = ::fstatat(dir.get(), temp.c_str(), &tempSt, AT_SYMLINK_NOFOLLOW) == 0;
      if (kind == 'M') {
        if (giveMode(dir.get(), name, staged, static_cast<mode_t>(mode), nullptr) == 0) ++finished;
      } else if (atTemp && identityOf(tempSt) == staged && !(atName && identityOf(at) == staged)) {
        const int err = kind == 'A' ? renameNew(dir.get(), temp.c_str(), name.c_str())
                                    : exchange(dir.get(), temp.c_str(), name.c_str());
        if (err == 0) ++finished;
      }
      // A replaced entry now under the temporary name goes with the other leftovers below.
    }
    if (::syncfs(in.get()) != 0) return sysError("sync", dest, errno);
  }
  removeLeftovers(top, prefix, wholeTree, listed);
  ::unlinkat(top, journal.c_str(), 0);
  if (state == 'C')
    logHandle.line("recovery:", dest, "finished the update a cut run had staged,",
                   std::to_string(finished), "renames done");
  else
    logHandle.line("recovery:", dest, "removed what a cut run had staged");
  return {};
}
