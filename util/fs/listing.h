#pragma once
// Listing one open directory, each entry with its status, in byte order of the names.

#include <cstdint>
#include <string>
#include <vector>

#include "util/base/error.h"
#include "util/fs/status.h"

/// Calls each(name, type) for every entry of the open directory dir but "." and "..", type being
/// the kind readdir gave (DT_UNKNOWN when the filesystem doesn't tell). shown names dir in
/// messages.
template <class Each>
[[nodiscard]] Error readEntries(int dir, const std::string& shown, Each each);

/// The entries of the open directory dir but "." and "..", each with its status taken without
/// following links, and the order of their names in bytes. An entry that is gone before its status
/// is taken is left out. shown names dir in messages.
[[nodiscard]] Error listDir(int dir, const std::string& shown, std::vector<FileStatus>& entries,
                            std::vector<std::uint32_t>& order);

// ---- implementation of the template -------------------------------------------------------

#include <dirent.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

template <class Each>
Error readEntries(int dir, const std::string& shown, Each each) {
  // getdents64 on the descriptor itself: the directory stays open as the parent of what the walk
  // reaches next, and no DIR stream needs a second descriptor.
  alignas(8) char buffer[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("readdir", shown, errno);
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (auto err = each(name, entry->d_type)) return err;
    }
  }
}
