#include "util/copy/set_id.h"

#include <initializer_list>

mode_t grantableMode(mode_t mode, const struct stat& source, const struct stat& copy) {
  if (source.st_uid == 0) return mode;
  if (source.st_uid != copy.st_uid) mode &= ~S_ISUID;
  if (source.st_gid != copy.st_gid) mode &= ~S_ISGID;
  return mode;
}

bool readableBy(const struct stat& source, uid_t uid, gid_t gid) {
  if (uid == 0 || (source.st_mode & S_IROTH) != 0) return true;
  if (source.st_uid == uid) return (source.st_mode & S_IRUSR) != 0;
  return source.st_gid == gid && (source.st_mode & S_IRGRP) != 0;
}

uid_t linkAuthor(const struct stat& link, const struct stat& holder, uid_t self) {
  if (self != 0) return static_cast<uid_t>(-1);  // only root makes links of another owner
  for (uid_t owner : {link.st_uid, holder.st_uid})
    if (owner != 0) return owner;
  return static_cast<uid_t>(-1);
}
