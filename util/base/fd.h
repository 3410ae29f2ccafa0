#pragma once
// Ownership of file descriptors.

#include <sys/types.h>
#include <string_view>

/// Owns one descriptor and closes it when it goes out of scope. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release();
  /// Closes the descriptor now and tells how that went: 0, or the errno of a failed close. A
  /// written file's close is where some filesystems (network, FUSE) report a failed write.
  [[nodiscard]] int close();

 private:
  int fd_ = -1;
};

/// open(2) with O_CLOEXEC always added. On failure the result is empty and errno tells why.
UniqueFd openFd(const char* path, int flags, mode_t mode = 0);

/// openat(2) with O_CLOEXEC always added, as openFd.
UniqueFd openFdAt(int dir, const char* name, int flags, mode_t mode = 0);

/// A second descriptor, close-on-exec, for the same open file. Empty on failure.
UniqueFd dupFd(int fd);

/// Writes all of text to fd, retrying on EINTR and after partial writes. False when a write
/// failed; errno tells why.
bool writeAll(int fd, std::string_view text);
