#pragma once
// The run log: one line per event, each sent whole to standard error and to the day's log file.

#include <sys/types.h>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/base/error.h"
#include "util/base/fd.h"

class Logger {
 public:
  /// The first operand of a line; it carries the source location of the logging call.
  struct First {
    template <class T>
    requires std::is_convertible_v<const T&, std::string_view> First(
        const T& text, SourceSite site = SourceSite::current())
        : text(text), site(site) {}
    std::string_view text;
    SourceSite site;
  };

  /// Writes one line: a header of local date, time and call site, then the operands joined by
  /// single spaces.
  template <class... Rest>
  void line(First first, const Rest&... rest) {
    std::string message(first.text);
    ((message.push_back(' '), append(message, rest)), ...);
    write(first.site, message);
  }

  /// Keeps the next line back and sends it with the one after it, in one write per sink: both stay
  /// whole and in order, for half the system calls. For two lines logged one right after the other.
  void holdNext() { holdNext_ = true; }

  /// Keeps the next line (with one held before it) back in a batch, sent before the next line that
  /// is not batched, or once the batch holds 32 KiB or is 100 ms old. For the lines of entries that
  /// the run leaves alone, where nothing happens between them that a reader of the log could be
  /// waiting for.
  void batchNext() { batchNext_ = true; }

  /// Sends lines to console (not owned) and to file. Standard error and no file until set.
  void attach(int console, UniqueFd file);

  /// Writes one line of fixed text without allocating and without the lock, for the last words
  /// of a process that has run out of memory. The text is written as it is (no escaping).
  void emergency(First first) noexcept;

 private:
  template <class T>
  static void append(std::string& out, const T& operand) {
    if constexpr (std::is_same_v<T, Error>)
      out.append(operand ? *operand : "<nil>");
    else
      out.append(std::string_view(operand));
  }
  void write(const SourceSite& site, std::string_view message);

  std::mutex lock_;
  int console_ = 2;
  UniqueFd file_;
  std::time_t stampSecond_ = -1;  // the second that stamp_ shows
  std::string stamp_;             // "YYYY/MM/DD HH:MM:SS "
  bool holdNext_ = false;
  std::string held_;  // a line kept back by holdNext
  bool batchNext_ = false;
  std::string batch_;  // lines kept back by batchNext
  std::chrono::steady_clock::time_point batchStart_;
};

/// text with every control byte (0x00-0x1f, 0x7f) written as an escape (\n, \t, \r, \x01), so that
/// it stays on one line. A backslash is doubled only where it would otherwise read as the start of
/// an escape; every other byte, UTF-8 and spaces included, is kept as it is.
std::string escapeControls(std::string_view text);

/// The process's one logger.
extern Logger logHandle;

/// The day's log file for a run started at now: /tmp/refitter_YYYYMMDD.log (local date).
std::string runLogPath(std::time_t now);

/// The name of the log file of uid's own in /tmp, for a run whose day's log is not usable:
/// refitter_YYYYMMDD_UID.log.
std::string ownLogName(std::time_t now, uid_t uid);

/// The name of the day's log in the run's state directory, where neither file in /tmp is usable:
/// refitter_YYYYMMDD.log.
std::string stateLogName(std::time_t now);

/// Opens the log file name in the directory dir (AT_FDCWD: name is a path), shown as shown, and
/// attaches it to logHandle. A link, a non-regular file, a file with other names, another user's
/// file or one that others may write is refused, since /tmp is writable by everyone. Failures
/// read "open shown: reason".
[[nodiscard]] Error openRunLogAt(int dir, const std::string& name, const std::string& shown);

/// Opens the day's log file and attaches it to logHandle, as openRunLogAt.
[[nodiscard]] Error openRunLog();

/// The line that tells standard error that the log could not be opened.
std::string logFailureLine(const std::string& message);

/// Logs "err:" and the message of err, naming where it was found: for a level that err passes on
/// its way up (see error.h for who logs a failure).
inline void logPassed(const Error& err) { logHandle.line(Logger::First("err:", err.site()), err); }

/// Logs err, if any, as the step that found it (unless it is shown first above its step; see
/// error.h), and passes it on.
inline Error logged(Error err) {
  if (err && !err.shownAbove()) logPassed(err);
  return err;
}
