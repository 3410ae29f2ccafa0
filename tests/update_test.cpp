// Laying a new version over an installed one: what is unchanged is not written, what an earlier
// run installed read-only is updated by its owner, and a replaced file keeps its owner.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::args;
using harness::kNobody;
using harness::Result;
using harness::Spawn;
using harness::treeDifference;

class Update : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  struct stat status(const std::string& rel) const {
    struct stat st {};
    ::lstat(path(rel).c_str(), &st);
    return st;
  }
  // A run as an ordinary user: uid 65534 where the tests run as root (which owns the trees
  // given to it), else the user running the tests.
  Spawn asUser(std::vector<std::string> list, std::initializer_list<const char*> trees) {
    Spawn spawn = args(std::move(list));
    if (harness::root()) {
      for (const char* tree : trees) giveAway(tree);
      ::chown(root_.c_str(), kNobody, kNobody);
      spawn.unprivileged = true;
    }
    return spawn;
  }
};

bool sameTimes(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

TEST_F(Update, UnchangedFilesAreNotWritten) {
  const std::string big(3 << 20, 'b');
  std::string bigLast = big, bigFirst = big;
  bigLast.back() = 'L';
  bigFirst.front() = 'F';
  struct Case {
    const char* name;
    std::string installed, staged;
    mode_t installedMode, stagedMode;
    bool written;  // the bytes must be written again
  } cases[] = {
      {"same", "same bytes", "same bytes", 0644, 0644, false},
      {"mode-only", "same bytes", "same bytes", 0644, 0750, false},
      {"last-byte", "abcdef", "abcdeX", 0644, 0644, true},
      {"first-byte", "abcdef", "Xbcdef", 0644, 0644, true},
      {"big-same", big, big, 0644, 0644, false},
      {"big-last-byte", big, bigLast, 0644, 0644, true},
      {"big-first-byte", big, bigFirst, 0644, 0644, true},
      {"empty", "", "", 0644, 0644, false},
      {"longer", "abc", "abcd", 0644, 0644, true},
  };
  for (const auto& c : cases) {
    write(std::string("S/") + c.name, c.staged, c.stagedMode);
    write(std::string("D/") + c.name, c.installed, c.installedMode);
  }
  std::vector<struct stat> before;
  for (const auto& c : cases) before.push_back(status(std::string("D/") + c.name));

  Result r = run(args({"-src", "S", "-app", "D"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const struct stat after = status(std::string("D/") + c.name);
    EXPECT_EQ(after.st_ino == before[i].st_ino, !c.written)
        << "a file written is replaced by a new one; any other keeps its inode";
    const bool mtimeKept = after.st_mtim.tv_sec == before[i].st_mtim.tv_sec &&
                           after.st_mtim.tv_nsec == before[i].st_mtim.tv_nsec;
    EXPECT_EQ(mtimeKept, !c.written);
    if (!c.written && c.installedMode == c.stagedMode) {
      EXPECT_TRUE(sameTimes(after, before[i])) << "not touched at all";
    }
  }
  // The log tells the same story as for a rewrite.
  EXPECT_NE(r.log.find("Copy  S/same  -> D/same"), std::string::npos);
}

TEST_F(Update, FilesInstalledReadOnlyAreUpdatedByTheirOwner) {
  write("S/readme", "new text", 0444);
  write("S/bin/tool", "new tool", 0555);
  write("S/same", "unchanged", 0400);
  write("D/readme", "old", 0444);
  write("D/bin/tool", "old tool", 0555);
  write("D/same", "unchanged", 0400);
  Result r = run(asUser({"-src", "S", "-app", "D"}, {"S", "D"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
  EXPECT_EQ(mode("D/readme"), 0444u);
  EXPECT_EQ(mode("D/bin/tool"), 0555u);
}

TEST_F(Update, ReadOnlyRunningProgramOfTheUsersOwnIsReplaced) {
  write("S/prog", "#!/bin/sh\necho new\n", 0555);
  pid_t running = startRunning("D/prog");
  ASSERT_GT(running, 0);
  ASSERT_EQ(::chmod(path("D/prog").c_str(), 0555), 0);
  Spawn spawn = asUser({"-src", "S", "-app", "D"}, {"S", "D"});
  Result r = run(spawn);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read("D/prog"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode("D/prog"), 0555u);
}

TEST_F(Update, FailedRewritesGiveBackTheModeAndLeaveNoTemporary) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "the day's shared log may be past the file-size limit; needs a private /tmp";
  // D1: the user's own read-only file. D2: a file with another name. Both are replaced through a
  // temporary beside them, and both writes pass the size limit: neither file may change.
  write("S1/big", std::string(1 << 20, 'n'));
  write("D1/big", "old", 0444);
  write("S2/lib", std::string(1 << 20, 'n'));
  write("D2/lib", "old");
  ASSERT_EQ(::link(path("D2/lib").c_str(), path("D2/lib2").c_str()), 0);
  std::vector<Spawn> spawns = {asUser({"-src", "S1", "-app", "D1"}, {"S1", "D1"}),
                               asUser({"-src", "S2", "-app", "D2"}, {"S2", "D2"})};
  for (auto& spawn : spawns) spawn.limits = {{RLIMIT_FSIZE, 100 << 10}};  // ulimit -f 100
  auto results = runAll(spawns);
  EXPECT_EQ(results[0].out, "Please wait...\nwrite D1/big: file too large\n");
  EXPECT_EQ(mode("D1/big"), 0444u) << "the old file keeps its mode";
  EXPECT_EQ(names("D1"), std::vector<std::string>{"big"}) << "no temporary left";
  EXPECT_EQ(read("D1/big"), "old");
  EXPECT_EQ(results[1].out, "Please wait...\nwrite D2/lib: file too large\n");
  EXPECT_EQ(names("D2"), (std::vector<std::string>{"lib", "lib2"})) << "no temporary left";
  EXPECT_EQ(read("D2/lib"), "old");
  for (const auto& r : results) EXPECT_EQ(r.status, 1);
}

TEST_F(Update, UnreadableSourceLeavesNothingBehind) {
  write("S/a", "a");
  write("S/secret", "not for this user", 0000);
  Spawn spawn = asUser({"-src", "S", "-app", "D"}, {"S"});
  Result r = run(spawn);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Please wait...\nopen S/secret: permission denied\n");
  EXPECT_FALSE(exists("D/secret")) << "no empty file that blocks the next run";
  ASSERT_EQ(::chmod(path("S/secret").c_str(), 0644), 0);
  Result again = run(spawn);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
}

TEST_F(Update, HardLinkedStagingIsUpToDate) {
  // Staged as `cp -al installed staged`, then the changed files replaced.
  write("D/a", "unchanged a");
  write("D/sub/b", "old b");
  write("D/sub/c", "unchanged c", 0755);
  mkdir("S/sub");
  for (const char* name : {"a", "sub/b", "sub/c"})
    ASSERT_EQ(
        ::link(path(std::string("D/") + name).c_str(), path(std::string("S/") + name).c_str()), 0);
  ASSERT_EQ(::unlink(path("S/sub/b").c_str()), 0);
  write("S/sub/b", "new b");
  const struct stat a = status("D/a");

  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read("D/sub/b"), "new b");
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
  EXPECT_TRUE(sameTimes(status("D/a"), a));
  EXPECT_EQ(status("D/a").st_ino, status("S/a").st_ino) << "still the staged file itself";
}

TEST_F(Update, ReplacedRunningProgramKeepsItsOwner) {
  if (!harness::root()) GTEST_SKIP() << "a file of another owner needs root";
  write("S/prog", "#!/bin/sh\necho new\n", 04755);
  pid_t running = startRunning("D/prog");
  ASSERT_GT(running, 0);
  giveAway("D");
  Result r = run(args({"-src", "S", "-app", "D"}));
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read("D/prog"), "#!/bin/sh\necho new\n");
  const struct stat st = status("D/prog");
  EXPECT_EQ(st.st_uid, kNobody) << "the application owner's, not root's";
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 04755u) << "set-user-ID on the owner it had in place";
}

}  // namespace

namespace {

// A second run over a large sparse file reads its data alone: where the holes of the installed
// copy lie elsewhere (here: none, the copy fully written), the two are different, and the copy is
// written again, sparse. An installed copy with the same holes and bytes is left alone.
TEST_F(Update, SparseFilesAreComparedByTheirData) {
  const off_t size = off_t{9} << 20;
  auto sparse = [&](const std::string& rel) {
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  };
  mkdir("S");
  sparse("S/big");
  mkdir("D1");
  sparse("D1/big");
  // The same bytes, every block of them written.
  mkdir("D2");
  {
    std::string whole(static_cast<size_t>(size), '\0');
    whole.replace(0, 4, "head");
    whole.replace(whole.size() - 4, 4, "tail");
    write("D2/big", whole);
  }
  const struct stat same = status("D1/big"), full = status("D2/big");
  ASSERT_LT(same.st_blocks * 512, size) << "the filesystem keeps holes";
  ASSERT_GE(full.st_blocks * 512, size);

  auto results = runAll({args({"-src", "S", "-app", "D1"}), args({"-src", "S", "-app", "D2"})});
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(sameTimes(status("D1/big"), same)) << "identical, holes and all: not written";
  const struct stat after = status("D2/big");
  EXPECT_EQ(after.st_size, size);
  EXPECT_LT(after.st_blocks * 512, size) << "written again, with the source's holes";
  EXPECT_EQ(read("D2/big"), read("S/big"));
}

}  // namespace
