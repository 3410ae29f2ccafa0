// refitter: waits for an application to quit, lays a staged update over its directory, and logs
// every step to standard error and to the day's log file.

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>
#include <span>
#include <string_view>

#include "launcher.h"
#include "util/base/fd.h"
#include "util/base/log.h"
#include "util/base/options.h"
#include "util/base/stop.h"
#include "util/copy.h"

namespace {

constexpr int kCopyFailed = 1;
constexpr int kStopped = 1;
constexpr int kOutOfMemory = 1;
constexpr int kLogFailed = 1;
constexpr int kBadCommandLine = 2;

void console(std::string_view text) {
  // A message naming a path with a newline in it is still one line.
  std::string line = escapeControls(text);
  line.push_back('\n');
  // Nobody may be reading any more; the run goes on all the same.
  (void)writeAll(STDOUT_FILENO, line);
}

// Points closed standard descriptors at /dev/null, so that no file opened later takes their
// numbers and receives console output by mistake.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    UniqueFd null = openFd("/dev/null", O_RDWR);
    if (null.get() == fd) null.release();
  }
}

// The application gets five seconds to quit before its files are replaced. A stop signal ends the
// wait at once: the caught signal interrupts the sleep, and the flag is looked at before each one
// (one that lands between the look and the sleep is seen when the sleep ends, before any copying).
Error waitForApplication() {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 5;
  for (;;) {
    if (auto err = stopRequested()) return err;
    if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != EINTR) break;
  }
  return stopRequested();
}

// The end of a run that failed: the message on the console and in the log.
int failed(const Error& err, int status) {
  console(*err);
  logHandle.line("err:", err);
  return status;
}

// Called by operator new when the heap is exhausted. No exception may leave it (the program is
// built without them), and nothing here may allocate: prebuilt text, straight to the descriptors.
[[noreturn]] void outOfMemory() {
  logHandle.emergency("err: out of memory");
  (void)writeAll(STDOUT_FILENO, "out of memory\n");
  _exit(kOutOfMemory);
}

}  // namespace

int main(int argc, char** argv) {
  // The updater outlives the application and the terminal that started it: a closed terminal
  // (SIGHUP) or a caller's pipe that is gone (SIGPIPE) must not end the run, and a file past the
  // size limit fails as a write (EFBIG) instead of killing the process (SIGXFSZ).
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGINT and SIGTERM end the run at its next step, with a message.
  watchStopSignals();
  std::set_new_handler(outOfMemory);
  fillStandardDescriptors();

  if (auto err = openRunLog()) {
    (void)writeAll(STDERR_FILENO, logFailureLine(*err));
    return kLogFailed;
  }

  std::array<Option, 3> options{{
      {"src", "Source directory path.", {}},
      {"app", "Destination directory path", {}},
      {"run", "Open the application?", {}},
  }};
  const std::string_view program = argc > 0 && argv[0] ? argv[0] : "refitter";
  std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  OptionsOutcome outcome = readOptions(options, args);
  if (outcome.result == OptionsResult::help) {
    (void)writeAll(STDERR_FILENO, usageText(program, options));
    return 0;
  }
  if (outcome.result == OptionsResult::bad) {
    (void)writeAll(STDERR_FILENO, outcome.message + "\n" + usageText(program, options));
    return kBadCommandLine;
  }
  const std::string& src = options[0].value;
  const std::string& app = options[1].value;
  const std::string& run = options[2].value;

  console("Please wait...");
  if (!src.empty() && !app.empty()) {
    if (auto err = waitForApplication()) return failed(err, kStopped);
    logHandle.line("OS：", "linux");
    logHandle.line("Begin to copy files");
    // A stop during the copy comes back as its failure.
    if (auto err = Copy(src, app)) return failed(err, kCopyFailed);
    logHandle.line("Files copied.");
  }
  // A run told to stop opens nothing.
  if (auto err = stopRequested()) return failed(err, kStopped);
  relaunch(run);

  console("Finished.");
  logHandle.line("Finished.");
  return 0;
}
