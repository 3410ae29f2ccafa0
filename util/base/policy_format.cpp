/*
 * Parses a policy file's text into a Policy line by line, and answers whether a policy admits a
 * user. parsePolicy splits at newlines, refuses control bytes, skips blank and comment lines, and
 * matches each name against a fixed table. setAt both refuses a repeated name and, after the last
 * line, requires app, key and users. Values are checked by usersOf with isUsersEntry, or by
 * plainAbsolutePath. The Policy is built in a local and reaches out only when the whole text has
 * passed.
 */
#include "util/base/policy_format.h"

#include <algorithm>
#include <array>

namespace {

constexpr size_t kNameMax = 32;

// As a default argument, SourceSite::current() is evaluated where bad is called; badLine passes on
// the site it was given.
Error bad(std::string message, SourceSite site = SourceSite::current()) {
  return Error::made(std::move(message), site);
}

Error badLine(size_t line, std::string_view reason, SourceSite site = SourceSite::current()) {
  std::string message = "line " + std::to_string(line) + ": ";
  message.append(reason);
  return bad(std::move(message), site);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Carriage return counts too, so a file with "\r\n" line ends is refused.
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A user or group name as useradd takes one: [A-Za-z0-9_.][A-Za-z0-9_.-]* and an optional final
// '$', at most kNameMax bytes with it.
bool isAccountName(std::string_view name) {
  if (name.size() > kNameMax) return false;
  // The '$' is taken off after the length check, so it counts toward kNameMax; "$" alone leaves
  // nothing and is refused.
  if (!name.empty() && name.back() == '$') name.remove_suffix(1);
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

bool isUsersEntry(std::string_view entry) {
  // "%" alone and "%*" are refused, as neither "" nor "*" is an account name.
  if (entry == "*") return true;
  if (entry.starts_with('%')) entry.remove_prefix(1);
  return isAccountName(entry);
}

// The entries of a users value, split at runs of commas and blanks.
std::vector<std::string> usersOf(std::string_view value) {
  std::vector<std::string> users;
  const auto separator = [](char c) { return c == ',' || isBlank(c); };
  // "alice,, %ed" gives "alice" and "%ed"; "," gives nothing, which parsePolicy reports as an
  // empty list.
  for (size_t at = 0; at < value.size();) {
    if (separator(value[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < value.size() && !separator(value[end])) ++end;
    users.emplace_back(value.substr(at, end - at));
    at = end;
  }
  return users;
}

}  // namespace

bool plainAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  // Going up to size itself yields a final empty element, so "/a/" is refused like "/a//b".
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == ".." ||
        element.find('\0') != std::string_view::npos)
      return false;
    at = end + 1;
  }
  return true;
}

Error parsePolicy(std::string_view text, Policy& out) {
  if (text.size() > kPolicyMaxBytes)
    return bad("longer than " + std::to_string(kPolicyMaxBytes) + " bytes");
  Policy policy;
  constexpr std::array<std::string_view, 4> kNames = {"app", "key", "users", "start"};
  std::array<size_t, kNames.size()> setAt{};  // the line that set each name; 0: not set
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    // Checked before trimming and skipping, so comment and blank lines with control bytes are
    // refused as well.
    if (std::any_of(raw.begin(), raw.end(), isControl))
      return badLine(lineNo, "a control character");
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    // Split at the first '=', so a value may hold '='; a line with no '=' gets an empty name and
    // is refused.
    const size_t equals = line.find('=');
    const std::string_view name =
        trimmed(line.substr(0, equals == std::string_view::npos ? 0 : equals));
    if (equals == std::string_view::npos || name.empty())
      return badLine(lineNo, "not a \"name = value\" line");
    const auto known = std::find(kNames.begin(), kNames.end(), name);
    if (known == kNames.end()) return badLine(lineNo, "unknown name \"" + std::string(name) + "\"");
    size_t& set = setAt[static_cast<size_t>(known - kNames.begin())];
    if (set) return badLine(lineNo, "\"" + std::string(name) + "\" given twice");
    set = lineNo;
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (name == "users") {
      std::vector<std::string> users = usersOf(value);
      if (users.empty()) return badLine(lineNo, "users: empty");
      for (const std::string& user : users)
        if (!isUsersEntry(user))
          return badLine(lineNo, "users: \"" + user + "\" is not a user name, a %group or *");
      policy.users = std::move(users);
      continue;
    }
    if (!plainAbsolutePath(value))
      return badLine(lineNo, std::string(name) + ": not a plain absolute path");
    if (name == "app") {
      policy.app = value;
    } else if (name == "key") {
      policy.key = value;
      policy.keyLine = lineNo;
    } else {
      policy.start = value;
    }
  }
  for (size_t i = 0; i < 3; ++i)  // app, key and users; start may be left out
    if (!setAt[i]) return bad("\"" + std::string(kNames[i]) + "\" is missing");
  // Moved only after every line and the required names have passed, so a failure leaves out
  // unchanged.
  out = std::move(policy);
  return {};
}

bool policyAdmits(const Policy& p, std::string_view user, const std::vector<std::string>& groups) {
  for (const std::string& entry : p.users) {
    // The first matching entry admits; a "%group" entry is compared only with groups, never with
    // the user's name.
    if (entry == "*") return true;
    if (entry.starts_with('%')) {
      const std::string_view group = std::string_view(entry).substr(1);
      if (std::find(groups.begin(), groups.end(), group) != groups.end()) return true;
    } else if (entry == user) {
      return true;
    }
  }
  return false;
}
