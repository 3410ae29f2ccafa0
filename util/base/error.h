#pragma once
// The failure value every fallible operation returns, and the rule for who logs it.
//
// Who logs a failure. The step that finds a failure logs it once, with `logged` (log.h), as it
// returns it; every level of the walk that the failure passes on its way up logs it again
// (`logPassed`), and the run logs it last. So one failure leaves one "err:" line for its step,
// one per directory level above it and one for the run, each naming where it was found. The
// rooms of util/base and util/fs never log: the copy room that called them is the step that
// found the failure. One kind is older than this rule and kept as it is: a failure to make a
// directory or a link, to move a file's bytes, or a stop is shown first by the level above its
// step. Its builder marks it so (`shownAbove`), and `logged` passes it on without a line.

#include <optional>
#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
/// Where in the code something happened: the standard's type where the library has it.
using SourceSite = std::source_location;
#else
/// Where in the code something happened, for a compiler whose library lacks std::source_location
/// (clang 14 with libstdc++ 12, the fuzz build): the same calls, from the compilers' builtins.
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(),
                                      const char* function = __builtin_FUNCTION(),
                                      unsigned line = __builtin_LINE()) {
    SourceSite site;
    site.file_ = file;
    site.function_ = function;
    site.line_ = line;
    return site;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr const char* function_name() const { return function_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

/// Absent on success; otherwise a failure: its message text, the one thing callers read and pass
/// up unchanged, and the place in the code where it was found, which the log names.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullopt_t) {}

  /// A failure with the text message, found at site. The builders below give the usual forms.
  static Error made(std::string message, SourceSite site, bool shownAbove = false);

  explicit operator bool() const { return failed_; }
  bool has_value() const { return failed_; }
  const std::string& operator*() const { return message_; }
  const std::string* operator->() const { return &message_; }
  bool operator==(std::nullopt_t) const { return !failed_; }

  /// Where the failure was found: the call site of the builder that made it.
  const SourceSite& site() const { return site_; }
  /// Whether the level above the step that found it is the first to log it (see above).
  bool shownAbove() const { return shownAbove_; }

 private:
  bool failed_ = false;
  bool shownAbove_ = false;
  std::string message_;
  SourceSite site_;
};

/// The system's description of errnum, with its first letter in lower case ("no such file or
/// directory").
std::string errnoText(int errnum);

/// "op path: reason", the form of every failure of a call on one path.
Error sysError(std::string_view op, std::string_view path, int errnum,
               SourceSite site = SourceSite::current());

/// "op path: reason" with a reason that is not an errno description.
Error pathError(std::string_view op, std::string_view path, std::string_view reason,
                SourceSite site = SourceSite::current());

/// "symlink target path: reason", the form of a failure to make a link.
Error linkError(std::string_view target, std::string_view path, int errnum,
                SourceSite site = SourceSite::current());

/// "symlink target path: reason" with a reason that is not an errno description.
Error linkError(std::string_view target, std::string_view path, std::string_view reason,
                SourceSite site = SourceSite::current());
