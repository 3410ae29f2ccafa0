#include "util/fs/identities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "util/fs/beneath.h"
#include "util/fs/listing.h"

namespace {

// The identity of the entry name of dir when it is a directory, and a descriptor to list it when
// it can be read and may hold directories. A directory's link count is 2 plus its subdirectories
// on most filesystems (1 where it isn't kept): at 2 there is nothing below to look for.
bool directoryAt(int dir, const char* name, Identity& id, UniqueFd& fd) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  id = identityOf(st);
  if (st.st_nlink == 2) return true;
  fd = openBeneath(dir, name, O_RDONLY | O_DIRECTORY);
  // Swapped since: what is open now is looked into only if it is the directory seen.
  struct stat opened;
  if (fd && (::fstat(fd.get(), &opened) != 0 || identityOf(opened) != id)) fd = UniqueFd();
  return true;
}

}  // namespace

void collectDirs(int top, Identities& dirs) {
  struct stat st;
  if (::fstat(top, &st) != 0) return;
  dirs.insert(identityOf(st));
  // A descriptor of its own, so that listing here leaves the caller's position alone.
  UniqueFd first = openBeneath(top, ".", O_RDONLY | O_DIRECTORY);
  if (!first) return;
  // Depth first with explicit lists: a descriptor per level on the current path, and the names
  // of the directories that wait in each level.
  std::vector<UniqueFd> open;
  std::vector<std::vector<std::string>> waiting;
  auto enter = [&](UniqueFd fd) {
    open.push_back(std::move(fd));
    waiting.emplace_back();
    (void)readEntries(open.back().get(), {}, [&](const char* name, unsigned char type) -> Error {
      if (type == DT_DIR || type == DT_UNKNOWN) waiting.back().emplace_back(name);
      return {};
    });
  };
  enter(std::move(first));
  while (!open.empty()) {
    if (waiting.back().empty()) {
      open.pop_back();
      waiting.pop_back();
      continue;
    }
    const std::string name = std::move(waiting.back().back());
    waiting.back().pop_back();
    Identity id;
    UniqueFd fd;
    if (!directoryAt(open.back().get(), name.c_str(), id, fd)) continue;
    // Seen already (a bind mount of a directory of the tree inside it), or unreadable.
    if (!dirs.insert(id).second || !fd) continue;
    enter(std::move(fd));
  }
}

bool withinAny(int dir, const Identities& dirs, bool& failed) {
  failed = false;
  struct stat st;
  if (::fstat(dir, &st) != 0) {
    failed = true;
    return false;
  }
  UniqueFd at;
  for (int here = dir;;) {
    if (dirs.count(identityOf(st))) return true;
    // ".." of a mount's root leads to where it is mounted; of the root, to the root itself.
    UniqueFd up(::openat(here, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt;
    if (!up || ::fstat(up.get(), &upSt) != 0) {
      failed = true;
      return false;
    }
    if (identityOf(upSt) == identityOf(st)) return false;
    at = std::move(up);
    here = at.get();
    st = upSt;
  }
}
