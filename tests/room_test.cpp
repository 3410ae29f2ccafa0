// The room check as a user meets it: an update that fits where its files land runs, one that does
// not is refused before anything is written, with what it needs and what is there. The runs of a
// case wait their five seconds at once.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "util/fs/kept_listings.h"

namespace {

using harness::args;
using harness::Result;
using harness::Spawn;

constexpr off_t kMiB = off_t{1} << 20;
constexpr off_t kGiB = off_t{1} << 30;

class Room : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }

  // A tmpfs of size bytes (in whole pages) on the directory rel, made for it. TearDown takes it
  // down.
  bool tmpfs(const std::string& rel, off_t size) {
    mkdir(rel);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    return ::mount("tmpfs", path(rel).c_str(), "tmpfs", 0, options.c_str()) == 0;
  }

  // A file of length size at rel that holds data only in runs of run bytes at the offsets at:
  // holes everywhere else.
  bool sparse(const std::string& rel, off_t size, const std::vector<off_t>& at, off_t run) {
    const int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string bytes = harness::randomBytes(static_cast<size_t>(run), 5);
    bool ok = ::ftruncate(fd, size) == 0;
    for (off_t offset : at)
      ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(run);
    return ::close(fd) == 0 && ok;
  }

  struct statvfs room(const std::string& rel) const {
    struct statvfs vfs {};
    ::statvfs(path(rel).c_str(), &vfs);
    return vfs;
  }
};

// One run of a case: what it is given, what it must print, and what must hold after it.
struct Row {
  std::string name;
  Spawn spawn;
  std::string out;                      // the whole of its standard output, or a pattern of it
  std::function<void()> check = [] {};  // on the trees it ran over
};

void runRows(Room& room, const std::vector<Row>& rows, bool patterns = false) {
  std::vector<Spawn> spawns;
  for (const auto& row : rows) spawns.push_back(row.spawn);
  const std::vector<Result> results = room.runAll(spawns);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (patterns) {
      EXPECT_TRUE(std::regex_match(results[i].out, std::regex(rows[i].out)))
          << results[i].out << "does not match\n"
          << rows[i].out;
    } else {
      EXPECT_EQ(results[i].out, rows[i].out);
    }
    rows[i].check();
  }
}

std::string refused(const std::string& dest, off_t needed, off_t available) {
  return "Please wait...\ncopy " + dest + ": not enough room: " + std::to_string(needed) +
         " bytes needed, " + std::to_string(available) + " available\n";
}

constexpr const char* kFinished = "Please wait...\nFinished.\n";

// Each part of the update is held against the filesystem it lands on: a directory of the
// destination that is another mount, or a link that the walk follows to another filesystem, has
// its own room, whatever the top's is. A link that the walk does not follow leads nowhere.
TEST_F(Room, EachPartIsHeldAgainstTheFilesystemItLandsOn) {
  if (!harness::privateMounts()) GTEST_SKIP() << "mounts small tmpfs filesystems, which needs root";
  const std::string blob(3 * kMiB, 'b');
  std::vector<Row> rows;

  // A small filesystem mounted inside a large one.
  ASSERT_TRUE(tmpfs("D-mount", 64 * kMiB));
  ASSERT_TRUE(tmpfs("D-mount/small", kMiB));
  write("S-mount/small/blob", blob);
  rows.push_back({"a small mount inside the destination",
                  args({"-src", "S-mount", "-app", "D-mount"}), refused("D-mount", 3 * kMiB, kMiB),
                  [&] { EXPECT_EQ(names("D-mount/small"), std::vector<std::string>{}); }});

  // A link, root's in root's directory, to a large filesystem from a small top: the 32 MiB go
  // there.
  ASSERT_TRUE(tmpfs("D-larger", 8 * kMiB));
  ASSERT_TRUE(tmpfs("B-larger", 64 * kMiB));
  symlink("../B-larger", "D-larger/data");
  write("S-larger/data/big", std::string(32 * kMiB, 'B'));
  rows.push_back({"a link to a larger filesystem", args({"-src", "S-larger", "-app", "D-larger"}),
                  kFinished, [&] {
                    EXPECT_TRUE(read("B-larger/big") == read("S-larger/data/big"));
                    EXPECT_EQ(linkTarget("D-larger/data"), "../B-larger");
                  }});

  // The same link from a large top to a small filesystem.
  ASSERT_TRUE(tmpfs("D-smaller", 64 * kMiB));
  ASSERT_TRUE(tmpfs("B-smaller", kMiB));
  symlink("../B-smaller", "D-smaller/data");
  write("S-smaller/data/blob", blob);
  rows.push_back({"a link to a smaller filesystem",
                  args({"-src", "S-smaller", "-app", "D-smaller"}),
                  refused("D-smaller", 3 * kMiB, kMiB),
                  [&] { EXPECT_EQ(names("B-smaller"), std::vector<std::string>{}); }});

  // A link to a file: the new file is staged beside the file it leads to. The file there, of one
  // byte, takes a page.
  ASSERT_TRUE(tmpfs("D-file", 64 * kMiB));
  ASSERT_TRUE(tmpfs("B-file", kMiB));
  write("B-file/blob", "x");
  symlink("../B-file/blob", "D-file/blob");
  write("S-file/blob", blob);
  rows.push_back(
      {"a link to a file on a smaller filesystem", args({"-src", "S-file", "-app", "D-file"}),
       refused("D-file", 3 * kMiB, kMiB - 4096), [&] { EXPECT_EQ(read("B-file/blob"), "x"); }});

  // A link that the walk refuses to follow: in a directory of another user's, to a directory that
  // user does not own. The file staged before it needs the room check, which must not count what
  // lies behind the link either: the run fails at the link, as it would without a check.
  ASSERT_TRUE(tmpfs("D-refused", 64 * kMiB));
  ASSERT_TRUE(tmpfs("B-refused", kMiB));
  mkdir("D-refused/theirs");
  symlink("../../B-refused", "D-refused/theirs/data");
  giveAway("D-refused/theirs");
  write("S-refused/a", "a");
  write("S-refused/theirs/data/blob", blob);
  rows.push_back({"a link the walk does not follow",
                  args({"-src", "S-refused", "-app", "D-refused"}),
                  "Please wait...\nopen D-refused/theirs/data: link not followed: its directory's "
                  "owner does not own the target\n",
                  [&] {
                    EXPECT_EQ(names("B-refused"), std::vector<std::string>{});
                    EXPECT_FALSE(exists("D-refused/a")) << "rolled back";
                  }});

  // The same for a link of root's that the walk follows for root's own trees but not for a
  // user's: nothing behind it is counted, or read, for the user's tree.
  ASSERT_TRUE(tmpfs("D-staged", 64 * kMiB));
  ASSERT_TRUE(tmpfs("B-staged", kMiB));
  symlink("../B-staged", "D-staged/data");
  write("S-staged/a", "a");
  write("S-staged/data/blob", blob);
  giveAway("S-staged");
  rows.push_back({"a link the walk does not follow for a user's tree",
                  args({"-src", "S-staged", "-app", "D-staged"}),
                  "Please wait...\nopen D-staged/data: link not followed: a user who may have made "
                  "it does not own the target\n",
                  [&] {
                    EXPECT_EQ(names("B-staged"), std::vector<std::string>{});
                    EXPECT_FALSE(exists("D-staged/a")) << "rolled back";
                  }});

  runRows(*this, rows);
}

// A sparse file needs room for its data alone: the copy keeps its holes, as a tree or as a file
// given alone. Its data still counts.
TEST_F(Room, ASparseFileNeedsRoomForItsDataAlone) {
  if (!harness::privateMounts()) GTEST_SKIP() << "mounts small tmpfs filesystems, which needs root";
  // The sources on a tmpfs of their own, which keeps holes and counts blocks exactly.
  ASSERT_TRUE(tmpfs("src", 64 * kMiB));
  mkdir("src/thin");
  ASSERT_TRUE(sparse("src/thin/file", kGiB, {kGiB / 2}, 64 << 10));
  mkdir("src/thick");
  ASSERT_TRUE(sparse("src/thick/file", kGiB, {0, kGiB / 2}, 6 * kMiB));
  ASSERT_TRUE(tmpfs("D-tree", 8 * kMiB));
  ASSERT_TRUE(tmpfs("D-file", 8 * kMiB));
  ASSERT_TRUE(tmpfs("D-thick", 8 * kMiB));

  auto thinCopy = [&](const std::string& rel) {
    struct stat st {};
    ASSERT_EQ(::stat(path(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kGiB);
    EXPECT_LE(st.st_blocks * 512, 64 << 10) << "the holes stay holes";
    const int fd = ::open(path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    std::string data(64 << 10, '\0');
    EXPECT_EQ(::pread(fd, data.data(), data.size(), kGiB / 2), static_cast<ssize_t>(data.size()));
    ::close(fd);
    EXPECT_TRUE(data == harness::randomBytes(data.size(), 5));
  };
  const std::vector<Row> rows = {
      {"a tree", args({"-src", "src/thin", "-app", "D-tree"}), kFinished,
       [&] { thinCopy("D-tree/file"); }},
      {"a file alone", args({"-src", "src/thin/file", "-app", "D-file/file"}), kFinished,
       [&] { thinCopy("D-file/file"); }},
      {"12 MiB of data", args({"-src", "src/thick", "-app", "D-thick"}),
       refused("D-thick", 12 * kMiB, 8 * kMiB),
       [&] { EXPECT_EQ(names("D-thick"), std::vector<std::string>{}); }},
  };
  runRows(*this, rows);
}

// The blocks a filesystem keeps back for root count for a root run, not for another user's: on
// an ext4 filesystem with a quarter of its blocks reserved, a file that needs half the reserve
// beyond what everyone may use fits root's run and not uid 65534's, each over a destination of
// its own user on a filesystem of its own.
TEST_F(Room, TheBlocksReservedForRootCountForRootOnly) {
  if (!harness::root()) GTEST_SKIP() << "sets up loop devices and mounts, which needs root";
  if (harness::onPath("mkfs.ext4").empty())
    GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
  if (::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  ASSERT_TRUE(harness::privateMounts());
  std::vector<std::unique_ptr<harness::Loop>> loops;
  for (const std::string disk : {"disk-root", "disk-other"}) {
    const int fd = ::open(path(disk + ".img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 32 * kMiB), 0);
    ::close(fd);
    ASSERT_EQ(harness::runTool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "25", "-E",
                                "lazy_itable_init=0,lazy_journal_init=0", path(disk + ".img")}),
              0);
    loops.push_back(std::make_unique<harness::Loop>(path(disk + ".img")));
    if (!loops.back()->ok())
      GTEST_SKIP() << "no loop device could be set up: " << loops.back()->failure();
    mkdir(disk);
    ASSERT_EQ(::mount(loops.back()->device().c_str(), path(disk).c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    mkdir(disk + "/app");
  }
  giveAway("disk-other/app");

  const struct statvfs vfs = room("disk-root");
  const off_t block = static_cast<off_t>(vfs.f_frsize);
  const off_t everyone = static_cast<off_t>(vfs.f_bavail) * block;
  const off_t reserved = static_cast<off_t>(vfs.f_bfree - vfs.f_bavail) * block;
  ASSERT_GT(reserved, 4 * kMiB) << "a reserve that decides the outcome";
  const off_t size = everyone + reserved / 2;
  for (const std::string disk : {"disk-root", "disk-other"}) {
    const struct statvfs other = room(disk);
    ASSERT_EQ(other.f_bavail, vfs.f_bavail) << disk;
    ASSERT_EQ(other.f_bfree, vfs.f_bfree) << disk;
  }
  write("S/file", harness::randomBytes(static_cast<size_t>(size), 9));

  Spawn other = args({"-src", "S", "-app", "disk-other/app"});
  other.unprivileged = true;
  const std::string needed = std::to_string((size + block - 1) / block * block);
  const std::vector<Row> rows = {
      {"root", args({"-src", "S", "-app", "disk-root/app"}), kFinished,
       [&] { EXPECT_TRUE(read("disk-root/app/file") == read("S/file")); }},
      {"uid 65534", other,
       "Please wait...\ncopy disk-other/app: not enough room: " + needed +
           " bytes needed, \\d+ available\n",
       [&] { EXPECT_EQ(names("disk-other/app"), std::vector<std::string>{}); }},
  };
  runRows(*this, rows, true);
}

// The listings kept for the walk stay within a budget of bytes, names included: a few entries of
// long names weigh as much as many of short ones. Those not kept are listed again by the walk.
TEST(KeptListings, HoldNoMoreBytesThanTheirBudget) {
  auto listing = [](size_t entries, size_t nameLength) {
    Listing out;
    for (size_t i = 0; i < entries; ++i) {
      std::string name(nameLength, 'n');
      name.replace(0, std::to_string(i).size(), std::to_string(i));
      struct stat st {};
      out.entries.push_back(fileStatus(std::move(name), st));
      out.order.push_back(static_cast<std::uint32_t>(i));
    }
    return out;
  };
  constexpr size_t kBudget = 256 << 10;
  struct Case {
    const char* what;
    size_t entries, nameLength;
    bool kept;
  } cases[] = {
      {"a thousand short names", 1000, 8, true},
      {"a hundred names of 4000 bytes", 100, 4000, false},
      {"more entries than the budget holds", 10000, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeptListings kept(kBudget);
    kept.keep({1, 1}, listing(c.entries, c.nameLength));
    Listing back;
    EXPECT_EQ(kept.take({1, 1}, back), c.kept);
    if (c.kept) {
      EXPECT_EQ(back.entries.size(), c.entries);
    }
  }
  // What the walk takes back makes room again.
  KeptListings kept(kBudget);
  kept.keep({1, 1}, listing(800, 8));
  kept.keep({1, 2}, listing(800, 8));
  Listing back;
  EXPECT_FALSE(kept.take({1, 2}, back)) << "past the budget";
  EXPECT_TRUE(kept.take({1, 1}, back));
  kept.keep({1, 2}, listing(800, 8));
  EXPECT_TRUE(kept.take({1, 2}, back));
}

}  // namespace
