#include "launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "util/base/fd.h"
#include "util/base/log.h"

extern char** environ;

namespace {

constexpr const char* kOpener = "xdg-open";

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first directory of PATH that holds an executable file named name; an empty entry means
// the working directory.
std::string findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || !*path) return {};
  std::string_view rest = path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? "." : dir);
    candidate.append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// In the child between fork and exec: only async-signal-safe calls. Any failure is written to
// report as an errno value.
[[noreturn]] void execOpener(const std::string& program, char* const argv[], int report) {
  auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    _exit(127);
  };
  // A session of its own: closing the updater's terminal or ending its process group must not
  // take the application with it.
  if (::setsid() < 0) fail(errno);
  // The updater ignores SIGPIPE, and an ignored signal stays ignored across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) fail(errno);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(null, fd) < 0) fail(errno);
  // Descriptors the updater itself was handed without close-on-exec go no further.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program.c_str(), argv, environ);
  fail(errno);
  _exit(127);
}

}  // namespace

Error Open(const std::string& uri) {
  const std::string program = findOnPath(kOpener);
  if (program.empty()) return pathError("exec", kOpener, "executable file not found in PATH");

  // A close-on-exec pipe tells whether exec happened: it closes empty on success and carries
  // errno otherwise. posix_spawn alone reports such failures as success under some emulators.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("exec", program, errno);
  UniqueFd reader(fds[0]), writer(fds[1]);
  std::string arg0 = kOpener, arg1 = uri;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork", program, errno);
  if (pid == 0) execOpener(program, argv, writer.get());
  writer = UniqueFd();

  int childErr = 0;
  ssize_t n;
  do n = ::read(reader.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) return sysError("exec", program, childErr);
  // The opener is left to run; it is never waited for.
  return {};
}

void relaunch(const std::string& what) {
  if (what.empty()) return;
  logHandle.line("Ready to run", what);
  // The update itself succeeded; a relaunch that could not start is told, not fatal.
  if (auto err = Open(what)) logHandle.line("err:", err);
  logHandle.line("Runned", what);
}
