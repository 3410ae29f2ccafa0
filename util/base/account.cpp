/*
 * Finds the first /etc/passwd entry whose uid matches, by reading the file directly with
 * fgetpwent.
 */
#include "util/base/account.h"

#include <pwd.h>
#include <cstdio>

Account accountOf(uid_t uid) {
  Account account;
  FILE* db = std::fopen("/etc/passwd", "re");
  if (!db) return account;
  while (struct passwd* entry = ::fgetpwent(db)) {
    if (entry->pw_uid != uid) continue;
    // Null fields become empty strings, since a std::string can't be built from a null pointer.
    account = {true, entry->pw_name ? entry->pw_name : "", entry->pw_dir ? entry->pw_dir : "",
               entry->pw_shell ? entry->pw_shell : "", entry->pw_gid};
    break;
  }
  std::fclose(db);
  return account;
}
