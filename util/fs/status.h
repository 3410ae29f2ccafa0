#pragma once
// The status record of one entry, and its one-line dump for the log.

#include <sys/stat.h>
#include <cstdint>
#include <ctime>
#include <string>

/// The bits of a mode that the copy applies: permissions with set-user-ID, set-group-ID and sticky.
constexpr mode_t kModeBits = 07777;

/// The status of one path, taken without following a final link.
struct FileStatus {
  std::string name;   ///< the last element of the path
  std::int64_t size;  ///< length in bytes
  mode_t mode;        ///< kind and permission bits, with set-user-ID, set-group-ID and sticky
  timespec modTime;   ///< modification time
  struct stat sys;    ///< the record the system returned
};

/// The status of the entry name from its stat record.
FileStatus fileStatus(std::string name, const struct stat& st);

/// One line that shows the five fields of info in order.
std::string statusDump(const FileStatus& info);

/// Device and inode: what tells one entry from another, whatever its names.
struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

inline Identity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
