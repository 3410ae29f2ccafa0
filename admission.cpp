#include "admission.h"

#include <sys/stat.h>
#include <unistd.h>

#include "policy.h"
#include "root_alone.h"
#include "util/base/log.h"

Error admitRun(const std::string& app, const std::string& key, const std::string& start,
               const RunAs& as, Admission& out) {
  out = {app, key, start};
  if (::geteuid() != 0 || app.empty()) return {};
  const std::vector<AppPolicy> policies = loadPolicies();
  const std::string named = policyPath(app);
  // An invoker named that can't be told (SUDO_UID not an id) is nobody a policy lists.
  const bool invoked = as.drop || !as.refused.empty();
  // For a user, only the application a policy names; root's own run over it or over anything of
  // it is held to that policy's key, so that a run without an invoker is no way around it.
  const AppPolicy* policy = invoked ? policyFor(policies, named) : policyAround(policies, named);
  const std::string who = as.uid ? "uid " + std::to_string(as.uid) : std::string("the invoker");
  if (!policy) {
    if (!invoked) return {};
    return logged(pathError("app", app, "no policy lets " + who + " update it"));
  }
  const Policy& rules = policy->rules;
  if (invoked && !(as.drop && policyAdmits(rules, as.name, as.groupNames)))
    return logged(pathError("app", app, "no policy lets " + who + " update it"));
  if (!key.empty() && policyPath(key) != rules.key)
    return logged(pathError("key", key, "not the key of the policy for " + rules.app));
  if (as.drop && !start.empty() && (rules.start.empty() || policyPath(start) != rules.start))
    return logged(pathError("start", start, "not the start of the policy for " + rules.app));
  logHandle.line("policy:", policy->file, "covers", rules.app + (as.drop ? " for " + as.who : ""));
  out.app = as.drop ? rules.app : named;
  out.key = policy->key;
  out.policyKey = true;
  if (as.drop && !start.empty()) out.start = rules.start;
  return {};
}

std::string notAsRootAfter(const Admission& admitted, const CopyReport& report, const RunAs& as) {
  if (::geteuid() != 0 || as.drop || report.sourceRootsAlone) return {};
  if (report.verified) {
    std::string resolved;
    int missing = 0;
    if (admitted.policyKey || rootAloneRefusal(admitted.key, S_IFREG, resolved, missing).empty())
      return {};
  }
  if (report.stagedBy.empty()) return "the update's source was not read";
  return "the update came from a tree that " + report.stagedBy + " may have staged";
}
