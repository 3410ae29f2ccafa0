#include "util/copy/room.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <deque>
#include <vector>

#include "util/copy/follow.h"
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

// Held by reference while others are added: a deque keeps them where they are.
using Filesystems = std::deque<Filesystem>;

unsigned long long rounded(unsigned long long bytes, unsigned long block) {
  return (bytes + block - 1) / block * block;
}

// The filesystem dev, looked at through dir (a directory on it, a handle will do) when it is met
// first.
Filesystem& filesystemOf(Filesystems& all, int dir, dev_t dev) {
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

// The walk's own judgement of where a destination link leads, for a root run: who could have
// staged what goes through it must own the end, where that lies out of the destination's top
// (follow.h). Behind a link the walk refuses, nothing is counted, nor read.
struct Judge {
  const StagedBy* by = nullptr;  // null: no such judgement
  Identity top{};
  bool refuses(int at, const struct stat& end, const struct stat* endHolder = nullptr) const {
    return by && stagedRefusal(*by, at, top, end, endHolder) != nullptr;
  }
};

// Where the walk writes one file of the source (placeFile): into dir, on the filesystem dev,
// over the regular file old of the name there when there is one. dir is -1 inside a directory
// the walk makes, and held where a followed link leads elsewhere.
struct Landing {
  int dir = -1;
  dev_t dev = 0;
  std::string name;
  bool replacesFile = false;
  struct stat old {};
  UniqueFd held;
};

// Finds where the file name of the destination directory dir (on dev; -1 for one the walk makes)
// is written, following a link there as the walk does. False where the walk fails at it (a
// directory in the way, a link it does not follow): the copy meets that itself, and it counts
// nothing.
bool landFile(int dir, dev_t dev, const std::string& name, const Judge& judge, Landing& at) {
  at.dir = dir;
  at.dev = dev;
  at.name = name;
  if (dir < 0) return true;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) {
    at.replacesFile = true;
    at.old = st;
    return true;
  }
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISLNK(st.st_mode)) return true;  // a node gives way to the file
  UniqueFd endDir;
  std::string endName;
  struct stat end, holder;
  if (followLink(dir, name, name, endDir, endName, end) || S_ISDIR(end.st_mode)) return false;
  if (!S_ISREG(end.st_mode)) return true;  // a link to a node gives way to the file
  // The file it leads to is replaced beside it, on the filesystem of the directory that holds it.
  if (::fstat(endDir.get(), &holder) != 0) return false;
  if (judge.refuses(endDir.get(), end, &holder)) return false;
  at.held = std::move(endDir);
  at.dir = at.held.get();
  at.dev = holder.st_dev;
  at.name = std::move(endName);
  at.replacesFile = true;
  at.old = end;
  return true;
}

// Opens into there the directory that the source's directory name, below the destination's
// directory dir, is copied into, found as the walk finds it (enterDir): the one there, or the
// one a link there leads to where the walk follows it; thereSt becomes its status. there stays
// empty where the walk makes the directory in dir. False where the walk fails at
// it, and nothing below counts.
bool landDir(int dir, const std::string& name, const Judge& judge, UniqueFd& there,
             struct stat& thereSt) {
  there = UniqueFd();
  if (dir < 0) return true;
  there = openDirBeneath(dir, name.c_str());
  const bool followed = !there && errno == ELOOP;
  if (!there) {
    if (errno == ENOENT) return true;
    if (!followed) return false;
    UniqueFd endDir;
    std::string endName;
    struct stat end;
    if (followLink(dir, name, name, endDir, endName, end) || !S_ISDIR(end.st_mode)) return false;
    there = openDirBeneath(endDir.get(), endName.c_str());
  }
  if (!there || ::fstat(there.get(), &thereSt) != 0) return false;
  return !followed || !judge.refuses(there.get(), thereSt);
}

bool sameFile(int srcDir, const std::string& name, const Landing& at) {
  UniqueFd in = openBeneath(srcDir, name.c_str(), O_RDONLY | O_NONBLOCK);
  UniqueFd out = openBeneath(at.dir, at.name.c_str(), O_RDONLY | O_NONBLOCK);
  struct stat inSt, outSt;
  if (!in || !out || ::fstat(in.get(), &inSt) != 0 || ::fstat(out.get(), &outSt) != 0) return false;
  bool same = false;
  return !sameBytes(in.get(), {}, inSt, out.get(), outSt, same) && same;
}

// How closely a survey looks at the destination's files.
enum class Look {
  // Not at all: every file of the source counts as written. Only the destination's directories
  // and its links are looked at, to tell where each file lands.
  bound,
  // Each: a file the destination has already (the source's own) counts nothing, one of the same
  // size counts as maybe, or, where its filesystem's compare is set, as sure if the bytes differ.
  files,
};

// The names of the open destination directory dir that may be links (or whose kind the
// filesystem does not tell), sorted; false where it can't be read (a search-only handle). dir is
// the survey's own descriptor, which the listing moves to its end.
bool linkNames(int dir, std::vector<std::string>& names) {
  Error err = readEntries(dir, {}, [&](const char* name, unsigned char type) -> Error {
    if (type == DT_LNK || type == DT_UNKNOWN) names.emplace_back(name);
    return {};
  });
  std::sort(names.begin(), names.end());
  return !err;
}

// Adds up what the tree needs on each filesystem, each file on the one it lands on, depth first
// with the directories of the current path alone held open. With kept given, the listing of each
// source directory that the walk has not entered yet is kept there for it.
void survey(int src, int dest, Filesystems& all, Look look, KeptListings* kept,
            const Identities& entered, const Staged& staged) {
  struct Level {
    UniqueFd src, dest;  // dest empty where the walk makes the directory
    dev_t dev;
    std::vector<std::string> dirs;  // subdirectories still to go into
    StagedBy by;                    // who could have staged the source directory
  };
  const bool judged = staged.by && ::geteuid() == 0;
  std::vector<Level> levels;
  struct stat st;
  if (::fstat(dest, &st) != 0) return;
  auto enter = [&](UniqueFd s, UniqueFd d, dev_t dev, StagedBy by) {
    Level level{std::move(s), std::move(d), dev, {}, std::move(by)};
    const int srcDir = level.src.get();
    const int destDir = level.dest ? level.dest.get() : -1;
    // A filesystem not met before is met through a directory of the destination on it.
    Filesystem& here = filesystemOf(all, destDir, dev);
    Listing listing;
    struct stat self;
    // What can't be listed is the walk's to meet: not kept, and what was seen of it counts.
    const bool whole =
        !listDir(srcDir, {}, listing.entries, listing.order) && ::fstat(srcDir, &self) == 0;
    // Where the destination's files are not looked at, its links still are: a file written
    // through one lands where it leads.
    std::vector<std::string> links;
    const bool linksKnown = look == Look::files || destDir < 0 || linkNames(destDir, links);
    for (const FileStatus& entry : listing.entries) {
      const struct stat& in = entry.sys;
      if (S_ISDIR(in.st_mode)) {
        level.dirs.push_back(entry.name);
        continue;
      }
      if (!S_ISREG(in.st_mode)) continue;
      const bool lookAtIt = look == Look::files || !linksKnown ||
                            std::binary_search(links.begin(), links.end(), entry.name);
      Landing at;
      StagedBy fileBy;
      if (judged && lookAtIt) {
        fileBy = level.by;
        fileBy.add(in, 0);
      }
      const Judge judge{judged ? &fileBy : nullptr, staged.top};
      if (lookAtIt && !landFile(destDir, dev, entry.name, judge, at)) continue;
      Filesystem& fs = !lookAtIt || at.dev == dev ? here : filesystemOf(all, at.dir, at.dev);
      // The source file itself, hard-linked into the staged tree: up to date.
      if (at.replacesFile && identityOf(at.old) == identityOf(in)) continue;
      const unsigned long long bytes = rounded(bytesCopied(in), fs.block);
      if (look == Look::bound || !at.replacesFile || at.old.st_size != in.st_size)
        fs.sure += bytes;
      else if (!fs.compare)
        fs.maybe += bytes;
      else if (fs.sure <= fs.available && !sameFile(srcDir, entry.name, at))
        fs.sure += bytes;
    }
    if (kept && whole && !entered.count(identityOf(self)))
      kept->keep(identityOf(self), std::move(listing));
    levels.push_back(std::move(level));
  };
  // Descriptors of their own: a listing here must not move the caller's through the directory.
  filesystemOf(all, dest, st.st_dev);
  enter(openBeneath(src, ".", O_RDONLY | O_DIRECTORY), openDirBeneath(dest, "."), st.st_dev,
        judged ? *staged.by : StagedBy{});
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
    StagedBy by;
    struct stat belowSt;
    if (judged) {
      by = level.by;
      if (::fstat(below.get(), &belowSt) != 0) continue;
      by.add(belowSt, 0);
    }
    const Judge judge{judged ? &by : nullptr, staged.top};
    struct stat thereSt;
    if (!landDir(level.dest ? level.dest.get() : -1, name, judge, there, thereSt)) continue;
    if (there) {
      dev = thereSt.st_dev;
      if (judged) by.add(thereSt, 0);
    }
    enter(std::move(below), std::move(there), dev, std::move(by));
  }
}

// The first filesystem that lacks room, told; absent where all have enough.
Error verdict(const Filesystems& all, const std::string& shown) {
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

Error checkRoom(int src, int dest, const std::string& shown, KeptListings& kept,
                const Identities& entered, const Staged& staged) {
  // Every file of the source counted as written, on the filesystem it lands on: where that fits,
  // which is the common case, no file of the destination needs a look.
  {
    Filesystems bound;
    survey(src, dest, bound, Look::bound, &kept, entered, staged);
    if (!verdict(bound, shown)) return {};
  }
  Filesystems all;
  survey(src, dest, all, Look::files, nullptr, entered, staged);
  bool again = false;
  for (auto& fs : all) {
    // Only where it is worth reading: the same-sized files that differ need room too.
    if (fs.sure <= fs.available && fs.sure + fs.maybe > fs.available) fs.compare = again = true;
  }
  if (again) {
    for (auto& fs : all) fs.sure = fs.maybe = 0;
    survey(src, dest, all, Look::files, nullptr, entered, staged);
  }
  return verdict(all, shown);
}

Error checkRoomForFile(int dir, const std::string& name, const struct stat& inSt,
                       const std::string& shown, const Staged& staged) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return {};
  Landing at;
  StagedBy by;
  const bool judged = staged.by && ::geteuid() == 0;
  if (judged) {
    by = *staged.by;
    by.add(inSt, 0);
  }
  if (!landFile(dir, st.st_dev, name, Judge{judged ? &by : nullptr, staged.top}, at)) return {};
  // A file of the same size is compared by the copy itself, and needs no room where it is the
  // same.
  if (at.replacesFile && at.old.st_size == inSt.st_size) return {};
  Filesystems all;
  Filesystem& fs = filesystemOf(all, at.dir, at.dev);
  fs.sure = rounded(bytesCopied(inSt), fs.block);
  return verdict(all, shown);
}
