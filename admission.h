#pragma once
// What a root run may do for whoever asked for it: the administrator's policy decides, never the
// command line (policy.h).

#include <string>

#include "invoker.h"
#include "util/base/error.h"
#include "util/copy.h"

/// What the run's copy and its end use, once admitted.
struct Admission {
  std::string app;         ///< the destination: the policy's own text where one covers the run
  std::string key;         ///< the key file the release must be signed by; empty: none asked for
  std::string start;       ///< the program -start names, as the run may start it
  bool policyKey = false;  ///< key is a policy's: the administrator vouches for it
};

/// Admits a run over app (empty where the run copies nothing) that asks for key and start, as
/// as says who asked. A root run with an invoker may update only an application that a policy
/// names and lists the invoker in, with that policy's key, and start only the policy's start; a
/// root run without one is held to the key of a policy that names its application. Other runs
/// take what they asked for. Failures, before anything is changed: "app D: no policy lets uid N
/// update it", "key K: not the key of the policy for D", "start P: not the start of the policy
/// for D".
[[nodiscard]] Error admitRun(const std::string& app, const std::string& key,
                             const std::string& start, const RunAs& as, Admission& out);

/// Why a root run with nobody to start programs for must not start -start as root once its copy
/// has reported report: empty where nothing the application now holds from this run could have
/// come from anyone but root or the publisher of a release that a key of root's checked (a
/// policy's key, or a key file of root's alone), and for every other run.
std::string notAsRootAfter(const Admission& admitted, const CopyReport& report, const RunAs& as);
