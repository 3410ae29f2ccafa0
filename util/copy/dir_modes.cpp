#include "util/copy/dir_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include "util/fs/listing.h"

DirModes dirModes(mode_t sourceMode, mode_t mask) {
  const mode_t final = sourceMode & (S_ISVTX | 0777) & ~mask;
  return {final | S_IRWXU, final};
}

Error settleDir(int dir, const std::string& shown, const DirModes& modes) {
  if (modes.final == modes.filling && !modes.force) return {};
  struct stat st;
  if (::fstat(dir, &st) != 0) return sysError("chmod", shown, errno);
  if (::fchmod(dir, modes.final | (st.st_mode & S_ISGID)) != 0)
    return sysError("chmod", shown, errno);
  return {};
}

Error settleMade(std::vector<MadeDir>& made, const DirModes& modes) {
  Error first;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    Error err = settleDir(it->fd.get(), it->shown, modes);
    if (err && !first) first = err;
  }
  return first;
}

timespec madeDirClock() {
  // The clock that stamps inodes, so that a birth time is never before it for a new directory.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

MadeCheck checkMadeDir(int dir, mode_t filling, const timespec& before) {
  struct statx stx;
  if (::statx(dir, "", AT_EMPTY_PATH, STATX_UID | STATX_MODE | STATX_BTIME, &stx) != 0)
    return MadeCheck::unknown;
  if (stx.stx_uid != ::geteuid()) return MadeCheck::another;
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    // Filesystems keep times to a second or two at worst; an older directory was not made here.
    return stx.stx_btime.tv_sec + 2 < before.tv_sec ? MadeCheck::another : MadeCheck::ours;
  }
  // No birth time: the directory must at least be empty and have no bits beyond those it was
  // made with, so that filling and settling it hands nobody more than it gave.
  if ((stx.stx_mode & 07777 & ~S_ISGID & ~filling) != 0) return MadeCheck::another;
  UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = listed ? ::fdopendir(listed.get()) : nullptr;
  if (!stream) return MadeCheck::unknown;
  listed.release();
  bool empty = true;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  const int err = errno;
  ::closedir(stream);
  errno = err;
  if (err != 0) return MadeCheck::unknown;
  return empty ? MadeCheck::ours : MadeCheck::another;
}

bool lendDirWrite(int dir, const struct stat& st) {
  constexpr mode_t kLent = S_IWUSR | S_IXUSR;
  const uid_t self = ::geteuid();
  if (self == 0 || st.st_uid != self || (st.st_mode & kLent) == kLent) return false;
  return ::fchmod(dir, (st.st_mode & 07777) | kLent) == 0;
}
