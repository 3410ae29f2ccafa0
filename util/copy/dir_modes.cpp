#include "util/copy/dir_modes.h"

#include <sys/stat.h>
#include <cerrno>

DirModes dirModes(mode_t sourceMode, mode_t mask) {
  const mode_t final = sourceMode & (S_ISVTX | 0777) & ~mask;
  return {final | S_IRWXU, final};
}

Error settleDir(int dir, const std::string& shown, const DirModes& modes) {
  if (modes.final == modes.filling) return {};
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
