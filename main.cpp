// refitter: waits for an application to quit, lays a staged update over its directory, and logs
// every step to standard error and to the day's log file.

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <unistd.h>

#include "launcher.h"
#include "util/copy.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/options.h"

namespace {

constexpr int kCopyFailed = 1;
constexpr int kLogFailed = 1;
constexpr int kBadCommandLine = 2;

void console(std::string_view text) {
  std::string line(text);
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

// The application gets five seconds to quit before its files are replaced.
void waitForApplication() {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 5;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // A caller that started us through pipes may quit first; a write to its pipe must not end the run.
  ::signal(SIGPIPE, SIG_IGN);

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
    waitForApplication();
    logHandle.line("OS：", "linux");
    logHandle.line("Begin to copy files");
    if (auto err = Copy(src, app)) {
      console(*err);
      logHandle.line("err:", err);
      return kCopyFailed;
    }
    logHandle.line("Files copied.");
  }
  relaunch(run);

  console("Finished.");
  logHandle.line("Finished.");
  return 0;
}
