/*
 * Keeps one open directory for each filesystem the run writes to, so that syncWritten can flush
 * each with syncfs. It also refuses a destination directory whose identity is one of the run's
 * source directories.
 */
#include "util/copy_run.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void noteWritten(CopyRun& run, int dir, dev_t dev) {
  for (const auto& [known, fd] : run.written)
    if (known == dev) return;
  // A handle that can't be read (O_PATH) can't be synced either; another directory will be.
  const int flags = ::fcntl(dir, F_GETFL);
  if (flags < 0 || (flags & O_PATH)) return;
  // A failed dup leaves the device unrecorded, so a later directory on it can still be noted.
  if (UniqueFd fd = dupFd(dir)) run.written.emplace_back(dev, std::move(fd));
}

Error syncWritten(CopyRun& run, const std::string& shown) {
  for (auto& [dev, fd] : run.written) {
    // Stops at the first failure; later filesystems stay unsynced.
    if (::syncfs(fd.get()) != 0) return sysError("sync", shown, errno);
  }
  return {};
}

Error refuseSourceDir(const CopyRun& run, int dir, const std::string& shown, dev_t* dev) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return sysError("open", shown, errno);
  if (dev) *dev = st.st_dev;
  if (run.sourceDirs.count(identityOf(st)))
    return pathError("copy", shown, "destination is inside the source directory");
  return {};
}
