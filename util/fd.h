#pragma once
// Ownership of file descriptors.

#include <string_view>
#include <sys/types.h>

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

 private:
  int fd_ = -1;
};

/// open(2) with O_CLOEXEC always added. On failure the result is empty and errno tells why.
UniqueFd openFd(const char* path, int flags, mode_t mode = 0);

/// Writes all of text to fd, retrying on EINTR and after partial writes. False when a write
/// failed; errno tells why.
bool writeAll(int fd, std::string_view text);
