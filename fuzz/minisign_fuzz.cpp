// libFuzzer target for the minisign checks: the input is a message, a NUL byte and a signature
// file's text, checked against a fixed key (the one fuzz/regressions/minisign/ was signed with),
// and all of it is read as a public key file too. Whatever it is, each check either passes or
// fails with one of its messages, and a signature that passes fails once the message changes.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/base/minisign.h"

namespace {

constexpr std::string_view kKey =
    "untrusted comment: minisign public key D5A530D7D3AB5464\n"
    "RWRkVKvT1zCl1RKBB6OawmVtvGivN55Cth1eOsJgfIn5R7741se1fJv2\n";

bool oneOf(const std::string& message, std::string_view shown,
           std::initializer_list<std::string_view> reasons) {
  const std::string head = "verify " + std::string(shown) + ": ";
  if (!message.starts_with(head)) return false;
  const std::string_view reason = std::string_view(message).substr(head.size());
  for (std::string_view r : reasons)
    if (reason == r) return true;
  return reason.starts_with("signed by another key (key id ") && reason.size() == 47 &&
         reason.ends_with(")");
}

void check(const MinisignKey& key, std::string_view message, std::string_view signature) {
  std::string comment = "left over";
  const Error err = verifyMinisign(key, message, signature, "sig", comment);
  if (err) {
    if (!comment.empty() || !oneOf(*err, "sig",
                                   {"malformed signature", "unknown signature algorithm",
                                    "signature does not match the manifest",
                                    "trusted comment's signature does not match"}))
      std::abort();
    return;
  }
  // What passed is the text after the prefix on one line of the signature file.
  if (signature.find("trusted comment: " + comment) == std::string_view::npos) std::abort();
  if (message.empty()) return;
  std::string changed(message);
  changed.back() = static_cast<char>(changed.back() ^ 1);
  std::string again;
  const Error changedErr = verifyMinisign(key, changed, signature, "sig", again);
  if (!changedErr || *changedErr != "verify sig: signature does not match the manifest")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MinisignKey fixed;
  if (parseMinisignKey(kKey, "fixed", fixed)) std::abort();

  const size_t nul = input.find('\0');
  const std::string_view message = input.substr(0, nul);
  const std::string_view signature =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  check(fixed, message, signature);

  MinisignKey key;
  const Error keyErr = parseMinisignKey(input, "key", key);
  if (keyErr) {
    if (*keyErr != "verify key: malformed public key") std::abort();
  } else {
    check(key, message, signature);
  }
  return 0;
}
