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

// The groups that list name as a member, and gid.
std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups{gid};
  if (name.empty()) return groups;
  if (FILE* db = std::fopen("/etc/group", "re")) {
    while (struct group* entry = ::fgetgrent(db)) {
      for (char** member = entry->gr_mem; member && *member; ++member)
        if (name == *member &&
            std::find(groups.begin(), groups.end(), entry->gr_gid) == groups.end())
          groups.push_back(entry->gr_gid);
    }
    std::fclose(db);
  }
  return groups;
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
  as.drop = true;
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
  as.groups = groupsOf(account.name, gid);
  return as;
}
