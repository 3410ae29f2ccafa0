/*
 * Builds the list of per-application update policies from a policy folder that only root can
 * change. It reads each ".conf" file that is a regular file of root's alone and parses it. It then
 * checks that the key file it names is root's alone too, and keeps at most one policy per
 * application path. A file that fails any check is logged and skipped, so a bad file never stops
 * the others from loading. Lookups then pick a policy by exact application path or by the nearest
 * folder above it.
 */
#include "policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "root_alone.h"
#include "util/base/error.h"
#include "util/base/fd.h"
#include "util/base/log.h"
#include "util/base/path.h"
#include "util/fs/bytes.h"
#include "util/fs/listing.h"

namespace {

// A refusal is only logged; the caller goes on to the next file.
void refuse(const std::string& file, const std::string& why) {
  logHandle.line(*pathError("policy", file, why));
}

// The file name in the folder dir, opened without following a link and read whole, where it is a
// regular file of root's alone no longer than a policy may be (shown names it in messages): the
// reason otherwise.
std::string readTrusted(int dir, const std::string& name, const std::string& shown,
                        std::string& text) {
  UniqueFd file = openFdAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // With O_NOFOLLOW, ELOOP means the name itself is a symbolic link; O_NONBLOCK keeps a pipe
  // planted there from hanging the open.
  if (!file) return errno == ELOOP ? "not trusted: a link" : errnoText(errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return errnoText(errno);
  if (!S_ISREG(st.st_mode) || !rootsAlone(st)) return "not trusted: not a file of root's alone";
  // The size is checked before anything is read, and readWhole gets the same cap in case the file
  // grows after the fstat.
  if (st.st_size > static_cast<off_t>(kPolicyMaxBytes))
    return "longer than " + std::to_string(kPolicyMaxBytes) + " bytes";
  if (Error err = readWhole(file.get(), st, text, shown, kPolicyMaxBytes)) return *err;
  return {};
}

}  // namespace

std::string policyPath(const std::string& path) {
  // A relative path is joined to the working directory; if that can't be read, the relative path
  // is only cleaned.
  if (path.empty() || path.front() == '/') return cleanPath(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return cleanPath(path);
  return cleanPath(std::string(cwd) + "/" + path);
}

const AppPolicy* policyFor(const std::vector<AppPolicy>& policies, const std::string& app) {
  for (const auto& policy : policies)
    if (policy.rules.app == app) return &policy;
  return nullptr;
}

// Example: with policies for /opt and /opt/app, the app /opt/app/bin matches both and gets
// /opt/app, the longer one; /opt/apps matches only /opt, since the byte after /opt/app is 's', not
// '/'.
const AppPolicy* policyAround(const std::vector<AppPolicy>& policies, const std::string& app) {
  const AppPolicy* found = nullptr;
  for (const auto& policy : policies) {
    const std::string& named = policy.rules.app;
    // The nearest: the longest named path that is app or holds it.
    if ((app == named || (app.starts_with(named) && app[named.size()] == '/')) &&
        (!found || named.size() > found->rules.app.size()))
      found = &policy;
  }
  return found;
}

std::vector<AppPolicy> loadPolicies() {
  std::vector<AppPolicy> policies;
  std::string folder;
  int missing = 0;
  if (std::string why = rootAloneRefusal(kPolicyDir, S_IFDIR, folder, missing); !why.empty()) {
    // A policy folder that simply does not exist means no policies and no message; any other
    // refusal is logged.
    if (missing != ENOENT) refuse(kPolicyDir, "not trusted: " + why);
    return policies;
  }
  // Reached by the path checked, which only root can change.
  UniqueFd dir = openFd(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  std::vector<std::string> names;
  Error listed =
      dir ? readEntries(dir.get(), kPolicyDir,
                        [&](const char* name, unsigned char) {
                          const std::string_view view(name);
                          // Skips hidden names and a bare ".conf", which has nothing before the
                          // suffix.
                          if (view.front() != '.' && view.size() > 5 && view.ends_with(".conf"))
                            names.emplace_back(view);
                          return Error{};
                        })
          : sysError("open", kPolicyDir, errno);
  if (listed) {
    logHandle.line(*listed);
    return policies;
  }
  // Sorted so that the order is fixed: of two files naming the same application, the one that
  // sorts first is kept.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string file = std::string(kPolicyDir) + "/" + name;
    std::string text;
    if (std::string why = readTrusted(dir.get(), name, file, text); !why.empty()) {
      refuse(file, why);
      continue;
    }
    AppPolicy policy;
    policy.file = file;
    if (Error err = parsePolicy(text, policy.rules)) {
      refuse(file, *err);
      continue;
    }
    int keyMissing = 0;
    if (std::string why = rootAloneRefusal(policy.rules.key, S_IFREG, policy.key, keyMissing);
        !why.empty()) {
      refuse(file, "line " + std::to_string(policy.rules.keyLine) + ": key " + policy.rules.key +
                       ": not trusted: " + why);
      continue;
    }
    if (const AppPolicy* earlier = policyFor(policies, policy.rules.app)) {
      refuse(file, "a second policy for " + policy.rules.app + " (also " + earlier->file + ")");
      continue;
    }
    policies.push_back(std::move(policy));
  }
  return policies;
}
