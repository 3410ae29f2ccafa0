#include "util/fs/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>

Error listDir(int dir, const std::string& shown, std::vector<FileStatus>& entries,
              std::vector<std::uint32_t>& order) {
  Error err = readEntries(dir, shown, [&](const char* name, unsigned char) -> Error {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return sysError("lstat", shown + "/" + name, errno);
    }
    entries.push_back(fileStatus(name, st));
    return {};
  });
  if (err) return err;
  // Sort indices, not the records: a wide directory's records are megabytes to move around.
  // std::string compares as unsigned bytes.
  order.resize(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
  return {};
}
