#pragma once
// A user's entry in the password database, read as the file /etc/passwd: a static binary has no
// name service to ask.

#include <sys/types.h>
#include <string>

struct Account {
  bool found = false;  ///< /etc/passwd lists the user
  std::string name;
  std::string home;
  std::string shell;  ///< empty where the entry names none
  gid_t gid = 0;      ///< the user's own group
};

/// The first entry of /etc/passwd for uid; found false where there is none or the file can't be
/// read.
Account accountOf(uid_t uid);
