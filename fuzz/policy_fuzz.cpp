// libFuzzer target for a policy's reader: any bytes read without a crash or a hang; a failure of
// one of the reader's forms, and nothing read into the policy; a policy that reads holds plain
// paths and users of the form, and written out again reads back the same. The plain path test
// agrees with lexical cleaning: a plain path is one that cleaning leaves as it is.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base/path.h"
#include "util/base/policy_format.h"

namespace {

bool cleanAndRooted(std::string_view path) {
  return path.size() > 1 && path[0] == '/' && path.find('\0') == std::string_view::npos &&
         cleanPath(path) == path;
}

bool isUser(std::string_view user) {
  if (user == "*") return true;
  if (user.starts_with('%')) user.remove_prefix(1);
  if (user.empty() || user.size() > 32) return false;
  for (size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.';
    if (word || (i > 0 && c == '-') || (i > 0 && i + 1 == user.size() && c == '$')) continue;
    return false;
  }
  return true;
}

bool isFailureForm(const std::string& why) {
  if (why == "longer than 65536 bytes" || why == "\"app\" is missing" ||
      why == "\"key\" is missing" || why == "\"users\" is missing")
    return true;
  if (!why.starts_with("line ")) return false;
  size_t at = 5;
  while (at < why.size() && why[at] >= '0' && why[at] <= '9') ++at;
  return at > 5 && why[5] != '0' && why.compare(at, 2, ": ") == 0;
}

std::string policyText(const Policy& p) {
  std::string text = "app = " + p.app + "\nkey = " + p.key + "\nusers = ";
  for (size_t i = 0; i < p.users.size(); ++i) text.append(i ? ", " : "").append(p.users[i]);
  text.append("\n");
  if (!p.start.empty()) text.append("start = ").append(p.start).append("\n");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (plainAbsolutePath(text) != cleanAndRooted(text)) std::abort();
  Policy policy;
  policy.app = "untouched";
  if (auto err = parsePolicy(text, policy)) {
    if (!isFailureForm(*err) || policy.app != "untouched" || policy.keyLine) std::abort();
    return 0;
  }
  if (!plainAbsolutePath(policy.app) || !plainAbsolutePath(policy.key) ||
      (!policy.start.empty() && !plainAbsolutePath(policy.start)) || policy.users.empty() ||
      policy.keyLine == 0)
    std::abort();
  for (const std::string& user : policy.users)
    if (!isUser(user)) std::abort();
  Policy again;
  if (parsePolicy(policyText(policy), again)) std::abort();
  if (again.keyLine != 2) std::abort();
  again.keyLine = policy.keyLine;
  if (!(again == policy)) std::abort();
  return 0;
}
