#include "util/fs/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "util/fs/beneath.h"
#include "util/fs/listing.h"

bool removeEntry(int dir, const char* name, const Identity* expected) {
  if (expected) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (identityOf(st) != *expected) {
      errno = ESTALE;
      return false;
    }
    // A name that is not a directory may be swapped before the unlink: whoever could swap it could
    // have removed it too. A directory is checked again once open, below.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
  } else if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) {
    return true;
  } else if (errno != EISDIR && errno != EPERM) {
    return false;
  }
  // A directory: emptied depth first with a level per directory on the current path.
  // The run's own directories that it made read-only are opened up to be emptied.
  auto openUp = [](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
      (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  };
  struct Level {
    UniqueFd fd;
    std::string name;  // in the level above
  };
  std::vector<Level> levels;
  UniqueFd first = openBeneath(dir, name, O_RDONLY | O_DIRECTORY);
  if (!first) return false;
  if (expected) {
    struct stat st;
    if (::fstat(first.get(), &st) != 0) return false;
    if (identityOf(st) != *expected) {
      errno = ESTALE;
      return false;
    }
  }
  openUp(first.get());
  levels.push_back({std::move(first), name});
  while (!levels.empty()) {
    std::string subdir;
    const int here = levels.back().fd.get();
    Error err = readEntries(here, {}, [&](const char* entry, unsigned char type) -> Error {
      if (type != DT_DIR && ::unlinkat(here, entry, 0) == 0) return {};
      if (::unlinkat(here, entry, AT_REMOVEDIR) == 0) return {};
      subdir = entry;  // not empty: go into it, and list this one again afterwards
      return Error::made({}, SourceSite::current());
    });
    if (!subdir.empty()) {
      ::lseek(here, 0, SEEK_SET);
      UniqueFd down = openBeneath(here, subdir.c_str(), O_RDONLY | O_DIRECTORY);
      if (!down) return false;
      openUp(down.get());
      levels.push_back({std::move(down), subdir});
      continue;
    }
    if (err) return false;
    const std::string done = levels.back().name;
    levels.pop_back();
    const int parent = levels.empty() ? dir : levels.back().fd.get();
    if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    if (!levels.empty()) ::lseek(levels.back().fd.get(), 0, SEEK_SET);
  }
  return true;
}
