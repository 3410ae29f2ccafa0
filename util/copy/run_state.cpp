#include "util/copy/run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

void noteWritten(CopyRun& run, int dir, dev_t dev) {
  for (const auto& [known, fd] : run.toSync)
    if (known == dev) return;
  // A handle that can't be read (O_PATH) can't be synced either; another directory will be.
  const int flags = ::fcntl(dir, F_GETFL);
  if (flags < 0 || (flags & O_PATH)) return;
  if (UniqueFd fd = dupFd(dir)) run.toSync.emplace_back(dev, std::move(fd));
}

Error syncWritten(CopyRun& run, const std::string& shown) {
  for (auto& [dev, fd] : run.toSync) {
    if (::syncfs(fd.get()) != 0) return sysError("sync", shown, errno);
  }
  return {};
}
