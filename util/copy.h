#pragma once
// The tree copy: lays a file, a link or a directory with everything below it over a destination.

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "util/error.h"

/// The status of one path, taken without following a final link.
struct FileStatus {
  std::string name;    ///< the last element of the path
  std::int64_t size;   ///< length in bytes
  mode_t mode;         ///< kind and permission bits, with set-user-ID, set-group-ID and sticky
  timespec modTime;    ///< modification time
  struct stat sys;     ///< the record the system returned
};

/// The status of the entry name from its stat record.
FileStatus fileStatus(std::string name, const struct stat& st);

/// One line that shows the five fields of info in order.
std::string statusDump(const FileStatus& info);

/// Copies src over dest, logging each step; stops at the first failure and returns it. What was
/// written before a failure stays.
[[nodiscard]] Error Copy(const std::string& src, const std::string& dest);
