#include "util/fs/acl.h"

#include <sys/xattr.h>
#include <cerrno>

bool newModesMayDiffer(int dir) {
  if (::fgetxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0) return true;
  // No such attribute, or no ACLs on this filesystem at all.
  return errno != ENODATA && errno != EOPNOTSUPP && errno != ENOTSUP;
}
