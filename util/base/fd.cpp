/*
 * Wraps raw descriptors so each has exactly one owner that closes it. Also opens, duplicates and
 * writes through descriptors, with close-on-exec set and EINTR retried.
 */
#include "util/base/fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The old descriptor moves into a temporary, so it is closed at the end of this block, after
    // the new one is taken.
    UniqueFd old(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    // A failed close is ignored, and never retried: on Linux the descriptor is gone either way.
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int fd = release();
  // The descriptor is released before closing, so the object is empty whatever close returns;
  // EINTR is reported as 0.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// A lowest number of 3 keeps the copy off standard input, output and error.
UniqueFd dupFd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

UniqueFd openFd(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd openFdAt(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
