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

  // A directory deep inside the source, bound inside the destination: seen from its own side,
  // nothing above it is the source's, so only knowing the source's directories however deep
  // keeps the copy out of it.
  write("S/x/y/z/h", "h");
  mkdir("D3/m");
  ASSERT_EQ(::mount(path("S/x/y/z").c_str(), path("D3/m").c_str(), nullptr, MS_BIND, nullptr), 0);
  write("S/m/new", "would land in S/x/y/z");
  Result deep = run(args({"-src", "S", "-app", "D3"}));
  ::umount2(path("D3/m").c_str(), MNT_DETACH);
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.out, "Please wait...\ncopy D3/m: destination is inside the source directory\n");
  EXPECT_EQ(names("S/x/y/z"), std::vector<std::string>{"h"}) << "nothing written into the source";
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

// A link that a root run made of an ordinary user's staged tree is root's, in a directory of
// root's: the user's next tree may go through it only where that user owns what it leads to, or
// where it stays inside the application, which the user's tree fills anyway.
TEST_F(Redirect, AUsersStagedTreeGoesThroughALinkOnlyWhereTheUserCouldWrite) {
  if (!harness::root()) GTEST_SKIP() << "needs files of several owners, which needs root";
  mkdir("etc");
  write("etc/passwd", "root's", 0644);
  mkdir("rootdata");
  constexpr uid_t kVictim = 4321;
  mkdir("victim", 0700);
  ASSERT_EQ(::chown(path("victim").c_str(), kVictim, kVictim), 0);
  // The user's first tree: a link to root's directory, harmless as long as nothing is written
  // through it; another to a third user's, that link the third user's (a hard link or a move
  // puts one there); and links inside the application.
  symlink("../../etc", "S1/sub/conf");
  symlink(path("victim"), "S1/sub/keys");
  write("S1/lib/libfoo.so.1", "v1");
  symlink("libfoo.so.1", "S1/lib/libfoo.so");
  mkdir("S1/etc/conf.d.v1");
  symlink("conf.d.v1", "S1/etc/conf.d");
  giveAway("S1");
  ASSERT_EQ(::lchown(path("S1/sub/keys").c_str(), kVictim, kVictim), 0);
  write("S2/sub/conf/passwd", "planted");
  write("S3/sub/keys/authorized_keys", "planted");
  write("S4/lib/libfoo.so", "v2");
  write("S4/etc/conf.d/a", "a");
  for (const char* tree : {"S2", "S3", "S4"}) giveAway(tree);
  // D2: the same link left there by an earlier version. Root's own tree is followed as before.
  symlink("../../etc", "D2/sub/conf");
  symlink("../../rootdata", "R1/sub/data");
  write("R2/sub/data/f", "root's new");

  auto first = runAll({args({"-src", "S1", "-app", "D1"}), args({"-src", "R1", "-app", "D3"})});
  for (const auto& r : first) EXPECT_EQ(r.status, 0) << r.out;
  auto second = runAll({args({"-src", "S2", "-app", "D1"}), args({"-src", "S2", "-app", "D2"}),
                        args({"-src", "S3", "-app", "D1"}), args({"-src", "S4", "-app", "D1"}),
                        args({"-src", "R2", "-app", "D3"})});
  for (size_t i : {0, 1, 2}) {
    const std::string dest = i == 1 ? "D2" : "D1";
    EXPECT_EQ(second[i].status, 1) << i;
    EXPECT_EQ(second[i].out,
              "Please wait...\nopen " + dest + (i == 2 ? "/sub/keys" : "/sub/conf") +
                  ": link not followed: a user who may have made it does not own the target\n");
  }
  EXPECT_EQ(read("etc/passwd"), "root's");
  EXPECT_EQ(names("etc"), std::vector<std::string>{"passwd"});
  EXPECT_EQ(names("victim"), std::vector<std::string>{});
  EXPECT_EQ(second[3].status, 0) << second[3].out;
  EXPECT_EQ(read("D1/lib/libfoo.so.1"), "v2");
  EXPECT_EQ(read("D1/etc/conf.d.v1/a"), "a");
  EXPECT_EQ(second[4].status, 0) << second[4].out;
  EXPECT_EQ(read("rootdata/f"), "root's new");
}

// Whoever may rename beside a run's copy of their tree can make it the next staged tree, or put
// it on the destination's way: it is root's, but it is not root's word.
TEST_F(Redirect, ARootRunsCopyOfAUsersTreeIsNotRootsWord) {
  if (!harness::root()) GTEST_SKIP() << "needs files of several owners, which needs root";
  mkdir("etc");
  write("etc/passwd", "root's", 0644);
  // The application is root's; the user's data directory holds the staged tree.
  mkdir("app");
  symlink(path("data"), "data/staged/out");
  symlink(path("etc"), "data/staged/L/x");
  giveAway("data");
  // The destination's path goes through the user's home, where a copy of theirs can be put.
  mkdir("home/.local/opt/app");
  symlink(path("etc"), "S1/opt/app");
  write("S2/passwd", "planted");
  for (const char* tree : {"home", "S1", "S2"}) giveAway(tree);
  const auto staged = args({"-src", "data/staged", "-app", "app"});
  auto first = runAll({staged, args({"-src", "S1", "-app", "home/.local/opt/app"})});
  for (const auto& r : first) ASSERT_EQ(r.status, 0) << r.out;
  // The user's next tree makes root copy a tree of theirs into their own directory, through the
  // link root made; then they move things as the owner of those directories may.
  ASSERT_EQ(::rename(path("data/staged").c_str(), path("data/s0").c_str()), 0);
  write("data/staged/out/next/L/x/passwd", "planted");
  giveAway("data/staged");
  Result r = run(staged);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(::rename(path("data/staged").c_str(), path("data/s1").c_str()), 0);
  ASSERT_EQ(::rename(path("data/next").c_str(), path("data/staged").c_str()), 0);
  ASSERT_EQ(::rename(path("home/.local").c_str(), path("home/real").c_str()), 0);
  symlink(path("home/real/opt/app"), "home/.local");
  giveAway("home/.local");

  auto second = runAll({staged, args({"-src", "S2", "-app", "home/.local/opt/app"})});
  EXPECT_EQ(second[0].status, 1);
  EXPECT_EQ(second[0].out,
            "Please wait...\nopen app/L/x: link not followed: a user who may have made it does not "
            "own the target\n");
  EXPECT_EQ(second[1].status, 1);
  EXPECT_EQ(second[1].out,
            "Please wait...\nopen home/.local/opt/app: link not followed: a user who may have made "
            "it does not own the target\n");
  EXPECT_EQ(read("etc/passwd"), "root's");
  EXPECT_EQ(names("etc"), std::vector<std::string>{"passwd"});
}

// Who owns a directory may move what a root run made inside it: a link into the application
// that root's own tree then goes through, or a copy of their tree, writable by them, into a
// directory of root's that anyone may add to.
TEST_F(Redirect, WhoMayMoveWhatARootRunMadeIsCounted) {
  if (!harness::root()) GTEST_SKIP() << "needs files of several owners, which needs root";
  mkdir("etc");
  write("etc/keep", "root's", 0644);
  // The user's application, and root's.
  mkdir("home/app");
  mkdir("app");
  mkdir("vartmp", 01777);
  symlink(path("etc"), "S1/lib/plugins");
  symlink(path("etc"), "S1/w/x");
  // Made by root with the bits its source has, where its mask keeps none: the user may write it.
  mkdir("S2/pkg", 0777);
  write("S2/pkg/w/x/keep", "planted");
  ASSERT_EQ(::chmod(path("S2/pkg").c_str(), 0777), 0);
  for (const char* tree : {"home", "S1", "S2"}) giveAway(tree);
  write("R/lib/plugins/foo.conf", "root's tree");

  auto first =
      runAll({args({"-src", "S1", "-app", "home/app"}), args({"-src", "S1", "-app", "app"})});
  for (const auto& r : first) ASSERT_EQ(r.status, 0) << r.out;
  const mode_t mask = ::umask(0);
  Result made = run(args({"-src", "S2", "-app", "home/app"}));
  ::umask(mask);
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_EQ(mode("home/app/pkg"), 0777u);
  ASSERT_EQ(::rename(path("home/app/pkg").c_str(), path("vartmp/stage").c_str()), 0);

  auto second = runAll(
      {args({"-src", "R", "-app", "home/app"}), args({"-src", "vartmp/stage", "-app", "app"})});
  EXPECT_EQ(second[0].status, 1);
  EXPECT_EQ(second[0].out,
            "Please wait...\nopen home/app/lib/plugins: link not followed: a user who may have "
            "made it does not own the target\n");
  EXPECT_EQ(second[1].status, 1);
  EXPECT_EQ(second[1].out,
            "Please wait...\nopen app/w/x: link not followed: others may write what leads to "
            "it\n");
  EXPECT_EQ(names("etc"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read("etc/keep"), "root's");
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
  // On the way of the destination's path itself: a user's link in a sticky directory of theirs
  // (which fs.protected_symlinks does not guard) to root's private directory.
  mkdir("pub", 01777);
  symlink("../outside", "pub/app");
  giveAway("pub");

  auto results =
      runAll({args({"-src", "S", "-app", "D1"}), args({"-src", "S", "-app", "D2"}),
              args({"-src", "S", "-app", "D3"}), args({"-src", "S", "-app", "D4"}),
              args({"-src", "S", "-app", "pub/app"}), args({"-src", "S", "-app", "pub/app/new"})});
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
  for (size_t i : {4, 5}) {
    EXPECT_EQ(results[i].status, 1);
    EXPECT_EQ(results[i].out,
              "Please wait...\nopen pub/app: link not followed: its directory's owner does not "
              "own the target\n");
  }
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

TEST_F(Redirect, EntriesGetTheirExactModesUnderADefaultAcl) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  mkdir("S");
  ASSERT_EQ(::chmod(path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::rename(path("fifo").c_str(), path("S/fifo").c_str()), 0);
  write("S/f", "f", 0644);
  write("S/d/g", "g", 0644);
  write("S/d/tool", "t", 0755);
  mkdir("D");
  // A default ACL of user::rwx, group::---, other::--- takes bits from what mknod, open and
  // mkdir make; setfacl -d -m g::-,o::- D sets the same.
  const unsigned char acl[] = {2,    0,    0, 0, 1,    0,    7,    0,    0xff, 0xff,
                               0xff, 0xff, 4, 0, 0,    0,    0xff, 0xff, 0xff, 0xff,
                               0x20, 0,    0, 0, 0xff, 0xff, 0xff, 0xff};
  if (::setxattr(path("D").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  // Into the directory itself, and into a top that the run makes in it.
  auto results = runAll({args({"-src", "S", "-app", "D"}), args({"-src", "S", "-app", "D/top"})});
  for (const std::string d : {"D", "D/top"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(results[d == "D" ? 0 : 1].status, 0) << results[d == "D" ? 0 : 1].out;
    if (d != "D") {
      EXPECT_EQ(mode(d), 0755u);
    }
    EXPECT_EQ(mode(d + "/fifo"), 0666u);
    EXPECT_EQ(mode(d + "/f"), 0644u);
    EXPECT_EQ(mode(d + "/d"), 0755u) << "the source's mode less the mask";
    EXPECT_EQ(mode(d + "/d/g"), 0644u);
    EXPECT_EQ(mode(d + "/d/tool"), 0755u);
  }
}

}  // namespace

namespace {

TEST_F(Redirect, ReplacementsStayOutOfStickyDirectoriesAndDevicesOfUsersAreNotMade) {
  if (!harness::root()) GTEST_SKIP() << "files of another owner need root";
  // A link of root's to a user's file in a sticky directory that anyone may write: by the rename
  // that replaces it, another user's entry could be hit. (In a user's application, or from a
  // user's tree, such a link is not followed at all.)
  mkdir("sticky", 01777);
  write("sticky/name", "mine");
  write("S/x", "new bytes");
  mkdir("D");
  ASSERT_EQ(::link(path("sticky/name").c_str(), path("D/keep").c_str()), 0);
  symlink("../sticky/name", "D/x");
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

namespace {

// In a directory that others may write, a name of the staged tree may already hold another
// user's entry. In a sticky one, no rename may take it away; in any, a file of theirs must not
// get bytes that only the run's user may read.
TEST_F(Redirect, EntriesOfOthersInSharedDirectoriesAreNeitherTakenNorGivenOurBytes) {
  if (!harness::root()) GTEST_SKIP() << "files of another owner need root";
  struct Case {
    const char* name;
    const char* kind;  // of the staged x: "link", "fifo" or "file" (0600, root's)
    mode_t dirMode;
    std::string failure;  // empty: the run succeeds
  } cases[] = {
      {"link in a sticky directory", "link", 01777,
       "symlink target D0/x: not replaced: its directory is sticky and others may write it"},
      {"named pipe in a sticky directory", "fifo", 01777,
       "mknod D1/x: not replaced: its directory is sticky and others may write it"},
      {"private file in a sticky directory", "file", 01777,
       "open D2/x: not replaced: its directory is sticky and others may write it"},
      {"private file in a directory anyone may write", "file", 0777, ""},
  };
  std::vector<Spawn> spawns;
  std::vector<int> held;  // the planter's descriptors, opened before the run
  std::vector<ino_t> planted;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // (Appends: g++ 12 for aarch64 takes "S" + to_string(i) for an overlapping copy at -O2.)
    const std::string s = std::string("S").append(std::to_string(i));
    const std::string d = std::string("D").append(std::to_string(i));
    const std::string kind = c.kind;
    mkdir(s);
    if (kind == "link") symlink("target", s + "/x");
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path(s + "/x").c_str(), 0644), 0);
    }
    if (kind == "file") write(s + "/x", "root's only", 0600);
    mkdir(d, c.dirMode);
    // The other user was there first, under the staged name.
    write(d + "/x", "theirs", 0644);
    giveAway(d + "/x");
    held.push_back(::open(path(d + "/x").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    ASSERT_EQ(::stat(path(d + "/x").c_str(), &st), 0);
    planted.push_back(st.st_ino);
    spawns.push_back(args({"-src", s, "-app", d}));
  }
  auto results = runAll(spawns);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Result& r = results[i];
    const std::string x = std::string("D").append(std::to_string(i)).append("/x");
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(::lstat(path(x).c_str(), &st), 0);
    char old[16] = {};
    EXPECT_EQ(::pread(held[i], old, sizeof old, 0), 6);
    EXPECT_EQ(std::string(old), "theirs") << "the planter's descriptor never reaches our bytes";
    ::close(held[i]);
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(st.st_ino, planted[i]) << "replaced by a file of the run's own";
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read(x), "root's only");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Please wait...\n" + c.failure + "\n");
      ASSERT_FALSE(messages(r.log).empty());
      EXPECT_EQ(messages(r.log).back(), "err: " + c.failure);
      if (!S_ISREG(st.st_mode)) {
        ADD_FAILURE() << "the other user's file is gone";  // and reading a pipe could wait for ever
        continue;
      }
      EXPECT_EQ(st.st_ino, planted[i]) << "the other user's file is still there";
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(read(x), "theirs");
    }
  }
}

// Whoever opened a file before the run keeps the access that open gave: a new version that shuts
// them out, or that becomes set-ID, goes to a new file, not through their descriptor.
TEST_F(Redirect, OldDescriptorsDoNotReachANewVersionThatRevokesTheirAccess) {
  struct Case {
    const char* name;
    mode_t before, after;
    int access;  // how the old file was opened before the run
  } cases[] = {
      {"readable by others, then private", 0644, 0600, O_RDONLY},
      {"readable by the group, then private", 0640, 0600, O_RDONLY},
      {"writable, then set-user-ID", 0755, 04755, O_WRONLY},
      {"writable, then set-group-ID", 0755, 02755, O_WRONLY},
  };
  std::vector<Spawn> spawns;
  std::vector<int> held;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string n = std::to_string(i);
    write("S" + n + "/x", "the new version, longer than the old", c.after);
    write("D" + n + "/x", "old version", c.before);
    held.push_back(::open(path("D" + n + "/x").c_str(), c.access | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    spawns.push_back(args({"-src", "S" + n, "-app", "D" + n}));
  }
  auto results = runAll(spawns);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string x = std::string("D").append(std::to_string(i)).append("/x");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[i].status, 0) << results[i].out;
    if (c.access == O_RDONLY) {
      char old[64] = {};
      EXPECT_EQ(::pread(held[i], old, sizeof old - 1, 0), 11);
      EXPECT_EQ(std::string(old), "old version") << "the old descriptor reads the old file";
    } else {
      EXPECT_EQ(::pwrite(held[i], "EVIL", 4, 0), 4);
    }
    ::close(held[i]);
    EXPECT_EQ(read(x), "the new version, longer than the old");
    EXPECT_EQ(mode(x), c.after);
  }
}

}  // namespace

namespace {

// Between the making of a new directory and its opening by name, whoever may write its parent
// can rename another directory onto the name. strace holds the run in mkdirat's return while the
// test does so; the run must notice, and neither fill nor open up what it finds.
TEST_F(Redirect, DirectorySwappedInAfterItsMakingIsNeitherFilledNorOpenedUp) {
  if (harness::emulated())
    GTEST_SKIP() << "under an emulator, strace would see the emulator's calls, not the program's";
  if (harness::onPath("strace").empty()) GTEST_SKIP() << "strace is not installed";
  write("S/new/f", "staged");
  ASSERT_EQ(::chmod(path("S/new").c_str(), 0555), 0);
  // Inside the tree (D/new) and the missing top itself (D2/top); each parent holds a private
  // directory, made long before the run, that its owner renames onto the new name.
  mkdir("D");
  mkdir("D/secret", 0700);
  mkdir("D2");
  mkdir("D2/secret", 0700);
  std::vector<Spawn> spawns;
  for (const char* dest : {"D", "D2/top"}) {
    spawns.push_back(harness::traced(
        args({"-src", "S", "-app", dest}),
        {"-o", "/dev/null", "-e", "trace=mkdirat", "-e", "inject=mkdirat:delay_exit=5000000"}));
  }
  // A new directory is made under a temporary name beside where it goes: the owner of the parent
  // sees it there, and renames the private directory onto it.
  auto stagedIn = [&](const std::string& dir) {
    for (const auto& name : names(dir))
      if (name.starts_with(".refitter-stage-")) return dir + "/" + name;
    return std::string();
  };
  int swapped = 0;
  std::string swappedAt[2];
  spawns[0].whileRunning = [&](pid_t) {
    // The bound only ends a case that has already failed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && swapped < 2) {
      for (int k = 0; k < 2; ++k) {
        const std::string dir = k == 0 ? "D" : "D2";
        if (!swappedAt[k].empty()) continue;
        const std::string temp = stagedIn(dir);
        if (temp.empty()) continue;
        swappedAt[k] = temp;
        swapped += ::rename(path(dir + "/secret").c_str(), path(temp).c_str()) == 0;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  auto results = runAll(spawns);
  ASSERT_EQ(swapped, 2) << "the directories could not be swapped in";
  for (auto [i, shown] : {std::pair<size_t, const char*>{0, "D/new"}, {1, "D2/top"}}) {
    SCOPED_TRACE(shown);
    const Result& r = results[i];
    const std::string& swappedIn = swappedAt[i];
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Please wait...\nopen " + std::string(shown) + ": changed during the copy\n");
    EXPECT_EQ(mode(swappedIn), 0700u) << "the swapped-in directory keeps its mode";
    EXPECT_EQ(names(swappedIn), std::vector<std::string>{}) << "and gets no files";
    EXPECT_FALSE(exists(shown)) << "nor takes the new directory's place";
  }
}

// A filesystem that a user wrote (a stick, an image) can claim root for every file on it: mounted
// nosuid or nodev, it gives no set-ID programs and no devices, whoever their owner is said to be.
TEST_F(Redirect, SourcesOnMediaWithoutSetIdOrDevicesGiveNone) {
  if (!harness::privateMounts()) GTEST_SKIP() << "mounts a tmpfs, which needs root";
  mkdir("M");
  ASSERT_EQ(::mount("tmpfs", path("M").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755"),
            0);
  for (const char* top : {"M", "N"}) {  // N: the same trees on a normal mount
    const std::string t = top;
    write(t + "/prog/suid", "#!/bin/sh\n", 04755);
    write(t + "/prog/sgid", "#!/bin/sh\n", 02755);
    mkdir(t + "/dev");
    ASSERT_EQ(::mknod(path(t + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  auto results = runAll(
      {args({"-src", "M/prog", "-app", "D1"}), args({"-src", "M/prog/suid", "-app", "D2/suid"}),
       args({"-src", "M/dev", "-app", "D3"}), args({"-src", "N/prog", "-app", "D4"}),
       args({"-src", "N/dev", "-app", "D5"})});
  ::umount2(path("M").c_str(), MNT_DETACH);
  EXPECT_EQ(results[0].status, 0) << results[0].out;
  EXPECT_EQ(mode("D1/suid"), 0755u) << "no set-user-ID from a nosuid medium";
  EXPECT_EQ(mode("D1/sgid"), 0755u);
  EXPECT_EQ(results[1].status, 0) << results[1].out;
  EXPECT_EQ(mode("D2/suid"), 0755u) << "nor for a file given as the source itself";
  EXPECT_EQ(results[2].status, 1);
  EXPECT_EQ(results[2].out,
            "Please wait...\nmknod D3/null: not made: the source's filesystem is mounted without "
            "devices\n");
  EXPECT_FALSE(exists("D3/null"));
  EXPECT_EQ(results[3].status, 0) << results[3].out;
  EXPECT_EQ(mode("D4/suid"), 04755u) << "root's own program on a normal mount keeps its bit";
  EXPECT_EQ(mode("D4/sgid"), 02755u);
  EXPECT_EQ(results[4].status, 0) << results[4].out;
  struct stat st {};
  EXPECT_EQ(::lstat(path("D5/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The source's directories are known before the first write, but the collection can't look into
// a directory it can't open: the destination is judged from its own side too.
TEST_F(Redirect, DestinationBelowAPartOfTheSourceThatCannotBeOpenedIsRefused) {
  // A source directory its user may write and search but not read (0300).
  write("S1/a", "a");
  write("S1/locked/x/old", "old");
  ASSERT_EQ(::chmod(path("S1/locked").c_str(), 0300), 0);
  Spawn locked = args({"-src", "S1", "-app", "S1/locked/x/new"});
  if (harness::root()) {
    giveAway("S1");
    locked.unprivileged = true;
  }
  // Twelve levels, with too few descriptors for the collection to open them all.
  std::string deep = "S2";
  write("S2/a", "a");
  for (int i = 0; i < 12; ++i) deep += "/d";
  mkdir(deep);
  Spawn few = args({"-src", "S2", "-app", deep + "/new"});
  few.limits = {{RLIMIT_NOFILE, 16}};
  auto results = runAll({locked, few});
  EXPECT_EQ(results[0].status, 1);
  EXPECT_EQ(results[0].out,
            "Please wait...\ncopy S1/locked/x/new: destination is inside the source directory\n");
  ASSERT_EQ(::chmod(path("S1/locked").c_str(), 0700), 0);
  EXPECT_EQ(names("S1/locked/x"), std::vector<std::string>{"old"}) << "nothing written there";
  EXPECT_EQ(results[1].status, 1);
  EXPECT_EQ(results[1].out,
            "Please wait...\ncopy " + deep + "/new: destination is inside the source directory\n");
  EXPECT_EQ(names(deep), std::vector<std::string>{});
  EXPECT_EQ(names("S2"), (std::vector<std::string>{"a", "d"}));
}

}  // namespace
