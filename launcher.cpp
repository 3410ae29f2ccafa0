#include "launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "root_alone.h"
#include "util/base/fd.h"
#include "util/base/log.h"
#include "util/base/path.h"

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
[[noreturn]] void execDetached(const char* program, char* const argv[], char* const envp[],
                               const RunAs& as, int report) {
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
  if (as.drop) {
    if (const int err = dropTo(as)) fail(err);
    // In the user's home, as a login would start it; where the user can't enter it, the root.
    if (as.home.empty() || ::chdir(as.home.c_str()) != 0) {
      if (::chdir("/") != 0) fail(errno);
    }
  }
  ::execve(program, argv, envp);
  fail(errno);
  _exit(127);
}

// The environment of a program started as as says: the run's own, or for an invoker, the run's with
// the user's own HOME, USER, LOGNAME and SHELL, and nothing of the root session that sudo or pkexec
// made (its SUDO_* and PKEXEC_UID, root's MAIL).
std::vector<std::string> environmentFor(const RunAs& as) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!as.drop) {
      env.emplace_back(entry);
      continue;
    }
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with("SUDO_") || name == "PKEXEC_UID" || name == "MAIL" || name == "HOME" ||
        name == "USER" || name == "LOGNAME" || name == "SHELL")
      continue;
    env.emplace_back(entry);
  }
  if (as.drop) {
    env.push_back("HOME=" + (as.home.empty() ? std::string("/") : as.home));
    if (!as.name.empty()) {
      env.push_back("USER=" + as.name);
      env.push_back("LOGNAME=" + as.name);
    }
    env.push_back("SHELL=" + (as.shell.empty() ? std::string("/bin/sh") : as.shell));
  }
  return env;
}

}  // namespace

Error startDetached(const std::string& program, const std::vector<std::string>& args,
                    const RunAs& as, pid_t& pid) {
  // A close-on-exec pipe tells whether exec happened: it closes empty on success and carries
  // errno otherwise. posix_spawn alone reports such failures as success under some emulators.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("exec", program, errno);
  UniqueFd reader(fds[0]), writer(fds[1]);
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environmentFor(as);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid = ::fork();
  if (pid < 0) return sysError("fork", program, errno);
  if (pid == 0) execDetached(program.c_str(), argv.data(), envp.data(), as, writer.get());
  writer = UniqueFd();

  int childErr = 0;
  ssize_t n;
  do n = ::read(reader.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) return sysError("exec", program, childErr);
  // The child is left to run; it is never waited for.
  return {};
}

Error Open(const std::string& uri, const RunAs& as) {
  const std::string program = findOnPath(kOpener);
  if (program.empty()) return pathError("exec", kOpener, "executable file not found in PATH");
  std::string path = program;
  if (!as.drop && ::geteuid() == 0) {
    // Found on a PATH that may name anyone's directories: as root, only what root alone put there.
    int missing = 0;
    if (const std::string why = rootAloneRefusal(program, S_IFREG, path, missing); !why.empty())
      return pathError("exec", kOpener, "not started as root: " + why);
  }
  pid_t pid;
  return startDetached(path, {kOpener, uri}, as, pid);
}

void relaunch(const std::string& what, const RunAs& as) {
  if (what.empty()) return;
  logHandle.line("Ready to run", what);
  // The update itself succeeded; a relaunch that could not start is told, not fatal.
  if (!as.refused.empty())
    logHandle.line("err:", pathError("exec", kOpener, as.refused));
  else if (auto err = Open(what, as))
    logHandle.line("err:", err);
  logHandle.line("Runned", what);
}

void startProgram(const std::string& program, const RunAs& as, const std::string& notAsRoot) {
  logHandle.line("start:", program);
  if (!as.refused.empty()) {
    logHandle.line("err:", pathError("start", program, as.refused));
    return;
  }
  std::string path = program;
  if (!as.drop && ::geteuid() == 0) {
    std::string resolved;
    int missing = 0;
    std::string why = notAsRoot;
    if (why.empty()) why = rootAloneRefusal(program, S_IFREG, resolved, missing);
    if (!why.empty()) {
      // A program that can't be reached at all fails as its exec would.
      logHandle.line("err:", missing ? sysError("exec", program, missing)
                                     : pathError("start", program, "not started as root: " + why));
      return;
    }
    // Run by the path checked, which nobody but root can change since.
    path = resolved;
  }
  pid_t pid = -1;
  if (auto err = startDetached(path, {program}, as, pid)) {
    logHandle.line("err:", err);
    return;
  }
  if (as.drop)
    logHandle.line("started:", program, "as " + as.who + ", pid", std::to_string(pid));
  else
    logHandle.line("started:", program, "pid", std::to_string(pid));
}
