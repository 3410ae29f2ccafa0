// Power cuts: the update is on a filesystem on a loop device, and the disk as a cut would leave it
// is a copy of the loop device's backing file taken at that moment. What the mounted filesystem
// still holds in memory is lost. First a cut right after a successful run on ext4; then, on ext4
// and on xfs, cuts at several points during an update (runs held there by strace), each image
// checked and then repaired by the next run, as the next boot would. The run's state directory
// (its journal) is on the disk that loses power too, as on a machine: every run is in a mount
// namespace of its own, where a directory of its disk is bound over /var/lib/refitter.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "util/base/journal_format.h"
#include "util/copy/state_dir.h"

namespace {

using harness::args;
using harness::Loop;
using harness::Result;
using harness::runTool;

// A mount of a loop device (ext4 unless told otherwise), taken away at the end of the scope.
class Mount {
 public:
  Mount(const Loop& loop, const std::string& dir, const char* type = "ext4",
        const char* data = nullptr)
      : dir_(dir) {
    ok_ = loop.ok() && ::mount(loop.device().c_str(), dir.c_str(), type, 0, data) == 0;
    error_ = ok_ ? 0 : errno;
  }
  ~Mount() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  int error() const { return error_; }
  /// Unmounts it now, everything written out: true when that worked.
  bool unmount() {
    if (ok_ && ::umount2(dir_.c_str(), 0) == 0) ok_ = false;
    return !ok_;
  }

 private:
  std::string dir_;
  bool ok_ = false;
  int error_ = 0;
};

// Copies the bytes of one file to another with plain reads: the backing file's contents are what
// the loop device has written, whatever its filesystem still holds in memory. Runs of zeros are
// left as holes, so that a large image that holds little costs little.
bool copyImage(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buffer(1 << 20), zeros(buffer.size());
  off_t at = 0;
  for (ssize_t n; ok && (n = ::read(in, buffer.data(), buffer.size())) > 0; at += n) {
    if (std::memcmp(buffer.data(), zeros.data(), static_cast<size_t>(n)) != 0)
      ok = ::pwrite(out, buffer.data(), static_cast<size_t>(n), at) == n;
  }
  ok = ok && ::ftruncate(out, at) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// Root's state directory. The runs here never see this one: each sees a directory of its own disk
// bound over it. It only has to be there to be mounted on.
constexpr const char* kStateDir = "/var/lib/refitter";

// The mount point kStateDir for the scope: made when missing, and taken away again at the end of
// the last case that needs it (the cases of this file may run at once), when a case made it and
// nothing else has put anything in it meanwhile. A case that made it marks it, so that whichever
// case ends last knows.
class StateMountPoint {
 public:
  StateMountPoint() {
    parent_ = ::open("/var/lib", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_ < 0) {
      failure_ = std::string("/var/lib: ") + std::strerror(errno);
      return;
    }
    // The cases take turns at making it, and at taking it away.
    ::flock(parent_, LOCK_EX);
    if (::mkdir(kStateDir, 0700) == 0) {
      made_ = true;
      ::setxattr(kStateDir, kMadeMark, "1", 1, 0);
    } else if (errno != EEXIST) {
      failure_ = std::string("mkdir ") + kStateDir + ": " + std::strerror(errno);
    }
    users_ = ::open(kStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (users_ < 0 && failure_.empty())
      failure_ = std::string(kStateDir) + ": " + std::strerror(errno);
    // Every case that needs it holds it shared.
    if (users_ >= 0) ::flock(users_, LOCK_SH);
    ::flock(parent_, LOCK_UN);
  }
  ~StateMountPoint() {
    if (parent_ < 0) return;
    ::flock(parent_, LOCK_EX);
    if (users_ >= 0) {
      // No other case holds it: this is the last. rmdir leaves it where anything is in it.
      const bool last = ::flock(users_, LOCK_EX | LOCK_NB) == 0;
      if (last && (made_ || ::getxattr(kStateDir, kMadeMark, nullptr, 0) >= 0)) ::rmdir(kStateDir);
      ::close(users_);
    }
    ::close(parent_);
  }
  StateMountPoint(const StateMountPoint&) = delete;
  StateMountPoint& operator=(const StateMountPoint&) = delete;
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  static constexpr const char* kMadeMark = "trusted.refitter-tests-made";
  int parent_ = -1, users_ = -1;
  bool made_ = false;
  std::string failure_;
};

// A prefix that runs then (strace and its options, or nothing), and after it the program, in a
// mount namespace of its own, where each of binds (a directory, and the one it is bound over) is
// bound first. A failed bind ends it with status 120.
std::vector<std::string> inOwnMounts(const std::vector<std::pair<std::string, std::string>>& binds,
                                     const std::vector<std::string>& then = {}) {
  std::vector<std::string> command = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 120; shift 2; done; "
      "shift; exec \"$@\"",
      "sh"};
  for (const auto& [from, over] : binds) command.insert(command.end(), {from, over});
  command.push_back("--");
  command.insert(command.end(), then.begin(), then.end());
  return command;
}

// The names of journals in the directory dir.
std::vector<std::string> journalsIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".journal")) out.push_back(name);
  }
  return out;
}

class PowerCut : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  // An empty filesystem (ext4 or xfs) in an image of size bytes at rel.
  bool makeImage(const std::string& rel, off_t size, const std::string& type = "ext4") {
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return false;
    ::close(fd);
    if (type == "xfs") return runTool({"mkfs.xfs", "-q", "-f", path(rel)}) == 0;
    return runTool({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                    path(rel)}) == 0;
  }
};

TEST_F(PowerCut, EveryFileIsOnDiskWhenTheRunEnds) {
  if (!harness::root()) GTEST_SKIP() << "sets up loop devices and mounts, which needs root";
  if (harness::onPath("mkfs.ext4").empty())
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  if (::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  if (harness::onPath("unshare").empty() || harness::onPath("mount").empty())
    GTEST_SKIP() << "unshare or mount (util-linux) is not installed";
  ASSERT_TRUE(harness::privateMounts());
  StateMountPoint stateMountPoint;
  ASSERT_TRUE(stateMountPoint.ok()) << stateMountPoint.failure();
  ASSERT_TRUE(makeImage("disk.img", 64 << 20));
  mkdir("disk");
  Loop loop(path("disk.img"));
  if (!loop.ok()) GTEST_SKIP() << "no loop device could be set up: " << loop.failure();
  Mount mounted(loop, path("disk"));
  ASSERT_TRUE(mounted.ok()) << std::strerror(errno);

  // The installed version, safely on disk before the update: half of the files the update replaces.
  std::mt19937 rng(3);
  for (int i = 0; i < 300; i += 2)
    write("disk/app/d" + std::to_string(i % 15) + "/f" + std::to_string(i), "old\n");
  mkdir("disk/state", 0700);  // the run's state directory, on the disk
  int disk = ::open(path("disk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::syncfs(disk), 0);
  ::close(disk);
  // The update: 300 small files, in directories that partly exist.
  for (int i = 0; i < 300; ++i) {
    std::string bytes(1024 + rng() % 8192, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    write("S/d" + std::to_string(i % 15) + "/f" + std::to_string(i), bytes,
          i % 7 == 0 ? 0755 : 0644);
  }

  harness::Spawn update = args({"-src", "S", "-app", "disk/app"});
  update.prefix = inOwnMounts({{path("disk/state"), kStateDir}});
  Result r = run(update);
  // The power goes at once.
  ASSERT_TRUE(copyImage(path("disk.img"), path("cut.img")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Please wait...\nFinished.\n");

  // The next boot: the journal is replayed, and every file must be there, whole.
  mkdir("cut");
  Loop cutLoop(path("cut.img"));
  ASSERT_TRUE(cutLoop.ok()) << cutLoop.failure();
  Mount cut(cutLoop, path("cut"));
  ASSERT_TRUE(cut.ok()) << std::strerror(errno);
  const auto lost = harness::lines(harness::treeDifference(path("S"), path("cut/app")));
  std::string first;
  for (size_t i = 0; i < lost.size() && i < 8; ++i) first += "\n  " + lost[i];
  EXPECT_TRUE(lost.empty()) << lost.size() << " differences after the cut, among them:" << first;
  EXPECT_EQ(journalsIn(path("cut/state")), std::vector<std::string>()) << "the run had ended";
}

// ---- cuts during an update ------------------------------------------------------------------

// A filesystem that the update is cut on.
struct Filesystem {
  const char* type;  // as mount(2) and the test's name take it
  off_t size;        // of its image: mkfs.xfs makes none below 300 MiB
  const char* data;  // mount options: the images are copies of one, and xfs refuses a second
                     // mount of the same UUID without nouuid
};

void PrintTo(const Filesystem& filesystem, std::ostream* os) { *os << filesystem.type; }

// An entry of the application: what it holds before the update (nothing: the update adds it) and
// after (nothing: the update removes it), and for a file that stays, the inode and modification
// time it had when installed. A link holds its target.
struct AppFile {
  std::string rel;  // below app/
  std::string before, after;
  mode_t mode = 0644;
  bool link = false;
  ino_t ino = 0;
  timespec mtime{};
  bool added() const { return before.empty(); }
  bool dropped() const { return after.empty(); }
  bool kept() const { return before == after; }
};

// The installed version: 2,000 small files in 40 directories below lib/ and share/. The staged
// one: 800 of them changed (half at the same size), 200 new, half of them in directories that are
// new (lib/extra, and plugins/ with directories of its own), the other 1,200 the same.
std::vector<AppFile> appFiles() {
  std::mt19937 rng(17);
  auto bytes = [&](size_t size) {
    std::string out(size, '\0');
    for (auto& ch : out) ch = static_cast<char>(rng());
    return out;
  };
  std::vector<AppFile> files;
  for (int i = 0; i < 2000; ++i) {
    AppFile file;
    char rel[64];
    std::snprintf(rel, sizeof rel, "%s/d%02d/f%04d", i / 50 < 20 ? "lib" : "share", i / 50, i);
    file.rel = rel;
    file.mode = i % 9 == 0 ? 0755 : 0644;
    file.before = bytes(100 + rng() % 4000);
    if (i % 5 < 2) {
      file.after = bytes(i % 2 ? file.before.size() : 100 + rng() % 4000);
      if (file.after == file.before) file.after.back() ^= 1;
    } else {
      file.after = file.before;
    }
    files.push_back(std::move(file));
  }
  const char* newDirs[] = {"lib/extra", "plugins", "plugins/a", "plugins/b/c"};
  for (int i = 0; i < 200; ++i) {
    AppFile file;
    file.rel = i < 100 ? "lib/d" + std::to_string(10 + i % 10) + "/new" + std::to_string(i)
                       : std::string(newDirs[i % 4]) + "/p" + std::to_string(i);
    file.after = bytes(100 + rng() % 4000);
    files.push_back(std::move(file));
  }
  return files;
}

// What an image's application holds: how many of the changed files are old and new, how many of
// the added ones absent and new, how many of the removed ones still there and gone, how many that
// stay are untouched, and the leftovers of the update (its temporaries, and a release record's;
// its journal is in the state directory).
struct Tally {
  int changedOld = 0, changedNew = 0, addedAbsent = 0, addedNew = 0, droppedOld = 0,
      droppedGone = 0, kept = 0, leftovers = 0;
  std::vector<std::string> faults;  // anything else
};

// A release's record at the application's top, which recordOf reads, and the temporary name that
// its refresh writes it under.
constexpr const char* kRecord = ".refitter-release";
constexpr const char* kRecordTemp = ".refitter-release.new";

Tally inspect(const std::string& app, const std::vector<AppFile>& files) {
  Tally tally;
  std::set<std::string> known = {kRecord};
  for (const auto& file : files) {
    for (auto slash = file.rel.find('/'); slash != std::string::npos;
         slash = file.rel.find('/', slash + 1))
      known.insert(file.rel.substr(0, slash));
    known.insert(file.rel);
    const std::string where = app + "/" + file.rel;
    struct stat st;
    if (::lstat(where.c_str(), &st) != 0) {
      if (errno == ENOENT && (file.added() || file.dropped()))
        ++(file.added() ? tally.addedAbsent : tally.droppedGone);
      else
        tally.faults.push_back("missing: " + file.rel);
      continue;
    }
    std::string bytes;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(where, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      bytes = text.str();
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      bytes = std::filesystem::read_symlink(where, ec).string();
    }
    const bool kind = file.link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode);
    const bool isOld = kind && !file.added() && bytes == file.before;
    const bool isNew = kind && !file.dropped() && bytes == file.after;
    if ((!isOld && !isNew) || (!file.link && (st.st_mode & 07777) != file.mode)) {
      char what[96];
      std::snprintf(what, sizeof what, " (mode %o, %zu bytes: neither the old nor the new ones)",
                    st.st_mode & 07777, bytes.size());
      tally.faults.push_back("torn: " + file.rel + what);
    } else if (file.kept()) {
      if (st.st_ino == file.ino && st.st_mtim.tv_sec == file.mtime.tv_sec &&
          st.st_mtim.tv_nsec == file.mtime.tv_nsec)
        ++tally.kept;
      else
        tally.faults.push_back("touched: " + file.rel + " (another inode or modification time)");
    } else if (file.added()) {
      ++tally.addedNew;
    } else if (file.dropped()) {
      ++tally.droppedOld;
    } else {
      ++(isNew ? tally.changedNew : tally.changedOld);
    }
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(app, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename();
    const std::string rel = it->path().lexically_relative(app);
    if (name.starts_with(".refitter-stage-") || rel == kRecordTemp) {
      ++tally.leftovers;
      it.disable_recursion_pending();
    } else if (!known.contains(rel)) {
      tally.faults.push_back("unexpected: " + rel);
    }
  }
  if (ec) tally.faults.push_back("listing " + app + ": " + ec.message());
  return tally;
}

std::string firstFaults(const std::vector<std::string>& faults) {
  std::string out;
  for (size_t i = 0; i < faults.size() && i < 8; ++i) out += "\n  " + faults[i];
  return out;
}

// One system call of a strace log ("PID name(arguments) = result"): its process, its name and
// its line.
struct Call {
  pid_t pid = 0;
  std::string name, line;
};

std::vector<Call> calls(const std::string& trace) {
  std::vector<Call> out;
  for (const auto& line : harness::lines(trace)) {
    // strace pads short process numbers with spaces.
    const size_t space = line.find(' '), paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    const size_t name = line.find_first_not_of(' ', space);
    Call call;
    call.pid = static_cast<pid_t>(std::atol(line.c_str()));
    call.name = line.substr(name, paren - name);
    call.line = line;
    if (call.pid > 0 && !call.name.empty()) out.push_back(std::move(call));
  }
  return out;
}

// True when the process pid has ended (a zombie waiting for the harness, or gone).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

constexpr const char* kTemporary = "\".refitter-stage-";

// A call's line as any run of the same update makes it: without its process, and with the random
// part of temporary names (the run's prefix) blanked.
std::string normalized(const std::string& line) {
  const size_t space = line.find(' ');
  std::string out =
      space == std::string::npos ? line : line.substr(line.find_first_not_of(' ', space));
  const size_t skip = std::strlen(kTemporary);
  for (size_t at = 0; (at = out.find(kTemporary, at)) != std::string::npos; at += skip)
    if (out.size() >= at + skip + 16) out.replace(at + skip, 16, 16, 'x');
  return out;
}

// A point of the update where the run is held: at the entry of the call number `when` of the
// system call `call` (strace counts the calls of each name), whose line, normalized, must hold
// touches. Where writtenOut, the cut comes just after the system has written out all that it held
// (another program's sync, or its own writeback): the strongest state of the disk at that point,
// where the plain cut is the weakest.
struct Point {
  const char* name;
  bool writtenOut;
  std::string call = {};
  long when = 0;
  std::string touches = kTemporary;
};

// Aims point at the call at of the reference run's trace all: its name and strace's count of it
// among the calls of that name.
void aim(Point& point, const std::vector<Call>& all, size_t at) {
  point.call = all[at].name;
  point.when = std::count_if(all.begin(), all.begin() + static_cast<long>(at) + 1,
                             [&](const Call& c) { return c.name == all[at].name; });
}

class PowerCutDuring : public PowerCut, public ::testing::WithParamInterface<Filesystem> {
 protected:
  // A disk: an image on a loop device, mounted.
  struct Disk {
    std::unique_ptr<Loop> loop;
    std::unique_ptr<Mount> mount;
  };
  // Mounts the image rel at the directory dir (made); a failure's text, or empty.
  std::string attach(Disk& disk, const std::string& rel, const std::string& dir) {
    mkdir(dir);
    disk.loop = std::make_unique<Loop>(path(rel));
    if (!disk.loop->ok()) return "no loop device for " + rel + ": " + disk.loop->failure();
    disk.mount = std::make_unique<Mount>(*disk.loop, path(dir), GetParam().type, GetParam().data);
    if (!disk.mount->ok()) return "mount " + rel + ": " + std::strerror(disk.mount->error());
    return {};
  }

  // Waits until the run of strace (pid), which writes its trace to file, is held at the entry of
  // call number when of the one call it traces; then the power goes: the image is copied to cut
  // (after a sync of the filesystem mounted at mounted, when given), and the run is killed where
  // it stands. The held call's line goes to held.
  void cutWhenHeld(pid_t strace, const std::string& file, long when, const std::string& mounted,
                   const std::string& image, const std::string& cut, std::string& held) {
    std::string text;
    pid_t program = -1;
    for (bool last = false;;) {
      const bool gone = ended(strace);
      std::ifstream in(file, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
      const long complete = std::count(text.begin(), text.end(), '\n');
      const size_t start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
      if (complete >= when) {
        ADD_FAILURE() << "call " << when << " of the trace went through: " << file;
        break;
      }
      if (complete == when - 1 && start < text.size()) {
        const auto partial = calls(text.substr(start));
        if (!partial.empty()) {
          program = partial.front().pid;
          held = partial.front().line;
          break;
        }
      }
      if (last) {
        ADD_FAILURE() << "the run ended before call " << when << " of " << file << ":\n" << text;
        break;
      }
      last = gone;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (program < 0) {
      // Not held where it should be: the run goes no further.
      const auto seen = calls(text);
      if (!seen.empty()) ::kill(seen.front().pid, SIGKILL);
      ::kill(strace, SIGKILL);
      return;
    }
    if (!mounted.empty()) {
      const int dir = ::open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(::syncfs(dir), 0) << mounted << ": " << std::strerror(errno);
      ::close(dir);
    }
    EXPECT_TRUE(copyImage(image, cut));
    // Still held: nothing more was traced while the image was copied.
    std::ifstream again(file, std::ios::binary);
    std::ostringstream after;
    after << again.rdbuf();
    EXPECT_EQ(after.str(), text) << "the run went on while " << image << " was copied";
    // strace lets a held run that is killed end only once strace itself ends.
    ::kill(program, SIGKILL);
    ::kill(strace, SIGKILL);
  }

  // Why the case can't run here; empty where it can.
  std::string unusable() const {
    const std::string type = GetParam().type;
    if (!harness::root()) return "sets up loop devices and mounts, which needs root";
    if (harness::emulated())
      return "under an emulator, strace would see the emulator's calls, not the program's";
    if (harness::onPath("strace").empty()) return "strace is not installed";
    if (harness::onPath("mkfs." + type).empty()) return "mkfs." + type + " is not installed";
    if (::access("/dev/loop-control", W_OK) != 0) return "no loop devices here";
    if (harness::onPath("unshare").empty() || harness::onPath("mount").empty())
      return "unshare or mount (util-linux) is not installed";
    return {};
  }

  // The base image, base.img: the installed version, which install puts at base/app, and the
  // state directory of the runs on each copy beside it, written and unmounted before any run of
  // the update. Each file of files that stays gets the inode and modification time it has there.
  void makeBase(std::vector<AppFile>& files, const std::function<void()>& install) {
    const std::string type = GetParam().type;
    ASSERT_TRUE(makeImage("base.img", GetParam().size, type));
    Disk base;
    const std::string failure = attach(base, "base.img", "base");
    if (!base.loop->ok()) GTEST_SKIP() << failure;
    if (!base.mount->ok() && type != "ext4")
      GTEST_SKIP() << "this kernel can't mount " << type << ": " << failure;
    ASSERT_TRUE(failure.empty()) << failure;
    mkdir("base/state", 0700);
    install();
    if (HasFatalFailure()) return;
    for (auto& file : files) {
      struct stat st;
      if (!file.kept()) continue;
      ASSERT_EQ(::lstat(path("base/app/" + file.rel).c_str(), &st), 0);
      file.ino = st.st_ino;
      file.mtime = st.st_mtim;
    }
    ASSERT_TRUE(base.mount->unmount()) << std::strerror(errno);
  }

  // n copies of the base image, each to be updated and cut at its own point, attached at p{k};
  // and the name of each one's journal in its state directory, the destination's resolved path's.
  void copies(size_t n) {
    disks_.resize(n);
    journals_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const std::string id = std::to_string(k);
      ASSERT_TRUE(copyImage(path("base.img"), path("p" + id + ".img")));
      const std::string failure = attach(disks_[k], "p" + id + ".img", "p" + id);
      ASSERT_TRUE(failure.empty()) << failure;
      journals_[k] =
          stateName(std::filesystem::canonical(path("p" + id)).string() + "/app", ".journal");
    }
    ASSERT_EQ(::unlink(path("base.img").c_str()), 0);
  }

  // The update of copy id's application, with the case's own arguments.
  harness::Spawn update(const std::string& id) const {
    harness::Spawn spawn = args({"-src", "S", "-app", "p" + id + "/app"});
    spawn.args.insert(spawn.args.end(), extra_.begin(), extra_.end());
    return spawn;
  }

  // The last copy's update, run to its end with the calls named in trace (a list for strace's
  // trace=) traced: they tell where the others are held. The power goes as soon as it ends: its
  // image is copied to cut{last}. Each run, this one, those held and those after the cut, has
  // its disk's state directory as its own; strace traces the program alone, not the binds
  // before it.
  Result runTraced(const std::string& trace) {
    const std::string last = std::to_string(disks_.size() - 1);
    harness::Spawn traced = update(last);
    traced.prefix = inOwnMounts({{path("p" + last + "/state"), kStateDir}},
                                {"strace", "-f", "-qq", "--seccomp-bpf", "-s", "256", "-o",
                                 path("trace" + last), "-e", "trace=" + trace});
    traced.env = {kNoLeaks};
    const Result whole = run(traced);
    EXPECT_TRUE(copyImage(path("p" + last + ".img"), path("cut" + last + ".img")));
    return whole;
  }

  // The updates of the other copies, all at once, each held at its point under strace, its image
  // copied there.
  void holdAll(const std::vector<Point>& points) {
    std::vector<harness::Spawn> held;
    std::vector<std::string> heldLines(points.size() - 1);
    for (size_t k = 0; k + 1 < points.size(); ++k) {
      const std::string id = std::to_string(k);
      harness::Spawn spawn = update(id);
      // No pipes: a held run's log must not fill one that nobody reads meanwhile.
      spawn.out = spawn.err = harness::Stream::devNull;
      spawn.env = {kNoLeaks};
      spawn.prefix = inOwnMounts({{path("p" + id + "/state"), kStateDir}},
                                 {"strace", "-f", "-qq", "--seccomp-bpf", "-s", "256", "-o",
                                  path("trace" + id), "-e", "trace=" + points[k].call, "-e",
                                  "inject=" + points[k].call +
                                      ":delay_enter=600s:when=" + std::to_string(points[k].when)});
      spawn.whileRunning = [this, k, id, &points, &heldLines](pid_t pid) {
        cutWhenHeld(pid, path("trace" + id), points[k].when,
                    points[k].writtenOut ? path("p" + id) : std::string(), path("p" + id + ".img"),
                    path("cut" + id + ".img"), heldLines[k]);
      };
      held.push_back(std::move(spawn));
    }
    runAll(held);
    for (size_t k = 0; k + 1 < points.size(); ++k) {
      ASSERT_NE(normalized(heldLines[k]).find(points[k].touches), std::string::npos)
          << points[k].name << ": held at " << heldLines[k];
    }
  }

  // The next boot: each image mounted at cut{k} (its journal replayed). The next boot need not
  // give the disk the device number it had: each image goes on a loop device other than its
  // run's, taken while those are still held.
  void nextBoot() {
    cuts_.resize(disks_.size());
    for (size_t k = 0; k < cuts_.size(); ++k) {
      const std::string id = std::to_string(k);
      const std::string failure = attach(cuts_[k], "cut" + id + ".img", "cut" + id);
      ASSERT_TRUE(failure.empty()) << failure;
    }
    disks_.clear();
    for (size_t k = 0; k < cuts_.size(); ++k)
      EXPECT_EQ(::unlink(path("p" + std::to_string(k) + ".img").c_str()), 0);
  }

  // spawn as the next boot would start it on the cut image k: the disk where it was, at p{k}, so
  // that the destination is what the journal is named for, and its state directory there.
  harness::Spawn onCut(size_t k, harness::Spawn spawn) {
    const std::string id = std::to_string(k);
    spawn.prefix =
        inOwnMounts({{path("cut" + id), path("p" + id)}, {path("p" + id + "/state"), kStateDir}});
    return spawn;
  }

  void TearDown() override {
    // Unmounted before the scratch directory they are in goes.
    cuts_.clear();
    disks_.clear();
    PowerCut::TearDown();
  }

  // The tree rel made a release numbered number: its manifest as bsdtar writes it, signed with
  // key.key.
  void seal(const std::string& rel, int number) {
    // Written beside the tree, which it must not list, and moved in.
    ASSERT_EQ(runTool({"bsdtar", "--format=mtree", "--options=!all,type,mode,link,size,sha256",
                       "-cf", path(rel + ".mtree"), "-C", path(rel), "."}),
              0);
    std::filesystem::rename(path(rel + ".mtree"), path(rel + "/.refitter-manifest"));
    ASSERT_EQ(
        runTool({"minisign", "-S", "-q", "-s", path("key.key"), "-m",
                 path(rel + "/.refitter-manifest"), "-t", "release=" + std::to_string(number)}),
        0);
  }

  // LeakSanitizer cannot work under a tracer.
  static constexpr const char* kNoLeaks = "ASAN_OPTIONS=detect_leaks=0";
  std::vector<Disk> disks_, cuts_;
  std::vector<std::string> journals_;
  std::vector<std::string> extra_;  // every run's arguments after -src and -app
};

TEST_P(PowerCutDuring, EveryFileIsWholeAndTheNextRunFinishesTheUpdate) {
  const std::string type = GetParam().type;
  if (const std::string why = unusable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(harness::privateMounts());
  StateMountPoint stateMountPoint;
  ASSERT_TRUE(stateMountPoint.ok()) << stateMountPoint.failure();

  // The installed version, on disk before any run.
  std::vector<AppFile> files = appFiles();
  ASSERT_NO_FATAL_FAILURE(makeBase(files, [&] {
    for (auto& file : files) {
      if (!file.added()) write("base/app/" + file.rel, file.before, file.mode);
      write("S/" + file.rel, file.after, file.mode);
    }
  }));
  if (IsSkipped()) return;

  // Six copies of it, each to be updated and cut at its own point.
  std::vector<Point> points = {
      {"during staging", false},     {"during staging, written out", true},
      {"before the renames", false}, {"amid the renames, written out", true},
      {"after the renames", false},  {"after the run", false}};
  const size_t n = points.size();
  ASSERT_NO_FATAL_FAILURE(copies(n));

  const std::string last = std::to_string(n - 1);
  const Result whole = runTraced("openat,openat2,mkdirat,renameat2,unlinkat");
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_EQ(whole.out, "Please wait...\nFinished.\n");
  const auto all = calls(read("trace" + last));
  std::vector<size_t> made;  // the calls that make a temporary
  size_t lastRename = 0, journalRemoved = 0;
  long renames = 0;
  std::vector<std::string> others;  // renames that are not the commit's
  const std::string journalName = "\"" + journals_[n - 1] + "\"";
  for (size_t i = 0; i < all.size(); ++i) {
    const Call& call = all[i];
    if (call.line.find(kTemporary) != std::string::npos &&
        (call.name == "mkdirat" || ((call.name == "openat" || call.name == "openat2") &&
                                    call.line.find("O_CREAT") != std::string::npos)))
      made.push_back(i);
    if (call.name == "renameat2") {
      // Each a rename of the commit: a temporary and the application's name it goes to or trades
      // places with. The journal is only ever appended to.
      if (harness::count(call.line, kTemporary) != 1 ||
          call.line.find(journalName) != std::string::npos)
        others.push_back(call.line);
      ++renames, lastRename = i;
    }
    if (call.name == "unlinkat" && call.line.find(journalName) != std::string::npos)
      journalRemoved = i;
  }
  ASSERT_GE(made.size(), 100u) << "temporaries made, in a trace of " << all.size() << " calls";
  ASSERT_GE(renames, 100) << "renames";
  EXPECT_TRUE(others.empty()) << others.size()
                              << " renames not of the commit, among them:" << firstFaults(others);
  // Halfway through staging, at the making of a temporary.
  for (size_t k : {0, 1}) aim(points[k], all, made[made.size() / 2]);
  // The journal of the renames durable, the first rename not made.
  points[2].call = "renameat2";
  points[2].when = 1;
  points[3].call = "renameat2";
  points[3].when = renames / 2;
  // The renames made and synced, the first replaced entry not yet removed: a temporary's removal,
  // before the journal's in the state directory.
  size_t cleanup = lastRename + 1;
  while (cleanup < all.size() && (all[cleanup].name != "unlinkat" ||
                                  all[cleanup].line.find(kTemporary) == std::string::npos))
    ++cleanup;
  ASSERT_LT(cleanup, all.size()) << "no removal of a temporary after the renames";
  ASSERT_GT(journalRemoved, cleanup)
      << "the journal's removal, before the replaced entries' or none";
  aim(points[4], all, cleanup);

  ASSERT_NO_FATAL_FAILURE(holdAll(points));
  // Each image looked at, then the update run again on each, all at once.
  ASSERT_NO_FATAL_FAILURE(nextBoot());
  std::vector<harness::Spawn> repairs;
  for (size_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k);
    const Tally tally = inspect(path("cut" + id + "/app"), files);
    SCOPED_TRACE(type + ", cut " + points[k].name);
    EXPECT_TRUE(tally.faults.empty())
        << tally.faults.size() << " faults, among them:" << firstFaults(tally.faults);
    EXPECT_EQ(tally.kept, 1200);
    EXPECT_EQ(tally.changedOld + tally.changedNew, 800);
    EXPECT_EQ(tally.addedAbsent + tally.addedNew, 200);
    if (k <= 2) {
      // Nothing renamed yet: the application as it was.
      EXPECT_EQ(tally.changedNew + tally.addedNew, 0);
    } else if (k == 3) {
      // Some renames made, some not.
      EXPECT_GT(tally.changedNew, 0);
      EXPECT_GT(tally.changedOld, 0);
    } else {
      // The renames were synced: the application as the update makes it.
      EXPECT_EQ(tally.changedOld + tally.addedAbsent, 0);
    }
    // Written out halfway through staging: the temporaries made so far.
    if (k == 1) {
      EXPECT_EQ(tally.leftovers, static_cast<int>(made.size() / 2));
    }
    // Held at the first rename, after the commit line: the temporary of every change on disk.
    if (k == 2) {
      EXPECT_EQ(tally.leftovers, renames);
    }
    // The journal on the disk, from before the first temporary until the last replaced entry is
    // removed: its commit line there once the renames begin, with one change for each of them.
    const std::string journal = "cut" + id + "/state/" + journals_[k];
    if (k <= 4) {
      std::string why;
      const auto records = parseJournal(read(journal), why);
      EXPECT_TRUE(records) << journal << ": " << why;
      if (records) {
        EXPECT_EQ(records->committed, k >= 2);
        if (k >= 2) {
          EXPECT_EQ(std::count_if(records->changes.begin(), records->changes.end(),
                                  [](const JournalChange& c) { return c.kind != 'M'; }),
                    renames);
        }
      }
    }
    EXPECT_EQ(journalsIn(path("cut" + id + "/state")),
              k <= 4 ? std::vector<std::string>{journals_[k]} : std::vector<std::string>());
    if (k == n - 1) {
      EXPECT_EQ(tally.leftovers, 0);
    }
    std::printf(
        "%s, cut %-31s changed %3d old %3d new, added %3d absent %3d new, kept %d untouched, "
        "%d leftovers\n",
        type.c_str(), (std::string(points[k].name) + ":").c_str(), tally.changedOld,
        tally.changedNew, tally.addedAbsent, tally.addedNew, tally.kept, tally.leftovers);
    repairs.push_back(onCut(k, update(id)));
  }
  const auto repaired = runAll(repairs);
  // Renames alone: this update gives no mode and removes nothing.
  const std::regex finished("finished the update a cut run had staged, ([0-9]+) renames done\n");
  for (size_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k);
    SCOPED_TRACE(type + ", run after the cut " + points[k].name);
    const Result& r = repaired[k];
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    const auto lost = harness::lines(harness::treeDifference(path("S"), path("cut" + id + "/app")));
    EXPECT_TRUE(lost.empty()) << lost.size() << " differences, among them:" << firstFaults(lost);
    const Tally tally = inspect(path("cut" + id + "/app"), files);
    EXPECT_TRUE(tally.faults.empty()) << firstFaults(tally.faults);
    EXPECT_EQ(tally.changedNew, 800);
    EXPECT_EQ(tally.addedNew, 200);
    EXPECT_EQ(tally.kept, 1200);
    EXPECT_EQ(tally.leftovers, 0);
    EXPECT_EQ(journalsIn(path("cut" + id + "/state")), std::vector<std::string>());
    std::smatch done;
    const bool recovered = std::regex_search(r.log, done, finished);
    // What the run found to finish: a journal of the staging, one of renames all to be made,
    // those after the ones made, none, and no journal after a run that ended.
    const bool removed = harness::count(r.log, "removed what a cut run had staged") == 1;
    const std::string renamed = recovered ? done[1].str() : "";
    const bool expected[] = {removed && !recovered,
                             removed && !recovered,
                             renamed == std::to_string(renames),
                             renamed == std::to_string(renames - points[3].when + 1),
                             renamed == "0",
                             harness::count(r.log, "recovery:") == 0};
    std::string said;
    for (const auto& line : harness::messages(r.log))
      if (line.starts_with("recovery:") || line.starts_with("err:")) said += "\n  " + line;
    EXPECT_TRUE(expected[k]) << "the log says:" << said;
    std::printf("%s, run after the cut %-31s %s\n", type.c_str(),
                (std::string(points[k].name) + ":").c_str(),
                recovered ? done[0].str().c_str()
                : removed ? "removed what the cut run had staged"
                          : "nothing to recover");
  }
}

// ---- cuts during a release's update -----------------------------------------------------------

// Release 1: the installed version of appFiles() and what release 2 drops, a plugin directory
// with two files and a link (in a directory that it alone is in, which goes too) and a module at
// the top. Release 2: the staged version. Each has a manifest and its signature; the run has the
// key.
std::vector<AppFile> releaseFiles() {
  std::vector<AppFile> files = appFiles();
  for (const char* rel : {"addons/legacy/old-a.so", "addons/legacy/old-b.so", "module_a.py"})
    files.push_back({rel, std::string("release 1's ") + rel + "\n", {}});
  files.push_back({"addons/legacy/current", "old-a.so", {}, 0777, true});
  return files;
}
constexpr int kDropped = 4;  // the files and the link
constexpr const char* kDroppedDir = "addons/legacy";

// What the record at an application's top says: the release's number (0 where there is no record
// to read), how many files it gives an identity, and its manifest.
struct Record {
  long number = 0, identities = 0;
  std::string manifest;
};

Record recordOf(const std::string& app) {
  Record record;
  const std::string text = harness::slurp(app + "/" + kRecord);
  const size_t manifest = text.find("\nmanifest\n");
  if (manifest == std::string::npos) return record;
  for (const auto& line : harness::lines(text.substr(0, manifest))) {
    if (line.starts_with("number ")) record.number = std::atol(line.c_str() + 7);
    record.identities += line.starts_with("i ");
  }
  record.manifest = text.substr(manifest + 10);
  return record;
}

// A release's update cut in its staging, amid the commit's renames (the removals' and the record's
// exchange among them), amid the removals after the sync and while the record is refreshed: the
// next run leaves the whole of release 2 with its record, and the one after finds it all as it was
// installed, reading none of it.
TEST_P(PowerCutDuring, AReleaseIsWholeWithItsRecordAndItsRemovalsAreFinished) {
  const std::string type = GetParam().type;
  if (const std::string why = unusable(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"bsdtar", "minisign"})
    if (harness::onPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  ASSERT_TRUE(harness::privateMounts());
  StateMountPoint stateMountPoint;
  ASSERT_TRUE(stateMountPoint.ok()) << stateMountPoint.failure();
  ASSERT_EQ(runTool({"minisign", "-G", "-W", "-q", "-p", path("key.pub"), "-s", path("key.key")}),
            0);
  extra_ = {"-key", path("key.pub")};
  std::vector<AppFile> files = releaseFiles();
  for (const auto& file : files) {
    if (file.link)
      symlink(file.before, "R1/" + file.rel);
    else if (!file.added())
      write("R1/" + file.rel, file.before, file.mode);
    if (!file.dropped()) write("S/" + file.rel, file.after, file.mode);
  }
  ASSERT_NO_FATAL_FAILURE(seal("R1", 1));
  ASSERT_NO_FATAL_FAILURE(seal("S", 2));
  const std::string manifests[] = {"", read("R1/.refitter-manifest"), read("S/.refitter-manifest")};
  // The files of each release, which its record gives an identity once it is refreshed.
  const long installed = std::count_if(files.begin(), files.end(),
                                       [](const AppFile& f) { return !f.added() && !f.link; });
  const long released = std::count_if(files.begin(), files.end(),
                                      [](const AppFile& f) { return !f.dropped() && !f.link; });
  // Release 1 installed as a run installs it, its record refreshed after the commit.
  ASSERT_NO_FATAL_FAILURE(makeBase(files, [&] {
    harness::Spawn install = args({"-src", "R1", "-app", "base/app", "-key", path("key.pub")});
    install.prefix = inOwnMounts({{path("base/state"), kStateDir}});
    const Result r = run(install);
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    ASSERT_EQ(recordOf(path("base/app")).identities, installed);
  }));
  if (IsSkipped()) return;

  // Where each copy's run is cut, and what its disk holds then: the release its record names,
  // whether the changed and added files are new (else all old), how many of what release 2 drops
  // are still there and whether its directory is, and what the next run finds to finish.
  struct Cut {
    Point point;
    long record;
    bool filesNew;
    int droppedLeft;
    bool dirLeft;
    std::string recovered;  // empty: nothing
  };
  // "staged, N renames done[, M removals done]": the recovery finished the update, N renames and
  // M removals' moves aside of it still to do; the line ends there.
  std::vector<Cut> cuts = {
      {{"at the record's staging, written out", true},
       1,
       false,
       kDropped,
       true,
       "removed what a cut run had staged"},
      {{"amid the removals' renames, written out", true},
       1,
       true,
       1,
       true,
       "staged, 1 renames done, 1 removals done"},
      {{"at the record's exchange, written out", true}, 1, true, 0, true, "staged, 1 renames done"},
      {{"at the removals after the sync", false}, 2, true, 0, true, "staged, 0 renames done"},
      {{"at the refreshed record's rename, written out", true},
       2,
       true,
       0,
       false,
       "staged, 0 renames done"},
      {{"after the run", false}, 2, true, 0, false, ""}};
  const size_t n = cuts.size();
  ASSERT_NO_FATAL_FAILURE(copies(n));

  const std::string last = std::to_string(n - 1);
  const Result whole = runTraced("openat,openat2,mkdirat,renameat,renameat2,unlinkat,memfd_create");
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_EQ(harness::count(harness::messages(whole.log), "release: remove "), kDropped + 2)
      << whole.log;
  const auto all = calls(read("trace" + last));
  // The first call from `from` on of one of names whose line holds every one of texts.
  auto find = [&](std::initializer_list<std::string> names,
                  std::initializer_list<std::string> texts, size_t from = 0) {
    for (size_t i = from; i < all.size(); ++i) {
      if (std::find(names.begin(), names.end(), all[i].name) == names.end()) continue;
      if (std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return all[i].line.find(text) != std::string::npos;
          }))
        return i;
    }
    return all.size();
  };
  // The removals' renames, each of a name that release 2 drops to a temporary beside it.
  std::vector<std::string> droppedNames;
  for (const auto& file : files)
    if (file.dropped())
      droppedNames.push_back("\"" + std::filesystem::path(file.rel).filename().string() + "\"");
  std::vector<size_t> moves;
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& name : droppedNames)
      if (all[i].name == "renameat2" && all[i].line.find(name) != std::string::npos)
        moves.push_back(i);
  }
  ASSERT_EQ(moves.size(), static_cast<size_t>(kDropped));
  const std::string& moved = all[moves.front()].line;
  const size_t temp = moved.find(kTemporary);
  ASSERT_NE(temp, std::string::npos) << moved;
  const std::string movedTo = moved.substr(temp, moved.find('"', temp + 1) - temp + 1);
  // Where each but the last is held, in the order of the table: the record made in memory before
  // it is staged, the last removal's rename, the record's exchange, the removal of the entry that
  // the first removal moved aside, and the refreshed record's rename.
  const size_t at[] = {
      find({"memfd_create"}, {"\"refitter-release\""}),
      moves.back(),
      find({"renameat2"}, {"\".refitter-release\"", kTemporary}),
      find({"unlinkat"}, {movedTo}),
      find({"renameat", "renameat2"}, {std::string("\"") + kRecordTemp + "\""}),
  };
  std::vector<Point> points;
  for (size_t k = 0; k < n; ++k) {
    Point& point = cuts[k].point;
    if (k + 1 < n) {
      // In the order the run makes them, each held at the very call of the reference run.
      ASSERT_LT(at[k], all.size()) << point.name;
      if (k > 0) {
        ASSERT_GT(at[k], at[k - 1]) << point.name;
      }
      aim(point, all, at[k]);
      const std::string line = normalized(all[at[k]].line);
      point.touches = line.substr(0, line.rfind(") = "));
    }
    points.push_back(point);
  }
  ASSERT_NO_FATAL_FAILURE(holdAll(points));
  ASSERT_NO_FATAL_FAILURE(nextBoot());

  // The recovery lines of a run on copy id: the runs may share a log with others.
  auto recoveryLines = [](const Result& r, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& line : harness::messages(r.log))
      if (line.starts_with("recovery:") && line.find("p" + id + "/app") != std::string::npos)
        out.push_back(line);
    return out;
  };
  std::vector<harness::Spawn> repairs;
  for (size_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k), app = "cut" + id + "/app";
    const Cut& cut = cuts[k];
    SCOPED_TRACE(type + ", release cut " + cut.point.name);
    const Tally tally = inspect(path(app), files);
    const Record record = recordOf(path(app));
    EXPECT_TRUE(tally.faults.empty())
        << tally.faults.size() << " faults, among them:" << firstFaults(tally.faults);
    EXPECT_EQ(tally.kept, 1200);
    EXPECT_EQ(tally.changedOld + tally.changedNew, 800);
    EXPECT_EQ(tally.addedAbsent + tally.addedNew, 200);
    EXPECT_EQ(tally.changedNew + tally.addedNew, cut.filesNew ? 1000 : 0);
    EXPECT_EQ(tally.droppedOld, cut.droppedLeft);
    EXPECT_EQ(tally.droppedGone, kDropped - cut.droppedLeft);
    EXPECT_EQ(exists(app + "/" + kDroppedDir), cut.dirLeft);
    EXPECT_EQ(record.number, cut.record);
    EXPECT_EQ(record.manifest, manifests[cut.record]);
    EXPECT_EQ(journalsIn(path("cut" + id + "/state")),
              k + 1 < n ? std::vector<std::string>{journals_[k]} : std::vector<std::string>());
    if (k + 1 == n) {
      EXPECT_EQ(tally.leftovers, 0);
      EXPECT_EQ(record.identities, released);
    }
    std::printf(
        "%s, release cut %-48s record %ld (%4ld identities), %s files, %d of %d removed "
        "entries there, %d leftovers\n",
        type.c_str(), (std::string(cut.point.name) + ":").c_str(), record.number, record.identities,
        cut.filesNew ? "new" : "old", tally.droppedOld, kDropped, tally.leftovers);
    repairs.push_back(onCut(k, update(id)));
  }
  const auto repaired = runAll(repairs);
  std::vector<harness::Spawn> again;
  for (size_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k), app = "cut" + id + "/app";
    const Cut& cut = cuts[k];
    SCOPED_TRACE(type + ", run after the release cut " + cut.point.name);
    const Result& r = repaired[k];
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    // The whole of release 2, its record naming it, nothing of the update's left.
    const Tally tally = inspect(path(app), files);
    const Record record = recordOf(path(app));
    EXPECT_TRUE(tally.faults.empty()) << firstFaults(tally.faults);
    EXPECT_EQ(tally.changedNew, 800);
    EXPECT_EQ(tally.addedNew, 200);
    EXPECT_EQ(tally.kept, 1200);
    EXPECT_EQ(tally.droppedGone, kDropped);
    EXPECT_FALSE(exists(app + "/addons"));  // kDroppedDir's, which held nothing else
    EXPECT_EQ(tally.leftovers, 0);
    EXPECT_EQ(record.number, 2);
    EXPECT_EQ(record.manifest, manifests[2]);
    EXPECT_EQ(record.identities, released);
    EXPECT_EQ(journalsIn(path("cut" + id + "/state")), std::vector<std::string>());
    // What it found to finish, said once, and nothing else of recovery.
    const auto said = recoveryLines(r, id);
    EXPECT_EQ(said.size(), cut.recovered.empty() ? 0u : 1u) << "the log says:" << firstFaults(said);
    if (!said.empty()) {
      EXPECT_TRUE(said.back().ends_with(cut.recovered)) << said.back();
    }
    std::printf("%s, run after the release cut %-48s %s\n", type.c_str(),
                (std::string(cut.point.name) + ":").c_str(),
                said.empty() ? "nothing to recover" : said.back().c_str());
    harness::Spawn third = onCut(k, update(id));
    third.args.insert(third.args.end(), {"-status", path("status" + id)});
    again.push_back(std::move(third));
  }
  // Once more: every file as it was installed, none read, nothing changed.
  const auto thirds = runAll(again);
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(type + ", third run after the release cut " + cuts[k].point.name);
    const Result& r = thirds[k];
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto log = harness::messages(r.log);
    EXPECT_TRUE(
        harness::hasLine(log, "release: files unchanged since they were installed, not read: " +
                                  std::to_string(released)))
        << r.log;
    EXPECT_EQ(recoveryLines(r, std::to_string(k)), std::vector<std::string>());
    EXPECT_TRUE(
        harness::hasLine(harness::lines(read("status" + std::to_string(k))), "result=unchanged"))
        << read("status" + std::to_string(k));
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, PowerCutDuring,
                         ::testing::Values(Filesystem{"ext4", 64 << 20, nullptr},
                                           Filesystem{"xfs", 300 << 20, "nouuid"}),
                         [](const auto& info) { return std::string(info.param.type); });

// ---- cuts during a user's update of set-ID files, under the administrator's policy ----------

// A signed release with set-ID files, staged by a user (65534) and installed for them by a root
// run that a policy covers, which writes the status file through a child with the user's rights:
// cut once a staged set-ID file has its bits, at the commit's exchange of it, at the mode given to
// a file whose bytes stay, at the removal of what the commit replaced, and around the status
// file's rename and its directory's sync. Each run is held at the first call of a name that
// touches a given path. No set-ID file on a cut disk holds other bytes than a release lists for
// one, the status file is the old one or the new one, whole, and the next run leaves the whole of
// release 2, each file with the mode its manifest lists.
TEST_P(PowerCutDuring, ASetIdReleaseForAUserStaysWholeAndSoDoesItsStatus) {
  const std::string type = GetParam().type;
  if (const std::string why = unusable(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"bsdtar", "minisign"})
    if (harness::onPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  if (!harness::privateTmp()) GTEST_SKIP() << "the runs get no /etc/refitter of the case's own";
  ASSERT_TRUE(harness::privateMounts());
  StateMountPoint stateMountPoint;
  ASSERT_TRUE(stateMountPoint.ok()) << stateMountPoint.failure();
  // As the runs resolve paths: a policy names its application so, and strace its descriptors.
  root_ = std::filesystem::canonical(root_).string();
  ASSERT_EQ(runTool({"minisign", "-G", "-W", "-q", "-p", path("key.pub"), "-s", path("key.key")}),
            0);
  const std::string publisherKey = key("key.pub", "publisher");

  // Release 1, the installed one, and release 2: each file's bytes and mode.
  struct Entry {
    std::string rel, bytes;
    mode_t mode;
  };
  std::mt19937 rng(29);
  auto bytes = [&](size_t size) {
    std::string out(size, '\0');
    for (auto& ch : out) ch = static_cast<char>(rng());
    return out;
  };
  std::vector<Entry> releases[3];
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "lib/d" + std::to_string(i % 6) + "/f" + std::to_string(i);
    releases[1].push_back({rel, bytes(2048), 0644});
    releases[2].push_back({rel, i % 3 ? releases[1].back().bytes : bytes(2048), 0644});
  }
  const std::string same = bytes(300 << 10);
  releases[1].insert(releases[1].end(), {{"bin/tool", bytes(600 << 10), 0755},
                                         {"bin/oldsuid", bytes(400 << 10), 04755},
                                         {"bin/same", same, 0755}});
  // A file that gets set-user-ID with new bytes, one that keeps it, one whose bytes stay, one
  // added, and one in a directory that is new.
  releases[2].insert(releases[2].end(), {{"bin/tool", bytes(600 << 10), 04755},
                                         {"bin/oldsuid", bytes(400 << 10), 04755},
                                         {"bin/same", same, 04755},
                                         {"bin/newsuid", bytes(500 << 10), 04755},
                                         {"sbin/helper", bytes(450 << 10), 06755}});
  // Each signed by its publisher, then the user's, with the modes listed (a change of owner takes
  // set-ID bits away).
  for (int number : {1, 2}) {
    const std::string rel = number == 1 ? "R1" : "S";
    for (const auto& entry : releases[number])
      write(rel + "/" + entry.rel, entry.bytes, entry.mode);
    ASSERT_NO_FATAL_FAILURE(seal(rel, number));
    giveAway(rel);
    for (const auto& entry : releases[number])
      ASSERT_EQ(::chmod(path(rel + "/" + entry.rel).c_str(), entry.mode), 0);
  }
  // The policy for the application in dir, and a run for the user on the application there, as
  // sudo starts it, its status file in a folder of the user's beside it.
  auto allow = [&](const std::string& dir) {
    policy(dir + ".conf",
           "app = " + path(dir + "/app") + "\nkey = " + publisherKey + "\nusers = *\n");
  };
  auto forUser = [&](harness::Spawn spawn, const std::string& dir) {
    spawn.args.insert(spawn.args.end(),
                      {"-key", publisherKey, "-status", path(dir + "/st/status")});
    spawn.env.insert(spawn.env.end(), {"SUDO_UID=65534", "SUDO_GID=65534"});
    return spawn;
  };
  std::vector<AppFile> none;
  std::string oldStatus;
  ASSERT_NO_FATAL_FAILURE(makeBase(none, [&] {
    mkdir("base/st");
    giveAway("base/st");
    allow("base");
    harness::Spawn install = forUser(args({"-src", "R1", "-app", "base/app"}), "base");
    install.prefix = inOwnMounts({{path("base/state"), kStateDir}});
    const Result r = run(install);
    ASSERT_EQ(r.status, 0) << r.out << r.log;
    oldStatus = read("base/st/status");
  }));
  if (IsSkipped()) return;

  // Where each copy's run is held: calls of those names (strace's trace=) touching one of the
  // paths (a path of the copy's folder after "@", of the source after "S/", else a name as the
  // call gives it), and what the held call's line shows.
  struct Hold {
    const char* name;
    std::string calls;
    std::vector<std::string> paths;
    bool writtenOut;
    std::string touches;
  };
  const std::vector<Hold> holds = {
      {"once a staged set-ID file has its bits, written out",
       "close",
       {"S/bin/tool"},
       true,
       "/S/bin/tool>"},
      {"at the exchange of a set-ID file",
       "renameat2",
       {"tool"},
       false,
       "\"tool\", RENAME_EXCHANGE"},
      {"at the exchange of a set-ID file, written out",
       "renameat2",
       {"tool"},
       true,
       "\"tool\", RENAME_EXCHANGE"},
      {"at the mode of a file whose bytes stay, written out", "chmod", {}, true, ", 04755"},
      {"at the removal of what the commit replaced", "unlinkat", {"@app/bin"}, false, kTemporary},
      {"at the status file's rename, written out",
       "renameat,renameat2",
       {"@st"},
       true,
       "\"status\""},
      {"at the sync of the status file's directory", "fsync", {"@st"}, false, "/st>"},
      {"at the sync of the status file's directory, written out", "fsync", {"@st"}, true, "/st>"},
  };
  // The status file each cut leaves: nullptr where either the old or the new one may be.
  const char* const statusAfter[] = {"old", "old",   "old", "old", "old",
                                     "old", nullptr, "new", "new"};
  const size_t n = holds.size() + 1;  // and a cut after the run
  ASSERT_NO_FATAL_FAILURE(copies(n));
  for (size_t k = 0; k < n; ++k) allow("p" + std::to_string(k));
  const std::string last = std::to_string(n - 1);
  harness::Spawn whole = forUser(update(last), "p" + last);
  whole.prefix = inOwnMounts({{path("p" + last + "/state"), kStateDir}});
  const Result done = run(whole);
  ASSERT_TRUE(copyImage(path("p" + last + ".img"), path("cut" + last + ".img")));
  ASSERT_EQ(done.status, 0) << done.out << done.log;
  std::vector<harness::Spawn> held;
  std::vector<std::string> heldLines(holds.size());
  for (size_t k = 0; k < holds.size(); ++k) {
    const std::string id = std::to_string(k);
    harness::Spawn spawn = forUser(update(id), "p" + id);
    spawn.out = spawn.err = harness::Stream::devNull;
    spawn.env.push_back(kNoLeaks);
    std::vector<std::string> strace = {"strace",
                                       "-f",
                                       "-qq",
                                       "--seccomp-bpf",
                                       "-y",
                                       "-s",
                                       "256",
                                       "-o",
                                       path("trace" + id),
                                       "-e",
                                       "signal=none",
                                       "-e",
                                       "trace=" + holds[k].calls,
                                       "-e",
                                       "inject=" + holds[k].calls + ":delay_enter=600s"};
    for (const std::string& at : holds[k].paths) {
      const std::string traced = at.starts_with("@")    ? path("p" + id + "/" + at.substr(1))
                                 : at.starts_with("S/") ? path(at)
                                                        : at;
      strace.insert(strace.end(), {"-P", traced});
    }
    spawn.prefix = inOwnMounts({{path("p" + id + "/state"), kStateDir}}, strace);
    // The first call traced is the one held.
    spawn.whileRunning = [this, k, id, &holds, &heldLines](pid_t pid) {
      cutWhenHeld(pid, path("trace" + id), 1, holds[k].writtenOut ? path("p" + id) : std::string(),
                  path("p" + id + ".img"), path("cut" + id + ".img"), heldLines[k]);
    };
    held.push_back(std::move(spawn));
  }
  runAll(held);
  for (size_t k = 0; k < holds.size(); ++k) {
    EXPECT_NE(heldLines[k].find(holds[k].touches), std::string::npos)
        << holds[k].name << ": held at " << heldLines[k];
  }
  ASSERT_NO_FATAL_FAILURE(nextBoot());

  // Whether rel is in app as release number has it: its bytes and mode, a set-ID file root's, or
  // absent where the release has no such file.
  auto asIn = [&](const std::string& app, int number, const std::string& rel) {
    const Entry* entry = nullptr;
    for (const auto& e : releases[number])
      if (e.rel == rel) entry = &e;
    struct stat st;
    if (::lstat(path(app + "/" + rel).c_str(), &st) != 0) return !entry && errno == ENOENT;
    return entry && S_ISREG(st.st_mode) && (st.st_mode & 07777) == entry->mode &&
           (!(entry->mode & (S_ISUID | S_ISGID)) || st.st_uid == 0) &&
           read(app + "/" + rel) == entry->bytes;
  };
  // What app holds beside the releases' files: the run's temporaries, and set-ID files whose bytes
  // are not those a release lists for one (for that name, where one is under a release's name).
  auto strays = [&](const std::string& app, std::vector<std::string>& temporaries) {
    std::vector<std::string> faults;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path(app), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(path(app)).string();
      const bool temporary = rel.find(".refitter-stage-") != std::string::npos;
      if (temporary && it->path().filename().string().starts_with(".refitter-stage-"))
        temporaries.push_back(rel);
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          !(st.st_mode & (S_ISUID | S_ISGID)))
        continue;
      const std::string holds = harness::slurp(it->path().string());
      bool listed = false;
      for (int number : {1, 2})
        for (const auto& e : releases[number])
          listed |=
              (e.mode & (S_ISUID | S_ISGID)) && (temporary || e.rel == rel) && e.bytes == holds;
      char what[64];
      std::snprintf(what, sizeof what, ": mode %o, %zu bytes", st.st_mode & 07777, holds.size());
      if (!listed) faults.push_back(rel + what);
    }
    return faults;
  };
  // The status file at rel: "old", "new" (another run's outcome, whole), or what it holds.
  auto statusOf = [&](const std::string& rel) {
    const std::string text = read(rel);
    if (text == oldStatus) return std::string("old");
    std::string names;
    for (const auto& line : harness::lines(text)) names += line.substr(0, line.find('=')) + " ";
    if (names == "result status message src app started ended pid recovered log " &&
        text.ends_with("\n"))
      return std::string("new");
    return "torn: " + text.substr(0, 80);
  };
  std::vector<harness::Spawn> repairs;
  for (size_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k), app = "cut" + id + "/app";
    const std::string name = k < holds.size() ? holds[k].name : "after the run";
    SCOPED_TRACE(type + ", set-ID cut " + name);
    std::vector<std::string> temporaries, torn;
    const auto faults = strays(app, temporaries);
    EXPECT_TRUE(faults.empty()) << faults.size()
                                << " set-ID files hold bytes that no release lists for them, "
                                   "among them:"
                                << firstFaults(faults);
    for (const auto& entry : releases[2])
      if (!asIn(app, 1, entry.rel) && !asIn(app, 2, entry.rel)) torn.push_back(entry.rel);
    EXPECT_TRUE(torn.empty()) << "neither old nor new:" << firstFaults(torn);
    const std::string status = statusOf("cut" + id + "/st/status");
    if (statusAfter[k]) {
      EXPECT_EQ(status, statusAfter[k]);
    } else {
      EXPECT_TRUE(status == "old" || status == "new") << status;
    }
    std::printf("%s, set-ID cut %-58s %2zu temporaries, status %s\n", type.c_str(),
                (name + ":").c_str(), temporaries.size(), status.c_str());
    repairs.push_back(onCut(k, forUser(update(id), "p" + id)));
  }
  const auto repaired = runAll(repairs);
  for (size_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k), app = "cut" + id + "/app";
    SCOPED_TRACE(type + ", run after the set-ID cut " +
                 (k < holds.size() ? holds[k].name : "after the run"));
    EXPECT_EQ(repaired[k].status, 0) << repaired[k].out << repaired[k].err;
    std::vector<std::string> temporaries, stale;
    const auto faults = strays(app, temporaries);
    EXPECT_TRUE(faults.empty()) << firstFaults(faults);
    EXPECT_TRUE(temporaries.empty()) << firstFaults(temporaries);
    for (const auto& entry : releases[2])
      if (!asIn(app, 2, entry.rel)) stale.push_back(entry.rel);
    EXPECT_TRUE(stale.empty()) << "not as release 2 has it:" << firstFaults(stale);
    EXPECT_EQ(journalsIn(path("cut" + id + "/state")), std::vector<std::string>());
    EXPECT_EQ(statusOf("cut" + id + "/st/status"), "new");
    struct stat st;
    ASSERT_EQ(::lstat(path("cut" + id + "/st/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, harness::kNobody) << "the status file is the user's";
  }
}

}  // namespace
