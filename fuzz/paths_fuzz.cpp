// libFuzzer target for path cleaning and joining, against a plain reference: the input is two
// texts separated by the first NUL byte.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/base/path.h"

namespace {

// Cleaning by splitting into elements and keeping a stack of them.
std::string referenceClean(std::string_view path) {
  // A rooted path keeps its slash and drops any ".." that would climb above it; an unrooted one
  // keeps it, so "a/../../b" gives "../b" and "/../b" gives "/b".
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> stack;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." cancels only a real element, never an earlier "..", so "../.." stays as it is.
      if (!stack.empty() && stack.back() != "..")
        stack.pop_back();
      else if (!rooted)
        stack.push_back(element);
      continue;
    }
    stack.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(stack[i]);
  }
  // Nothing left, as for "" or "a/..", cleans to ".".
  return out.empty() ? "." : out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkClean(const std::string& cleaned) {
  check(!cleaned.empty());
  check(cleaned.find("//") == std::string::npos);
  // No "." element survives, except when the whole result is ".".
  check(cleaned == "." || (cleaned.find("/./") == std::string::npos && !cleaned.starts_with("./") &&
                           !cleaned.ends_with("/.")));
  check(cleaned == "/" || !cleaned.ends_with("/"));
  // Cleaning a clean path must change nothing.
  check(cleanPath(cleaned) == cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string a(input.substr(0, nul));
  // Without a NUL byte, b is empty.
  std::string b(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  const std::string cleaned = cleanPath(a);
  checkClean(cleaned);
  check(cleaned == referenceClean(a));

  const std::string joined = joinPath(a, b);
  checkClean(joined);
  // Joining is cleaning a, a slash and b, or b alone when a is empty; an empty b leaves the clean
  // a.
  check(joined == referenceClean(a.empty() ? b : a + "/" + b));
  return 0;
}
