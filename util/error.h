#pragma once
// The failure value every fallible operation returns.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

/// Absent on success; otherwise the one message text that callers read and pass up unchanged.
using Error = std::optional<std::string>;

/// The system's description of errnum, with its first letter in lower case ("no such file or directory").
std::string errnoText(int errnum);

/// "op path: reason", the form of every failure of a call on one path. Each of these builders
/// remembers where it was called (see madeAt).
Error sysError(std::string_view op, std::string_view path, int errnum,
               std::source_location site = std::source_location::current());

/// "op path: reason" with a reason that is not an errno description.
Error pathError(std::string_view op, std::string_view path, std::string_view reason,
                std::source_location site = std::source_location::current());

/// "symlink target path: reason", the form of a failure to make a link.
Error linkError(std::string_view target, std::string_view path, int errnum,
                std::source_location site = std::source_location::current());

/// Where the failure err was found: the call site of the builder that made it, when err is the
/// last failure made; else fallback. The log names it on every line that passes the failure on.
std::source_location madeAt(const Error& err, std::source_location fallback);
