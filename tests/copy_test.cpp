// The tree copy, called in-process on scratch trees under a known file-creation mask.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "harness.h"
#include "util/base/log.h"
#include "util/copy.h"

namespace {

using harness::messages;

// Fixture for calling Copy directly: logFile names the file the copy logs to, and logged, errLines
// and copyLines read that same file back, so the two names must stay in step.
class CopyTest : public harness::InProcess {
 protected:
  std::string logFile() const override { return "copy.log"; }

  std::vector<std::string> logged() const { return messages(read("copy.log")); }
  // Counts the logged messages that start with "err:"; CopyFailure compares this count with each
  // case's errLines.
  long errLines() const {
    auto all = logged();
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& m) { return m.starts_with("err:"); });
  }
  // Keeps only the "Copy  src  -> dest" lines, so the ordering tests ignore the srcInfo, src, app
  // and copyType lines.
  std::vector<std::string> copyLines() const {
    std::vector<std::string> out;
    for (const auto& m : logged())
      if (m.starts_with("Copy ")) out.push_back(m);
    return out;
  }
  // lstat, so a link gives its own inode. A missing entry gives 0, so two missing files would
  // compare equal and fail the hard-link test instead of passing it.
  ino_t inode(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The entry's own file-type bits, with links not followed; 0 where it can't be stat'd, so a
  // missing entry never matches S_IFIFO or S_IFREG.
  mode_t kind(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  }
};

// The expected log lists entries depth-first in name order: each Copy line is followed by its
// copyType (dcopy for a directory, lcopy for a link, fcopy for a file), and the top directory gets
// a copyType line but no Copy line. With a mask of 022, the source's 0777 directory comes out
// 0755, while its 0777 file keeps 0777.
TEST_F(CopyTest, TreeWithModesLinksAndLog) {
  mkdir("S", 0755);
  write("S/f", "hello", 0777);
  mkdir("S/d", 0777);
  symlink("../f", "S/d/l");
  mkdir("S/x", 0700);
  symlink("/etc/passwd", "S/abs");
  symlink("d", "S/dl");

  ASSERT_EQ(Copy("S", "D"), std::nullopt);

  EXPECT_EQ(mode("D"), 0755u);
  EXPECT_EQ(read("D/f"), "hello");
  EXPECT_EQ(mode("D/f"), 0777u) << "a file keeps exactly the source's bits";
  EXPECT_EQ(mode("D/d"), 0755u) << "a new directory's bits are reduced by the mask";
  EXPECT_EQ(mode("D/x"), 0700u);
  EXPECT_EQ(linkTarget("D/d/l"), "../f");
  EXPECT_EQ(linkTarget("D/abs"), "/etc/passwd");
  EXPECT_EQ(linkTarget("D/dl"), "d") << "a link to a directory is copied as a link";

  auto log = logged();
  ASSERT_GE(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with("srcInfo: {name:\"S\" size:")) << log[0];
  std::vector<std::string> rest(log.begin() + 1, log.end());
  EXPECT_EQ(rest,
            (std::vector<std::string>{"src: S", "app: D", "copyType:dcopy", "Copy  S/abs  -> D/abs",
                                      "copyType:lcopy", "Copy  S/d  -> D/d", "copyType:dcopy",
                                      "Copy  S/d/l  -> D/d/l", "copyType:lcopy",
                                      "Copy  S/dl  -> D/dl", "copyType:lcopy", "Copy  S/f  -> D/f",
                                      "copyType:fcopy", "Copy  S/x  -> D/x", "copyType:dcopy"}));
}

// Paths in Copy lines are joined with "/" exactly as passed: "S/" plus "/f" gives "S//f", and
// "./D" is kept as it is.
TEST_F(CopyTest, CopyLinesShowPathsAsPassed) {
  write("S/f", "x");
  ASSERT_EQ(Copy("S/", "./D"), std::nullopt);
  EXPECT_EQ(copyLines(), std::vector<std::string>{"Copy  S//f  -> ./D/f"});
  EXPECT_EQ(read("D/f"), "x");
}

// The new "a" is shorter than the old one, so a copy that left the old tail behind would fail.
// Entries only in D are kept, and existing directories keep 0700 and 0711, not the source's modes.
TEST_F(CopyTest, MergesIntoExistingTree) {
  write("S/a", "new-a", 0600);
  write("S/sub/b", "B", 0640);
  mkdir("D", 0700);
  write("D/a", "old content that is longer", 0644);
  write("D/only", "keep");
  mkdir("D/sub", 0711);

  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(read("D/a"), "new-a");
  EXPECT_EQ(mode("D/a"), 0600u);
  EXPECT_EQ(read("D/only"), "keep");
  EXPECT_EQ(read("D/sub/b"), "B");
  EXPECT_EQ(mode("D/sub/b"), 0640u);
  EXPECT_EQ(mode("D"), 0700u) << "existing directories keep their mode";
  EXPECT_EQ(mode("D/sub"), 0711u);
}

// For a file source, the destination names the file itself. Missing parents are made as 0755, and
// the log has exactly four lines, the last being fcopy.
TEST_F(CopyTest, FileSourceWritesTheDestinationPath) {
  write("S", "bytes", 0750);
  ASSERT_EQ(Copy("S", "out/deep/F"), std::nullopt);
  EXPECT_EQ(read("out/deep/F"), "bytes");
  EXPECT_EQ(mode("out/deep/F"), 0750u);
  EXPECT_EQ(mode("out"), 0755u);
  EXPECT_EQ(mode("out/deep"), 0755u);
  auto log = logged();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3], "copyType:fcopy");
}

// A destination link to a file is written through: its target "other" gets the source's bytes and
// mode 0640, and the link stays. The shorter new content also checks that the target is truncated.
TEST_F(CopyTest, DestinationLinkRewritesItsTarget) {
  write("S/f", "new", 0640);
  write("other", "old old old", 0600);
  symlink("../other", "D/f");
  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(linkTarget("D/f"), "../other");
  EXPECT_EQ(read("other"), "new");
  EXPECT_EQ(mode("other"), 0640u);
}

// Hard links in the source are not kept: each name becomes its own file.
TEST_F(CopyTest, HardLinksBecomeSeparateFiles) {
  write("S/a", "same");
  ASSERT_EQ(::link(path("S/a").c_str(), path("S/b").c_str()), 0);
  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(read("D/b"), "same");
  EXPECT_NE(inode("D/a"), inode("D/b"));
}

// Names are ordered by byte: "B" (0x42) sorts before "a" (0x61), "a10" before "a9" because '1' is
// below '9', and the two-byte name last because its first byte, 0xc3, is above every ASCII byte.
TEST_F(CopyTest, EntriesInByteOrder) {
  for (const char* name : {"a9", "\xc3\xa9", "a10", "a", "B"})
    write(std::string("S/") + name, name);
  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(copyLines(), (std::vector<std::string>{"Copy  S/B  -> D/B", "Copy  S/a  -> D/a",
                                                   "Copy  S/a10  -> D/a10", "Copy  S/a9  -> D/a9",
                                                   "Copy  S/\xc3\xa9  -> D/\xc3\xa9"}));
}

TEST_F(CopyTest, SpecialFilesAreMadeNotRead) {
  mkdir("S");
  // mkfifo's mode is reduced by the mask, so chmod sets the full 0666 that the copy must
  // reproduce.
  ASSERT_EQ(::mkfifo(path("S/fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(path("S/fifo").c_str(), 0666), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = "S/sock";  // relative: the scratch path may be longer than sun_path
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // bind creates the socket file, and it stays after the socket is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ASSERT_EQ(::chmod(path("S/sock").c_str(), 0640), 0);
  // Making a character device needs root, so this node and its checks run only as root.
  if (harness::root()) {
    ASSERT_EQ(::mknod(path("S/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
    ASSERT_EQ(::chmod(path("S/null").c_str(), 0620), 0);
  }

  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(kind("D/fifo"), static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(mode("D/fifo"), 0666u) << "exactly the source's bits, not reduced by the mask";
  EXPECT_EQ(kind("D/sock"), static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(mode("D/sock"), 0640u);
  if (harness::root()) {
    struct stat st;
    ASSERT_EQ(::lstat(path("D/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(st.st_mode & 07777, 0620u);
  }
  // A second run replaces the nodes it made.
  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(kind("D/fifo"), static_cast<mode_t>(S_IFIFO));
}

// D/dl is a link to the directory D/x. If the copy followed it instead of replacing it, entries
// would land in D/x, and the last check would see them. Running twice shows that existing links
// and a file in a link's place are replaced each time.
TEST_F(CopyTest, RerunReplacesLinksButNotDirectories) {
  symlink("t1", "S/l");
  symlink("x", "S/dl");
  symlink("t2", "S/overfile");
  mkdir("D/x");
  symlink("x", "D/dl");  // a link to a directory is replaced, not followed
  write("D/overfile", "a file where the source has a link");

  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  ASSERT_EQ(Copy("S", "D"), std::nullopt) << "a second identical run succeeds";
  EXPECT_EQ(linkTarget("D/l"), "t1");
  EXPECT_EQ(linkTarget("D/dl"), "x");
  EXPECT_EQ(linkTarget("D/overfile"), "t2");
  EXPECT_EQ(names("D"), (std::vector<std::string>{"dl", "l", "overfile", "x"}))
      << "no temporary left";
  EXPECT_EQ(names("D/x"), std::vector<std::string>{});
}

// The directories are 0555 and 0500, so their final modes must be set only after their contents
// are written; otherwise creating sub/f inside a 0500 directory would fail for a run that isn't
// root.
TEST_F(CopyTest, ReadOnlyDirectoriesAreFilledThenClosed) {
  write("S/ro/sub/f", "inside", 0444);
  ASSERT_EQ(::chmod(path("S/ro/sub").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(path("S/ro").c_str(), 0555), 0);
  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(read("D/ro/sub/f"), "inside");
  EXPECT_EQ(mode("D/ro/sub/f"), 0444u);
  EXPECT_EQ(mode("D/ro/sub"), 0500u);
  EXPECT_EQ(mode("D/ro"), 0555u);
}

// Set-user-ID and set-group-ID bits on files are kept exactly. The sticky directory keeps its
// 01000 bit, but its 0777 is reduced by the mask to 0755, giving 01755.
TEST_F(CopyTest, SpecialModeBitsAreKept) {
  write("S/suid", "x", 04755);
  write("S/sgid", "x", 02711);
  mkdir("S/sticky", 01777);
  ASSERT_EQ(Copy("S", "D"), std::nullopt);
  EXPECT_EQ(mode("D/suid"), 04755u);
  EXPECT_EQ(mode("D/sgid"), 02711u);
  EXPECT_EQ(mode("D/sticky"), 01755u);
}

// One failing copy: name labels the test and its printout, setup builds the scratch files, and
// message is both the returned error and the text of every "err:" line.
struct FailureCase {
  const char* name;
  std::function<void(CopyTest&)> setup;
  const char* src;
  const char* dest;
  const char* message;
  long errLines;  // logged by the copy itself; the run adds one more
};

// gtest prints a parameter through PrintTo, so failures show the case's name rather than the
// struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CopyFailure : public CopyTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case checks three things: the returned text, the number of "err:" lines, and that every one
// of those lines is "err: " followed by that same text. So the deep case expects four identical
// lines.
TEST_P(CopyFailure, FailsWithItsMessage) {
  const FailureCase& c = GetParam();
  c.setup(*this);
  Error err = Copy(c.src, c.dest);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, c.message);
  EXPECT_EQ(errLines(), c.errLines);
  for (const auto& m : logged()) {
    if (m.starts_with("err:")) {
      EXPECT_EQ(m, std::string("err: ") + c.message);
    }
  }
  // Whatever failed, the source is whole.
  if (exists("S") && kind("S") == S_IFREG) {
    EXPECT_EQ(read("S"), "source bytes");
  }
}

void fileS(CopyTest& t) { t.write("S", "source bytes"); }
void treeS(CopyTest& t) {
  t.write("S/f", "f");
  t.write("S/inner/g", "g");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFailure,
    ::testing::Values(
        FailureCase{"missing", [](CopyTest&) {}, "nope", "D",
                    "lstat nope: no such file or directory", 1},
        FailureCase{"below a file", fileS, "S/x", "D", "lstat S/x: not a directory", 1},
        FailureCase{"file onto a directory",
                    [](CopyTest& t) {
                      fileS(t);
                      t.mkdir("D");
                    },
                    "S", "D", "open D: is a directory", 1},
        FailureCase{"directory onto a file",
                    [](CopyTest& t) {
                      // A file where the top directory should be: mkdir D fails, and the copy logs
                      // no err line of its own, unlike the nested case below, which logs one.
                      treeS(t);
                      t.write("D", "d");
                    },
                    "S", "D", "mkdir D: not a directory", 0},
        FailureCase{"nested directory onto a file",
                    [](CopyTest& t) {
                      treeS(t);
                      t.write("D/inner", "d");
                    },
                    "S", "D", "mkdir D/inner: not a directory", 1},
        FailureCase{"deep file onto a directory",
                    [](CopyTest& t) {
                      t.write("S/a/b/f", "f");
                      t.mkdir("D/a/b/f");
                    },
                    "S", "D", "open D/a/b/f: is a directory", 4},
        FailureCase{"containing directory is a file",
                    [](CopyTest& t) {
                      // F is a file, so making the parent of F/x fails at "mkdir F", with no err
                      // line from the copy itself.
                      fileS(t);
                      t.write("F", "f");
                    },
                    "S", "F/x", "mkdir F: not a directory", 0},
        FailureCase{"link over a directory",
                    [](CopyTest& t) {
                      // A link is not put over an existing directory: symlink fails with "file
                      // exists", matching RerunReplacesLinksButNotDirectories.
                      t.symlink("t", "S/l");
                      t.mkdir("D/l");
                    },
                    "S", "D", "symlink t D/l: file exists", 1},
        FailureCase{"directory onto itself", treeS, "S", "S/.",
                    "copy S/.: destination is the source directory", 1},
        FailureCase{"directory into itself", treeS, "S", "S/inner/new",
                    "copy S/inner/new: destination is inside the source directory", 1},
        FailureCase{"directory into itself two levels down",
                    [](CopyTest& t) { t.write("S/a/b/f", "f"); }, "S", "S/a/b/new",
                    "copy S/a/b/new: destination is inside the source directory", 1},
        FailureCase{"directory into itself through a link",
                    [](CopyTest& t) {
                      // L points at S/inner, so L/new lies inside S. The message keeps the
                      // destination as passed, "L/new".
                      treeS(t);
                      t.symlink("S/inner", "L");
                    },
                    "S", "L/new", "copy L/new: destination is inside the source directory", 1},
        FailureCase{"directory into itself through dot-dot", treeS, "S", "S/new/../inner/x",
                    "copy S/new/../inner/x: destination is inside the source directory", 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // gtest test names allow only letters, digits and underscores: "below a file" becomes
      // "below_a_file".
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// S, ./S, the hard link H and the link L all reach the same inode, so each copy is up to date. An
// unchanged ctime nanosecond field shows that nothing was written or chmod'ed.
TEST_F(CopyTest, FileOntoItselfIsUpToDate) {
  fileS(*this);
  ASSERT_EQ(::link(path("S").c_str(), path("H").c_str()), 0);
  symlink("S", "L");
  struct stat before;
  ASSERT_EQ(::stat(path("S").c_str(), &before), 0);
  for (const char* dest : {"S", "./S", "H", "L"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(Copy("S", dest), std::nullopt);
    struct stat after;
    ASSERT_EQ(::stat(path("S").c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "nothing written";
    EXPECT_EQ(read("S"), "source bytes");
  }
}

// The refusal comes before any write: in the dot-dot case, S/new is not created even though the
// destination path passes through it.
TEST_F(CopyTest, SelfCopyWritesNothing) {
  treeS(*this);
  ASSERT_TRUE(Copy("S", "S/inner/new").has_value());
  EXPECT_FALSE(exists("S/inner/new"));
  ASSERT_TRUE(Copy("S", "S/new/../inner/x").has_value());
  EXPECT_FALSE(exists("S/new"));
}

// S2 starts with the same characters as S but is not inside it, so a check by string prefix alone
// would wrongly refuse it. A source inside its destination is allowed: S/inner merges into S.
TEST_F(CopyTest, NeighboursAreNotSelf) {
  treeS(*this);
  ASSERT_EQ(Copy("S", "S2"), std::nullopt) << "a sibling whose name starts with the source's";
  EXPECT_EQ(read("S2/inner/g"), "g");
  ASSERT_EQ(Copy("S/inner", "S"), std::nullopt) << "a source inside the destination";
  EXPECT_EQ(read("S/g"), "g");
}

TEST_F(CopyTest, RunningProgramIsReplacedBeside) {
  write("S/prog", "#!/bin/sh\necho new\n", 0755);
  write("S/viaLink", "#!/bin/sh\necho linked\n", 0750);
  pid_t a = startRunning("D/prog");
  pid_t b = startRunning("D/real");
  symlink("real", "D/viaLink");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Opening a running program for writing fails with ETXTBSY, so the copy can only succeed by
  // putting a new file in the running one's place.
  ASSERT_EQ(::open(path("D/prog").c_str(), O_RDWR | O_CLOEXEC), -1);
  ASSERT_EQ(errno, ETXTBSY) << "the fixture must hold a running program";

  Error err = Copy("S", "D");
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(read("D/prog"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode("D/prog"), 0755u);
  EXPECT_EQ(linkTarget("D/viaLink"), "real");
  EXPECT_EQ(read("D/real"), "#!/bin/sh\necho linked\n");
  EXPECT_EQ(mode("D/real"), 0750u);
  // Only the three names remain, so no temporary file is left beside the replaced programs.
  EXPECT_EQ(names("D"), (std::vector<std::string>{"prog", "real", "viaLink"}));
  for (pid_t pid : {a, b}) {
    EXPECT_EQ(::kill(pid, 0), 0) << "the running program is unharmed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(CopyTest, FilesThatClaimToBeEmptyAreReadToTheEnd) {
  // Files in /proc report a size of 0, so the copy must read until end of file rather than trust
  // st_size; the "Name:" line shows that it did.
  ASSERT_EQ(Copy("/proc/self/status", "D/status"), std::nullopt);
  EXPECT_NE(read("D/status").find("Name:"), std::string::npos);
}

// The name holds a newline, yet the dump must stay on one line. Each field is searched from where
// the last was found, so the fields must also appear in this order; "size:5" is the five bytes
// written.
TEST_F(CopyTest, StatusDumpIsOneLineWithFiveFields) {
  write("S/odd\nname", "12345");
  struct stat st;
  ASSERT_EQ(::lstat(path("S/odd\nname").c_str(), &st), 0);
  std::string dump = statusDump(fileStatus("odd\nname", st));
  EXPECT_EQ(dump.find('\n'), std::string::npos) << dump;
  size_t at = 0;
  for (const char* field : {"name:", "size:5", "mode:-rw-r--r--", "modTime:", "sys:{"}) {
    size_t found = dump.find(field, at);
    EXPECT_NE(found, std::string::npos) << field << " in " << dump;
    at = found;
  }
}

}  // namespace

namespace {

// The data extents of a file, as the filesystem reports them.
std::vector<std::pair<off_t, off_t>> extents(const std::string& path) {
  // Alternates SEEK_DATA and SEEK_HOLE from offset 0, collecting [data start, hole start) pairs
  // until SEEK_DATA fails past the last data. If open fails, fd is -1, every lseek fails, and the
  // result is empty.
  std::vector<std::pair<off_t, off_t>> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (off_t at = 0;;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    out.push_back({data, hole});
    at = hole;
  }
  ::close(fd);
  return out;
}

// Reads up to size bytes at offset at; the result is shortened on a short read and empty on an
// error.
std::string bytesAt(const std::string& path, off_t at, size_t size) {
  std::string out(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = ::pread(fd, out.data(), size, at);
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST_F(CopyTest, SparseFilePastFourGiB) {
  // 5 GiB + 7 = 5368709127 bytes, past what a 32-bit offset can hold. The three writes land at 0,
  // at 4 GiB + 12293, and at size - 5, so the last one ends exactly at the file's size.
  const off_t size = (off_t{5} << 30) + 7;
  int fd = ::open(path("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (off_t at : {off_t{0}, (off_t{4} << 30) + 4096 * 3 + 5, size - 5}) {
    ASSERT_EQ(::pwrite(fd, "DATA!", 5, at), 5);
  }
  ::close(fd);

  ASSERT_EQ(Copy("big", "D/big"), std::nullopt);
  struct stat st;
  ASSERT_EQ(::stat(path("D/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // Holes read as zeros, so equal extents with equal bytes in them make equal files.
  auto want = extents(path("big"));
  // The same extents with the same bytes in each make equal files, since holes read as zeros.
  ASSERT_EQ(extents(path("D/big")), want);
  for (auto [from, to] : want) {
    EXPECT_EQ(bytesAt(path("D/big"), from, static_cast<size_t>(to - from)),
              bytesAt(path("big"), from, static_cast<size_t>(to - from)));
  }
  // A fully written copy would take 5 GiB of blocks; under 64 MiB shows the holes were kept.
  EXPECT_LT(st.st_blocks * 512, off_t{64} << 20) << "holes stay holes";
}

}  // namespace
