#include "app_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>

#include "util/base/fd.h"
#include "util/base/log.h"
#include "util/base/stop.h"
#include "util/fs/bytes.h"

namespace {

long long nowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 0 while the process runs, 1 once it has ended, -1 with errno on a failure.
int hasEnded(int process, int timeoutMs) {
  pollfd fd{process, POLLIN, 0};
  const int n = ::poll(&fd, 1, timeoutMs);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

bool readProcessId(std::string_view text, pid_t& pid) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > INT_MAX)
    return false;
  pid = static_cast<pid_t>(value);
  return true;
}

Error watchApplication(pid_t pid, Application& app) {
  app.pid = pid;
  // Close-on-exec is how a pidfd is always made.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    app.process = UniqueFd(static_cast<int>(fd));
    return {};
  }
  if (errno == ESRCH) return {};
  return sysError("wait", std::to_string(pid), errno);
}

Error waitForQuit(const Application& app, std::chrono::milliseconds limit) {
  if (!app.process) return {};
  const std::string pid = std::to_string(app.pid);
  const long long deadline = nowMs() + limit.count();
  if (hasEnded(app.process.get(), 0) > 0) return {};
  logHandle.line("wait:", "the application (pid " + pid + ") is still running; waiting for it");
  for (;;) {
    if (auto err = stopRequested()) return err;
    const long long left = deadline - nowMs();
    if (left <= 0) return pathError("wait", pid, "the application has not quit");
    // A stop signal interrupts the poll; the loop looks at it first.
    const int ended = hasEnded(app.process.get(), static_cast<int>(left));
    if (ended < 0 && errno != EINTR) return sysError("wait", pid, errno);
    if (ended > 0) {
      logHandle.line("wait:", "the application (pid " + pid + ") has quit");
      return {};
    }
  }
}

Error checkOwner(const Application& app, uid_t uid) {
  if (!app.process) return {};
  const std::string pid = std::to_string(app.pid);
  // The process's real user, as the kernel shows it: "Uid:\treal\teffective\tsaved\tfs".
  std::string status;
  UniqueFd file = openFd(("/proc/" + pid + "/status").c_str(), O_RDONLY);
  struct stat st;
  // Its size reads as 0: read to its end, within a bound.
  const bool read = file && ::fstat(file.get(), &st) == 0 &&
                    !readWhole(file.get(), st, status, "/proc/" + pid + "/status", 64 * 1024);
  // Ended meanwhile: the id may name another process now, and there is nothing to wait for.
  if (hasEnded(app.process.get(), 0) > 0) return {};
  const size_t at = status.find("\nUid:\t");
  unsigned long real = 0;
  if (read && at != std::string::npos) {
    const char* begin = status.data() + at + 6;
    const auto [end, ec] = std::from_chars(begin, status.data() + status.size(), real);
    if (ec == std::errc() && end != begin && real == uid) return {};
  }
  return pathError("wait", pid, "not a process of uid " + std::to_string(uid));
}
