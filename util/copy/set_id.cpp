/*
 * Decides which set-ID bits a copy keeps, and whether a given user and group could read a source
 * file, from stat fields alone.
 */
#include "util/copy/set_id.h"

mode_t grantableMode(mode_t mode, const struct stat& source, const struct stat& copy) {
  if (source.st_uid == 0) return mode;
  if (source.st_uid != copy.st_uid) mode &= ~S_ISUID;
  if (source.st_gid != copy.st_gid) mode &= ~S_ISGID;
  return mode;
}

bool readableBy(const struct stat& source, uid_t uid, gid_t gid) {
  if (uid == 0 || (source.st_mode & S_IROTH) != 0) return true;
  // An owner match decides by the owner bit alone: mode 0040 with matching uid and gid returns
  // false.
  if (source.st_uid == uid) return (source.st_mode & S_IRUSR) != 0;
  return source.st_gid == gid && (source.st_mode & S_IRGRP) != 0;
}
