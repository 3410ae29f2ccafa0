#include "util/copy/state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "util/base/account.h"
#include "util/base/log.h"
#include "util/base/stop.h"
#include "util/fs/beneath.h"

namespace {

// Why the directory of status st may not hold the state or lead to it: none where it is root's or
// the run's user's and nobody else may write it.
const char* distrust(const struct stat& st, bool last) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && (last || st.st_uid != 0)) return "not trusted: owned by another user";
  // A sticky directory on the way (/tmp) lets nobody rename or remove what is the run's own in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0))
    return "not trusted: its group or others may write it";
  return nullptr;
}

Error openPath(const std::string& path, StateDir& dir);

}  // namespace

Error openStateDir(StateDir& dir) {
  const uid_t self = ::geteuid();
  if (self == 0) return openPath("/var/lib/refitter", dir);
  // A user that /etc/passwd does not list keeps its state in /tmp instead.
  const std::string home = accountOf(self).home;
  if (!home.empty() && home.front() == '/') {
    // A user without a home that can hold it (a service's "/nonexistent", one that others may
    // write) keeps its state in a directory of its own in /tmp instead, which nobody else may
    // take over there.
    if (auto err = openPath(home + "/.local/state/refitter", dir); !err) return err;
  }
  return openPath("/tmp/refitter-state-" + std::to_string(self), dir);
}

namespace {

Error openPath(const std::string& path, StateDir& dir) {
  UniqueFd at = openFd("/", O_RDONLY | O_DIRECTORY);
  if (!at) return sysError("open", "/", errno);
  std::string shown;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    shown.append("/").append(element);
    const bool last = start > path.size();
    UniqueFd next = openBeneath(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY);
    if (!next && errno == ENOENT) {
      if (::mkdirat(at.get(), element.c_str(), 0700) != 0 && errno != EEXIST)
        return sysError("mkdir", shown, errno);
      next = openBeneath(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY);
    }
    struct stat st;
    if (!next || ::fstat(next.get(), &st) != 0) return sysError("open", shown, errno);
    if (const char* why = distrust(st, last)) return pathError("open", shown, why);
    at = std::move(next);
  }
  dir.fd = std::move(at);
  dir.shown = path;
  return {};
}

}  // namespace

std::string stateName(const std::string& key, const char* suffix) {
  std::string name;
  for (char c : key) {
    if (c == '%')
      name.append("%25");
    else if (c == '/')
      name.append("%2f");
    else
      name.push_back(c);
  }
  // Room for the suffix within a name's 255 bytes.
  constexpr size_t kLongest = 200;
  if (name.size() > kLongest) {
    unsigned long long hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "-%016llx", hash);
    name.resize(kLongest - std::string_view(tail).size());
    name.append(tail);
  }
  return name + suffix;
}

namespace {

// The secret the lock file starts with, made by the first run that opens it: the bytes a path locks
// are found by a hash of it and the path, so that nobody who can't read the file can choose a path
// whose bytes are another's (and so hold up every run). Read and made under a lock of the whole
// file, which two runs starting at once both take.
bool saltOf(int lock, std::string& salt) {
  // Held by another run only while it reads or makes the secret: waited for, a stop aside.
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || stopRequested()) return false;
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  salt.assign(16, '\0');
  ssize_t n = ::pread(lock, salt.data(), salt.size(), 0);
  bool ok = n == static_cast<ssize_t>(salt.size());
  if (!ok && n == 0) {
    ok = ::getrandom(salt.data(), salt.size(), 0) == static_cast<ssize_t>(salt.size()) &&
         ::pwrite(lock, salt.data(), salt.size(), 0) == static_cast<ssize_t>(salt.size()) &&
         ::fdatasync(lock) == 0;
  }
  const int err = errno;
  // Still held, it would keep every later look at the secret waiting, this run's own too.
  if (::flock(lock, LOCK_UN) != 0) return false;
  errno = ok ? 0 : (err ? err : EIO);
  return ok;
}

}  // namespace

Error lockDestination(const StateDir& dir, const std::string& key, const std::string& shown,
                      UniqueFd& held, bool wait) {
  // One byte of one file for each path, found by its hash: shared for every directory above key,
  // exclusive for key itself. Open-file-description locks, so that they go with the process,
  // whatever else it opens or closes; taken in the order of their bytes, so that two runs never
  // wait for each other. Two paths of one hash only wait for each other for nothing.
  struct Want {
    off_t at;
    short type;
  };
  std::vector<std::string> paths{"/"};
  for (size_t at = key.find('/', 1); at != std::string::npos; at = key.find('/', at + 1))
    paths.push_back(key.substr(0, at));
  if (key != "/") paths.push_back(key);
  const std::string name = "locks";
  const std::string lockShown = dir.shown + "/" + name;
  UniqueFd lock = openBeneath(dir.fd.get(), name.c_str(), O_RDWR | O_CREAT, 0600);
  if (!lock) return sysError("open", lockShown, errno);
  std::string salt;
  if (!saltOf(lock.get(), salt)) return sysError("read", lockShown, errno);
  std::vector<Want> wants;
  for (size_t i = 0; i < paths.size(); ++i) {
    unsigned long long hash = 14695981039346656037ull;  // FNV-1a, of the secret then the path
    for (unsigned char c : salt + paths[i]) hash = (hash ^ c) * 1099511628211ull;
    const short type = i + 1 == paths.size() ? F_WRLCK : F_RDLCK;
    // Past the secret's bytes, which the whole-file lock alone guards.
    wants.push_back({static_cast<off_t>(4096 + hash % (1ull << 60)), type});
  }
  std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
    return a.at != b.at ? a.at < b.at : a.type == F_WRLCK;
  });
  bool told = false;
  off_t last = -1;
  for (const Want& want : wants) {
    if (want.at == last) continue;  // the stronger of the two came first
    last = want.at;
    struct flock range {};
    range.l_type = want.type;
    range.l_whence = SEEK_SET;
    range.l_start = want.at;
    range.l_len = 1;
    while (::fcntl(lock.get(), F_OFD_SETLK, &range) != 0) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR)
        return sysError("lock", lockShown, errno);
      if (!wait) return {};  // held elsewhere: held stays empty
      if (!told) {
        logHandle.line("wait:", shown, "is being updated by another run; waiting for it");
        told = true;
      }
      if (auto err = stopRequested()) return err;
      const timespec pause{0, 50 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (told) logHandle.line("wait:", shown, "the other run has ended");
  held = std::move(lock);
  return {};
}
