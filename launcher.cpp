#include "launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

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
[[noreturn]] void execDetached(const char* program, char* const argv[], const RunAs& as,
                               int report) {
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
    // Groups first, while the process may still set them; then the group, then the user, all
    // three ids of each, so that nothing can be taken back.
    if (::setgroups(as.groups.size(), as.groups.data()) != 0) fail(errno);
    if (::setresgid(as.gid, as.gid, as.gid) != 0) fail(errno);
    if (::setresuid(as.uid, as.uid, as.uid) != 0) fail(errno);
    if (::geteuid() != as.uid || ::getegid() != as.gid || ::setresuid(0, 0, 0) == 0) fail(EPERM);
  }
  ::execve(program, argv, environ);
  fail(errno);
  _exit(127);
}

// Whether nobody but root may change the directory or file of status st: root's, and writable by
// neither its group nor others. A sticky directory is no exception: others may move root's files
// into it, and a root run makes files whose bytes the staging user chose.
bool rootsAlone(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why a root run with nobody to start program for must not run it: none where program, walked
// element by element from the root (or the working directory's path), lies in directories that
// nobody but root may change, through links that lie in such directories alone, and is a file of
// root's alone. The path reached, in resolved, is then one that only root can change. missing is
// set where program can't be reached at all.
std::string distrustForRoot(const std::string& program, std::string& resolved, int& missing) {
  std::string whole = program;
  if (whole.empty() || whole.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return "the working directory can't be resolved";
    whole = std::string(cwd) + "/" + whole;
  }
  std::deque<std::string> todo;
  prependElements(todo, whole);
  std::vector<std::string> names;  // the path reached, from the root
  UniqueFd at = openFd("/", O_PATH | O_DIRECTORY);
  int links = 0;
  while (!todo.empty()) {
    const std::string element = std::move(todo.front());
    todo.pop_front();
    struct stat dir;
    if (!at || ::fstat(at.get(), &dir) != 0) return errnoText(errno);
    if (!rootsAlone(dir)) return "a directory on its path may be changed by others than root";
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      at = openFdAt(at.get(), "..", O_PATH | O_DIRECTORY);
      if (!names.empty()) names.pop_back();
      continue;
    }
    struct stat st;
    if (::fstatat(at.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing = errno;
      return errnoText(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // A link in a directory of root's alone is root's choice.
      if (++links > 40) return errnoText(ELOOP);
      char target[4096];
      const ssize_t n = ::readlinkat(at.get(), element.c_str(), target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target))
        return "a link on its path can't be read";
      const std::string text(target, static_cast<size_t>(n));
      if (text.front() == '/') {
        at = openFd("/", O_PATH | O_DIRECTORY);
        names.clear();
      }
      prependElements(todo, text);
      continue;
    }
    names.push_back(element);
    if (todo.empty()) {
      if (!S_ISREG(st.st_mode)) return "not a regular file";
      if (!rootsAlone(st)) return "not a file of root's alone";
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      missing = ENOTDIR;
      return errnoText(ENOTDIR);
    }
    at = openFdAt(at.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  }
  resolved.clear();
  for (const auto& name : names) resolved.append("/").append(name);
  return resolved.empty() ? "not a regular file" : "";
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

  pid = ::fork();
  if (pid < 0) return sysError("fork", program, errno);
  if (pid == 0) execDetached(program.c_str(), argv.data(), as, writer.get());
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
  pid_t pid;
  return startDetached(program, {kOpener, uri}, as, pid);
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

void startProgram(const std::string& program, const RunAs& as) {
  logHandle.line("start:", program);
  if (!as.refused.empty()) {
    logHandle.line("err:", pathError("start", program, as.refused));
    return;
  }
  std::string path = program;
  if (!as.drop && ::geteuid() == 0) {
    std::string resolved;
    int missing = 0;
    if (const std::string why = distrustForRoot(program, resolved, missing); !why.empty()) {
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
