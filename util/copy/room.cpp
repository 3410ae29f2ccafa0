#include "util/copy/room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>

#include <string_view>
#include <vector>

#include "util/fs/beneath.h"
#include "util/fs/bytes.h"
#include "util/fs/kept_listings.h"
#include "util/fs/listing.h"

namespace {

struct Filesystem {
  dev_t dev;
  unsigned long long sure = 0;   // bytes the new and resized files need, in whole blocks
  unsigned long long maybe = 0;  // and those of the same size, should they differ
  unsigned long block = 4096;
  unsigned long long available = 0;
  bool compare = false;  // the second look: same-sized files are compared
};

unsigned long long rounded(unsigned long long bytes, unsigned long block) {
  return (bytes + block - 1) / block * block;
}

Filesystem& filesystemOf(std::vector<Filesystem>& all, int dir, dev_t dev) {
  for (auto& fs : all)
    if (fs.dev == dev) return fs;
  Filesystem fs;
  fs.dev = dev;
  struct statvfs vfs;
  if (::fstatvfs(dir, &vfs) == 0) {
    fs.block = vfs.f_frsize ? vfs.f_frsize : 4096;
    // Root may use the blocks kept back for it.
    const auto blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    fs.available = static_cast<unsigned long long>(blocks) * fs.block;
  } else {
    fs.available = ~0ull;  // not known: no refusal on a guess
  }
  all.push_back(fs);
  return all.back();
}

bool sameFile(int srcDir, int destDir, const char* name) {
  UniqueFd in = openBeneath(srcDir, name, O_RDONLY | O_NONBLOCK);
  UniqueFd out = openBeneath(destDir, name, O_RDONLY | O_NONBLOCK);
  struct stat inSt, outSt;
  if (!in || !out || ::fstat(in.get(), &inSt) != 0 || ::fstat(out.get(), &outSt) != 0) return false;
  bool same = false;
  return !sameBytes(in.get(), {}, inSt, out.get(), outSt, same) && same;
}

// Adds up what the tree needs on each filesystem, depth first with the directories of the
// current path alone held open. Where a filesystem's compare is set, files of the same size are
// compared, and those that differ count as sure. With kept given, each source directory's listing
// is kept there for the walk.
void survey(int src, int dest, std::vector<Filesystem>& all, bool sourceOnly, KeptListings* kept) {
  struct Level {
    UniqueFd src, dest;  // dest empty where the destination has nothing yet
    dev_t dev;
    std::vector<std::string> dirs;  // subdirectories still to go into
  };
  std::vector<Level> levels;
  struct stat st;
  if (::fstat(dest, &st) != 0) return;
  auto enter = [&](UniqueFd s, UniqueFd d, dev_t dev) {
    Level level{std::move(s), std::move(d), dev, {}};
    const int srcDir = level.src.get();
    const int destDir = level.dest ? level.dest.get() : -1;
    // A filesystem not met before is met through a directory of the destination on it.
    Filesystem& fs = filesystemOf(all, destDir, dev);
    Listing listing;
    struct stat self;
    // What can't be listed is the walk's to meet: not kept, and what was seen of it counts.
    const bool whole =
        !listDir(srcDir, {}, listing.entries, listing.order) && ::fstat(srcDir, &self) == 0;
    for (const FileStatus& entry : listing.entries) {
      const struct stat& in = entry.sys;
      if (S_ISDIR(in.st_mode)) {
        level.dirs.push_back(entry.name);
        continue;
      }
      if (!S_ISREG(in.st_mode)) continue;
      const char* name = entry.name.c_str();
      const unsigned long long bytes = rounded(bytesCopied(in), fs.block);
      struct stat out;
      if (destDir < 0 || ::fstatat(destDir, name, &out, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(out.st_mode) || out.st_size != in.st_size) {
        fs.sure += bytes;
      } else if (identityOf(out) != identityOf(in)) {
        if (!fs.compare)
          fs.maybe += bytes;
        else if (fs.sure <= fs.available && !sameFile(srcDir, destDir, name))
          fs.sure += bytes;
      }
    }
    if (kept && whole) kept->keep(identityOf(self), std::move(listing));
    levels.push_back(std::move(level));
  };
  // Descriptors of their own: a listing here must not move the caller's through the directory.
  filesystemOf(all, dest, st.st_dev);
  enter(openBeneath(src, ".", O_RDONLY | O_DIRECTORY), sourceOnly ? UniqueFd() : dupFd(dest),
        st.st_dev);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.dirs.empty()) {
      levels.pop_back();
      continue;
    }
    const std::string name = std::move(level.dirs.back());
    level.dirs.pop_back();
    UniqueFd below = openBeneath(level.src.get(), name.c_str(), O_RDONLY | O_DIRECTORY);
    if (!below) continue;
    UniqueFd there;
    dev_t dev = level.dev;
    if (level.dest) {
      there = openDirBeneath(level.dest.get(), name.c_str());
      struct stat thereSt;
      if (there && ::fstat(there.get(), &thereSt) == 0)
        dev = thereSt.st_dev;
      else
        there = UniqueFd();
    }
    enter(std::move(below), std::move(there), dev);
  }
}

Error verdict(const std::vector<Filesystem>& all, const std::string& shown) {
  for (const auto& fs : all) {
    if (fs.sure > fs.available) {
      return pathError("copy", shown,
                       "not enough room: " + std::to_string(fs.sure) + " bytes needed, " +
                           std::to_string(fs.available) + " available");
    }
  }
  return {};
}

}  // namespace

Error checkRoom(int src, int dest, const std::string& shown, KeptListings& kept) {
  // The whole source counted as written, on the top's filesystem: where that fits, which is the
  // common case, nothing of the destination needs a look.
  {
    std::vector<Filesystem> whole;
    survey(src, dest, whole, true, &kept);
    if (whole.size() == 1 && whole.front().sure <= whole.front().available) return {};
  }
  std::vector<Filesystem> all;
  survey(src, dest, all, false, nullptr);
  bool again = false;
  for (auto& fs : all) {
    // Only where it is worth reading: the same-sized files that differ need room too.
    if (fs.sure <= fs.available && fs.sure + fs.maybe > fs.available) fs.compare = again = true;
  }
  if (again) {
    for (auto& fs : all) fs.sure = fs.maybe = 0;
    survey(src, dest, all, false, nullptr);
  }
  return verdict(all, shown);
}

Error checkRoomForFile(int dir, const std::string& name, const struct stat& inSt,
                       const std::string& shown) {
  std::vector<Filesystem> all;
  struct stat st, there;
  if (::fstat(dir, &st) != 0) return {};
  // A file of the same size is compared by the copy itself, and needs no room where it is the
  // same.
  if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
      there.st_size == inSt.st_size)
    return {};
  Filesystem& fs = filesystemOf(all, dir, st.st_dev);
  fs.sure = rounded(bytesCopied(inSt), fs.block);
  return verdict(all, shown);
}
