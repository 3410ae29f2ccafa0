// Whoever can write the source or the destination must not be able to point the copy elsewhere:
// entries swapped while the copy runs, links planted in the destination, ".." after a link, a
// destination that is the source under another name, nodes in the way, and trees deeper than the
// stack or the path limit allow.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "harness.h"

namespace {

using harness::args;
using harness::count;
using harness::kNobody;
using harness::messages;
using harness::Result;
using harness::Spawn;
using harness::treeDifference;

class Redirect : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  void TearDown() override {
    if (inMemory_) ::umount2(root_.c_str(), MNT_DETACH);
    Scratch::TearDown();
  }

  // Puts the case's directory on a tmpfs of its own: the big files that give the test time to act
  // then cost memory, not disk writes and flushes. Needs root, as watching the run's log does.
  bool inMemory() {
    if (!harness::privateTmp() || !harness::privateMounts()) return false;
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=1536m,mode=0755") != 0) return false;
    inMemory_ = true;
    if (::mkdir(tmp().c_str(), 0777) != 0 || ::chmod(tmp().c_str(), 01777) != 0) return false;
    return true;
  }

  std::string readBelow(const std::string& rel) { return harness::readBelow(root_, rel); }

  std::string logs() {
    std::string all;
    for (const auto& name : names("tmp")) all += read("tmp/" + name);
    return all;
  }

  // A file big enough that copying it gives the test time to act: it stops the program the
  // moment the log names it, and checks that the log shows nothing later.
  void writeBig(const std::string& rel) { write(rel, std::string(size_t{256} << 20, 'x')); }

  // Runs the copy of src to dest; once the log shows marker, the program is stopped, change runs
  // and the program goes on. The change is staged only when the program was stopped before the
  // log showed tooLate; up to five tries, each into a fresh destination.
  Result staged(const std::string& src, const std::string& dest, const std::string& marker,
                const std::string& tooLate, const std::function<void()>& change, bool& done,
                const std::function<void()>& prepare = {}) {
    Result r;
    done = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
      harness::removeTree(path(dest));
      if (prepare) prepare();
      for (const auto& name : names("tmp")) ::unlink(path("tmp/" + name).c_str());
      Spawn spawn = args({"-src", src, "-app", dest});
      spawn.err = harness::Stream::devNull;
      spawn.whileRunning = [&](pid_t pid) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && logs().find(marker) == std::string::npos)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (::kill(pid, SIGSTOP) != 0) return;
        // The stop may land late on a busy machine: give it time to take hold, then look.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (logs().find(tooLate) == std::string::npos) {
          change();
          done = true;
        }
        ::kill(pid, SIGCONT);
      };
      r = run(spawn);
      if (!done)
        std::printf("the change missed the copy (attempt %d), trying again\n", attempt + 1);
    }
    return r;
  }

 private:
  bool inMemory_ = false;
};

// ---- the source changes after its listing ----------------------------------------------------

struct SwapCase {
  const char* name;
  bool directory;  // the entry swapped is a directory (else a file)
  const char*
      replacement;  // "link": a link to the secret; "file" / "dir": another entry of that kind
  const char* message;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SourceSwap : public Redirect, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SourceSwap, IsRefusedNotFollowed) {
  if (!inMemory())
    GTEST_SKIP() << "watches the run's own log on a tmpfs of its own, which needs root";
  const SwapCase& c = GetParam();
  write("secret/key", "root's own", 0600);
  writeBig("S/a-big");
  if (c.directory)
    write("S/z/inside", "staged");
  else
    write("S/z", "staged");

  bool done = false;
  Result r = staged(
      "S", "D", "Copy  S/a-big  -> D/a-big", "Copy  S/z",
      [&] {
        // Made before the old entry goes, so that it can't get the old one's inode number.
        const std::string kind = c.replacement;
        if (kind == "link") symlink(c.directory ? "../secret" : "../secret/key", "S/new");
        if (kind == "file") write("S/new", "another file");
        if (kind == "dir") write("S/new/key", "another directory");
        harness::removeTree(path("S/z"));
        ASSERT_EQ(::rename(path("S/new").c_str(), path("S/z").c_str()), 0);
      },
      done);
  ASSERT_TRUE(done) << "the change could not be staged before the copy reached it";
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, std::string("Please wait...\n") + c.message + "\n");
  EXPECT_EQ(count(r.log, std::string("err: ") + c.message), 3) << r.log;
  EXPECT_EQ(readBelow("D/z/key").size() + readBelow("D/z").size(), 0u)
      << "nothing of the new entry is copied";
  EXPECT_FALSE(exists("D")) << "nor anything else: the destination is as it was, missing";
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceSwap,
                         ::testing::Values(SwapCase{"file for a link", false, "link",
                                                    "open S/z: too many levels of symbolic links"},
                                           SwapCase{"directory for a link", true, "link",
                                                    "open S/z: too many levels of symbolic links"},
                                           SwapCase{"directory for a file", true, "file",
                                                    "open S/z: not a directory"},
                                           SwapCase{"file for another file", false, "file",
                                                    "open S/z: changed during the copy"},
                                           SwapCase{"directory for another directory", true, "dir",
                                                    "open S/z: changed during the copy"}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// ---- the destination changes while a directory is filled --------------------------------------

TEST_F(Redirect, FinalModeGoesToTheDirectoryNotToWhatTookItsName) {
  if (!inMemory())
    GTEST_SKIP() << "watches the run's own log on a tmpfs of its own, which needs root";
  writeBig("S/ro/big");
  ASSERT_EQ(::chmod(path("S/ro").c_str(), 0555), 0);
  write("victim", "not to be touched", 0600);

  bool done = false;
  Result r = staged(
      "S", "D", "Copy  S/ro/big  -> D/ro/big", "Files copied.",
      [&] {
        // The destination's owner swaps the directory being filled, under the temporary name it
        // is staged as, for a link, in one step.
        std::string temp;
        for (const auto& name : names("D"))
          if (name.starts_with(".refitter-stage-")) temp = name;
        ASSERT_FALSE(temp.empty()) << "the new directory is staged under a temporary name";
        symlink("../victim", "D/evil");
        ASSERT_EQ(::renameat2(AT_FDCWD, path("D/" + temp).c_str(), AT_FDCWD, path("D/evil").c_str(),
                              RENAME_EXCHANGE),
                  0);
      },
      done, [&] { mkdir("D"); });
  ASSERT_TRUE(done);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "Please wait...\nrename D/ro: changed during the copy\n")
      << "what took the temporary name is not renamed into the application";
  EXPECT_FALSE(exists("D/ro"));
  EXPECT_EQ(mode("victim"), 0600u) << "the final mode is set on the directory the run made";
  EXPECT_EQ(read("victim"), "not to be touched");
  EXPECT_EQ(mode("D/evil"), 0555u) << "the directory got it, under its new name";
}

// ---- paths that the kernel resolves otherwise than their text ---------------------------------

TEST_F(Redirect, DotDotAfterALinkMeansWhatItMeansOnDisk) {
  write("S/sub/f", "from S");
  mkdir("o/p");
  symlink("o/p", "current");  // current/.. is o, not the working directory
  // And a source given through a link: l/.. is x, where the right files are.
  write("x/f", "right");
  mkdir("x/y");
  symlink("x/y", "l");
  write("f", "wrong");

  auto results = runAll(
      {args({"-src", "S", "-app", "current/../S/sub"}), args({"-src", "l/..", "-app", "D2"})});
  EXPECT_EQ(results[0].status, 0) << results[0].out;
  EXPECT_EQ(read("o/S/sub/sub/f"), "from S");
  EXPECT_EQ(names("S"), std::vector<std::string>{"sub"});
  EXPECT_EQ(names("S/sub"), std::vector<std::string>{"f"}) << "nothing written into the source";
  EXPECT_EQ(results[1].status, 0) << results[1].out;
  EXPECT_EQ(read("D2/f"), "right");
  EXPECT_EQ(names("D2"), (std::vector<std::string>{"f", "y"}));
}

TEST_F(Redirect, DestinationReachingIntoTheSourceIsRefused) {
  write("S/f", "f");
  write("S/x/g", "g");
  // An existing destination whose x leads back into the source.
  mkdir("D1");
  symlink("../S", "D1/x");
  auto results =
      runAll({args({"-src", "S", "-app", "D1"}), args({"-src", "S", "-app", "S/x/new"})});
  EXPECT_EQ(results[0].status, 1);
  EXPECT_EQ(results[0].out,
            "Please wait...\ncopy D1/x: destination is inside the source directory\n");
  EXPECT_EQ(results[1].out,
            "Please wait...\ncopy S/x/new: destination is inside the source directory\n");
  EXPECT_EQ(names("S"), (std::vector<std::string>{"f", "x"}));
  EXPECT_EQ(names("S/x"), std::vector<std::string>{"g"}) << "nothing written into the source";

  if (!harness::privateMounts()) GTEST_SKIP() << "a bind mount needs root";
  // The same directory under another name: a bind mount of a source directory.
  mkdir("D2");
  ASSERT_EQ(::mount(path("S/x").c_str(), path("D2").c_str(), nullptr, MS_BIND, nullptr), 0);
  Result r = run(args({"-src", "S", "-app", "D2"}));
  ::umount2(path("D2").c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Please wait...\ncopy D2: destination is inside the source directory\n");
  EXPECT_EQ(names("S/x"), std::vector<std::string>{"g"});
}

// ---- what is in the way in the destination -----------------------------------------------------

TEST_F(Redirect, NodesInTheWayAreReplacedNeverOpened) {
  write("S/fifo", "a file");
  write("S/sock", "a file");
  write("S/dev", "a file");
  write("S/tonode", "a file");
  mkdir("D");
  ASSERT_EQ(::mkfifo(path("D/fifo").c_str(), 0666), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_EQ(::chdir(root_.c_str()), 0);  // the scratch path may be longer than sun_path
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "D/sock");
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  symlink("../pipe", "D/tonode");
  const bool devices = harness::root();
  if (devices) {
    ASSERT_EQ(::mknod(path("D/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }

  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* name : {"fifo", "sock", "tonode", "dev"}) {
    struct stat st;
    ASSERT_EQ(::lstat(path(std::string("D/") + name).c_str(), &st), 0);
    if (!S_ISREG(st.st_mode)) {
      ADD_FAILURE() << name << " is still a node";  // and reading it could wait for ever
      continue;
    }
    EXPECT_EQ(read(std::string("D/") + name), "a file") << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  EXPECT_EQ(mode("pipe"), 0600u) << "the node a link pointed to is left alone";
  EXPECT_EQ(names("D"), (std::vector<std::string>{"dev", "fifo", "sock", "tonode"}))
      << "no temporary left";
}

// Links in the destination are followed only where the directory that holds them is owned by
// root, by the user the run is, or by the owner of where they lead.
TEST_F(Redirect, DestinationLinksAreFollowedOnlyAcrossSafeTransitions) {
  if (!harness::root()) GTEST_SKIP() << "needs files of several owners, which needs root";
  write("S/conf/passwd", "planted");
  write("S/data/f", "new");
  write("S/file", "new file");
  // The application directory belongs to an ordinary user, who planted links.
  mkdir("A1");
  mkdir("etc");
  write("etc/passwd", "root's", 0644);
  symlink("../etc", "A1/conf");
  write("rootfile", "root's", 0644);
  symlink("../rootfile", "A1/file");
  mkdir("A1/data");
  giveAway("A1");
  // Safe: the user's link to a directory of the same user; root's link to the user's directory.
  mkdir("A2");
  mkdir("userdata");
  symlink("../userdata", "A2/data");
  write("A2/conf/passwd", "old");
  write("A2/file", "old");
  giveAway("A2");
  giveAway("userdata");
  mkdir("A3");
  symlink("../userdata3", "A3/data");
  mkdir("userdata3");
  write("A3/conf/passwd", "old");
  write("A3/file", "old");
  giveAway("userdata3");

  auto results = runAll({args({"-src", "S", "-app", "A1"}), args({"-src", "S", "-app", "A2"}),
                         args({"-src", "S", "-app", "A3"})});
  EXPECT_EQ(results[0].status, 1);
  EXPECT_EQ(results[0].out,
            "Please wait...\nopen A1/conf: link not followed: its directory's owner does not "
            "own the target\n");
  EXPECT_EQ(read("etc/passwd"), "root's");
  EXPECT_EQ(names("etc"), std::vector<std::string>{"passwd"});
  EXPECT_EQ(results[1].status, 0) << results[1].out;
  EXPECT_EQ(read("userdata/f"), "new");
  EXPECT_EQ(results[2].status, 0) << results[2].out;
  EXPECT_EQ(read("userdata3/f"), "new");

  // A link to a file, planted the same way: refused, the file left as it was.
  harness::removeTree(path("A1/conf"));
  harness::removeTree(path("S/conf"));
  harness::removeTree(path("S/data"));
  Result r = run(args({"-src", "S", "-app", "A1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "Please wait...\nopen A1/file: link not followed: its directory's owner does not own the "
      "target\n");
  EXPECT_EQ(read("rootfile"), "root's");
}

// ---- depth -------------------------------------------------------------------------------------

TEST_F(Redirect, DeepTreesNeedNeitherStackNorPathRoom) {
  // Depth 1,500 with a small stack and few descriptors, as `ulimit -s 256 -Sn 64` gives.
  std::string deep = "S1";
  mkdir(deep);
  for (int i = 0; i < 1500; ++i) {
    deep += "/d";
    ASSERT_EQ(::mkdir(path(deep).c_str(), 0755), 0) << i;
  }
  write(deep + "/f", "bottom");
  // Paths past the system's limit, below a top whose own path is short.
  std::string longRel;
  for (int i = 0; i < 24; ++i) longRel.append(longRel.empty() ? "" : "/").append(250, 'p');
  {
    int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::mkdirat(dir, "S2", 0755), 0);
    int at = ::openat(dir, "S2", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    for (int i = 0; i < 24; ++i) {
      ASSERT_EQ(::mkdirat(at, std::string(250, 'p').c_str(), 0755), 0);
      int next = ::openat(at, std::string(250, 'p').c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    int f = ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(f, "far", 3), 3);
    ::close(f);
    ::close(at);
  }
  ASSERT_GT(longRel.size(), size_t{PATH_MAX});

  Spawn deepRun = args({"-src", "S1", "-app", "D1"});
  deepRun.err = harness::Stream::devNull;
  deepRun.softLimits = {{RLIMIT_STACK, 256 * 1024}, {RLIMIT_NOFILE, 64}};
  Spawn longRun = args({"-src", "S2", "-app", "D2"});
  longRun.err = harness::Stream::devNull;
  auto results = runAll({deepRun, longRun});
  EXPECT_EQ(results[0].status, 0) << results[0].out;
  EXPECT_EQ(readBelow(deep.replace(0, 2, "D1") + "/f"), "bottom");
  EXPECT_EQ(results[1].status, 0) << results[1].out;
  EXPECT_EQ(readBelow("D2/" + longRel + "/f"), "far");
}

}  // namespace

namespace {

// ---- what a root run must not hand out -------------------------------------------------------

TEST_F(Redirect, SetIdBitsStayOnlyWhereTheSourcesOwnerCouldGiveThem) {
  if (!harness::root()) GTEST_SKIP() << "files of another owner need root";
  write("S/users-prog", "#!/bin/sh\n", 0755);
  write("S/users-group-prog", "#!/bin/sh\n", 0755);
  write("S/roots-prog", "#!/bin/sh\n", 04755);
  giveAway("S/users-prog");
  giveAway("S/users-group-prog");
  // A change of owner clears these bits: set them once the files are the user's.
  ASSERT_EQ(::chmod(path("S/users-prog").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(path("S/users-group-prog").c_str(), 02755), 0);
  // The same for a file rewritten in place and one whose bytes are already there.
  write("D2/users-prog", "old", 0755);
  write("D2/users-group-prog", "#!/bin/sh\n", 0755);

  // D3: each file on its own, as a file source (D3 made first: the runs go at once).
  mkdir("D3");
  std::vector<Spawn> spawns = {args({"-src", "S", "-app", "D1"}),
                               args({"-src", "S", "-app", "D2"})};
  for (const char* name : {"users-prog", "users-group-prog", "roots-prog"})
    spawns.push_back(args({"-src", std::string("S/") + name, "-app", std::string("D3/") + name}));
  auto results = runAll(spawns);
  for (const char* dest : {"D1", "D2", "D3"}) {
    SCOPED_TRACE(dest);
    const std::string d = dest;
    EXPECT_EQ(mode(d + "/users-prog"), 0755u)
        << "an ordinary user's file must not become set-user-ID root";
    EXPECT_EQ(mode(d + "/users-group-prog"), 0755u);
    EXPECT_EQ(mode(d + "/roots-prog"), 04755u) << "root's own staged program keeps its bit";
  }
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Redirect, LinksInDirectoriesOthersMayWriteAreNotFollowed) {
  if (!harness::root()) GTEST_SKIP() << "links of another owner need root";
  write("S/conf", "planted");
  write("S/data/f", "planted");
  write("victim", "root's", 0600);
  mkdir("outside", 0700);
  // Root's directories, but others may write them: anyone may have planted these links.
  mkdir("D1", 0777);
  symlink("../victim", "D1/conf");
  mkdir("D2", 0775);
  symlink("../outside", "D2/data");
  // Sticky: each link is its owner's. An ordinary user's link is refused, root's is followed.
  mkdir("D3", 01777);
  symlink("../victim", "D3/conf");
  giveAway("D3/conf");
  mkdir("D4", 01777);
  write("target4", "old", 0644);
  symlink("../target4", "D4/conf");

  auto results = runAll({args({"-src", "S", "-app", "D1"}), args({"-src", "S", "-app", "D2"}),
                         args({"-src", "S", "-app", "D3"}), args({"-src", "S", "-app", "D4"})});
  EXPECT_EQ(
      results[0].out,
      "Please wait...\nopen D1/conf: link not followed: its directory is writable by others\n");
  EXPECT_EQ(
      results[1].out,
      "Please wait...\nopen D2/data: link not followed: its directory is writable by others\n");
  EXPECT_EQ(results[2].out,
            "Please wait...\nopen D3/conf: link not followed: its directory's owner does not own "
            "the target\n");
  EXPECT_EQ(results[3].status, 0) << results[3].out;
  EXPECT_EQ(read("target4"), "planted");
  EXPECT_EQ(read("victim"), "root's");
  EXPECT_EQ(mode("victim"), 0600u);
  EXPECT_EQ(names("outside"), std::vector<std::string>{});
}

TEST_F(Redirect, HardLinkedDestinationFilesAreReplacedNotWrittenThrough) {
  // The staging kept an installed file under a second name, in the source itself.
  write("D/lib.so", "old library");
  write("S/lib.so", "new library");
  ASSERT_EQ(::link(path("D/lib.so").c_str(), path("S/lib2.so").c_str()), 0);
  // The same bytes under another mode: the mode must not reach the file's other name either.
  write("victim", "same bytes", 0600);
  ASSERT_EQ(::link(path("victim").c_str(), path("D/same").c_str()), 0);
  write("S/same", "same bytes", 0666);
  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read("S/lib2.so"), "old library") << "nothing written inside the source";
  EXPECT_EQ(read("D/lib.so"), "new library");
  EXPECT_EQ(read("D/lib2.so"), "old library");
  EXPECT_EQ(mode("victim"), 0600u);
  EXPECT_EQ(mode("D/same"), 0666u);
}

TEST_F(Redirect, NodesGetTheirExactModeUnderADefaultAcl) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  mkdir("S");
  ASSERT_EQ(::chmod(path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::rename(path("fifo").c_str(), path("S/fifo").c_str()), 0);
  mkdir("D");
  // A default ACL of user::rwx, group::---, other::--- takes bits from what mknod makes.
  const unsigned char acl[] = {2,    0,    0, 0, 1,    0,    7,    0,    0xff, 0xff,
                               0xff, 0xff, 4, 0, 0,    0,    0xff, 0xff, 0xff, 0xff,
                               0x20, 0,    0, 0, 0xff, 0xff, 0xff, 0xff};
  if (::setxattr(path("D").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  Result r = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(mode("D/fifo"), 0666u);
}

}  // namespace

namespace {

TEST_F(Redirect, ReplacementsStayOutOfStickyDirectoriesAndDevicesOfUsersAreNotMade) {
  if (!harness::root()) GTEST_SKIP() << "files of another owner need root";
  // A user's link, in the user's own directory, to the user's file in a sticky directory that
  // anyone may write: by the rename that replaces it, another user's entry could be hit.
  mkdir("sticky", 01777);
  write("sticky/name", "mine");
  write("S/x", "new bytes");
  mkdir("D");
  ASSERT_EQ(::link(path("sticky/name").c_str(), path("D/keep").c_str()), 0);
  symlink("../sticky/name", "D/x");
  giveAway("D");
  giveAway("sticky/name");
  // A device node that an ordinary user owns (from a filesystem of theirs).
  mkdir("S2");
  ASSERT_EQ(::mknod(path("S2/blk").c_str(), S_IFBLK | 0666, makedev(7, 0)), 0);
  giveAway("S2/blk");

  auto results = runAll({args({"-src", "S", "-app", "D"}), args({"-src", "S2", "-app", "D2"})});
  EXPECT_EQ(
      results[0].out,
      "Please wait...\nopen D/x: not replaced: its directory is sticky and others may write it\n");
  EXPECT_EQ(read("sticky/name"), "mine");
  EXPECT_EQ(results[1].out,
            "Please wait...\nmknod D2/blk: not made: the source device's owner is not root\n");
  EXPECT_FALSE(exists("D2/blk"));
}

}  // namespace
