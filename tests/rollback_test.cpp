// An update is all or nothing: a run that fails before or during its commit leaves the installed
// tree exactly as it was, inode for inode, and a second run completes it; a run cut off (SIGKILL)
// leaves a journal from which the next run undoes the staging or finishes the renames; a journal
// that is not the run's own to trust, or that belongs to another destination, is never acted on.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "util/base/journal_format.h"

namespace {

using harness::args;
using harness::childOf;
using harness::count;
using harness::describe;
using harness::messages;
using harness::randomBytes;
using harness::Result;
using harness::slurp;
using harness::snapshot;
using harness::Snapshot;
using harness::snapshotDifference;
using harness::Spawn;
using harness::treeDifference;

using namespace std::chrono_literals;

bool isLeftoverName(const std::string& name) {
  return name.starts_with(".refitter-stage-") || name.starts_with(".refitter-journal");
}

// The run's own entries, anywhere below the root: staged names and journals.
std::vector<std::string> leftovers(const Snapshot& tree) {
  std::vector<std::string> out;
  for (const auto& [rel, entry] : tree) {
    const size_t slash = rel.rfind('/');
    if (isLeftoverName(slash == std::string::npos ? rel : rel.substr(slash + 1)))
      out.push_back(rel);
  }
  return out;
}

// tree without the run's own entries and what is below them.
Snapshot withoutLeftovers(const Snapshot& tree) {
  Snapshot out;
  for (const auto& [rel, entry] : tree) {
    bool theirs = false;
    for (size_t start = 0; start <= rel.size() && !theirs;) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      theirs = isLeftoverName(rel.substr(start, end - start));
      start = end + 1;
    }
    if (!theirs) out[rel] = entry;
  }
  return out;
}

// The entries of the installed tree that the staged one lacks: they stay, whatever happens.
const std::vector<std::string> kOnlyInstalled = {"only-in-D.txt", "dir/only-in-D"};

off_t regularSize(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

Spawn traced(const std::string& src, const std::string& dest, std::vector<std::string> options) {
  return harness::traced(args({"-src", src, "-app", dest}), options);
}

struct Planted;

class Rollback : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  void TearDown() override {
    // The journals a case put in the state directory, and what the runs set aside of them.
    for (const auto& file : planted_) {
      ::unlink(file.c_str());
      ::unlink((file + ".unread").c_str());
    }
    Scratch::TearDown();
  }

  // Writes text as the journal at file (in the state directory), with mode, removed after the
  // case.
  void plant(const std::string& file, const std::string& text, mode_t mode = 0600) {
    planted_.push_back(file);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }
  void plant(const std::string& file, const Planted& journal);

  // The day's log file that runs of this case write, in the /tmp they see.
  std::string logOfToday() const {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y%m%d", std::localtime(&now));
    return (harness::privateTmp() ? tmp() : std::string("/tmp")) + "/refitter_" + day + ".log";
  }

  // The installed version: files the update changes (one to the same size), one it keeps, one
  // whose mode alone changes, a directory with a file of its own, a read-only directory, a link,
  // a file only it has.
  void install(const std::string& d) {
    write(d + "/changed.txt", "the old text, longer than the new one");
    write(d + "/same-size.txt", "AAAA-old");
    write(d + "/kept.txt", "kept as it is");
    write(d + "/modeonly.txt", "the same bytes", 0644);
    write(d + "/dir/inner.txt", "the old inner file");
    write(d + "/dir/only-in-D", "the installed tree's own");
    write(d + "/ro/f", "old f");
    ASSERT_EQ(::chmod(path(d + "/ro").c_str(), 0555), 0);
    symlink("old-target", d + "/link");
    write(d + "/only-in-D.txt", "mine, not the update's");
  }

  // The staged version, with extra (a name and its size in bytes, big ones written a MiB at a
  // time) after everything else.
  void stage(const std::string& s, const std::string& extra = {}, size_t bytes = 0) {
    write(s + "/changed.txt", "the new text");
    write(s + "/same-size.txt", "BBBB-new");
    write(s + "/kept.txt", "kept as it is");
    write(s + "/modeonly.txt", "the same bytes", 0600);
    write(s + "/dir/inner.txt", "the new inner");
    write(s + "/dir/added.txt", "added to a directory that was there");
    write(s + "/ro/f", "new f, longer");
    ASSERT_EQ(::chmod(path(s + "/ro").c_str(), 0555), 0);
    symlink("new-target", s + "/link");
    write(s + "/new.txt", "a new file");
    write(s + "/newdir/a", "a");
    write(s + "/newdir/b", "bb");
    write(s + "/newdir/sub/c", "ccc");
    ASSERT_EQ(::chmod(path(s + "/newdir").c_str(), 0750), 0);
    if (extra.empty()) return;
    write(s + "/" + extra, "");
    const std::string block = randomBytes(std::min<size_t>(bytes, 1 << 20), 17);
    int fd = ::open(path(s + "/" + extra).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t done = 0; done < bytes; done += block.size())
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }

  // A thread that waits until dest holds a staged regular file of more than a MiB (a large file
  // being staged; with inside, that path below a staged directory) and sends the run sig; pid is
  // the program's own. sent tells that it did.
  std::thread signalInsideLargeFile(const std::string& dest, pid_t pid, int sig,
                                    std::atomic<bool>& sent, const std::string& inside = {}) {
    return harness::whenSeen(
        [this, dest, inside] {
          for (const auto& name : names(dest))
            if (name.starts_with(".refitter-stage-") &&
                regularSize(path(dest + "/" + name + inside)) > (off_t{1} << 20))
              return true;
          return false;
        },
        [pid, sig] { ::kill(pid, sig); }, sent);
  }

  // A run of src over dest under strace, every rename of its commit held a second at its start,
  // killed with its strace once seen() holds (atKill called just before): cut in its commit, at
  // the rename after the one that made seen() true. killed tells that it was.
  Spawn cutInCommit(const std::string& src, const std::string& dest, std::function<bool()> seen,
                    std::atomic<bool>& killed, std::thread& watcher,
                    std::function<void()> atKill = {}) {
    Spawn spawn = traced(
        src, dest,
        {"-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=1000000"});
    spawn.err = harness::Stream::devNull;
    spawn.whileRunning = [&killed, &watcher, seen, atKill](pid_t strace) {
      watcher = harness::whenSeen(
          seen,
          [strace, atKill] {
            if (atKill) atKill();
            const pid_t program = childOf(strace);
            if (program > 0) ::kill(program, SIGKILL);
            // strace would sit out the delay of a tracee that is gone.
            ::kill(strace, SIGKILL);
          },
          killed);
    };
    return spawn;
  }

  // After a second run over dest: the installed tree's own entries are still the ones snapshot
  // before holds, and with them aside, dest is src exactly, with nothing of the run's left.
  void expectExactCopy(const std::string& src, const std::string& dest, const Snapshot& before) {
    const Snapshot now = snapshot(path(dest));
    EXPECT_EQ(leftovers(now), std::vector<std::string>{});
    for (const auto& rel : kOnlyInstalled) {
      SCOPED_TRACE(rel);
      ASSERT_TRUE(now.count(rel) && before.count(rel));
      EXPECT_EQ(describe(now.at(rel)), describe(before.at(rel)));
      EXPECT_EQ(now.at(rel).content, before.at(rel).content);
      ASSERT_EQ(::unlink(path(dest + "/" + rel).c_str()), 0);
    }
    EXPECT_EQ(treeDifference(path(src), path(dest)), "");
  }

 private:
  std::vector<std::string> planted_;
};

// One row of the failures: a destination, the run that fails in it, what it reports.
struct Failure {
  std::string name;
  std::string src, dest;
  Spawn spawn;
  std::string message;  // on stdout and in the err line; a regular expression where room is told
  long removed;         // staged entries the rollback removes; -1: nothing was staged, no rollback
  std::string trace;    // strace's output, where the row looks at it
};

TEST_F(Rollback, AFailureAnywhereLeavesTheTreeAsItWasAndASecondRunCompletes) {
  // The commit's renames, in the walk's byte order of names: changed.txt, dir/added.txt,
  // dir/inner.txt, link, new.txt, newdir, ro/f, same-size.txt. modeonly.txt gets its mode after.
  constexpr long kStaged = 8;
  std::string noTracer;
  harness::noStrace(noTracer);
  const bool mounts = harness::privateMounts();
  std::vector<Failure> rows;
  std::vector<std::string> skipped;

  // No room: the update needs more than the filesystem of the destination has left.
  if (mounts) {
    mkdir("D-room");
    ASSERT_EQ(::mount("tmpfs", path("D-room").c_str(), "tmpfs", 0, "size=512k,mode=0755"), 0);
    install("D-room");
    stage("S-room", "zz-room", 1 << 20);
    rows.push_back({"no room",
                    "S-room",
                    "D-room",
                    args({"-src", "S-room", "-app", "D-room"}),
                    R"(copy D-room: not enough room: \d+ bytes needed, \d+ available)",
                    -1,
                    {}});
  } else {
    skipped.push_back("no room (mounts a small tmpfs, which needs root)");
  }

  // A source file that can't be read, after everything else was staged. Root reads any file: its
  // run is uid 65534's, over a tree of that user.
  install("D-unreadable");
  stage("S-unreadable", "zz-unreadable", 100);
  if (harness::root()) {
    giveAway("S-unreadable");
    giveAway("D-unreadable");
  }
  ASSERT_EQ(::chmod(path("S-unreadable/zz-unreadable").c_str(), 0), 0);
  {
    Spawn spawn = args({"-src", "S-unreadable", "-app", "D-unreadable"});
    spawn.unprivileged = harness::root();
    rows.push_back({"unreadable source",
                    "S-unreadable",
                    "D-unreadable",
                    spawn,
                    "open S-unreadable/zz-unreadable: permission denied",
                    kStaged,
                    {}});
  }

  // SIGTERM while a large file is being staged, the last entry. The copy looks at the stop between
  // chunks of 64 MiB: three of them give the signal time to arrive before the last.
  install("D-signal");
  stage("S-signal", "zz-big", size_t{192} << 20);
  std::atomic<bool> signalled{false};
  std::thread watcher;
  {
    Spawn spawn = args({"-src", "S-signal", "-app", "D-signal"});
    spawn.err = harness::Stream::devNull;
    spawn.whileRunning = [&](pid_t pid) {
      watcher = signalInsideLargeFile("D-signal", pid, SIGTERM, signalled);
    };
    rows.push_back({"SIGTERM while staging",
                    "S-signal",
                    "D-signal",
                    spawn,
                    "stopped by SIGTERM",
                    kStaged,
                    {}});
  }

  if (noTracer.empty()) {
    stage("S");
    // The commit's rename of dir/inner.txt fails: two are done before it and must be put back.
    // Which rename that is, a run traced to its end tells.
    install("D-reference");
    const Result reference =
        run(traced("S", "D-reference", {"-o", path("reference.trace"), "-e", "trace=renameat2"}));
    ASSERT_EQ(reference.status, 0) << reference.out;
    const long inner = harness::callNumber(read("reference.trace"), "renameat2", "\"inner.txt\"");
    ASSERT_GT(inner, 0) << read("reference.trace");
    install("D-rename");
    const std::string renames = path("rename.trace");
    rows.push_back({"a commit rename fails", "S", "D-rename",
                    traced("S", "D-rename",
                           {"-o", renames, "-e", "trace=renameat2", "-e",
                            "inject=renameat2:error=EIO:when=" + std::to_string(inner)}),
                    "rename D-rename/dir/inner.txt: input/output error", kStaged, renames});
    // The third file's write fails for want of space: the in-kernel copy gives way to plain
    // writes (as where the filesystem can't copy), and the first of those fails.
    install("D-nospc");
    rows.push_back({"a write fails with ENOSPC",
                    "S",
                    "D-nospc",
                    traced("S", "D-nospc",
                           {"-o", "/dev/null", "-e", "trace=copy_file_range,pwrite64", "-e",
                            "inject=copy_file_range:error=ENOSPC:when=3", "-e",
                            "inject=pwrite64:error=ENOSPC:when=1"}),
                    "write D-nospc/dir/inner.txt: no space left on device",
                    2,
                    {}});
  } else {
    skipped.push_back("the failing rename and write (" + noTracer + ")");
  }
  for (const auto& why : skipped) std::printf("row skipped: %s\n", why.c_str());

  std::vector<Snapshot> before;
  std::vector<Spawn> spawns;
  for (const auto& row : rows) {
    before.push_back(snapshot(path(row.dest)));
    spawns.push_back(row.spawn);
  }
  auto results = runAll(spawns);
  if (watcher.joinable()) watcher.join();

  for (size_t i = 0; i < rows.size(); ++i) {
    const Failure& row = rows[i];
    SCOPED_TRACE(row.name);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Please wait\\.\\.\\.\n" + row.message + "\n")))
        << r.out;
    const auto log = messages(r.log);
    ASSERT_GE(log.size(), 2u) << r.log;
    EXPECT_TRUE(std::regex_match(log.back(), std::regex("err: " + row.message))) << log.back();
    EXPECT_EQ(count(log, "Files copied."), 0);
    if (row.removed < 0) {
      EXPECT_EQ(count(log, "rollback:"), 0) << "nothing was staged\n" << r.log;
    } else {
      EXPECT_EQ(log[log.size() - 2], "rollback: " + row.dest + " left as it was, " +
                                         std::to_string(row.removed) + " staged entries removed")
          << r.log;
    }
    const Snapshot after = snapshot(path(row.dest));
    EXPECT_EQ(snapshotDifference(before[i], after), "");
    EXPECT_EQ(leftovers(after), std::vector<std::string>{});
  }
  if (noTracer.empty()) {
    // The injected failure came after renames that were done, which the rollback put back.
    const auto trace = harness::lines(slurp(path("rename.trace")));
    long done = 0;
    bool injected = false;
    for (const auto& line : trace) {
      if (line.find("(INJECTED)") != std::string::npos) {
        injected = true;
        break;
      }
      if (line.find("renameat2(") != std::string::npos &&
          line.find("RENAME_") != std::string::npos && line.ends_with("= 0"))
        ++done;
    }
    EXPECT_TRUE(injected) << slurp(path("rename.trace"));
    EXPECT_EQ(done, 2) << "renames of the commit done before the one that failed";
  }
  EXPECT_TRUE(signalled) << "the staging of the large file was never seen";

  // The causes gone, a plain run completes each update.
  if (mounts) {
    ASSERT_EQ(::mount(nullptr, path("D-room").c_str(), nullptr, MS_REMOUNT, "size=8m,mode=0755"),
              0);
  }
  ASSERT_EQ(::chmod(path("S-unreadable/zz-unreadable").c_str(), 0644), 0);
  std::vector<Spawn> again;
  for (const auto& row : rows) {
    Spawn spawn = args({"-src", row.src, "-app", row.dest});
    spawn.unprivileged = row.spawn.unprivileged;
    again.push_back(spawn);
  }
  auto second = runAll(again);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("second run after: " + rows[i].name);
    EXPECT_EQ(second[i].status, 0) << second[i].out;
    EXPECT_EQ(second[i].out, "Please wait...\nFinished.\n");
    EXPECT_EQ(count(messages(second[i].log), "recovery:"), 0) << "nothing was left to recover";
    expectExactCopy(rows[i].src, rows[i].dest, before[i]);
  }
}

TEST_F(Rollback, ACutRunIsUndoneOrFinishedByTheNext) {
  std::string noTracer;
  harness::noStrace(noTracer);
  // (a) SIGKILL while a large file is being staged.
  install("D-staging");
  stage("S-big", "zz-big", size_t{192} << 20);
  std::atomic<bool> killedStaging{false};
  std::thread stagingWatcher;
  Spawn staging = args({"-src", "S-big", "-app", "D-staging"});
  staging.err = harness::Stream::devNull;
  staging.whileRunning = [&](pid_t pid) {
    stagingWatcher = signalInsideLargeFile("D-staging", pid, SIGKILL, killedStaging);
  };
  std::vector<Spawn> spawns = {staging};
  const Snapshot stagingBefore = snapshot(path("D-staging"));

  // (b) SIGKILL during the commit, once dir/added.txt, its second rename, is done: the third held
  // at its start.
  std::atomic<bool> killedCommit{false};
  std::thread commitWatcher;
  std::string journalAtKill;
  Snapshot commitBefore;
  if (noTracer.empty()) {
    stage("S");
    install("D-commit");
    commitBefore = snapshot(path("D-commit"));
    spawns.push_back(cutInCommit(
        "S", "D-commit", [&] { return exists("D-commit/dir/added.txt"); }, killedCommit,
        commitWatcher, [&] { journalAtKill = slurp(journalOf("D-commit")); }));
  } else {
    std::printf("cut during the commit skipped: %s\n", noTracer.c_str());
  }
  auto results = runAll(spawns);
  if (stagingWatcher.joinable()) stagingWatcher.join();
  if (commitWatcher.joinable()) commitWatcher.join();

  // (a): the tree as it was, beside the journal of the staging and what was staged.
  {
    SCOPED_TRACE("cut while staging");
    ASSERT_TRUE(killedStaging) << "the staging of the large file was never seen";
    EXPECT_EQ(results[0].status, 128 + SIGKILL);
    const Snapshot cut = snapshot(path("D-staging"));
    EXPECT_EQ(snapshotDifference(stagingBefore, withoutLeftovers(cut)), "");
    const auto left = leftovers(cut);
    EXPECT_EQ(count(left, ".refitter-journal"), 0) << "nothing of the journal in the application";
    EXPECT_GE(count(left, ".refitter-stage-"), 2) << ::testing::PrintToString(left);
    EXPECT_GE(count(left, "dir/.refitter-stage-"), 1) << ::testing::PrintToString(left);
    // Its journal names every temporary, and has no commit line.
    const std::string journal = slurp(journalOf("D-staging"));
    EXPECT_EQ(journal.find("\ncommit "), std::string::npos) << journal;
    for (const auto& rel : left) {
      const std::string name = rel.substr(rel.rfind('/') + 1);
      EXPECT_NE(journal.find(" =" + name + "\n"), std::string::npos) << name << "\n" << journal;
    }
  }
  long listed = 0;
  if (noTracer.empty()) {
    SCOPED_TRACE("cut during the commit");
    ASSERT_TRUE(killedCommit) << "the commit's second rename was never seen";
    EXPECT_NE(results[1].status, 0);
    EXPECT_EQ(count(results[1].log, "Files copied."), 0);
    listed = count(harness::lines(journalAtKill), "c ");
    ASSERT_NE(journalAtKill.find("\ncommit " + std::to_string(listed) + "\n"), std::string::npos)
        << journalAtKill;
    // The first two renames done, the rest not.
    EXPECT_EQ(read("D-commit/changed.txt"), "the new text");
    EXPECT_EQ(read("D-commit/dir/inner.txt"), "the old inner file");
    EXPECT_EQ(slurp(journalOf("D-commit")), journalAtKill);
  }

  std::vector<Spawn> next = {args({"-src", "S-big", "-app", "D-staging"})};
  // The cut commit is finished by the journal alone: the next run's own source has nothing.
  mkdir("S-empty");
  if (noTracer.empty()) next.push_back(args({"-src", "S-empty", "-app", "D-commit"}));
  auto second = runAll(next);
  {
    SCOPED_TRACE("after the cut while staging");
    EXPECT_EQ(second[0].status, 0) << second[0].out;
    EXPECT_EQ(recoveries(second, "D-staging", "removed what a cut run had staged"), 1)
        << second[0].log;
    expectExactCopy("S-big", "D-staging", stagingBefore);
  }
  if (noTracer.empty()) {
    SCOPED_TRACE("after the cut during the commit");
    EXPECT_EQ(second[1].status, 0) << second[1].out;
    // Eight renames and a mode: the two renames done before the cut are not done again, and the
    // mode is given, not counted as a rename.
    EXPECT_EQ(listed, 9) << journalAtKill;
    EXPECT_EQ(recoveries(second, "D-commit",
                         "finished the update a cut run had staged, " + std::to_string(listed - 3) +
                             " renames done, 1 modes given"),
              1)
        << second[1].log;
    EXPECT_EQ(mode("D-commit/modeonly.txt"), 0600u) << "the mode the journal lists is given";
    expectExactCopy("S", "D-commit", commitBefore);
  }
}

// The temporary-name prefix that the journal text names; empty where it names none.
std::string prefixOf(const std::string& journalText) {
  for (const auto& line : harness::lines(journalText))
    if (line.starts_with("prefix =")) return line.substr(8);
  return {};
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// A journal as a cut run leaves it for the destination of resolved path key: its directories (by
// resolved path), its temporaries, each of them made, and for a commit its changes.
struct Planted {
  std::string key, prefix;
  std::vector<std::string> dirs;
  std::vector<std::pair<size_t, std::string>> temps;  // directory index, name
  std::vector<JournalChange> changes;

  std::string text() const {
    std::string out = journalHead(key, prefix);
    for (size_t i = 0; i < dirs.size(); ++i) out += journalDirLine(i, inodeOf(dirs[i]), dirs[i]);
    for (const auto& [dir, name] : temps) {
      out += journalTempLine(dir, name);
      out += journalMadeLine(dir, name, inodeOf(dirs[dir] + "/" + name), false);
    }
    for (const auto& change : changes) out += journalChangeLine(change);
    if (!changes.empty()) out += journalCommitLine(changes.size());
    return out;
  }
};

// A rename that a committed journal lists: temp to name in the directory of index dir.
JournalChange renameOf(char kind, size_t dir, const std::string& dirPath, const std::string& temp,
                       const std::string& name) {
  JournalChange change;
  change.kind = kind;
  change.dir = dir;
  change.temp = temp;
  change.name = name;
  change.staged = inodeOf(dirPath + "/" + temp);
  change.old = kind == 'R' ? inodeOf(dirPath + "/" + name) : 0;
  change.mode = 0644;
  return change;
}

void Rollback::plant(const std::string& file, const Planted& journal) {
  plant(file, journal.text());
}

TEST_F(Rollback, AnotherDestinationsJournalIsNeverTouched) {
  const std::string mine = ".refitter-stage-1111111111111111-";
  const std::string other = ".refitter-stage-2222222222222222-";
  const std::string single = ".refitter-stage-3333333333333333-";
  write("S/a", "a");
  write("S/sub/b", "b");
  const std::string d1 = std::filesystem::canonical(path(".")).string() + "/D1";
  // D1's own journal, of a run cut while staging, with what it staged at the top and below.
  write("D1/" + mine + "0", "staged by D1's cut run");
  write("D1/sub/" + mine + "1", "staged by D1's cut run too");
  plant(journalOf("D1"),
        Planted{d1, mine, {d1, d1 + "/sub"}, {{0, mine + "0"}, {1, mine + "1"}}, {}});
  // The journal of a run for D1/sub, cut in its commit: to D1 an application file.
  write("D1/sub/" + other + "0", "staged by D1/sub's run");
  plant(journalOf("D1/sub"), Planted{d1 + "/sub",
                                     other,
                                     {d1 + "/sub"},
                                     {{0, other + "0"}},
                                     {renameOf('A', 0, d1 + "/sub", other + "0", "renamed")}});
  // And that of a run for the single file D1/keep.
  write("D1/" + single + "0", "staged for D1/keep");
  write("D1/keep", "kept");
  plant(journalOf("D1/keep"), Planted{d1 + "/keep",
                                      single,
                                      {d1},
                                      {{0, single + "0"}},
                                      {renameOf('R', 0, d1, single + "0", "keep")}});
  // A journal where the journal of D1 once was, in D1 itself: whoever may write D1 could have
  // written it.
  write("D1/.refitter-journal", "refitter journal 1\nstate C\n", 0600);
  const Snapshot before = snapshot(path("D1"));
  const std::string sub = slurp(journalOf("D1/sub")), keep = slurp(journalOf("D1/keep"));

  Result r = run(args({"-src", "S", "-app", "D1"}));
  EXPECT_EQ(r.status, 0) << r.out;
  const auto log = messages(r.log);
  EXPECT_EQ(count(log, "recovery: D1 removed what a cut run had staged"), 1) << r.log;
  EXPECT_EQ(count(log, "recovery: D1/.refitter-journal written by an earlier version"), 1) << r.log;
  EXPECT_EQ(count(log, "recovery:"), 2) << r.log;
  const Snapshot after = snapshot(path("D1"));
  // D1's own journal and staged entries gone; the others' all there, unchanged.
  EXPECT_FALSE(std::filesystem::exists(journalOf("D1")));
  for (const auto& rel : {mine + "0", "sub/" + mine + "1"}) EXPECT_EQ(after.count(rel), 0u) << rel;
  for (const std::string& rel : {std::string(".refitter-journal"), "sub/" + other + "0",
                                 single + "0", std::string("keep")}) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(after.count(rel), 1u);
    EXPECT_EQ(describe(after.at(rel)), describe(before.at(rel)));
    EXPECT_EQ(after.at(rel).content, before.at(rel).content);
  }
  EXPECT_EQ(slurp(journalOf("D1/sub")), sub);
  EXPECT_EQ(slurp(journalOf("D1/keep")), keep);
  EXPECT_EQ(after.count("sub/renamed"), 0u) << "D1/sub's journal was acted on";
  EXPECT_EQ(read("D1/a"), "a");
  EXPECT_EQ(read("D1/sub/b"), "b");
}

TEST_F(Rollback, APlantedJournalIsNotTrusted) {
  // Each destination R*/D has a journal of the commit state that names, with their identities, a
  // staged entry of its own to rename and one beside the destination to swap with a file there
  // (victim). Only a journal in the run's state directory, the run's user's, of one name, nobody
  // else writing, for this destination and whose directories are still the ones it names, is
  // acted on: the last row, whose journal lists the rename inside alone, shows that the others'
  // would have been.
  const std::string prefix = ".refitter-stage-00000000000000aa-";
  struct Row {
    std::string dir;
    std::string why;  // what the log says of it; empty for the trusted one
  };
  std::vector<Row> rows = {{"R-others-write", "not trusted, set aside"},
                           {"R-two-names", "not trusted, set aside"},
                           {"R-other-key", "the journal of another destination, set aside"},
                           {"R-garbled", "not a journal of this program (line 4"},
                           {"R-moved-dir", "is no longer the directory staged in, left alone"},
                           {"R-in-the-tree", "written by an earlier version or by someone else"}};
  if (harness::root())
    rows.push_back({"R-nobody", "not trusted, set aside"});
  else
    std::printf("the journal of another user skipped: needs root to make it\n");
  rows.push_back({"R-trusted", ""});
  const std::string base = std::filesystem::canonical(path(".")).string();
  std::vector<Spawn> spawns;
  std::vector<Snapshot> outside;
  for (const auto& row : rows) {
    const std::string& d = row.dir;
    write(d + "/S/f", "the update");
    write(d + "/victim", "precious, not the update's");
    write(d + "/" + prefix + "0", "planted beside the destination");
    write(d + "/D/" + prefix + "1", "staged, inside");
    const std::string dest = base + "/" + d + "/D", beside = base + "/" + d;
    Planted journal{dest, prefix, {dest}, {}, {}};
    if (d != "R-moved-dir") journal.dirs.push_back(beside);
    journal.changes.push_back(renameOf('A', 0, dest, prefix + "1", "inside"));
    // Beside the destination: what a journal trusted for its directories would do there.
    if (!row.why.empty() && d != "R-moved-dir")
      journal.changes.push_back(renameOf('R', 1, beside, prefix + "0", "victim"));
    std::string text = journal.text();
    if (d == "R-other-key") text = (journal.key = beside + "/E", journal.text());
    if (d == "R-garbled") text.insert(text.find("\nd 0 "), "\nd 0 x");
    if (d == "R-moved-dir") {
      // Its directories renamed away and others put in their place since.
      ASSERT_EQ(::rename(path(d + "/D").c_str(), path(d + "/D-then").c_str()), 0);
      write(d + "/D/" + prefix + "1", "staged, inside");
    }
    if (d == "R-in-the-tree") {
      // Written into the application, where the journal of earlier versions was kept, as a root
      // run installs a file of an ordinary user's tree, and renamed there by that user; and where
      // the top is sticky and shared, another user's files under the journal's names.
      write(d + "/D/.refitter-journal", text, 0600);
      write(d + "/D/.refitter-journal.new", "another user's", 0600);
      ASSERT_EQ(::chmod(path(d + "/D").c_str(), 01777), 0);
      if (harness::root()) {
        ASSERT_EQ(::chown(path(d + "/D/.refitter-journal.new").c_str(), harness::kNobody,
                          harness::kNobody),
                  0);
      }
    } else {
      plant(journalOf(d + "/D"), text, d == "R-others-write" ? 0666 : 0600);
    }
    if (d == "R-two-names") {
      ASSERT_EQ(::link(journalOf(d + "/D").c_str(), path(d + "/journal").c_str()), 0);
    }
    if (d == "R-nobody") {
      ASSERT_EQ(::chown(journalOf(d + "/D").c_str(), harness::kNobody, harness::kNobody), 0);
    }
    outside.push_back(snapshot(path(d)));
    spawns.push_back(args({"-src", d + "/S", "-app", d + "/D"}));
  }
  auto results = runAll(spawns);

  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& d = rows[i].dir;
    SCOPED_TRACE(d);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read(d + "/D/f"), "the update");
    const auto log = messages(r.log);
    const Snapshot now = snapshot(path(d));
    if (rows[i].why.empty()) {
      // Trusted: its rename done, its journal gone.
      EXPECT_EQ(
          recoveries(results, d + "/D", "finished the update a cut run had staged, 1 renames done"),
          1)
          << r.log;
      EXPECT_EQ(read(d + "/D/inside"), "staged, inside");
      EXPECT_EQ(read(d + "/victim"), "precious, not the update's");
      EXPECT_FALSE(std::filesystem::exists(journalOf(d + "/D")));
      continue;
    }
    // Said by its own run, or by another that came to its journal first.
    long said = 0;
    for (const auto& each : results)
      for (const auto& line : messages(each.log))
        said += line.find(rows[i].why) != std::string::npos && line.find(d) != std::string::npos;
    EXPECT_EQ(said, 1) << r.log;
    // Nothing renamed or removed, inside the destination or beside it: every entry that was
    // there is, the same inode with the same bytes, but the file the update brings.
    Snapshot found = now;
    found.erase("D/f");
    EXPECT_EQ(snapshotDifference(outside[i], found), "");
    EXPECT_EQ(read(d + "/victim"), "precious, not the update's");
    EXPECT_FALSE(exists(d + "/D/inside"));
  }
}

TEST_F(Rollback, ASourceEntryWithANameTheProgramKeepsIsNotInstalled) {
  // A staged tree can't bring what a run would take for its own temporaries or journals.
  install("D1");
  install("D2");
  stage("S1", ".refitter-journal", 1);
  stage("S2", ".refitter-stage-0123456789abcdef-0", 1);
  const Snapshot before1 = snapshot(path("D1")), before2 = snapshot(path("D2"));
  auto results = runAll({args({"-src", "S1", "-app", "D1"}), args({"-src", "S2", "-app", "D2"})});
  EXPECT_EQ(results[0].status, 1);
  EXPECT_EQ(results[0].out,
            "Please wait...\ncopy S1/.refitter-journal: a name refitter keeps for its own use\n");
  EXPECT_EQ(results[1].status, 1);
  EXPECT_EQ(results[1].out,
            "Please wait...\ncopy S2/.refitter-stage-0123456789abcdef-0: a name "
            "refitter keeps for its own use\n");
  EXPECT_EQ(snapshotDifference(before1, snapshot(path("D1"))), "");
  EXPECT_EQ(snapshotDifference(before2, snapshot(path("D2"))), "");
}

TEST_F(Rollback, RecoveryGoesOnlyWhereTheCutRunStagedNotWhereALinkLeadsNow) {
  if (!harness::root()) GTEST_SKIP() << "needs root to give the destination to another user";
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // Root updates a destination that another user owns, whose cfg is that user's link to a file
  // of theirs beside it: the new cfg is staged beside that file, to replace it through the link.
  // The run is cut in its commit before that rename. The user then points the link at root's file
  // in a sticky directory anyone may write (where a run replaces nothing) and moves the staged
  // file there under its temporary name.
  write("S/a", "the new a");
  write("S/cfg", "the new cfg");
  write("D/a", "the old a");
  write("L/cfg.txt", "the old cfg");
  symlink("../L/cfg.txt", "D/cfg");
  giveAway("D");
  giveAway("L");
  write("T/victim", "root's, not the update's", 0644);
  ASSERT_EQ(::chmod(path("T").c_str(), 01777), 0);
  std::atomic<bool> killed{false};
  std::thread watcher;
  Result first = run(cutInCommit(
      "S", "D", [&] { return read("D/a") == "the new a"; }, killed, watcher));
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(killed) << first.log;
  ASSERT_EQ(read("L/cfg.txt"), "the old cfg") << "the cut came after the rename through the link";
  std::string staged;
  for (const auto& name : names("L"))
    if (name.starts_with(".refitter-stage-")) staged = name;
  ASSERT_FALSE(staged.empty()) << ::testing::PrintToString(names("L"));
  ASSERT_EQ(::unlink(path("D/cfg").c_str()), 0);
  symlink("../T/victim", "D/cfg");
  ASSERT_EQ(::lchown(path("D/cfg").c_str(), harness::kNobody, harness::kNobody), 0);
  ASSERT_EQ(::rename(path("L/" + staged).c_str(), path("T/" + staged).c_str()), 0);

  mkdir("S-empty");
  Result second = run(args({"-src", "S-empty", "-app", "D"}));
  EXPECT_EQ(second.status, 0) << second.out;
  // cfg's update can't be finished where it was staged: what was put in place goes back.
  EXPECT_EQ(
      count(messages(second.log),
            "recovery: D left as it was: the update a cut run had staged can't be finished (" +
                keyOf("L") + "/cfg.txt changed since); what it had put in place is back"),
      1)
      << second.log;
  EXPECT_EQ(read("D/a"), "the old a");
  EXPECT_EQ(read("T/victim"), "root's, not the update's");
  struct stat st {};
  ASSERT_EQ(::lstat(path("T/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read("T/" + staged), "the new cfg") << "what was moved there is not the run's to touch";
  EXPECT_FALSE(std::filesystem::exists(journalOf("D")));
}

TEST_F(Rollback, AModeGoesOnlyToTheFileItWasStagedFor) {
  if (!harness::root()) GTEST_SKIP() << "needs root to give the trees to another user";
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  if (harness::onPath("mkfs.ext4").empty()) GTEST_SKIP() << "mkfs.ext4 is not installed";
  if (::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  // On a journaled ext4, which gives a freed inode to the next file made: b has the staged bytes
  // already and only its mode changes, to the set-user-ID one its owner gave the staged b. The
  // owner removes b once the run has looked at it; the run's next staged file, c (the owner's
  // bytes, root's, 0666), takes b's inode; the owner links it to b before the commit gives b its
  // mode. Also in the run: d, whose mode alone changes, linked to a second name before the commit.
  ASSERT_TRUE(harness::privateMounts());
  const int fd = ::open(path("disk.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 32 << 20), 0);
  ::close(fd);
  ASSERT_EQ(harness::runTool({"mkfs.ext4", "-q", "-F", path("disk.img")}), 0);
  harness::Loop loop(path("disk.img"));
  if (!loop.ok()) GTEST_SKIP() << "no loop device could be set up: " << loop.failure();
  mkdir("disk");
  ASSERT_EQ(::mount(loop.device().c_str(), path("disk").c_str(), "ext4", 0, nullptr), 0);
  write("disk/S/b", "the same bytes", 04755);
  write("disk/S/c", "#!/bin/sh\necho the owner's program\n", 0666);
  write("disk/S/d", "d's bytes", 04755);
  write("disk/D/b", "the same bytes", 0755);
  write("disk/D/d", "d's bytes", 0755);
  giveAway("disk");
  // The modes are the owner's to give: only set-user-ID bits of theirs, on files of theirs.
  ASSERT_EQ(::chmod(path("disk/S/b").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(path("disk/S/d").c_str(), 04755), 0);
  // Held at the open of c's source (after b's mode is recorded, before c is staged), found in a
  // run traced over a copy of the destination, and at the commit's first rename.
  ASSERT_EQ(harness::runTool({"cp", "-a", path("disk/D"), path("disk/D-reference")}), 0);
  const Result reference = run(traced(
      "disk/S", "disk/D-reference", {"-o", path("reference.trace"), "-e", "trace=openat2,openat"}));
  ASSERT_EQ(reference.status, 0) << reference.out;
  std::string call;
  const long atSource = harness::openCallNumber(read("reference.trace"), "\"c\"", call);
  ASSERT_GT(atSource, 0) << read("reference.trace");
  std::atomic<bool> removed{false}, linked{false};
  std::thread atC, atCommit;
  Spawn spawn = traced("disk/S", "disk/D",
                       {"-o", path("run.trace"), "-e", "trace=renameat2," + call, "-e",
                        "inject=" + call + ":delay_enter=3000000:when=" + std::to_string(atSource),
                        "-e", "inject=renameat2:delay_enter=3000000:when=1"});
  spawn.err = harness::Stream::devNull;
  spawn.whileRunning = [&](pid_t) {
    // Held there once the trace has the call before it: b looked at, c not yet staged.
    atC = harness::whenSeen(
        [&] { return count(read("run.trace"), " " + call + "(") >= atSource - 1; },
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          ::unlink(path("disk/D/b").c_str());
        },
        removed);
    atCommit = harness::whenSeen(
        [&] { return slurp(journalOf("disk/D")).find("\ncommit ") != std::string::npos; },
        [&] {
          for (const auto& name : names("disk/D"))
            if (name.starts_with(".refitter-stage-"))
              (void)::link(path("disk/D/" + name).c_str(), path("disk/D/b").c_str());
          (void)::link(path("disk/D/d").c_str(), path("disk/d-again").c_str());
        },
        linked);
  };
  Result r = run(spawn);
  atC.join();
  atCommit.join();
  ASSERT_TRUE(removed && linked) << r.log;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("chmod disk/D/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": changed during the copy"), std::string::npos) << r.out;
  // No set-user-ID file anywhere, least of all one of root's.
  for (const auto& name : names("disk/D")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode("disk/D/" + name) & (S_ISUID | S_ISGID), 0u);
  }
  EXPECT_EQ(mode("disk/d-again") & S_ISUID, 0u);
  ASSERT_EQ(::umount(path("disk").c_str()), 0);
}

TEST_F(Rollback, ABytesOwnerIsNotGivenWhatTheyCouldNotRead) {
  if (!harness::root()) GTEST_SKIP() << "needs root to give the trees to another user";
  // Root updates a tree another user owns, from a tree that user staged; into it, the user moved
  // a file of root's that they could not read, under the name of a file of theirs.
  write("S/key.pem", "root's secret", 0600);
  write("S/notes", "readable by all", 0644);
  write("D/key.pem", "the user's, of another size");
  write("D/notes", "the user's notes, of another size");
  giveAway("D");
  ASSERT_EQ(::chown(path("S/notes").c_str(), 0, 0), 0);
  Result r = run(args({"-src", "S", "-app", "D"}));
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat key {
  }, notes{};
  ASSERT_EQ(::lstat(path("D/key.pem").c_str(), &key), 0);
  ASSERT_EQ(::lstat(path("D/notes").c_str(), &notes), 0);
  EXPECT_EQ(key.st_uid, 0u) << "the copy of root's secret stays root's";
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(notes.st_uid, harness::kNobody) << "what the owner could read keeps the owner";
}

TEST_F(Rollback, ALinkToTheApplicationRePointedAfterACutOrMeanwhileLosesNothing) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // The application reached through a link, as a "current" link to a release is: (a) a run cut
  // in its commit, the link then pointed at another release: the next run, for the link, finishes
  // the first release's update all the same; (b) the link re-pointed while a run waits for the
  // lock of the release it leads to: the run writes nowhere.
  install("R1");
  install("R2");
  stage("S");
  symlink("R1", "current");
  const Snapshot before = snapshot(path("R1")), other = snapshot(path("R2"));
  std::atomic<bool> killed{false};
  std::thread watcher;
  Result first = run(cutInCommit(
      "S", "current", [&] { return exists("R1/dir/added.txt"); }, killed, watcher));
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(killed) << first.log;
  ASSERT_EQ(::unlink(path("current").c_str()), 0);
  symlink("R2", "current");
  mkdir("S-empty");
  Result second = run(args({"-src", "S-empty", "-app", "current"}));
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(
      count(messages(second.log), "recovery: " + std::filesystem::canonical(path("R1")).string() +
                                      " finished the update a cut run had staged"),
      1)
      << second.log;
  expectExactCopy("S", "R1", before);
  EXPECT_EQ(snapshotDifference(other, snapshot(path("R2"))), "");

  // (b): the lock is taken after the key: held there, the link is re-pointed at R3.
  install("R3");
  const Snapshot third = snapshot(path("R3"));
  const Result reference = run(traced("S", "R2", {"-o", path("lock.trace"), "-e", "trace=fcntl"}));
  ASSERT_EQ(reference.status, 0) << reference.out;
  const long lock = harness::callNumber(read("lock.trace"), "fcntl", "F_OFD_SETLK");
  ASSERT_GT(lock, 0) << read("lock.trace");
  std::atomic<bool> flipped{false};
  Spawn held = traced("S", "current",
                      {"-o", "/dev/null", "-e", "trace=fcntl", "-e",
                       "inject=fcntl:delay_enter=2000000:when=" + std::to_string(lock)});
  std::thread flipper;
  const long apps = count(slurp(logOfToday()), "app: current");
  held.whileRunning = [&](pid_t) {
    flipper = harness::whenSeen([&] { return true; },
                                [&] {
                                  // Once the run is past its five seconds and its key is taken (the
                                  // log has its app line).
                                  const auto end =
                                      std::chrono::steady_clock::now() + std::chrono::seconds(30);
                                  while (count(slurp(logOfToday()), "app: current") == apps &&
                                         std::chrono::steady_clock::now() < end)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                  ::unlink(path("current").c_str());
                                  ::symlink("R3", path("current").c_str());
                                },
                                flipped);
  };
  Result r = run(held);
  flipper.join();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "Please wait...\nopen current: changed during the copy\n");
  EXPECT_EQ(snapshotDifference(third, snapshot(path("R3"))), "");
}

TEST_F(Rollback, OnlyWhatTheRunMadeIsRenamedInOrRemoved) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // (a) A temporary name refilled by someone else after a cut in the commit: the next run does
  // not rename what is there now into the application, and puts back what was in place. (b) A file
  // put under the run's next temporary name in the moment before the run makes it: the run makes
  // its own new, fails, and neither writes into it nor renames it in.
  install("D-cut");
  stage("S");
  std::atomic<bool> killed{false};
  std::thread watcher;
  std::string journal;
  Result cut = run(cutInCommit(
      "S", "D-cut", [&] { return exists("D-cut/dir/added.txt"); }, killed, watcher,
      [&] { journal = slurp(journalOf("D-cut")); }));
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(killed) << cut.log;
  std::string temp;
  for (const auto& line : harness::lines(journal))
    if (line.starts_with("c R ") && line.find(" =same-size.txt ") != std::string::npos)
      temp = line.substr(line.find('=') + 1, line.find(' ', line.find('=')) - line.find('=') - 1);
  ASSERT_FALSE(temp.empty()) << journal;
  ASSERT_TRUE(exists("D-cut/" + temp));
  write("D-cut/refill", "someone else's, not the update's");
  ASSERT_EQ(::rename(path("D-cut/refill").c_str(), path("D-cut/" + temp).c_str()), 0);
  mkdir("S-empty");
  Result next = run(args({"-src", "S-empty", "-app", "D-cut"}));
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(read("D-cut/same-size.txt"), "AAAA-old") << next.log;
  EXPECT_EQ(read("D-cut/changed.txt"), "the old text, longer than the new one")
      << "what was put in place is back";

  // (b): the make of the first temporary, found in a traced run, held a moment.
  install("D-reference");
  const Result reference =
      run(traced("S", "D-reference", {"-o", path("make.trace"), "-e", "trace=openat2,openat"}));
  ASSERT_EQ(reference.status, 0) << reference.out;
  std::string call;
  const long make = harness::openCallNumber(read("make.trace"), ".refitter-stage-", call);
  ASSERT_GT(make, 0) << read("make.trace");
  install("D");
  const Snapshot before = snapshot(path("D"));
  std::atomic<bool> planted{false};
  std::thread planter;
  Spawn held = traced("S", "D",
                      {"-o", "/dev/null", "-e", "trace=" + call, "-e",
                       "inject=" + call + ":delay_enter=2000000:when=" + std::to_string(make)});
  std::string name;
  held.whileRunning = [&](pid_t) {
    planter = harness::whenSeen(
        [&] {
          for (const auto& line : harness::lines(slurp(journalOf("D"))))
            if (line.starts_with("n ")) name = line.substr(line.find('=') + 1);
          return !name.empty();
        },
        [&] { write("D/" + name, "planted"); }, planted);
  };
  Result r = run(held);
  planter.join();
  ASSERT_TRUE(planted);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "Please wait...\nopen D/changed.txt: file exists\n");
  EXPECT_EQ(read("D/" + name), "planted");
  ASSERT_EQ(::unlink(path("D/" + name).c_str()), 0);
  EXPECT_EQ(snapshotDifference(before, snapshot(path("D"))), "");
}

TEST_F(Rollback, AnUnrecordedLeftoverDirectoryGoesOnlyWhereItCanBeNothingButTheRuns) {
  if (!harness::root()) GTEST_SKIP() << "needs root to make directories of another user's";
  // Journals of runs cut while staging name the directories they were about to make, none of them
  // recorded as made. In D, which another user owns and so may rename entries in, an empty one of
  // root's (the run's own) goes, and an empty one of that user's and a full one of root's stay:
  // either could have been renamed there. In E, root's alone, a full one of root's goes too.
  const std::string prefix = ".refitter-stage-00000000000000bb-";
  write("S/f", "f");
  for (const std::string d : {"D", "E"}) {
    mkdir(d + "/" + prefix + "0");
    mkdir(d + "/" + prefix + "1");
    write(d + "/" + prefix + "2/kept", "root's, not the run's");
    ASSERT_EQ(::chown(path(d + "/" + prefix + "1").c_str(), harness::kNobody, harness::kNobody), 0);
    const std::string dest = std::filesystem::canonical(path(d)).string();
    std::string text = journalHead(dest, prefix) + journalDirLine(0, inodeOf(dest), dest);
    for (int i = 0; i < 3; ++i) text += journalTempLine(0, prefix + std::to_string(i));
    plant(journalOf(d), text);
  }
  ASSERT_EQ(::chown(path("D").c_str(), harness::kNobody, harness::kNobody), 0);
  auto results = runAll({args({"-src", "S", "-app", "D"}), args({"-src", "S", "-app", "E"})});
  for (size_t i = 0; i < 2; ++i) {
    const std::string d = i == 0 ? "D" : "E";
    SCOPED_TRACE(d);
    EXPECT_EQ(results[i].status, 0) << results[i].out;
    EXPECT_EQ(recoveries(results, d, "removed what a cut run had staged"), 1) << results[i].log;
    EXPECT_FALSE(exists(d + "/" + prefix + "0"));
    EXPECT_TRUE(exists(d + "/" + prefix + "1"));
  }
  EXPECT_EQ(read("D/" + prefix + "2/kept"), "root's, not the run's");
  EXPECT_FALSE(exists("E/" + prefix + "2"));
}

TEST_F(Rollback, ACutDuringARollbackLeavesTheApplicationAsItWas) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // The commit's rename of dir/inner.txt fails, the renames before it are undone, and the run is
  // killed while its rollback removes what it staged: the next run must not take what is left for
  // an update to finish, but remove it, and leave the application as it was.
  stage("S");
  install("D-reference");
  const Result reference =
      run(traced("S", "D-reference", {"-o", path("rename.trace"), "-e", "trace=renameat2"}));
  ASSERT_EQ(reference.status, 0) << reference.out;
  const long inner = harness::callNumber(read("rename.trace"), "renameat2", "\"inner.txt\"");
  ASSERT_GT(inner, 0);
  const std::string fails = "inject=renameat2:error=EIO:when=" + std::to_string(inner);
  install("D-failing");
  const Result failing =
      run(traced("S", "D-failing",
                 {"-o", path("unlink.trace"), "-e", "trace=renameat2,unlinkat", "-e", fails}));
  ASSERT_EQ(failing.status, 1) << failing.out;
  const long removal = harness::callNumber(read("unlink.trace"), "unlinkat", ".refitter-stage-");
  ASSERT_GT(removal, 0) << read("unlink.trace");
  install("D");
  const Snapshot before = snapshot(path("D"));
  // strace sends no injected signal where its seccomp filter stops the calls.
  Spawn cut =
      harness::traced(args({"-src", "S", "-app", "D"}),
                      {"-o", "/dev/null", "-e", "trace=renameat2,unlinkat", "-e", fails, "-e",
                       "inject=unlinkat:signal=SIGKILL:when=" + std::to_string(removal + 1)},
                      false);
  cut.err = harness::Stream::devNull;
  Result first = run(cut);
  EXPECT_EQ(first.status, 128 + SIGKILL) << first.out;
  ASSERT_FALSE(leftovers(snapshot(path("D"))).empty()) << "the cut came before the rollback's end";
  mkdir("S-empty");
  Result next = run(args({"-src", "S-empty", "-app", "D"}));
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(count(messages(next.log), "recovery: D removed what a cut run had staged"), 1)
      << next.log;
  const Snapshot after = snapshot(path("D"));
  EXPECT_EQ(leftovers(after), std::vector<std::string>{});
  EXPECT_EQ(snapshotDifference(before, after), "");
}

TEST_F(Rollback, ADirectoryRenamedToALeftoversNameIsNotRemoved) {
  if (!harness::root()) GTEST_SKIP() << "needs root to give the destination to another user";
  // Root updates a destination that another user owns, and is cut while staging: newdir staged
  // under a temporary name in it, the user's changed.txt staged as theirs, the large file after
  // them half written. Before the next run, the
  // destination's owner renames a directory of root's in it to a name of the cut run's prefix.
  install("D");
  stage("S", "zz-big", size_t{192} << 20);
  write("D/root-only/secret", "root's, not the update's", 0600);
  ASSERT_EQ(::chmod(path("D/root-only").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("D").c_str(), harness::kNobody, harness::kNobody), 0);
  // A file of the user's: its replacement is staged as theirs, and is a leftover all the same.
  ASSERT_EQ(::chown(path("D/changed.txt").c_str(), harness::kNobody, harness::kNobody), 0);
  Snapshot before = snapshot(path("D"));
  std::atomic<bool> killed{false};
  std::thread watcher;
  Spawn cut = args({"-src", "S", "-app", "D"});
  cut.err = harness::Stream::devNull;
  cut.whileRunning = [&](pid_t pid) { watcher = signalInsideLargeFile("D", pid, SIGKILL, killed); };
  Result first = run(cut);
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(killed) << "the staging of the large file was never seen";
  ASSERT_EQ(first.status, 128 + SIGKILL);
  const std::string prefix = prefixOf(slurp(journalOf("D")));
  ASSERT_TRUE(prefix.starts_with(".refitter-stage-")) << slurp(journalOf("D"));
  // newdir, staged whole under a temporary name at the top.
  const Snapshot cutTree = snapshot(path("D"));
  EXPECT_TRUE(std::any_of(cutTree.begin(), cutTree.end(), [&](const auto& entry) {
    return entry.first.starts_with(prefix) && entry.first.find('/') == std::string::npos &&
           S_ISDIR(entry.second.mode);
  })) << ::testing::PrintToString(leftovers(cutTree));
  const std::string planted = prefix + "999";
  ASSERT_EQ(::rename(path("D/root-only").c_str(), path("D/" + planted).c_str()), 0);

  Result second = run(args({"-src", "S", "-app", "D"}));
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(count(messages(second.log), "recovery: D removed what a cut run had staged"), 1)
      << second.log;
  // Root's directory is there, whole, under the name it was given; what the cut run staged
  // (newdir's temporary, listed in its journal) is gone.
  EXPECT_EQ(read("D/" + planted + "/secret"), "root's, not the update's");
  ASSERT_EQ(::rename(path("D/" + planted).c_str(), path("root-only").c_str()), 0);
  EXPECT_EQ(read("root-only/secret"), "root's, not the update's");
  for (auto it = before.begin(); it != before.end();)
    it = it->first.starts_with("root-only") ? before.erase(it) : std::next(it);
  expectExactCopy("S", "D", before);
}

TEST_F(Rollback, ACutInstallIntoAMissingDestinationLeavesNothingBesideIt) {
  // P/new/app does not exist: new is made under a temporary name in P, filled, and renamed into
  // place by the commit. The run is cut while it stages the large file.
  stage("S", "zz-big", size_t{192} << 20);
  mkdir("P");
  std::atomic<bool> killed{false};
  std::thread watcher;
  Spawn cut = args({"-src", "S", "-app", "P/new/app"});
  cut.err = harness::Stream::devNull;
  cut.whileRunning = [&](pid_t pid) {
    watcher = signalInsideLargeFile("P", pid, SIGKILL, killed, "/app/zz-big");
  };
  Result first = run(cut);
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(killed) << "the staging of the large file was never seen";
  ASSERT_EQ(first.status, 128 + SIGKILL);
  // The staged directory alone; the journal that leads the next run for P/new/app to it is in
  // the state directory, named for the destination that is not there yet.
  EXPECT_FALSE(exists("P/new"));
  const auto left = names("P");
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_NE(slurp(journalOf("P/new/app")).find(" =" + left[0] + "\n"), std::string::npos);

  Result second = run(args({"-src", "S", "-app", "P/new/app"}));
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(count(messages(second.log), "recovery: P/new/app removed what a cut run had staged"), 1)
      << second.log;
  EXPECT_EQ(names("P"), std::vector<std::string>{"new"});
  EXPECT_EQ(treeDifference(path("S"), path("P/new/app")), "");
}

TEST_F(Rollback, APathThatGoesBackUpIsFinishedByTheJournalOfWhereItEnds) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // P/zz/../y: zz is made on the way, y is there and is the destination. A run cut during its
  // commit is finished by the next one, from the journal of y.
  install("P/y");
  stage("S");
  const Snapshot before = snapshot(path("P/y"));
  std::atomic<bool> killed{false};
  std::thread watcher;
  Result first = run(cutInCommit(
      "S", "P/zz/../y", [&] { return exists("P/y/dir/added.txt"); }, killed, watcher));
  if (watcher.joinable()) watcher.join();
  ASSERT_TRUE(killed) << first.log;
  EXPECT_EQ(first.status, 128 + SIGKILL) << first.out;
  ASSERT_TRUE(std::filesystem::exists(journalOf("P/y"))) << first.log;

  Result second = run(args({"-src", "S", "-app", "P/zz/../y"}));
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(count(messages(second.log), "recovery: P/zz/../y finished the update"), 1)
      << second.log;
  EXPECT_EQ(leftovers(snapshot(path("P"))), std::vector<std::string>{});
  expectExactCopy("S", "P/y", before);
}

}  // namespace
