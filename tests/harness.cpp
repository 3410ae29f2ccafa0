#include "harness.h"

#include "emulator.h"
#include "util/base/log.h"
#include "util/copy/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

std::string scratchBase() {
  static const std::string base = [] {
    const char* env = std::getenv("REFITTER_TEST_SCRATCH");
    std::string path = env && *env ? env : "/var/tmp/refitter-tests";
    // The suite makes the base before its cases and removes it after them. A test binary run on
    // its own finds none: the base it makes goes again when it ends, unless another case is in it.
    if (::mkdir(path.c_str(), 0755) == 0) {
      static std::string made;
      made = path;
      std::atexit([] { ::rmdir(made.c_str()); });
    }
    return path;
  }();
  return base;
}

// Root's state directory, where runs as root keep their journals and locks.
constexpr const char* kRootState = "/var/lib/refitter";

// The folder of the administrator's policies and their keys: each case has its own.
constexpr const char* kEtc = "/etc/refitter";

// A file or folder of the case's laid over the machine's in a run's mount namespace.
struct Bind {
  std::string from, over;
};

// What a root run of the case at root sees in the machine's place: its case's state directory
// (.state) and /etc/refitter (.etc/refitter), and where the case made the test user known, its
// copies of the user databases and its own /etc/sudoers.d (in .etc). Reckoned before the fork.
std::vector<Bind> caseBinds(const std::string& root) {
  std::vector<Bind> binds = {{root + "/.state", kRootState}, {root + "/.etc/refitter", kEtc}};
  struct stat st;
  if (::lstat((root + "/.etc/passwd").c_str(), &st) == 0) {
    for (const char* name : {"passwd", "group", "shadow", "sudoers.d"})
      binds.push_back({root + "/.etc/" + name, std::string("/etc/") + name});
  }
  return binds;
}

// Makes this process's /tmp the directory dir, in a mount namespace of its own, with binds laid
// over what they name: the runs of one case share their journals and policies, and no case's runs
// finish another's or read another's policies, nor the machine's. Runs between fork and exec:
// system calls only.
bool enterPrivateTmp(const std::string& dir, const std::vector<Bind>& binds) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) return false;
  for (const auto& bind : binds)
    if (::mount(bind.from.c_str(), bind.over.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return true;
}

// Makes the case's /etc/refitter, as a policy must find it: root's, 0755, with apps.d in it.
void makeEtc(const std::string& root) {
  for (const std::string& dir :
       {root + "/.etc", root + "/.etc/refitter", root + "/.etc/refitter/apps.d"}) {
    if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
  }
}

// Where the run's log went when /tmp is shared: the day's file in the real /tmp.
std::string sharedLogPath() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "/tmp/refitter_%Y%m%d.log", &tm);
  return buf;
}

std::string logsIn(const std::string& dir) {
  std::string text;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename();
    if (name.starts_with("refitter_") && name.ends_with(".log") && entry.is_regular_file(ec) &&
        !entry.is_symlink(ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) text += slurp(file);
  return text;
}

// Makes openat2 fail with ENOSYS in this process and in what it executes, as a kernel before 5.6
// would, and checks that it does. Runs between fork and exec: system calls only.
bool denyOpenat2() {
#if defined(__x86_64__)
  constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      // Calls of another ABI are not the program's: let them be.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  return ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) < 0 && errno == ENOSYS;
}

struct Running {
  pid_t pid = -1;
  int out = -1, err = -1;
  Clock::time_point start;
  std::function<void(pid_t)> onFirstOutput;
  Result result;
};

int streamFd(Stream stream, int pipeWrite) {
  switch (stream) {
    case Stream::pipe:
    case Stream::brokenPipe:
      return pipeWrite;
    case Stream::devFull:
      return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    case Stream::devNull:
      return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    case Stream::closed:
      return -1;
  }
  return -1;
}

Running start(const Spawn& spawn, const std::string& root, const std::string& tmp) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argvText = spawn.prefix;
  const std::string argv0 = spawn.argv0.empty() ? binary() : spawn.argv0;
  for (const char* const* e = kEmulator; *e; ++e) argvText.push_back(*e);
  if (emulated()) {
    // The emulator takes the program's own name with -0, then the program.
    argvText.insert(argvText.end(), {"-0", argv0, binary()});
  } else {
    // A prefix command runs the program by its path.
    argvText.push_back(spawn.prefix.empty() ? argv0 : binary());
  }
  for (const auto& arg : spawn.args) argvText.push_back(arg);
  if (!spawn.command.empty()) argvText = spawn.command;
  // What to exec: the command, the prefix's command, else the emulator where there is one, else
  // the program.
  const std::string program = !spawn.command.empty()  ? spawn.command.front()
                              : !spawn.prefix.empty() ? onPath(spawn.prefix.front())
                              : emulated()            ? argvText.front()
                                                      : binary();
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  auto overridden = [&](std::string_view entry) {
    for (const auto& e : spawn.env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(e).substr(0, e.find('=') + 1))
        return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) envText.push_back(*e);
  for (const auto& e : spawn.env) envText.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool isolate = privateTmp();
  std::vector<Bind> binds;
  if (isolate) {
    ::mkdir((root + "/.state").c_str(), 0700);
    makeEtc(root);
    binds = caseBinds(root);
  }
  const bool withoutOpenat2 = (spawn.noOpenat2 || noOpenat2Everywhere()) && !emulated();

  Running running;
  running.onFirstOutput = spawn.onFirstOutput;
  running.start = running.result.start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (isolate && !enterPrivateTmp(tmp, binds)) _exit(121);
    if (::chdir(root.c_str()) != 0) _exit(122);
    int fds[3] = {streamFd(spawn.in, -1), streamFd(spawn.out, outPipe[1]),
                  streamFd(spawn.err, errPipe[1])};
    // Move everything out of the way of 0, 1 and 2 before placing them.
    int high[3];
    for (int i = 0; i < 3; ++i) high[i] = fds[i] < 0 ? -1 : ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < 3; ++i) {
      if (high[i] < 0)
        ::close(i);
      else
        ::dup2(high[i], i);
    }
    // The program starts with nothing but what a user's shell would give it.
    ::close_range(3, ~0U, 0);
    if (spawn.extraFd) ::open("/dev/zero", O_RDONLY);
    if (spawn.unprivileged && harness::root()) {
      const uid_t user = spawn.uid ? spawn.uid : kNobody;
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) _exit(123);
    }
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [resource, value] : spawn.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) _exit(124);
    }
    for (auto [resource, soft] : spawn.softLimits) {
      rlimit limit;
      if (::getrlimit(resource, &limit) != 0) _exit(124);
      limit.rlim_cur = soft;
      if (::setrlimit(resource, &limit) != 0) _exit(124);
    }
    if (withoutOpenat2 && !denyOpenat2()) _exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  running.pid = pid;
  running.out = outPipe[0];
  running.err = errPipe[0];
  if (spawn.out == Stream::brokenPipe) {
    ::close(running.out);
    running.out = -1;
  }
  if (spawn.err == Stream::brokenPipe) {
    ::close(running.err);
    running.err = -1;
  }
  return running;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Collects the output of every running program until all have exited. A run ends when its
// piped output has closed, or, with no pipe, when it has been reaped.
void finish(std::vector<Running>& runs) {
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::vector<bool> reaped(runs.size(), false);
  bool timedOut = false;
  for (size_t left = runs.size(); left > 0;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, bool>> owner;  // run index, is stdout
    bool pipeless = false;                       // a run whose exit only waitpid can tell
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].out >= 0) fds.push_back({runs[i].out, POLLIN, 0}), owner.push_back({i, true});
      if (runs[i].err >= 0) fds.push_back({runs[i].err, POLLIN, 0}), owner.push_back({i, false});
      if (!reaped[i] && runs[i].out < 0 && runs[i].err < 0) pipeless = true;
    }
    if (!timedOut && Clock::now() > deadline) {
      timedOut = true;
      for (size_t i = 0; i < runs.size(); ++i)
        if (!reaped[i]) ::kill(runs[i].pid, SIGKILL);
      ADD_FAILURE() << "the program did not finish within 90 s";
      for (auto& run : runs) {
        if (run.out >= 0) ::close(run.out), run.out = -1;
        if (run.err >= 0) ::close(run.err), run.err = -1;
      }
    }
    if (::poll(fds.data(), fds.size(), pipeless ? 10 : 1000) > 0) {
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Running& run = runs[owner[k].first];
        char buf[65536];
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
          double& first = owner[k].second ? run.result.firstOut : run.result.firstErr;
          const bool firstBytes = first < 0;
          if (firstBytes) first = since(run.start);
          (owner[k].second ? run.result.out : run.result.err).append(buf, static_cast<size_t>(n));
          if (firstBytes && owner[k].second && run.onFirstOutput) run.onFirstOutput(run.pid);
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[k].fd);
          (owner[k].second ? run.out : run.err) = -1;
          if (run.out < 0 && run.err < 0) run.result.seconds = since(run.start);
        }
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      Running& run = runs[i];
      if (reaped[i] || run.out >= 0 || run.err >= 0) continue;
      int status = 0;
      pid_t done;
      while ((done = ::waitpid(run.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (done == 0) continue;
      reaped[i] = true;
      --left;
      if (run.result.seconds == 0) run.result.seconds = since(run.start);
      if (done < 0)
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      else
        run.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

}  // namespace

const char* binary() { return REFITTER_BIN; }

Spawn args(std::vector<std::string> list) {
  Spawn spawn;
  spawn.args = std::move(list);
  return spawn;
}

bool emulated() { return kEmulator[0] != nullptr; }

bool noOpenat2Everywhere() {
  static const bool set = [] {
    const char* env = std::getenv("REFITTER_TEST_NO_OPENAT2");
    return env && *env && !emulated();
  }();
  return set;
}

bool endedWithinWait(const Result& run, const Result& waiting) {
  using std::chrono::duration;
  return run.start <= waiting.start && waiting.firstErr >= 0 &&
         run.start + duration<double>(run.seconds) <
             waiting.start + duration<double>(waiting.firstErr);
}

bool root() { return ::geteuid() == 0; }

bool sanitized() {
#ifdef REFITTER_SANITIZED
  return true;
#else
  return false;
#endif
}

std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    std::string candidate(rest.substr(0, colon));
    candidate.append("/").append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

bool privateTmp() {
  static const bool can = [] {
    // A binary under /tmp (a build tree there) would be hidden by the private /tmp itself.
    if (!root() || std::string_view(binary()).starts_with("/tmp/")) return false;
    // The mount points of the cases' own state directories and policies (the suite's fixture
    // removes them after, where it made them; a binary run on its own leaves them).
    ::mkdir("/var/lib", 0755);
    ::mkdir(kRootState, 0700);
    if (::mkdir(kEtc, 0755) == 0) ::chmod(kEtc, 0755);
    const std::vector<Bind> binds = {{"/var/tmp", kRootState}, {"/var/tmp", kEtc}};
    pid_t pid = ::fork();
    if (pid == 0) _exit(enterPrivateTmp("/var/tmp", binds) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return can;
}

bool noSudo(std::string& why) {
  if (!root())
    why = "needs root: the test user and its sudo rule live in the runs' mount namespaces";
  else if (emulated())
    why = "under an emulator, sudo would run the emulator, not the program";
  else if (!privateTmp())
    why = "the runs get no mount namespaces of their own";
  else if (::access("/usr/bin/sudo", X_OK) != 0)
    why = "sudo is not installed (/usr/bin/sudo)";
  return !why.empty();
}

Spawn sudo(const std::string& program, std::vector<std::string> args) {
  Spawn s;
  // In a session of its own, sudo finds no terminal (the tester's): it then runs the program on
  // the spawn's own descriptors, with no pseudo-terminal between (Debian's use_pty).
  s.command = {"/usr/bin/setsid", "-w", "/usr/bin/sudo", "-n", program};
  s.command.insert(s.command.end(), args.begin(), args.end());
  s.unprivileged = true;
  s.uid = kTestUser;
  return s;
}

bool noStrace(std::string& why) {
  if (emulated())
    why = "under an emulator, strace would see the emulator's calls, not the program's";
  else if (onPath("strace").empty())
    why = "strace is not installed";
  return !why.empty();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

void snapshotInto(const std::string& root, const std::string& rel, Snapshot& out) {
  const std::string at = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(at.c_str(), &st) != 0) return;
  Entry& entry = out[rel];
  entry.mode = st.st_mode;
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  entry.uid = st.st_uid;
  if (S_ISREG(st.st_mode)) {
    entry.size = st.st_size;
    entry.content = slurp(at);
  } else if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    entry.content.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(at.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) snapshotInto(root, rel.empty() ? name : rel + "/" + name, out);
  }
}

}  // namespace

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  snapshotInto(root, "", out);
  return out;
}

std::string describe(const Entry& e) {
  char head[128];
  std::snprintf(head, sizeof head, "mode %o inode %llu owner %u size %lld", e.mode,
                static_cast<unsigned long long>(e.ino), e.uid, static_cast<long long>(e.size));
  return head + (S_ISLNK(e.mode) ? " -> " + e.content : std::string());
}

std::string snapshotDifference(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [rel, entry] : before) {
    auto it = after.find(rel);
    if (it == after.end())
      out += "gone: /" + rel + "\n";
    else if (!(it->second == entry))
      out += "changed: /" + rel + " (" + describe(entry) + ", now " + describe(it->second) +
             (it->second.content != entry.content ? ", other bytes" : "") + ")\n";
  }
  for (const auto& [rel, entry] : after)
    if (!before.count(rel)) out += "new: /" + rel + "\n";
  return out;
}

pid_t childOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

long openCallNumber(const std::string& trace, const std::string& text, std::string& call) {
  call = "openat2";
  if (const long n = callNumber(trace, call, text)) return n;
  call = "openat";
  return callNumber(trace, call, text);
}

Spawn traced(Spawn spawn, const std::vector<std::string>& options, bool seccomp) {
  spawn.prefix = {"strace", "-f", "-qq"};
  if (seccomp) spawn.prefix.push_back("--seccomp-bpf");
  spawn.prefix.insert(spawn.prefix.end(), options.begin(), options.end());
  spawn.prefix.push_back("--");
  spawn.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot work under a tracer
  return spawn;
}

long callNumber(const std::string& trace, const std::string& call, const std::string& text) {
  long number = 0;
  for (const auto& line : lines(trace)) {
    // "PID name(arguments) = result", strace padding short process numbers with spaces.
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;
    size_t start = line.find_last_of(' ', open);
    start = start == std::string::npos ? 0 : start + 1;
    if (line.compare(start, open - start, call) != 0) continue;
    ++number;
    if (line.find(text, open) != std::string::npos) return number;
  }
  return 0;
}

std::thread whenSeen(std::function<bool()> seen, std::function<void()> act, std::atomic<bool>& done,
                     std::chrono::seconds limit) {
  return std::thread([seen = std::move(seen), act = std::move(act), &done, limit] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
      if (seen()) {
        act();
        done = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

int runTool(std::vector<std::string> argv) {
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, ptrs[0], nullptr, nullptr, ptrs.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Loop::Loop(const std::string& image) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  // Other processes take free devices too: try again when one is taken under our hands.
  for (int attempt = 0; control >= 0 && backing >= 0 && attempt < 50; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    device_ = "/dev/loop" + std::to_string(n);
    fd_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      failure_ = device_ + ": " + std::strerror(errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd_, LOOP_CONFIGURE, &config) == 0) break;
    failure_ = device_ + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    if (errno != EBUSY) break;
  }
  if (control >= 0) ::close(control);
  if (backing >= 0) ::close(backing);
}

Loop::~Loop() {
  if (fd_ >= 0) ::close(fd_);
}

bool privateMounts() {
  return root() && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

namespace {

void compareTrees(const std::string& a, const std::string& b, const std::string& rel,
                  std::string& out) {
  struct stat sa, sb;
  const std::string pa = a + rel, pb = b + rel;
  if (::lstat(pa.c_str(), &sa) != 0 || ::lstat(pb.c_str(), &sb) != 0) {
    out += "missing: " + (rel.empty() ? std::string("/") : rel) + "\n";
    return;
  }
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
    out += "kind: " + rel + "\n";
    return;
  }
  if (!S_ISLNK(sa.st_mode) && (sa.st_mode & 07777) != (sb.st_mode & 07777)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %o vs %o", sa.st_mode & 07777, sb.st_mode & 07777);
    out += "mode: " + rel + buf + "\n";
  }
  if (S_ISLNK(sa.st_mode)) {
    // On the heap: this recursion goes as deep as the trees do.
    std::string ta(4096, '\0'), tb(4096, '\0');
    ssize_t na = ::readlink(pa.c_str(), ta.data(), ta.size()),
            nb = ::readlink(pb.c_str(), tb.data(), tb.size());
    if (na != nb || ta != tb) out += "target: " + rel + "\n";
  } else if (S_ISREG(sa.st_mode)) {
    if (sa.st_size != sb.st_size || slurp(pa) != slurp(pb)) out += "bytes: " + rel + "\n";
  } else if (S_ISDIR(sa.st_mode)) {
    std::vector<std::string> na, nb;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pa, ec)) na.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(pb, ec)) nb.push_back(e.path().filename());
    std::sort(na.begin(), na.end());
    std::sort(nb.begin(), nb.end());
    if (na != nb) out += "entries: " + (rel.empty() ? std::string("/") : rel) + "\n";
    for (const auto& name : na)
      if (std::binary_search(nb.begin(), nb.end(), name)) compareTrees(a, b, rel + "/" + name, out);
  }
}

}  // namespace

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& ch : out) ch = static_cast<char>(rng());
  return out;
}

long count(const std::string& text, const std::string& needle) {
  long n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

long count(const std::vector<std::string>& all, const std::string& prefix) {
  return std::count_if(all.begin(), all.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
}

std::string readBelow(const std::string& root, const std::string& rel) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (dir >= 0) {
    size_t slash = rel.find('/', start);
    const std::string element =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const int flags = slash == std::string::npos ? O_RDONLY : O_RDONLY | O_DIRECTORY;
    int next = ::openat(dir, element.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (dir < 0) return {};
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(dir, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(dir);
  return out;
}

namespace {

// Empties the open directory dir, depth first; the machine stack follows the tree's depth, which
// the tests keep to a few thousand levels.
void emptyDir(int dir) {
  DIR* stream = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!stream) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(dir, name.c_str(), 0700, 0);
      int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        emptyDir(child);
        ::close(child);
      }
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

}  // namespace

void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    emptyDir(dir);
    ::close(dir);
  }
  ::rmdir(path.c_str());
}

std::string treeDifference(const std::string& a, const std::string& b) {
  std::string out;
  compareTrees(a, b, "", out);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : lines(log)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes; then "file:line: ".
    size_t end = line.size() > 20 ? line.find(": ", 20) : std::string::npos;
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

void Scratch::SetUp() {
  std::string base = scratchBase() + "/case-XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr) << std::strerror(errno);
  root_ = base;
  ::chmod(root_.c_str(), 0755);
  ASSERT_EQ(::mkdir(tmp().c_str(), 0777), 0);
  ::chmod(tmp().c_str(), 01777);
}

namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal.
std::string unescapeMountPoint(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Takes down what a case mounted in or below dir (in this process's mount namespace), the
// latest first, so that the directory can be removed.
void unmountBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    point = unescapeMountPoint(point);
    if (point.starts_with(dir + "/")) points.push_back(point);
  }
  for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

}  // namespace

namespace {

// Where the runs of a case get no state directory of their own (no private /tmp), what they kept
// in the shared ones for the case's destinations (journals, release numbers) goes with the case.
void forgetStateBelow(const std::string& root) {
  std::error_code ec;
  const std::string prefix = stateName(fs::weakly_canonical(root, ec).string(), "") + "%2f";
  const char* home = std::getenv("HOME");
  for (const std::string& dir :
       {std::string(kRootState), std::string(home ? home : "") + "/.local/state/refitter",
        "/tmp/refitter-state-" + std::to_string(kNobody)}) {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ec);
    }
  }
}

}  // namespace

void Scratch::TearDown() {
  if (root_.empty()) return;
  if (!privateTmp()) forgetStateBelow(root_);
  unmountBelow(root_);
  std::error_code ec;
  removeTree(root_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_, ec))) << "the case left " << root_ << " behind";
}

std::string Scratch::path(const std::string& rel) const { return root_ + "/" + rel; }

std::string Scratch::etc(const std::string& rel) const {
  return root_ + "/.etc/refitter" + (rel.empty() ? "" : "/" + rel);
}

std::string Scratch::policy(const std::string& name, const std::string& text) {
  makeEtc(root_);
  write(".etc/refitter/apps.d/" + name, text, 0644);
  return std::string(kEtc) + "/apps.d/" + name;
}

std::string Scratch::key(const std::string& rel, const std::string& name) {
  makeEtc(root_);
  if (!exists(".etc/refitter/keys")) mkdir(".etc/refitter/keys", 0755);
  write(".etc/refitter/keys/" + name + ".pub", read(rel), 0644);
  return std::string(kEtc) + "/keys/" + name + ".pub";
}

void Scratch::testUser(const std::string& rule) {
  makeEtc(root_);
  mkdir("home", 0755);
  ASSERT_EQ(::chown(home().c_str(), kTestUser, kTestUser), 0);
  mkdir(".etc/sudoers.d", 0755);
  write(".etc/sudoers.d/refitter-test", rule + "\n", 0440);
  // The databases last: a run binds the four once the copy of passwd is there.
  auto extend = [&](const std::string& name, const std::string& lines) {
    const std::string machine = "/etc/" + name;
    struct stat st;
    ASSERT_EQ(::stat(machine.c_str(), &st), 0) << machine << ": " << std::strerror(errno);
    std::string text = slurp(machine);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    write(".etc/" + name, text + lines, st.st_mode & 07777);
    ASSERT_EQ(::chown(path(".etc/" + name).c_str(), 0, st.st_gid), 0);
  };
  const std::string uid = std::to_string(kTestUser), staff = std::to_string(kTestStaff);
  extend("group", "refitter-test:x:" + uid + ":\nrefitter-staff:x:" + staff + ":refitter-test\n");
  extend("shadow", "refitter-test:*:19000:0:99999:7:::\n");
  extend("passwd",
         "refitter-test:x:" + uid + ":" + uid + ":refitter test:" + home() + ":/bin/sh\n");
}

void Scratch::write(const std::string& rel, const std::string& bytes, mode_t mode) {
  std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void Scratch::mkdir(const std::string& rel, mode_t mode) {
  std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p << ": " << std::strerror(errno);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void Scratch::symlink(const std::string& target, const std::string& rel) {
  std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p << ": " << std::strerror(errno);
}

std::string Scratch::read(const std::string& rel) const { return slurp(path(rel)); }

mode_t Scratch::mode(const std::string& rel) const {
  struct stat st;
  if (::lstat(path(rel).c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

bool Scratch::exists(const std::string& rel) const {
  struct stat st;
  return ::lstat(path(rel).c_str(), &st) == 0;
}

std::string Scratch::linkTarget(const std::string& rel) const {
  char buf[4096];
  ssize_t n = ::readlink(path(rel).c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> Scratch::names(const std::string& rel) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path(rel), ec))
    out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

pid_t Scratch::startRunning(const std::string& rel) {
  write(rel, slurp("/bin/sleep"), 0755);
  std::string prog = path(rel);
  char* argv[] = {prog.data(), const_cast<char*>("60"), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 200; ++i) {
    char buf[4096];
    ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == prog) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

void Scratch::giveAway(const std::string& rel) {
  std::string p = path(rel);
  ::lchown(p.c_str(), kNobody, kNobody);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    ::lchown(it->path().c_str(), kNobody, kNobody);
}

std::string Scratch::journalOf(const std::string& rel, uid_t uid) const {
  std::string dir;
  if (uid != 0)
    dir = (privateTmp() ? tmp() : std::string("/tmp")) + "/refitter-state-" + std::to_string(uid);
  else if (root())
    dir = privateTmp() ? root_ + "/.state" : std::string(kRootState);
  else
    dir = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.local/state/refitter";
  return dir + "/" + stateName(keyOf(rel), ".journal");
}

std::string Scratch::keyOf(const std::string& rel) const {
  // The destination's resolved path: what is there of it, its links followed, then the rest.
  fs::path at = fs::path(path(rel)).lexically_normal();
  std::vector<std::string> rest;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_relative_path()) {
    rest.insert(rest.begin(), at.filename().string());
    at = at.parent_path();
  }
  std::string key = fs::canonical(at, ec).string();
  for (const auto& element : rest) key += (key == "/" ? "" : "/") + element;
  return key;
}

long Scratch::recoveries(const std::vector<Result>& runs, const std::string& rel,
                         const std::string& what) const {
  long found = 0;
  for (const auto& r : runs) {
    const auto said = messages(r.log);
    found += count(said, "recovery: " + rel + " " + what) +
             count(said, "recovery: " + keyOf(rel) + " " + what);
  }
  return found;
}

void InProcess::SetUp() {
  Scratch::SetUp();
  ::umask(022);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string file = logFile();
  logHandle.attach(null_, file.empty()
                              ? UniqueFd()
                              : openFd(path(file).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
}

void InProcess::TearDown() {
  logHandle.attach(STDERR_FILENO, UniqueFd());
  ::close(null_);
  ASSERT_EQ(::chdir("/"), 0);
  Scratch::TearDown();
}

Result Scratch::run(const Spawn& spawn) { return runAll({spawn}).front(); }

std::vector<Result> Scratch::runAll(const std::vector<Spawn>& spawns, bool shareTmp) {
  std::vector<Result> results;
  if (privateTmp()) {
    // Each run at once gets a /tmp of its own, so that their logs stay apart.
    std::vector<std::string> dirs;
    std::vector<size_t> before;
    std::vector<Running> runs;
    for (size_t i = 0; i < spawns.size(); ++i) {
      dirs.push_back(i == 0 || shareTmp ? tmp() : tmp() + "-" + std::to_string(i));
      if (::mkdir(dirs[i].c_str(), 0777) == 0) ::chmod(dirs[i].c_str(), 01777);
      before.push_back(logsIn(dirs[i]).size());
    }
    for (size_t i = 0; i < spawns.size(); ++i) runs.push_back(start(spawns[i], root_, dirs[i]));
    for (size_t i = 0; i < spawns.size(); ++i) {
      if (spawns[i].whileRunning) spawns[i].whileRunning(runs[i].pid);
    }
    finish(runs);
    for (size_t i = 0; i < runs.size(); ++i) {
      runs[i].result.log = logsIn(dirs[i]).substr(before[i]);
      results.push_back(runs[i].result);
    }
    return results;
  }
  // /tmp is shared with every other case: take turns, and keep what each run appended.
  // The lock is the scratch base itself, so that no lock file is left behind.
  int lock = ::open(scratchBase().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& spawn : spawns) {
    ::flock(lock, LOCK_EX);
    std::string logPath = sharedLogPath();
    // Only what the run appends is read: the day's log of every run on the machine may be large.
    struct stat st;
    const off_t before = ::stat(logPath.c_str(), &st) == 0 ? st.st_size : 0;
    std::vector<Running> runs{start(spawn, root_, tmp())};
    if (spawn.whileRunning) spawn.whileRunning(runs[0].pid);
    finish(runs);
    std::ifstream in(logPath, std::ios::binary);
    std::ostringstream appended;
    if (in.seekg(before) && ::stat(logPath.c_str(), &st) == 0 && st.st_size > before)
      appended << in.rdbuf();
    runs[0].result.log = appended.str();
    ::flock(lock, LOCK_UN);
    results.push_back(runs[0].result);
  }
  ::close(lock);
  return results;
}

// The mask of signals that the process at pid catches (SigCgt in /proc), 0 when it is gone.
namespace {

unsigned long long caughtSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key, value;
  while (in >> key >> value)
    if (key == "SigCgt:") return std::stoull(value, nullptr, 16);
  return 0;
}

}  // namespace

// Waits until the program at pid catches SIGTERM, so that a signal sent now is the program's to
// handle and not the default action's. An emulator catches every signal from its own start, long
// before the program is running: there, wait until two seconds after started as well.
bool awaitStopWatch(pid_t pid, std::chrono::steady_clock::time_point started) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (caughtSignals(pid) & (1ull << (SIGTERM - 1))) {
      if (harness::emulated()) std::this_thread::sleep_until(started + std::chrono::seconds(2));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool hasLine(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace harness
