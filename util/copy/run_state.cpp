/*
 * Tracks per-run work shared by the copy. noteWritten keeps at most one duplicated handle per
 * device in toSync, and syncWritten syncs each one, stopping at the first failure. giveBackLent
 * restores lent modes and empties the list, so a second call does nothing. checkRoomFirst moves
 * the pending room out before checking.
 */
#include "util/copy/run_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "util/base/log.h"
#include "util/copy/room.h"

bool isNoted(const CopyRun& run, dev_t dev) {
  for (const auto& [known, fd] : run.toSync)
    if (known == dev) return true;
  return false;
}

void noteWritten(CopyRun& run, int fd, dev_t dev) {
  if (isNoted(run, dev)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH)) return;
  if (UniqueFd copy = dupFd(fd)) run.toSync.emplace_back(dev, std::move(copy));
}

Error syncWritten(CopyRun& run, const std::string& shown) {
  for (auto& [dev, fd] : run.toSync) {
    if (::syncfs(fd.get()) != 0) return sysError("sync", shown, errno);
  }
  return {};
}

Error giveBackLent(CopyRun& run) {
  Error first;
  for (auto it = run.lent.rbegin(); it != run.lent.rend(); ++it) {
    if (::fchmod(it->fd.get(), it->mode) != 0 && !first)
      first = sysError("chmod", it->shown, errno);
  }
  run.lent.clear();
  return first;
}

Error checkRoomFirst(CopyRun& run) {
  if (!run.room.src) return {};
  CopyRun::PendingRoom room = std::move(run.room);
  // The moved-from room is reset so that src is empty: any later call returns at the first test,
  // and the check runs at most once.
  run.room = {};
  return logged(checkRoom(room.src.get(), room.dest.get(), room.shown, run.listings, run.entered,
                          {&run.topStagedBy, run.destTop}));
}
