/*
 * Keeps a copy from writing into its own source: a destination directory whose identity is among
 * run.sourceDirs, or that lies within any of them, fails. admitDestDir also records the
 * directory's device and notes it with noteWritten.
 */
#include "util/copy/admit.h"

#include <fcntl.h>
#include <cerrno>

#include "util/fs/beneath.h"

Error refuseSourceDir(const CopyRun& run, const struct stat& st, const std::string& shown) {
  if (run.sourceDirs.count(identityOf(st)))
    return pathError("copy", shown, "destination is inside the source directory");
  return {};
}

Error refuseWithinSource(const CopyRun& run, int dir, const std::string& shown) {
  // With no source directories collected, nothing can contain the destination.
  if (run.sourceDirs.empty()) return {};
  bool failed = false;
  if (withinAny(dir, run.sourceDirs, failed))
    return pathError("copy", shown, "destination is inside the source directory");
  if (failed) return sysError("open", shown, errno);
  return {};
}

Error admitDestDir(CopyRun& run, int dir, const std::string& shown, dev_t& dev) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return sysError("open", shown, errno);
  if (auto err = refuseSourceDir(run, st, shown)) return err;
  dev = st.st_dev;
  const int flags = ::fcntl(dir, F_GETFL);
  // An O_PATH descriptor is reopened readable as "." beneath itself before being noted; if that
  // open fails, nothing is noted, yet the directory is still admitted.
  if (flags >= 0 && (flags & O_PATH) != 0) {
    if (UniqueFd readable = openBeneath(dir, ".", O_RDONLY | O_DIRECTORY))
      noteWritten(run, readable.get(), dev);
  } else {
    noteWritten(run, dir, dev);
  }
  return {};
}
