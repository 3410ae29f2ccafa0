// A power cut right after a successful run: the update is on an ext4 filesystem on a loop device,
// and the disk as the cut would leave it is the loop device's backing file at the moment the run
// ends. What the mounted filesystem still holds in memory is lost.

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "harness.h"

namespace {

using harness::args;
using harness::Result;

// Runs a tool to its end with its output on this test's; its exit status, or -1.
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

// A loop device backed by an image file. It detaches itself once it is neither open nor mounted
// (autoclear), so nothing stays behind even when the test dies.
class Loop {
 public:
  explicit Loop(const std::string& image) {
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
  ~Loop() {
    if (fd_ >= 0) ::close(fd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& device() const { return device_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string device_, failure_;
  int fd_ = -1;
};

// An ext4 mount of a loop device, taken away at the end of the scope.
class Mount {
 public:
  Mount(const Loop& loop, const std::string& dir) : dir_(dir) {
    ok_ = loop.ok() && ::mount(loop.device().c_str(), dir.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~Mount() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Copies the bytes of one file to another with plain reads: the backing file's contents are what
// the loop device has written, whatever its filesystem still holds in memory.
bool copyImage(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; ok && (n = ::read(in, buffer.data(), buffer.size())) > 0;)
    ok = ::write(out, buffer.data(), static_cast<size_t>(n)) == n;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

class PowerCut : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  // An empty ext4 image of size bytes at rel.
  bool makeImage(const std::string& rel, off_t size) {
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return false;
    ::close(fd);
    return runTool({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                    path(rel)}) == 0;
  }
};

TEST_F(PowerCut, EveryFileIsOnDiskWhenTheRunEnds) {
  if (!harness::root()) GTEST_SKIP() << "sets up loop devices and mounts, which needs root";
  if (harness::onPath("mkfs.ext4").empty())
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  if (::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  ASSERT_TRUE(harness::privateMounts());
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

  Result r = run(args({"-src", "S", "-app", "disk/app"}));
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
}

}  // namespace
