/*
 * Reads a small file whole through a descriptor opened beneath a directory, maps a file mode to
 * the manifest's kind, turns a change time into nanoseconds and splits a relative path at its last
 * slash. DirsBelow reaches a directory by its path below the application's top one element at a
 * time, each element opened beneath the one before. It keeps the descriptors it opened in a map
 * keyed by path prefix, so later calls resume from the nearest held prefix. Every directory on the
 * way, the top included, is refused with EPERM where others may rename entries in it.
 */
#include "util/copy/release_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "util/base/path.h"
#include "util/copy/entry_states.h"
#include "util/fs/beneath.h"

namespace {

// Directories held open at once while reaching the entries of a record.
constexpr size_t kOpenDirs = 64;

using Kind = ManifestEntry::Kind;

}  // namespace

Error readBeneath(int dir, const char* name, off_t limit, const std::string& shown,
                  std::string& out) {
  // O_NONBLOCK keeps a fifo standing at the name from blocking the open.
  UniqueFd in = openBeneath(dir, name, O_RDONLY | O_NONBLOCK);
  struct stat st;
  // A failed open and a failed fstat are both reported as "open", with the errno of whichever step
  // failed.
  if (!in || ::fstat(in.get(), &st) != 0) return sysError("open", shown, errno);
  return readWhole(in.get(), st, out, shown, limit);
}

Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::dir;
  if (S_ISLNK(mode)) return Kind::link;
  if (S_ISFIFO(mode)) return Kind::fifo;
  if (S_ISSOCK(mode)) return Kind::socket;
  if (S_ISBLK(mode)) return Kind::block;
  if (S_ISCHR(mode)) return Kind::character;
  // Anything not matched above counts as a file, regular files included.
  return Kind::file;
}

long long ctimeOf(const struct stat& st) {
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

std::pair<std::string, std::string> splitRel(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  // "c" gives {"", "c"}, the top and the name; "a/b/c" gives {"a/b", "c"}.
  if (slash == std::string::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

int DirsBelow::get(const std::string& rel) {
  struct stat st;
  // The top is checked again on every call, and the descriptor returned is the caller's own, not
  // one held in the map.
  if (rel.empty()) {
    if (::fstat(top_, &st) != 0) return -1;
    if (othersMayRenameIn(st)) return errno = EPERM, -1;
    return top_;
  }
  if (auto it = open_.find(rel); it != open_.end()) return it->second.get();
  // The nearest directory on the way that is held, then the rest one element at a time.
  int at = -1;
  size_t from = 0;
  // Tries the prefixes from the longest: for "a/b/c", "a/b" and then "a", stopping at the first
  // one held.
  for (size_t end = rel.rfind('/'); end != std::string::npos && at < 0;
       end = end == 0 ? std::string::npos : rel.rfind('/', end - 1)) {
    if (auto it = open_.find(rel.substr(0, end)); it != open_.end())
      at = it->second.get(), from = end + 1;
  }
  // Nothing on the way is held, so the walk starts at the top, after the same rename check.
  if (at < 0 && (at = get({})) < 0) return -1;
  for (;;) {
    const size_t slash = rel.find('/', from);
    const std::string name = rel.substr(from, slash - from);
    UniqueFd fd = openBeneath(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
    if (othersMayRenameIn(st)) return errno = EPERM, -1;
    // Clearing drops every held directory, the parent included; the parent is no longer needed
    // once the child is open, and the child is inserted after the clear.
    if (open_.size() >= kOpenDirs) open_.clear();
    const std::string key = rel.substr(0, slash);
    at = fd.get();
    open_[key] = std::move(fd);
    // The map owns the returned descriptor, and a later get may clear the map, so a caller must
    // not keep the descriptor across another get.
    if (slash == std::string::npos) return at;
    from = slash + 1;
  }
}

std::string DirsBelow::shown(const std::string& rel) const { return joinPath(topShown_, rel); }
