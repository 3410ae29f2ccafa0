// Faults an updater meets on users' machines: full and read-only disks, a kill in the middle, a
// source that changes under the copy, many runs at once, odd trees. Each must end with a clear
// message and the right status, never hang, never harm the source, and a second run must finish
// the update.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

using harness::args;
using harness::count;
using harness::messages;
using harness::randomBytes;
using harness::Result;
using harness::Spawn;
using harness::treeDifference;

class Faults : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  // Waits until the run's log says text; the bound only ends a case that has already failed.
  bool awaitLog(const std::string& text, long times = 1, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::string all;
      for (const auto& name : names("tmp")) all += read("tmp/" + name);
      if (count(all, text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(Faults, FullDestinationThenRerun) {
  if (!harness::privateMounts()) GTEST_SKIP() << "mounts a small tmpfs, which needs root";
  const std::string big = randomBytes(3 << 20, 1);
  write("S/a", "first");
  write("S/big", big);
  write("S/z", "last");
  mkdir("D");
  ASSERT_EQ(::mount("tmpfs", path("D").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);

  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 1);
  // The room is looked at before anything is written: the three files need 3 MiB and a page
  // each, the filesystem offers 1 MiB.
  EXPECT_EQ(r.out,
            "Please wait...\ncopy D: not enough room: 3153920 bytes needed, 1048576 available\n");
  EXPECT_EQ(names("D"), std::vector<std::string>{}) << "nothing was written";
  EXPECT_EQ(read("S/big"), big) << "the source is whole";

  ASSERT_EQ(::mount(nullptr, path("D").c_str(), nullptr, MS_REMOUNT, "size=16m,mode=0755"), 0);
  Result again = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
}

TEST_F(Faults, ReadOnlyDestination) {
  if (!harness::privateMounts()) GTEST_SKIP() << "makes a read-only bind mount, which needs root";
  write("S/f", "f");
  write("S/sub/g", "g");
  mkdir("D");
  ASSERT_EQ(::mount(path("D").c_str(), path("D").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, path("D").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Please wait...\nopen D/f: read-only file system\n");
}

TEST_F(Faults, KilledMidCopyThenRerun) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "watches the run's own log, which needs a private /tmp";
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 100; ++f)
      write("S/d" + std::to_string(d) + "/f" + std::to_string(f),
            randomBytes(256 << 10, d * 100 + f));

  Spawn spawn = args({"-src", "S", "-app", "D"});
  spawn.err = harness::Stream::devNull;
  bool killed = false;
  spawn.whileRunning = [&](pid_t pid) {
    if (awaitLog("Copy ", 20)) killed = ::kill(pid, SIGKILL) == 0;
  };
  Result r = run(spawn);
  ASSERT_TRUE(killed);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.log.find("Files copied."), std::string::npos) << "killed before the copy ended";
  EXPECT_NE(treeDifference(path("S"), path("D")), "");

  Result again = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
}

TEST_F(Faults, SourceChangingUnderTheCopy) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "watches the run's own log, which needs a private /tmp";
  // S1: a file that grows and one that shrinks while they are copied, then a directory that
  // becomes a file after the listing. S2: entries removed between the listing and their copy.
  const std::string grown = randomBytes(32 << 20, 7);
  write("S1/a-grows", grown);
  write("S1/b-shrinks", randomBytes(32 << 20, 8));
  write("S1/c-swapped/inner", "y");
  write("S1/d-after", "z");
  for (int i = 0; i < 400; ++i) write("S2/f" + std::to_string(1000 + i), randomBytes(64 << 10, i));

  std::atomic<bool> stop{false};
  std::thread mutator;
  std::vector<Spawn> spawns = {args({"-src", "S1", "-app", "D1"}),
                               args({"-src", "S2", "-app", "D2"})};
  for (auto& s : spawns) s.err = harness::Stream::devNull;
  spawns[0].whileRunning = [&](pid_t) {
    ASSERT_TRUE(awaitLog("Begin to copy files"));
    mutator = std::thread([&] {
      int grow = ::open(path("S1/a-grows").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      for (int i = 0; !stop && i < 2000; ++i) {
        (void)!::write(grow, "appended", 8);
        if (i % 50 == 0) (void)!::truncate(path("S1/b-shrinks").c_str(), (32 << 20) - i * 4096);
        if (i < 400) ::unlink(path("S2/f" + std::to_string(1399 - i)).c_str());
        if (i == 10) {
          ::rename(path("S1/c-swapped").c_str(), path("S1-old").c_str());
          write("S1/c-swapped", "now a file");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::close(grow);
    });
  };
  auto results = runAll(spawns);
  stop = true;
  if (mutator.joinable()) mutator.join();

  const std::regex failure(
      R"(Please wait\.\.\.\n(open|lstat|mkdir|read|write|readdir) \S+: [a-z ]+\n)");
  for (const Result& r : results) {
    std::printf("a run under changes ended with status %d:\n%s", r.status, r.out.c_str());
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    if (r.status == 1) {
      EXPECT_TRUE(std::regex_match(r.out, failure)) << r.out;
    } else {
      EXPECT_EQ(count(r.log, "Finished."), 1);
    }
  }
  // A failed run leaves nothing of the update; after a whole one, whatever arrived of the
  // growing file is the source's own bytes.
  if (results[0].status == 1) {
    EXPECT_FALSE(exists("D1")) << "a failed run leaves the destination as it was: missing";
    return;
  }
  ASSERT_TRUE(exists("D1/a-grows"));
  std::string copied = read("D1/a-grows");
  std::string now = read("S1/a-grows");
  EXPECT_GE(copied.size(), grown.size());
  EXPECT_EQ(now.compare(0, copied.size(), copied), 0) << "a prefix of the source";
}

TEST_F(Faults, EightRunsShareOneLog) {
  for (int i = 0; i < 40; ++i) write("S/f" + std::to_string(i), "x");
  std::vector<Spawn> spawns;
  for (int i = 0; i < 8; ++i)
    spawns.push_back(args({"-src", "S", "-app", std::string("D").append(std::to_string(i))}));
  auto results = runAll(spawns, /*shareTmp=*/true);
  for (const auto& r : results) EXPECT_EQ(r.status, 0);
  if (!harness::privateTmp()) GTEST_SKIP() << "the day's log is shared with other cases here";
  std::string all;
  for (const auto& name : names("tmp")) all += read("tmp/" + name);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (main|copy)\.cpp:\d+: .+)");
  auto lines = harness::lines(all);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count(all, ": Finished.\n"), 8);
  EXPECT_EQ(count(all, ": Copy  S/f"), 8 * 40);
  EXPECT_EQ(lines.size(), 8u * (2 + 3 + 1 + 40 * 2 + 2));
}

TEST_F(Faults, OddTrees) {
  // Depth 1,000, a file on every level.
  std::string deep = "S1";
  for (int i = 0; i < 1000; ++i) {
    write(deep + "/f", std::to_string(i));
    deep += "/d";
  }
  // Names of every kind a filesystem takes.
  const std::string longName(255, 'n');
  for (const std::string& name :
       {longName, std::string("with space"), std::string("new\nline"), std::string("quo\"te's"),
        std::string("back\\slash"), std::string("-dash"), std::string("\x80\xff\xc3\xa9")})
    write("S2/" + name, name);
  symlink("with space", "S2/link to space");
  // A destination path longer than the system allows.
  std::string prefix = "L";
  for (int i = 0; i < 7; ++i) prefix.append("/").append(250, 'p');
  ASSERT_TRUE(std::filesystem::create_directories(path(prefix)));
  std::string longSrc = "S3";
  for (int i = 0; i < 10; ++i) longSrc.append("/").append(250, 's');
  write(longSrc + "/f", "f");
  // Past 4 GiB, sparse in the source.
  mkdir("S4");
  int fd = ::open(path("S4/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "tail", 4, (off_t{4} << 30) + 1000), 4);
  ::close(fd);
  // 4 MiB that end in a hole: 4 bytes of data, then nothing.
  write("S4/hole-at-end", "head");
  ASSERT_EQ(::truncate(path("S4/hole-at-end").c_str(), off_t{4} << 20), 0);

  auto results =
      runAll({args({"-src", "S1", "-app", "D1"}), args({"-src", "S2", "-app", "D2"}),
              args({"-src", "S3", "-app", prefix + "/D3"}), args({"-src", "S4", "-app", "D4"})});
  EXPECT_EQ(results[0].status, 0) << results[0].out;
  EXPECT_EQ(treeDifference(path("S1"), path("D1")), "");
  EXPECT_EQ(results[1].status, 0) << results[1].out;
  EXPECT_EQ(treeDifference(path("S2"), path("D2")), "");
  // Below the top, nothing is looked up by path: depth has no limit but memory.
  EXPECT_EQ(results[2].status, 0) << results[2].out;
  EXPECT_EQ(harness::readBelow(root_, prefix + "/D3" + longSrc.substr(2) + "/f"), "f");
  EXPECT_EQ(results[3].status, 0) << results[3].out;
  struct stat st;
  ASSERT_EQ(::stat(path("D4/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (off_t{4} << 30) + 1004);
  fd = ::open(path("D4/big").c_str(), O_RDONLY | O_CLOEXEC);
  char tail[4] = {};
  EXPECT_EQ(::pread(fd, tail, 4, (off_t{4} << 30) + 1000), 4);
  ::close(fd);
  EXPECT_EQ(std::string(tail, 4), "tail");
  ASSERT_EQ(::stat(path("D4/hole-at-end").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{4} << 20) << "the hole at the end is part of the length";
  EXPECT_TRUE(read("D4/hole-at-end") == read("S4/hole-at-end"));
}

TEST_F(Faults, RunningApplicationIsReplaced) {
  write("S/app", "#!/bin/sh\necho new version\n", 0755);
  pid_t pid = startRunning("D/app");
  ASSERT_GT(pid, 0);

  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read("D/app"), "#!/bin/sh\necho new version\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "the running application is unharmed";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

namespace {

using harness::Spawn;

// A sparse file: 81 MiB, with data at its start and at its end only.
void writeSparse(const std::string& file, off_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
  ::close(fd);
}

Spawn traced(std::vector<std::string> src, std::vector<std::string> options) {
  return harness::traced(harness::args(std::move(src)), options);
}

// Where the filesystem can't tell where a sparse file's data lies (SEEK_DATA and SEEK_HOLE fail),
// the file is copied whole, not one chunk of it.
TEST_F(Faults, SparseFileWhoseDataCannotBeFoundIsCopiedWhole) {
  std::string why;
  if (harness::noStrace(why)) GTEST_SKIP() << why;
  const off_t size = off_t{81} << 20;
  mkdir("S");
  writeSparse(path("S/sparse"), size);
  // Every lseek fails, or the first SEEK_HOLE alone (after a SEEK_DATA that found the head).
  auto results =
      runAll({traced({"-src", "S", "-app", "D1"},
                     {"-o", "/dev/null", "-e", "trace=lseek", "-e", "inject=lseek:error=EIO"}),
              traced({"-src", "S", "-app", "D2"}, {"-o", "/dev/null", "-e", "trace=lseek", "-e",
                                                   "inject=lseek:error=EIO:when=2"})});
  const std::string source = read("S/sparse");
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string copy = std::string("D").append(std::to_string(i + 1)).append("/sparse");
    SCOPED_TRACE(copy);
    EXPECT_EQ(results[i].status, 0) << results[i].out;
    struct stat st {};
    ASSERT_EQ(::stat(path(copy).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_TRUE(read(copy) == source) << "the same bytes, the tail's included";
  }
}

// A destination that its user may search but not read (0300) is held as a handle that can't be
// synced: the run syncs its filesystem through a file it wrote there, before "Files copied.".
TEST_F(Faults, SearchOnlyDestinationIsSynced) {
  std::string why;
  if (harness::noStrace(why)) GTEST_SKIP() << why;
  write("S/a", "a");
  write("S/b", "b");
  mkdir("D", 0300);
  mkdir("trace", 0755);
  Spawn spawn =
      traced({"-src", "S", "-app", "D"}, {"-o", path("trace/syncfs.txt"), "-e", "trace=syncfs"});
  if (harness::root()) {
    giveAway("S");
    giveAway("D");
    giveAway("trace");
    spawn.unprivileged = true;
  }
  Result r = run(spawn);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(::chmod(path("D").c_str(), 0755), 0);
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
  const std::string trace = read("trace/syncfs.txt");
  const std::regex synced(R"((^|\n)\d+ +syncfs\(\d+\) += 0\n)");
  EXPECT_TRUE(std::regex_search(trace, synced)) << "a syncfs that succeeded:\n" << trace;
}

}  // namespace

namespace {

// A set-ID file of root's own tree gets its bits only once its bytes are in and on disk: the
// staged file, seen while the run syncs its data, has none yet, and holds every byte already.
TEST_F(Faults, ASetIdFileGetsItsBitsOnlyOnceItsBytesAreIn) {
  if (!harness::root()) GTEST_SKIP() << "a set-user-ID file of root's needs root";
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  const std::string bytes = randomBytes(1 << 20, 7);
  write("S/tool", bytes, 04755);
  ASSERT_EQ(::chmod(path("S/tool").c_str(), 04755), 0);
  mkdir("D");
  std::atomic<bool> seen{false};
  mode_t stagedMode = 0;
  std::thread watcher;
  Spawn spawn = harness::traced(
      args({"-src", "S", "-app", "D"}),
      {"-o", "/dev/null", "-e", "trace=fdatasync", "-e", "inject=fdatasync:delay_enter=3000000"});
  spawn.whileRunning = [&](pid_t) {
    watcher = harness::whenSeen(
        [&] {
          for (const auto& name : names("D")) {
            struct stat st;
            if (name.starts_with(".refitter-stage-") &&
                ::lstat(path("D/" + name).c_str(), &st) == 0 &&
                st.st_size == static_cast<off_t>(bytes.size())) {
              stagedMode = st.st_mode & 07777;
              return true;
            }
          }
          return false;
        },
        [] {}, seen);
  };
  const Result r = run(spawn);
  watcher.join();
  EXPECT_EQ(r.status, 0) << r.out << r.log;
  ASSERT_TRUE(seen) << "the staged file was never seen whole";
  EXPECT_EQ(stagedMode & (S_ISUID | S_ISGID), 0u) << std::oct << stagedMode;
  struct stat st;
  ASSERT_EQ(::lstat(path("D/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(read("D/tool"), bytes);
}

// A set-group-ID bit that root's tree gives a file which holds its bytes already goes to a fresh
// copy of root's, never by a mode to the installed one where its owner is a user: they could
// write it (a mapping keeps the bit) and run their bytes with group root.
TEST_F(Faults, ASetGroupIdBitGoesToNoUsersFile) {
  if (!harness::root()) GTEST_SKIP() << "a file of another owner needs root";
  write("S/a", "the same bytes", 02755);
  ASSERT_EQ(::chmod(path("S/a").c_str(), 02755), 0);
  write("D/a", "the same bytes", 0755);
  ASSERT_EQ(::chown(path("D/a").c_str(), harness::kNobody, 0), 0);
  struct stat before;
  ASSERT_EQ(::lstat(path("D/a").c_str(), &before), 0);
  const Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 0) << r.out << r.log;
  struct stat st;
  ASSERT_EQ(::lstat(path("D/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_NE(st.st_ino, before.st_ino) << "the user's own file got the bit";
}

}  // namespace
