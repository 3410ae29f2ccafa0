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

// The user's groups as a login gives them, into as: gid, the user's own group (own, where the
// account is known) and those that list name as a member, with their names. Whether gid is one of
// the user's own, as sudo's SUDO_GID must be.
bool groupsOf(const std::string& name, gid_t gid, const gid_t* own, RunAs& as) {
  as.groups = {gid};
  if (own && *own != gid) as.groups.push_back(*own);
  bool ours = !own || *own == gid;
  FILE* db = std::fopen("/etc/group", "re");
  if (!db) return ours;
  while (struct group* entry = ::fgetgrent(db)) {
    bool member = false;
    for (char** m = entry->gr_mem; !name.empty() && m && *m && !member; ++m) member = name == *m;
    ours = ours || (member && entry->gr_gid == gid);
    const bool listed =
        std::find(as.groups.begin(), as.groups.end(), entry->gr_gid) != as.groups.end();
    if (!member && !listed) continue;
    if (!listed) as.groups.push_back(entry->gr_gid);
    if (entry->gr_name) as.groupNames.emplace_back(entry->gr_name);
  }
  std::fclose(db);
  return ours;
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
  as.gid = gid;
  as.name = account.name;
  as.home = account.home;
  as.shell = account.shell;
  const gid_t own = account.gid;
  // sudo gives the user's real group: one of theirs, never root's unless it is.
  const bool ours = groupsOf(account.name, gid, account.found ? &own : nullptr, as);
  if (!ours || (!account.found && gid == 0)) {
    as = RunAs{};
    as.uid = uid;
    as.refused = "not started: SUDO_GID is not a group of uid " + std::to_string(uid);
    return as;
  }
  as.drop = true;
  return as;
}

int dropTo(const RunAs& as) {
  // Groups first, while the process may still set them; then the group, then the user.
  if (::setgroups(as.groups.size(), as.groups.data()) != 0) return errno;
  if (::setresgid(as.gid, as.gid, as.gid) != 0) return errno;
  if (::setresuid(as.uid, as.uid, as.uid) != 0) return errno;
  if (::geteuid() != as.uid || ::getegid() != as.gid || ::setresuid(0, 0, 0) == 0) return EPERM;
  return 0;
}
