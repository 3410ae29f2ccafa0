#include "util/copy/follow.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <deque>
#include <vector>

#include "util/base/path.h"
#include "util/fs/beneath.h"

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

UniqueFd openPath(int dir, const char* name) {
  return UniqueFd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

const char* linkRefusal(const struct stat& holder, const struct stat& link, uid_t self,
                        std::vector<uid_t>& mustOwnEnd) {
  // Whoever may write the directory may plant or swap its links. Beyond its owner that is
  // anyone with the group's or others' write bit, unless the sticky bit keeps each link to its
  // own owner (and the directory's), who then must be trusted as the directory's owner is.
  if ((holder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if ((holder.st_mode & S_ISVTX) == 0)
      return "link not followed: its directory is writable by others";
    if (link.st_uid != 0 && link.st_uid != self) mustOwnEnd.push_back(link.st_uid);
  }
  if (holder.st_uid != 0 && holder.st_uid != self) mustOwnEnd.push_back(holder.st_uid);
  return nullptr;
}

const char* endRefusal(const struct stat& end, const std::vector<uid_t>& mustOwnEnd) {
  for (uid_t owner : mustOwnEnd) {
    if (owner != end.st_uid)
      return "link not followed: its directory's owner does not own the target";
  }
  return nullptr;
}

Error followLink(int dir, const std::string& name, const std::string& shown, UniqueFd& end,
                 std::string& endName, struct stat& st) {
  const uid_t self = ::geteuid();
  std::vector<uid_t> mustOwnEnd;  // owners of the directories that held a link on the way
  UniqueFd at = openPath(dir, ".");
  if (!at) return sysError("open", shown, errno);
  std::deque<std::string> todo{name};
  int links = 0;
  for (;;) {
    const std::string element = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (element.empty() || element == "." || element == "..") {
      if (element == "..") {
        UniqueFd up = openPath(at.get(), "..");
        if (!up) return sysError("open", shown, errno);
        at = std::move(up);
      }
      if (last) {
        endName.assign(1, '.');  // (a plain = "." trips g++ 12's false -Wrestrict)
        break;
      }
      continue;
    }
    struct stat here;
    if (::fstatat(at.get(), element.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0)
      return sysError("open", shown, errno);
    if (S_ISLNK(here.st_mode)) {
      if (++links > kMaxLinks) return sysError("open", shown, ELOOP);
      struct stat holder;
      if (::fstat(at.get(), &holder) != 0) return sysError("open", shown, errno);
      if (const char* refused = linkRefusal(holder, here, self, mustOwnEnd))
        return pathError("open", shown, refused);
      std::string target;
      if (!readLinkAt(at.get(), element.c_str(), target)) return sysError("open", shown, errno);
      if (target.empty()) return sysError("open", shown, ENOENT);
      if (target.front() == '/') {
        at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return sysError("open", shown, errno);
      }
      prependElements(todo, target);
      continue;
    }
    if (last) {
      endName = element;
      break;
    }
    if (!S_ISDIR(here.st_mode)) return sysError("open", shown, ENOTDIR);
    UniqueFd next = openPath(at.get(), element.c_str());
    if (!next) return sysError("open", shown, errno);
    at = std::move(next);
  }
  if (::fstatat(at.get(), endName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return sysError("open", shown, errno);
  if (const char* refused = endRefusal(st, mustOwnEnd)) return pathError("open", shown, refused);
  end = std::move(at);
  return {};
}

namespace {

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

enum class Up { stopped, atRoot, lost };

// Goes up from the directory dir by "..", handing visit the status of each directory and of its
// parent (null at "/", or where the way up can't be taken) until visit returns true (stopped) or
// "/" is passed (atRoot); lost where a step can't be taken, or past a bound on depth.
template <class Visit>
Up walkUp(int dir, Visit visit) {
  constexpr int kMaxDepth = 4096;
  UniqueFd here = openPath(dir, ".");
  for (int depth = 0; here && depth < kMaxDepth; ++depth) {
    struct stat st, upSt;
    if (::fstat(here.get(), &st) != 0) return Up::lost;
    UniqueFd up = openPath(here.get(), "..");
    const bool upKnown = up && ::fstat(up.get(), &upSt) == 0;
    const bool atRoot = upKnown && identityOf(upSt) == identityOf(st);
    if (visit(st, upKnown && !atRoot ? &upSt : nullptr)) return Up::stopped;
    if (!upKnown) return Up::lost;
    if (atRoot) return Up::atRoot;
    here = std::move(up);
  }
  return Up::lost;
}

}  // namespace

void StagedBy::add(const struct stat& st, uid_t self) {
  // A sticky directory keeps each entry to its owner, who is added with the entry.
  if (othersMayWrite(st) &&
      (S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) == 0)))
    anyone = true;
  if (st.st_uid == 0 || st.st_uid == self) return;
  for (uid_t owner : owners)
    if (owner == st.st_uid) return;
  owners.push_back(st.st_uid);
}

void StagedBy::add(const StagedBy& other) {
  anyone = anyone || other.anyone;
  for (uid_t owner : other.owners) {
    bool known = false;
    for (uid_t mine : owners) known = known || mine == owner;
    if (!known) owners.push_back(owner);
  }
}

StagedBy stagedAbove(int dir, uid_t self) {
  StagedBy by;
  const Up ended = walkUp(dir, [&](const struct stat& st, const struct stat* up) {
    by.add(st, self);
    if (up) by.addMoved(othersMayWrite(st), othersMayWrite(*up));
    return false;
  });
  if (ended != Up::atRoot) by.anyone = true;
  return by;
}

const char* stagedRefusal(const StagedBy& by, int at, const Identity& top, const struct stat& end,
                          const struct stat* endHolder) {
  if (by.nobody()) return nullptr;
  const auto isTop = [&](const struct stat& st, const struct stat*) {
    return identityOf(st) == top;
  };
  if (top.ino != 0 && walkUp(at, isTop) == Up::stopped) return nullptr;
  if (by.anyone) return "link not followed: others may write what leads to it";
  for (uid_t owner : by.owners)
    if (owner != end.st_uid || (endHolder && owner != endHolder->st_uid))
      return "link not followed: a user who may have made it does not own the target";
  return nullptr;
}
