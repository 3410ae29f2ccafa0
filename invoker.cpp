#include "invoker.h"

#include <grp.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/base/account.h"

namespace {

// An id as the environment gives it: decimal digits alone, in range.
bool readId(const char* text, unsigned& id) {
  if (!text || !*text) return false;
  const std::string_view view(text);
  if (view.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value >= 0xffffffffUL) return false;
  id = static_cast<unsigned>(value);
  return true;
}

// The groups that list name as a member, and gid, into as: their ids and their names.
void groupsOf(const std::string& name, gid_t gid, RunAs& as) {
  as.groups = {gid};
  FILE* db = std::fopen("/etc/group", "re");
  if (!db) return;
  while (struct group* entry = ::fgetgrent(db)) {
    bool member = entry->gr_gid == gid;
    for (char** m = entry->gr_mem; !name.empty() && m && *m && !member; ++m) member = name == *m;
    if (!member) continue;
    if (std::find(as.groups.begin(), as.groups.end(), entry->gr_gid) == as.groups.end())
      as.groups.push_back(entry->gr_gid);
    if (entry->gr_name) as.groupNames.emplace_back(entry->gr_name);
  }
  std::fclose(db);
}

}  // namespace

RunAs invokerOf() {
  RunAs as;
  if (::geteuid() != 0) return as;
  const char* variable = std::getenv("SUDO_UID") ? "SUDO_UID" : "PKEXEC_UID";
  const char* text = std::getenv(variable);
  if (!text) return as;
  unsigned uid = 0;
  if (!readId(text, uid)) {
    as.refused = std::string("not started: ") + variable + " is not a user id";
    return as;
  }
  if (uid == 0) return as;
  // Only once all of the user's ids are known: an invoker that can't be told runs nothing.
  as.uid = uid;
  as.who = "uid " + std::to_string(uid) + " (" + variable + ")";
  const Account account = accountOf(uid);
  unsigned gid = 0;
  if (std::string_view(variable) == "SUDO_UID" && std::getenv("SUDO_GID")) {
    if (!readId(std::getenv("SUDO_GID"), gid)) {
      as.refused = "not started: SUDO_GID is not a group id";
      return as;
    }
  } else if (account.found) {
    gid = account.gid;
  } else {
    // Without a group to drop to, the child would keep root's.
    as.refused = "not started: uid " + std::to_string(uid) + " is not in /etc/passwd";
    return as;
  }
  as.drop = true;
  as.gid = gid;
  as.name = account.name;
  as.home = account.home;
  as.shell = account.shell;
  groupsOf(account.name, gid, as);
  return as;
}
