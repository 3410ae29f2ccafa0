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

}  // namespace
