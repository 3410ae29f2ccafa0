#pragma once
// A policy: the text of one file in which the administrator names an application installed for
// the whole system, the key its releases are checked by, and who may update it through sudo or
// pkexec. No I/O, and no input, however damaged, makes it abort or work beyond a bound: what it
// can't read is a failure value.
//
//   # The editor, updated by alice and by the group editors.
//   app   = /opt/editor                    the application's directory
//   key   = /etc/refitter/editor.pub       the minisign public key its releases are signed for
//   users = alice, %editors                user names, %group names or * (anyone)
//   start = /opt/editor/bin/editor         optional: the one program -start may name
//
// Lines are "name = value", each name at most once; blank lines and lines whose first non-blank
// byte is "#" are skipped, and a "#" later in a line is part of its value. Spaces and tabs around
// the name and the value are dropped. The users are separated by commas, blanks or both; a name
// is [A-Za-z0-9_.][A-Za-z0-9_.-]* with an optional final "$", at most 32 bytes. The last line
// may lack its newline: the file is written by hand.
//
// The paths are taken as written, so they must be written plain (plainAbsolutePath): the text the
// administrator reads is then the path the program uses. Everything else is refused, the whole
// file with it: an unknown name, a name given twice, a line that is not "name = value", a path
// that is not plain, a user that is not of the form, an empty list of users, a control character
// (a NUL byte among them; tab is a blank), a missing app, key or users, and a text beyond
// kPolicyMaxBytes. A failure reads "line N: reason" (N from 1), or "\"app\" is missing" and the
// like, or "longer than 65536 bytes"; the caller names the file before it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/base/error.h"

struct Policy {
  std::string app;                 ///< as written: a plain absolute path
  std::string key;                 ///< a plain absolute path
  std::vector<std::string> users;  ///< "name", "%group" or "*", in the order written
  std::string start;               ///< empty: none
  size_t keyLine = 0;              ///< the line that set key, for messages about the key file
  bool operator==(const Policy&) const = default;
};

/// The most bytes a policy's text may take.
inline constexpr size_t kPolicyMaxBytes = 64 * 1024;

/// Reads text into out; on failure out is left as it was.
[[nodiscard]] Error parsePolicy(std::string_view text, Policy& out);

/// Whether path is a plain absolute path: "/" then elements separated by single "/", none empty,
/// "." or "..", no trailing "/", not "/" alone, no NUL.
bool plainAbsolutePath(std::string_view path);

/// Whether the policy lets the user name (with its groups' names) update: a listed name, a listed
/// %group among groups, or "*".
bool policyAdmits(const Policy& p, std::string_view user, const std::vector<std::string>& groups);
