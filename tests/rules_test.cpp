// The pure rules of the copy, each against a table: what the end-to-end cases reach only
// through whole runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "util/base/path.h"
#include "util/copy/follow.h"
#include "util/copy/place.h"
#include "util/fs/beneath.h"

namespace {

struct stat owned(uid_t uid, gid_t gid, mode_t mode = 0) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = mode;
  return st;
}

// Each path splits into the directory before its last name and that name: trailing and doubled
// slashes are dropped, so "/a/b//" gives "/a" and "b". A path with no slash gets "." as its
// directory, and "/" and "" give "." as the name.
TEST(SplitLast, Table) {
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  } cases[] = {
      {"a/b", "a", "b"},         {"b", ".", "b"},     {"/b", "/", "b"},
      {"a/b/", "a", "b"},        {"a//b", "a", "b"},  {"/a/b//", "/a", "b"},
      {"//b", "/", "b"},         {"/", "/", "."},     {"", ".", "."},
      {"../x", "..", "x"},       {"a/..", "a", ".."}, {"./b", ".", "b"},
      {"a b/c d", "a b", "c d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [dir, name] = splitLast(c.in);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
  }
}

// Going by the rows, set-user-ID survives only if the source's owner is root or owns the copy, and
// set-group-ID likewise for the group. For example, 06755 from 1000:100 onto 0:100 loses 04000 and
// becomes 02755. Sticky and permission bits pass through unchanged.
TEST(GrantableMode, SetIdBitsStayOnlyWhereTheSourcesOwnerCouldGiveThem) {
  struct Case {
    const char* what;
    struct stat source, copy;
    mode_t mode, want;
  } cases[] = {
      {"root's source keeps both", owned(0, 0), owned(1000, 1000), 06755, 06755},
      {"the copy's own owner and group", owned(1000, 100), owned(1000, 100), 06755, 06755},
      {"another owner loses set-user-ID", owned(1000, 100), owned(0, 100), 06755, 02755},
      {"another group loses set-group-ID", owned(1000, 100), owned(1000, 0), 06755, 04755},
      {"neither", owned(1000, 100), owned(0, 0), 06755, 0755},
      {"sticky and permissions are never touched", owned(1000, 100), owned(0, 0), 01777, 01777},
      {"root's group alone gives no set-user-ID", owned(1000, 0), owned(0, 0), 04711, 0711},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(grantableMode(c.mode, c.source, c.copy), c.want);
  }
}

// A directory that its group or others may write, without the sticky bit, is refused outright.
// Otherwise each owner other than root or the run's own user is added to mustOwnEnd: in a sticky
// directory the link's owner comes first, then the directory's owner.
TEST(LinkTransition, OnlyOwnersWhoCouldSwapTheLinkMayPointTheRunElsewhere) {
  constexpr uid_t kSelf = 1000, kOther = 2000, kThird = 3000;
  struct Case {
    const char* what;
    struct stat holder, link;
    bool refused;
    std::vector<uid_t> mustOwnEnd;
  } cases[] = {
      {"root's directory", owned(0, 0, S_IFDIR | 0755), owned(kOther, 0), false, {}},
      {"the run's own directory", owned(kSelf, 0, S_IFDIR | 0755), owned(kOther, 0), false, {}},
      {"another user's directory",
       owned(kOther, 0, S_IFDIR | 0755),
       owned(kOther, 0),
       false,
       {kOther}},
      {"group-writable", owned(0, 0, S_IFDIR | 0775), owned(0, 0), true, {}},
      {"writable by others", owned(kSelf, 0, S_IFDIR | 0757), owned(kSelf, 0), true, {}},
      {"sticky, root's link", owned(0, 0, S_IFDIR | 01777), owned(0, 0), false, {}},
      {"sticky, another's link", owned(0, 0, S_IFDIR | 01777), owned(kOther, 0), false, {kOther}},
      {"sticky dir of one user, link of another",
       owned(kOther, 0, S_IFDIR | 01777),
       owned(kThird, 0),
       false,
       {kThird, kOther}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uid_t> mustOwnEnd;
    // The result is null when the link may be followed and a message when it is refused;
    // mustOwnEnd is filled in either case.
    const char* refused = linkRefusal(c.holder, c.link, kSelf, mustOwnEnd);
    EXPECT_EQ(refused != nullptr, c.refused) << (refused ? refused : "");
    if (!c.refused) {
      EXPECT_EQ(mustOwnEnd, c.mustOwnEnd);
    }
  }
  // The end must then belong to every owner the links required.
  EXPECT_EQ(endRefusal(owned(kOther, 0), {}), nullptr);
  // Repeating one owner is fine, because a single owner of the end satisfies every entry.
  EXPECT_EQ(endRefusal(owned(kOther, 0), {kOther, kOther}), nullptr);
  EXPECT_STREQ(endRefusal(owned(0, 0), {kOther}),
               "link not followed: its directory's owner does not own the target");
  // Two different required owners can never both own one end, so this is always refused.
  EXPECT_NE(endRefusal(owned(kOther, 0), {kOther, kThird}), nullptr);
}

// The rows show that owners collects each owner that is neither root nor the run's own user, once
// each, in the order met along the way. anyone becomes true when a directory is group-writable
// without the sticky bit, or an entry is writable by others.
TEST(StagedBy, WhoCouldHaveStagedAnEntry) {
  constexpr uid_t kSelf = 1000, kOther = 2000, kThird = 3000;
  struct Case {
    const char* what;
    std::vector<struct stat> way;  // the staged directories on the way, then the entry
    std::vector<uid_t> owners;
    bool anyone;
  } cases[] = {
      {"root's tree", {owned(0, 0, S_IFDIR | 0755), owned(0, 0, S_IFREG | 0644)}, {}, false},
      {"the run's own",
       {owned(kSelf, 0, S_IFDIR | 0755), owned(kSelf, 0, S_IFREG | 0644)},
       {},
       false},
      {"a user's, named once",
       {owned(kOther, 0, S_IFDIR | 0755), owned(kOther, 0, S_IFDIR | 0755),
        owned(kOther, 0, S_IFREG | 0644)},
       {kOther},
       false},
      {"a third user's entry below",
       {owned(kOther, 0, S_IFDIR | 0755), owned(kThird, 0, S_IFREG | 0644)},
       {kOther, kThird},
       false},
      // A directory's group is often its owner's alone, but who is in it is not known here.
      {"a group-writable directory",
       {owned(0, 0, S_IFDIR | 0775), owned(0, 0, S_IFREG | 0644)},
       {},
       true},
      {"a sticky one keeps entries to their owners",
       {owned(0, 0, S_IFDIR | 01777), owned(kOther, 0, S_IFREG | 0644)},
       {kOther},
       false},
      {"a file others may write",
       {owned(0, 0, S_IFDIR | 0755), owned(0, 0, S_IFREG | 0666)},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StagedBy by;
    // Every stat is added against the same run's user, so kSelf's own entries never appear in
    // owners.
    for (const auto& st : c.way) by.add(st, kSelf);
    EXPECT_EQ(by.owners, c.owners);
    EXPECT_EQ(by.anyone, c.anyone);
  }
}

class OpenOneBeneath : public harness::Scratch {};

// One name is opened relative to dir. Any link, even one inside dir, fails with ELOOP. A path that
// climbs out, is absolute or is empty fails with EXDEV, as openat2 does with its beneath and
// no-symlink rules.
TEST_F(OpenOneBeneath, RefusesWhatOpenat2WouldRefuse) {
  mkdir("d");
  write("d/f", "f");
  mkdir("d/sub");
  symlink("f", "d/lf");
  symlink("sub", "d/lsub");
  symlink("/etc", "d/abs");
  const int dir = ::open(path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* name;
    int flags;
    int wantErrno;  // 0: opens
  } cases[] = {
      {"f", O_RDONLY, 0},
      {"sub", O_RDONLY | O_DIRECTORY, 0},
      {".", O_RDONLY | O_DIRECTORY, 0},
      {"lf", O_RDONLY, ELOOP},
      {"lsub", O_RDONLY | O_DIRECTORY, ELOOP},
      {"abs", O_PATH | O_DIRECTORY, ELOOP},
      {"f", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"..", O_RDONLY | O_DIRECTORY, EXDEV},
      {"sub/../f", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"", O_RDONLY, EXDEV},
      {"missing", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // errno is cleared first so that what is checked or printed on failure comes from this call
    // alone.
    errno = 0;
    UniqueFd fd = openOneBeneath(dir, c.name, c.flags);
    if (c.wantErrno == 0) {
      ASSERT_TRUE(fd) << std::strerror(errno);
      // The flags never include O_CLOEXEC, yet every descriptor returned must carry close-on-exec.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.wantErrno) << std::strerror(errno);
    }
  }
  // A new file is made beneath with its mode, and a link in its place is not written through.
  UniqueFd made = openOneBeneath(dir, "new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(made);
  struct stat st;
  ASSERT_EQ(::fstat(made.get(), &st), 0);
  // umask can only be read by setting it, so it is set and then put back. The created mode is
  // expected to be 0640 with the mask's bits removed.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
  // Without O_EXCL a link at the name is still not written through. ELOOP comes back, and d/f
  // keeps its "f".
  EXPECT_FALSE(openOneBeneath(dir, "lf", O_WRONLY | O_CREAT, 0600));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read("d/f"), "f");
  ::close(dir);
}

}  // namespace
