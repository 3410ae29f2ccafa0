#pragma once
// The administrator's policies for applications installed system-wide: which users may have a
// root run update each one, with which key, and what it may start for them. Read from
// /etc/refitter/apps.d/*.conf, and only where nobody but root could have written them.

#include <string>
#include <vector>

#include "util/base/policy_format.h"

inline constexpr char kPolicyDir[] = "/etc/refitter/apps.d";

struct AppPolicy {
  Policy rules;
  std::string file;  ///< where it was read, for messages
  std::string key;   ///< the key file's path as reached: one that only root can change
};

/// The policies that count, in the order of their files' names. A file that does not count is
/// logged with why ("policy F: line 3: unknown name \"keys\""): one that doesn't read, that is not
/// a regular file of root's alone, whose key is not, or that names an application an earlier file
/// names already. A folder that is not root's alone, with every directory above it, counts for
/// nothing (logged); a folder that isn't there holds no policy.
std::vector<AppPolicy> loadPolicies();

/// path as a policy names it: absolute (a relative one taken from the working directory) and
/// lexically clean.
std::string policyPath(const std::string& path);

/// The policy for the application at app (as policyPath gives it), or none.
const AppPolicy* policyFor(const std::vector<AppPolicy>& policies, const std::string& app);

/// The policy for the application at app or for the nearest one that holds it, or none.
const AppPolicy* policyAround(const std::vector<AppPolicy>& policies, const std::string& app);
