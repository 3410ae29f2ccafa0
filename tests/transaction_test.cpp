// A run's update as one transaction, seen from outside: runs for one destination take turns; a
// file that can only be rewritten in place is rewritten whole or not at all; where the filesystem
// can't exchange two names, the fallback commits and undoes as the exchange does; a wide update
// keeps within a small descriptor limit; a cut run's leftovers go with the next run; and a state
// directory or journal that can't be had fails the run before anything changes.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "util/copy/state_dir.h"

namespace {

namespace fs = std::filesystem;

using harness::args;
using harness::childOf;
using harness::count;
using harness::describe;
using harness::kNobody;
using harness::messages;
using harness::randomBytes;
using harness::Result;
using harness::slurp;
using harness::snapshot;
using harness::Snapshot;
using harness::snapshotDifference;
using harness::Spawn;
using harness::treeDifference;

// A user with no entry in the password database, so no home: its state is in /tmp.
constexpr uid_t kHomeless = 65533;

// The run's staged names anywhere below root (kept "-old" names among them).
std::vector<std::string> staged(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [rel, entry] : snapshot(root)) {
    const size_t slash = rel.rfind('/');
    if ((slash == std::string::npos ? rel : rel.substr(slash + 1)).starts_with(".refitter-stage-"))
      out.push_back(rel);
  }
  return out;
}

// A thread that kills the program that strace (tracer) holds, and strace with it, once seen().
std::thread cutWhen(pid_t tracer, std::function<bool()> seen, std::atomic<bool>& done) {
  return harness::whenSeen(
      std::move(seen),
      [tracer] {
        const pid_t program = childOf(tracer);
        if (program > 0) ::kill(program, SIGKILL);
        // strace would sit out the delay of a tracee that is gone.
        ::kill(tracer, SIGKILL);
      },
      done);
}

// Whether the directory dir holds a staged entry of the kind (S_IFLNK, S_IFREG).
bool holdsStaged(const std::string& dir, mode_t kind) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    struct stat st;
    if (entry.path().filename().string().starts_with(".refitter-stage-") &&
        ::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind)
      return true;
  }
  return false;
}

// The temporary name that a plain renameat of trace (strace's output) renames onto name.
std::string tempRenamedOnto(const std::string& trace, const std::string& name) {
  for (const auto& line : harness::lines(trace)) {
    const size_t call = line.find(" renameat(");
    if (call == std::string::npos || line.find(", \"" + name + "\")") == std::string::npos)
      continue;
    const size_t open = line.find('"', call);
    const size_t close = line.find('"', open + 1);
    if (open != std::string::npos && close != std::string::npos)
      return line.substr(open + 1, close - open - 1);
  }
  return {};
}

// The lines of trace where strace injected an EIO.
std::vector<std::string> injectedEio(const std::string& trace) {
  std::vector<std::string> out;
  for (const auto& line : harness::lines(trace))
    if (line.find(" EIO (Input/output error) (INJECTED)") != std::string::npos) out.push_back(line);
  return out;
}

// A mode as chmod takes it.
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class Transaction : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }

  // A root run that a case ended early may have left its journal in the state directory that all
  // cases share: this case's go with it.
  void TearDown() override {
    if (harness::root() && !root_.empty()) {
      std::error_code ec;
      const std::string mine = stateName(fs::canonical(root_, ec).string() + "/", "");
      for (const auto& entry : fs::directory_iterator("/var/lib/refitter", ec))
        if (entry.path().filename().string().starts_with(mine)) fs::remove(entry.path(), ec);
    }
    Scratch::TearDown();
  }

  // Where the run at index i of one runAll sees /tmp: each has a directory of its own, the first
  // tmp() itself.
  std::string tmpOf(size_t i) const { return i == 0 ? tmp() : tmp() + "-" + std::to_string(i); }

  // The journal that the unprivileged run of uid at index i of a runAll keeps for rel.
  std::string journalAt(size_t i, const std::string& rel, uid_t uid) const {
    return tmpOf(i) + "/refitter-state-" + std::to_string(uid) + "/" +
           fs::path(journalOf(rel, uid)).filename().string();
  }

  // What the runs that saw tmpOf(i) as /tmp have logged so far.
  std::string logAt(size_t i) const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmpOf(i), ec)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("refitter_") && name.ends_with(".log")) text += slurp(entry.path());
    }
    return text;
  }

  // The staged name in the directory rel whose file holds bytes; empty where none does.
  std::string stagedHolding(const std::string& rel, const std::string& bytes) const {
    for (const auto& name : names(rel))
      if (name.starts_with(".refitter-stage-") && read(rel + "/" + name) == bytes) return name;
    return {};
  }

  // Puts a file of owner's at rel, as they would: made beside it, then renamed over what is
  // there. Its inode.
  ino_t putTheirs(const std::string& rel, uid_t owner) {
    const std::string made = rel + ".theirs";
    write(made, "another's own");
    EXPECT_EQ(::lchown(path(made).c_str(), owner, owner), 0);
    const ino_t ino = statOf(path(made)).st_ino;
    EXPECT_EQ(::rename(path(made).c_str(), path(rel).c_str()), 0);
    return ino;
  }

  // Hands rel and everything below it to uid (and its group of the same number).
  void giveTo(const std::string& rel, uid_t uid) {
    ASSERT_EQ(::lchown(path(rel).c_str(), uid, uid), 0);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path(rel), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
};

TEST_F(Transaction, RunsForOneDestinationTakeTurns) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  if (!harness::privateTmp())
    GTEST_SKIP() << "the runs must run at once, each with a /tmp of its own (root)";
  // The first run holds D in its commit: its renames are held by strace until the others have
  // met its lock. Those start once it is there: the second and third for D and for a directory
  // inside it, to wait and then run; the fourth for D, to be stopped while it waits.
  write("D/a", "installed a");
  write("D/sub/b", "installed b");
  write("S1/a", "first a");
  write("S1/sub/b", "first b");
  write("S2/a", "second a");
  write("S2/sub/b", "second b");
  write("S3/b", "second b");  // D/sub as the second run makes it: whichever goes first
  write("S4/a", "never");
  write("S4/sub/b", "never");
  const std::string gate = path("go");
  auto gated = [&](std::vector<std::string> arguments) {
    Spawn spawn = args(std::move(arguments));
    spawn.prefix = {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$@\"", gate};
    return spawn;
  };
  std::vector<Spawn> spawns = {
      // No seccomp filter: one that outlived strace would fail the program's renames.
      harness::traced(
          args({"-src", "S1", "-app", "D"}),
          {"-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=600s"},
          false),
      gated({"-src", "S2", "-app", "D"}), gated({"-src", "S3", "-app", "D/sub"}),
      gated({"-src", "S4", "-app", "D"})};
  const std::string waitD = "wait: D is being updated by another run; waiting for it";
  const std::string waitSub = "wait: D/sub is being updated by another run; waiting for it";
  auto logged = [&](size_t i, const std::string& line) {
    return count(messages(logAt(i)), line) > 0;
  };
  const std::string journal = journalOf("D");
  pid_t tracer = -1, program = -1, stopped = -1;
  std::atomic<bool> opened{false}, signalled{false}, released{false};
  std::thread opener, stopper, releaser;
  spawns[0].whileRunning = [&](pid_t pid) { tracer = pid; };
  spawns[3].whileRunning = [&](pid_t pid) {
    stopped = pid;
    opener = harness::whenSeen(
        [&] { return slurp(journal).find("\ncommit ") != std::string::npos; },
        [&] { ::close(::open(gate.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }, opened);
    stopper = harness::whenSeen([&] { return logged(3, waitD); }, [&] { ::kill(stopped, SIGTERM); },
                                signalled);
    // Released once the others have all met the lock and the stopped one has ended: strace gone,
    // the first run goes on untraced.
    releaser = harness::whenSeen(
        [&] {
          return signalled && logged(1, waitD) && logged(2, waitSub) &&
                 logged(3, "err: stopped by SIGTERM");
        },
        [&] {
          program = childOf(tracer);
          ::kill(tracer, SIGKILL);
        },
        released);
  };
  // The first run outlives strace, its parent: its status comes here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto results = runAll(spawns);
  for (auto* thread : {&opener, &stopper, &releaser})
    if (thread->joinable()) thread->join();
  int status = -1;
  const bool reaped = program > 0 && ::waitpid(program, &status, 0) == program;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(opened) << "the first run was never seen in its commit";
  ASSERT_TRUE(released) << "the other runs were never all seen waiting\n"
                        << logAt(1) << logAt(2) << logAt(3);

  {
    SCOPED_TRACE("the first run");
    ASSERT_TRUE(reaped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(results[0].out, "Please wait...\nFinished.\n");
    EXPECT_EQ(count(messages(results[0].log), "wait:"), 0) << results[0].log;
  }
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i == 1 ? "the run for D" : "the run for D/sub");
    const Result& r = results[i];
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    const auto log = messages(r.log);
    EXPECT_EQ(count(log, i == 1 ? waitD : waitSub), 1) << r.log;
    EXPECT_EQ(count(log, "Files copied."), 1) << r.log;
  }
  {
    SCOPED_TRACE("the run stopped while it waited");
    const Result& r = results[3];
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Please wait...\nstopped by SIGTERM\n");
    const auto log = messages(r.log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "err: stopped by SIGTERM");
    EXPECT_EQ(count(log, "Copy "), 0) << r.log;
  }
  // The second source's tree, nothing of the fourth's, nothing of the runs left.
  EXPECT_EQ(treeDifference(path("S2"), path("D")), "");
  EXPECT_EQ(staged(path("D")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journalOf("D")));
  EXPECT_FALSE(fs::exists(journalOf("D/sub")));
}

TEST_F(Transaction, AFileRewrittenInPlaceIsWholeOrUntouched) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "runs as uid 65534, with its state in a /tmp of its own (root)";
  // In each destination of the user's, R is root's: the user may write its file x but make
  // nothing beside it, so x is rewritten in place at the commit.
  auto install = [&](const std::string& d, const std::string& old) {
    write(d + "/R/x", old, 0644);
    ASSERT_EQ(::chown(path(d).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path(d + "/R/x").c_str(), kNobody, kNobody), 0);
  };
  // (a) A new version shorter than the old.
  const std::string longer = "the installed version, much longer than the new one";
  install("D-short", longer);
  write("S-short/R/x", "new", 0640);
  // (b) x with a second name, in a snapshot taken as `cp -al` does.
  const std::string snapped = "installed, with a second name in a snapshot";
  install("D-linked", snapped);
  mkdir("snap/R");
  ASSERT_EQ(::link(path("D-linked/R/x").c_str(), path("snap/R/x").c_str()), 0);
  write("S-linked/R/x", "the update", 0600);
  // (c) A new version past the size limit of the run, and in the same commit a file whose bytes
  // stay and whose mode changes.
  install("D-limit", "installed");
  write("D-limit/m", "the same bytes", 0644);
  ASSERT_EQ(::chown(path("D-limit/m").c_str(), kNobody, kNobody), 0);
  write("S-limit/R/x", randomBytes(64 << 10, 5));
  write("S-limit/m", "the same bytes", 0600);
  for (const auto* s : {"S-short", "S-linked", "S-limit"}) giveAway(s);

  const struct stat shortBefore = statOf(path("D-short/R/x"));
  const Snapshot linkedBefore = snapshot(path("D-linked")), snapBefore = snapshot(path("snap"));
  const Snapshot limitBefore = snapshot(path("D-limit"));
  std::vector<Spawn> spawns;
  for (const auto* d : {"short", "linked", "limit"})
    spawns.push_back(args({"-src", std::string("S-") + d, "-app", std::string("D-") + d}));
  for (auto& spawn : spawns) spawn.unprivileged = true;
  // Room for the log and the journal, not for x.
  spawns[2].limits = {{RLIMIT_FSIZE, 16 << 10}};
  const auto results = runAll(spawns);

  {
    SCOPED_TRACE("a shorter new version");
    EXPECT_EQ(results[0].status, 0) << results[0].out;
    const struct stat now = statOf(path("D-short/R/x"));
    EXPECT_EQ(now.st_ino, shortBefore.st_ino) << "not rewritten in place";
    EXPECT_EQ(now.st_size, 3);
    EXPECT_EQ(read("D-short/R/x"), "new");
    EXPECT_EQ(octal(mode("D-short/R/x")), "640");
    EXPECT_EQ(names("D-short/R"), std::vector<std::string>{"x"});
  }
  {
    SCOPED_TRACE("a file with a second name");
    const Result& r = results[1];
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Please wait...\nopen D-linked/R/x: permission denied\n");
    EXPECT_EQ(count(messages(r.log), "Files copied."), 0) << r.log;
    EXPECT_EQ(snapshotDifference(linkedBefore, snapshot(path("D-linked"))), "");
    EXPECT_EQ(snapshotDifference(snapBefore, snapshot(path("snap"))), "");
    EXPECT_EQ(read("snap/R/x"), snapped);
  }
  {
    SCOPED_TRACE("a new version past the size limit");
    const Result& r = results[2];
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Please wait...\nwrite D-limit/R/x: file too large\n");
    const auto log = messages(r.log);
    EXPECT_EQ(count(log, "rollback: D-limit left as it was, 0 staged entries removed"), 1) << r.log;
    // x whole and as it was, m with its old mode again.
    EXPECT_EQ(snapshotDifference(limitBefore, snapshot(path("D-limit"))), "");
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string d = std::string("D-") + (i == 0 ? "short" : i == 1 ? "linked" : "limit");
    EXPECT_FALSE(fs::exists(journalAt(i, d, kNobody))) << d;
  }
}

TEST_F(Transaction, WithoutExchangeTheFallbackCommitsOrUndoesAsTheExchangeDoes) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
#ifndef SYS_renameat
  GTEST_SKIP() << "no plain renameat here: the fallback's renames are renameat2 calls too";
#endif
  // Every renameat2 fails with EINVAL, as on a filesystem without RENAME_EXCHANGE and
  // RENAME_NOREPLACE: a replace goes by a link under TEMP-old, a rename over the name and the
  // kept link's rename to TEMP; an add by a plain rename onto a name looked at first. The commit's
  // order is the walk's: a-added, b-changed, c-changed, link, sub/d.
  write("S/a-added", "added");
  write("S/b-changed", "new b");
  write("S/c-changed", "new c, longer than the old");
  write("S/kept", "kept as it is");
  symlink("new-target", "S/link");
  write("S/sub/d", "new d");
  mkdir("S-empty");
  for (const auto* d : {"D-commit", "D-last-step", "D-undo", "D-undo-reference"}) {
    const std::string at = d;
    write(at + "/b-changed", "old b, longer than the new");
    write(at + "/c-changed", "old c");
    write(at + "/kept", "kept as it is");
    symlink("old-target", at + "/link");
    write(at + "/sub/d", "old d");
  }
  auto withoutExchange = [&](const std::string& dest, const std::string& trace,
                             const std::string& eio) {
    std::vector<std::string> options = {"-o", path(trace),
                                        "-e", "trace=renameat2,renameat,linkat",
                                        "-e", "inject=renameat2:error=EINVAL"};
    if (!eio.empty())
      options.insert(options.end(), {"-e", "inject=renameat:error=EIO:when=" + eio});
    return harness::traced(args({"-src", "S", "-app", dest}), options);
  };

  // (a) The update goes in by the fallback, and nothing of it is left.
  Result r = run(withoutExchange("D-commit", "commit.trace", ""));
  const std::string reference = read("commit.trace");
  {
    SCOPED_TRACE("the fallback's commit");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    EXPECT_NE(reference.find("-old\""), std::string::npos) << "the fallback was not taken";
    EXPECT_EQ(treeDifference(path("S"), path("D-commit")), "");
    EXPECT_EQ(staged(path("D-commit")), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journalOf("D-commit")));
  }

  // (b) The last step of c-changed's replace fails: its kept link is not renamed back to its
  // temporary name. (c) The rename onto c-changed fails, and the undo of a-added's does too: a
  // reference run with the first failure alone tells where the undo is.
  const std::string cTemp = tempRenamedOnto(reference, "c-changed");
  ASSERT_FALSE(cTemp.empty()) << reference;
  const long lastStep = harness::callNumber(reference, "renameat", "\"" + cTemp + "-old\"");
  const long onto = harness::callNumber(reference, "renameat", "\"c-changed\")");
  ASSERT_GT(lastStep, 0) << reference;
  ASSERT_GT(onto, 0) << reference;
  const Snapshot lastStepBefore = snapshot(path("D-last-step"));
  auto second =
      runAll({withoutExchange("D-last-step", "last-step.trace", std::to_string(lastStep)),
              withoutExchange("D-undo-reference", "undo-reference.trace", std::to_string(onto))});
  {
    SCOPED_TRACE("the fallback's last step fails");
    const Result& failed = second[0];
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_EQ(failed.out, "Please wait...\nrename D-last-step/c-changed: input/output error\n");
    const auto faults = injectedEio(read("last-step.trace"));
    ASSERT_EQ(faults.size(), 1u) << read("last-step.trace");
    EXPECT_NE(faults[0].find(" renameat("), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("-old\", "), std::string::npos) << faults[0];
    EXPECT_EQ(count(messages(failed.log), "rollback: D-last-step left as it was,"), 1)
        << failed.log;
    EXPECT_EQ(snapshotDifference(lastStepBefore, snapshot(path("D-last-step"))), "");
    EXPECT_FALSE(fs::exists(journalOf("D-last-step")));
  }
  const long undo = harness::callNumber(read("undo-reference.trace"), "renameat", "\"a-added\", ");
  ASSERT_GT(undo, onto) << read("undo-reference.trace");

  // Both faults at once: the update is neither in place nor undone, and the application is not
  // started in that state.
  Spawn undoing = withoutExchange(
      "D-undo", "undo.trace",
      std::to_string(onto) + ".." + std::to_string(undo) + "+" + std::to_string(undo - onto));
  write("app", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  undoing.args.insert(undoing.args.end(), {"-start", path("app")});
  Result partly = run(undoing);
  {
    SCOPED_TRACE("an undo fails");
    EXPECT_EQ(partly.status, 1) << partly.out;
    EXPECT_EQ(partly.out, "Please wait...\nrename D-undo/c-changed: input/output error\n");
    const auto faults = injectedEio(read("undo.trace"));
    ASSERT_EQ(faults.size(), 2u) << read("undo.trace");
    EXPECT_NE(faults[0].find("\"c-changed\")"), std::string::npos) << faults[0];
    EXPECT_NE(faults[1].find("\"a-added\", "), std::string::npos) << faults[1];
    EXPECT_EQ(
        count(messages(partly.log), "rollback: D-undo partly updated; the next run finishes it"), 1)
        << partly.log;
    EXPECT_TRUE(fs::exists(journalOf("D-undo")));
    EXPECT_EQ(count(messages(partly.log), "start: " + path("app") +
                                              " not started: the application is partly "
                                              "updated; the next run finishes it"),
              1)
        << partly.log;
    EXPECT_FALSE(exists("app.ran"));
  }
  // The next run finishes it from the journal alone: its own source has nothing. It tells what
  // the journal made it do.
  Result next = run(args({"-src", "S-empty", "-app", "D-undo", "-status", "undo.status"}));
  {
    SCOPED_TRACE("the run after the failed undo");
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(
        count(messages(next.log), "recovery: D-undo finished the update a cut run had staged"), 1)
        << next.log;
    EXPECT_EQ(treeDifference(path("S"), path("D-undo")), "");
    EXPECT_EQ(staged(path("D-undo")), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journalOf("D-undo")));
    const std::string status = read("undo.status");
    EXPECT_NE(status.find("result=updated\n"), std::string::npos) << status;
    EXPECT_NE(status.find("recovered=finished\n"), std::string::npos) << status;
  }
}

TEST_F(Transaction, AWideUpdateKeepsWithinASmallDescriptorLimit) {
  // A changed file in each of 300 directories, under a limit of 200 descriptors.
  for (int i = 0; i < 300; ++i) {
    const std::string d = std::to_string(1000 + i);
    write("D/" + d + "/f", "installed " + d);
    write("S/" + d + "/f", "updated " + d);
  }
  Spawn spawn = args({"-src", "S", "-app", "D"});
  spawn.limits = {{RLIMIT_NOFILE, 200}};
  Result r = run(spawn);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
  EXPECT_EQ(staged(path("D")), std::vector<std::string>{});
}

// One cut: a run killed while strace holds a call of its staging, once its staged entry is seen.
struct Cut {
  std::string name;
  std::string src, dest;
  std::string inside;  // the directory of the destination that it stages in
  mode_t insideMode;   // that directory's mode, before the cut and after the next run
  mode_t cutMode;      // its mode as the cut leaves it
  bool unprivileged;   // a run of uid 65534 over a tree of its own
  std::string call;    // the call held
  std::string hold;    // how strace holds it
  mode_t kind;         // what the staged entry is
};

TEST_F(Transaction, TheRunAfterACutLeavesNothingOfIt) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // The link is the first entry staged: the cut comes once it is made, before it is recorded.
  std::vector<Cut> rows = {{"a link staged first", "S-link", "D-link", "D-link", 0755, 0755, false,
                            "symlinkat", "delay_exit=600s", S_IFLNK}};
  if (harness::privateTmp()) {
    // A directory of the user's that it may write in but not list; and a read-only one, lent its
    // owner's write bit while the run writes in it. The cut comes before the file's first byte.
    rows.push_back({"in a directory the user can't list", "S-unlisted", "D-unlisted",
                    "D-unlisted/w", 0300, 0300, true, "copy_file_range", "delay_enter=600s",
                    S_IFREG});
    rows.push_back({"in a read-only directory", "S-ro", "D-ro", "D-ro/ro", 0555, 0755, true,
                    "copy_file_range", "delay_enter=600s", S_IFREG});
  } else {
    std::printf("the unprivileged cuts skipped: they need root and a /tmp of their own\n");
  }

  write("D-link/kept", "kept");
  symlink("old-target", "D-link/l");
  write("S-link/kept", "kept");
  symlink("new-target", "S-link/l");
  for (const auto* top : {"unlisted/w", "ro/ro"}) {
    const std::string rel = top;
    write("D-" + rel + "/big", randomBytes(1 << 20, 1));
    write("S-" + rel + "/big", randomBytes(1 << 20, 2));
  }
  ASSERT_EQ(::chmod(path("S-ro/ro").c_str(), 0555), 0);
  for (const auto* tree : {"D-unlisted", "S-unlisted", "D-ro", "S-ro"}) giveAway(tree);
  ASSERT_EQ(::chmod(path("D-unlisted/w").c_str(), 0300), 0);
  ASSERT_EQ(::chmod(path("D-ro/ro").c_str(), 0555), 0);

  auto journal = [&](size_t i) {
    return rows[i].unprivileged ? journalAt(i, rows[i].dest, kNobody) : journalOf(rows[i].dest);
  };
  auto plain = [&](const Cut& row) {
    Spawn spawn = args({"-src", row.src, "-app", row.dest});
    spawn.unprivileged = row.unprivileged;
    return spawn;
  };
  std::vector<Spawn> spawns;
  std::vector<std::thread> watchers(rows.size());
  std::unique_ptr<std::atomic<bool>[]> cut(new std::atomic<bool>[rows.size()]);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Cut& row = rows[i];
    cut[i] = false;
    Spawn spawn = harness::traced(args({"-src", row.src, "-app", row.dest}),
                                  {"-o", "/dev/null", "-e", "trace=" + row.call, "-e",
                                   "inject=" + row.call + ":" + row.hold});
    spawn.unprivileged = row.unprivileged;
    spawn.err = harness::Stream::devNull;
    const std::string dir = path(row.inside);
    spawn.whileRunning = [&, i, dir, kind = row.kind](pid_t tracer) {
      watchers[i] = cutWhen(
          tracer, [dir, kind] { return holdsStaged(dir, kind); }, cut[i]);
    };
    spawns.push_back(spawn);
  }
  const auto first = runAll(spawns);
  for (auto& watcher : watchers)
    if (watcher.joinable()) watcher.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + ", the cut");
    ASSERT_TRUE(cut[i]) << "the staged entry was never seen";
    EXPECT_EQ(first[i].status, 128 + SIGKILL) << first[i].out;
    EXPECT_TRUE(holdsStaged(path(rows[i].inside), rows[i].kind));
    EXPECT_TRUE(fs::exists(journal(i)));
    EXPECT_EQ(octal(mode(rows[i].inside)), octal(rows[i].cutMode));
  }

  // The same runs untraced, each seeing the /tmp its cut run saw.
  std::vector<Spawn> again;
  for (const auto& row : rows) again.push_back(plain(row));
  const auto next = runAll(again);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Cut& row = rows[i];
    SCOPED_TRACE(row.name + ", the next run");
    EXPECT_EQ(next[i].status, 0) << next[i].out;
    EXPECT_EQ(recoveries(next, row.dest, "removed what a cut run had staged"), 1) << next[i].log;
    EXPECT_EQ(octal(mode(row.inside)), octal(row.insideMode));
    // Readable, as the source's is, to be looked into.
    ASSERT_EQ(::chmod(path(row.inside).c_str(), mode(row.src + row.inside.substr(row.dest.size()))),
              0);
    EXPECT_EQ(staged(path(row.dest)), std::vector<std::string>{});
    EXPECT_EQ(treeDifference(path(row.src), path(row.dest)), "");
    EXPECT_FALSE(fs::exists(journal(i)));
  }
}

TEST_F(Transaction, AnotherEntryUnderAStagedNameFailsTheCommitAndLeavesTheApplicationAsItWas) {
  if (!harness::root()) GTEST_SKIP() << "needs root to give the application to another user";
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  // Root updates a and x of an application that uid 65534 owns. Held at the commit's first
  // syncfs, everything staged, the owner puts a file of theirs under x's staged name: a goes in,
  // x's rename finds the owner's file, a goes back, and the owner's file stays where it was put.
  for (const std::string name : {"a", "x"}) {
    write("S/" + name, "the new " + name);
    write("D/" + name, "the old " + name);
  }
  giveAway("D");
  mkdir("S-empty");
  const Snapshot before = snapshot(path("D"));
  // No seccomp filter: one that outlived strace would fail the program's calls.
  Spawn held = harness::traced(
      args({"-src", "S", "-app", "D"}),
      {"-o", path("sync.trace"), "-e", "trace=syncfs", "-e", "inject=syncfs:delay_enter=600s"},
      false);
  std::string temp;
  ino_t planted = 0;
  pid_t program = -1;
  std::atomic<bool> released{false};
  std::thread owner;
  held.whileRunning = [&](pid_t tracer) {
    owner =
        harness::whenSeen([&] { return read("sync.trace").find("syncfs(") != std::string::npos; },
                          [&, tracer] {
                            temp = stagedHolding("D", "the new x");
                            if (!temp.empty()) planted = putTheirs("D/" + temp, kNobody);
                            // strace gone, the run goes on untraced.
                            program = childOf(tracer);
                            ::kill(tracer, SIGKILL);
                          },
                          released);
  };
  // The run outlives strace, its parent: its status comes here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Result r = run(held);
  if (owner.joinable()) owner.join();
  int status = -1;
  const bool reaped = program > 0 && ::waitpid(program, &status, 0) == program;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(released) << "the run was never seen at its first syncfs";
  ASSERT_FALSE(temp.empty()) << ::testing::PrintToString(names("D"));
  ASSERT_TRUE(reaped);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string failure = "rename D/x: changed during the copy";
  EXPECT_EQ(r.out, "Please wait...\n" + failure + "\n");
  const auto log = messages(r.log);
  ASSERT_FALSE(log.empty()) << r.log;
  EXPECT_EQ(log.back(), "err: " + failure);
  EXPECT_EQ(count(log, "rollback: D left as it was, 1 staged entries removed"), 1) << r.log;
  EXPECT_EQ(count(r.log, "partly updated"), 0) << r.log;
  EXPECT_FALSE(fs::exists(journalOf("D")));
  // Wholly old: every entry as it was, and beside them the owner's file alone.
  const Snapshot undone = snapshot(path("D"));
  Snapshot rest = undone;
  ASSERT_EQ(rest.count(temp), 1u) << ::testing::PrintToString(names("D"));
  EXPECT_EQ(rest.at(temp).ino, planted) << describe(rest.at(temp));
  EXPECT_EQ(rest.at(temp).uid, kNobody) << describe(rest.at(temp));
  EXPECT_EQ(rest.at(temp).content, "another's own");
  rest.erase(temp);
  EXPECT_EQ(snapshotDifference(before, rest), "");

  // Nothing is left for the next run to finish: the application stays as it is.
  const Result next = run(args({"-src", "S-empty", "-app", "D"}));
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(count(messages(next.log), "recovery: D "), 0) << next.log;
  EXPECT_EQ(snapshotDifference(undone, snapshot(path("D"))), "");
}

// What becomes of an entry of a cut run's, or of the application, before the next run.
enum class Meddled { not_, removed, replaced, renamedAway };

// A run cut in its commit once a's rename is done, then one change's staged entry meddled with,
// and a, in place, too.
struct Meddling {
  std::string name;
  std::string dest;
  std::string entry;  // the change whose staged entry is meddled with
  Meddled staged;
  Meddled a;  // not_: the next run can put back what is in place
};

TEST_F(Transaction, ACutUpdateThatCantBeFinishedIsPutBackOrSaysWhatIsMixed) {
  std::string noTracer;
  if (harness::noStrace(noTracer)) GTEST_SKIP() << noTracer;
  if (!harness::privateTmp())
    GTEST_SKIP() << "runs as uid 65534, each with its state in a /tmp of its own (root)";
  // Each run is cut once the commit's first rename, a's, is done (held at its exit). Then one
  // change's staged entry is removed, replaced by another's file or renamed out of the
  // application: that change can't be finished, and the next run puts a back, the application
  // wholly old. Where another's entry took a's name since as well, nothing can put it back: the
  // run fails, says what is mixed, and keeps the journal.
  const std::vector<Meddling> rows = {
      {"x's staged entry removed", "D-removed", "x", Meddled::removed, Meddled::not_},
      {"x's staged entry replaced", "D-replaced", "x", Meddled::replaced, Meddled::not_},
      {"n's staged entry renamed away", "D-renamed", "n", Meddled::renamedAway, Meddled::not_},
      // a's new entry gone as well: its old one, aside under its temporary name, goes back.
      {"x's staged entry removed, a too", "D-a-removed", "x", Meddled::removed, Meddled::removed},
      {"x's staged entry removed, a replaced", "D-a-replaced", "x", Meddled::removed,
       Meddled::replaced}};
  // The commit's renames in the walk's order: a, b, n (new), x.
  for (const std::string name : {"a", "b", "n", "x"}) write("S/" + name, "the new " + name);
  mkdir("S-empty");
  mkdir("status");  // where the next runs write theirs
  for (const auto* tree : {"S", "status"}) giveAway(tree);
  std::vector<Snapshot> before;
  std::vector<Spawn> spawns, next;
  std::vector<std::thread> watchers(rows.size());
  std::unique_ptr<std::atomic<bool>[]> cut(new std::atomic<bool>[rows.size()]);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string dest = rows[i].dest;
    for (const std::string name : {"a", "b", "x"}) write(dest + "/" + name, "the old " + name);
    giveAway(dest);
    before.push_back(snapshot(path(dest)));
    cut[i] = false;
    Spawn spawn = harness::traced(
        args({"-src", "S", "-app", dest}),
        {"-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:delay_exit=600s"});
    spawn.unprivileged = true;
    spawn.err = harness::Stream::devNull;
    spawn.whileRunning = [&, i, dest](pid_t tracer) {
      watchers[i] = cutWhen(
          tracer, [&, dest] { return read(dest + "/a") == "the new a"; }, cut[i]);
    };
    spawns.push_back(spawn);
    Spawn again = args({"-src", "S-empty", "-app", dest, "-status", "status/" + dest});
    again.unprivileged = true;
    next.push_back(again);
  }
  const auto first = runAll(spawns);
  for (auto& watcher : watchers)
    if (watcher.joinable()) watcher.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Meddling& row = rows[i];
    SCOPED_TRACE(row.name + ", the cut");
    ASSERT_TRUE(cut[i]) << "a's rename was never seen done";
    EXPECT_EQ(first[i].status, 128 + SIGKILL) << first[i].out;
    ASSERT_TRUE(fs::exists(journalAt(i, row.dest, kNobody)));
    const std::string temp = row.dest + "/" + stagedHolding(row.dest, "the new " + row.entry);
    ASSERT_NE(temp, row.dest + "/") << ::testing::PrintToString(names(row.dest));
    auto meddle = [&](Meddled what, const std::string& rel) {
      if (what == Meddled::removed) {
        EXPECT_EQ(::unlink(path(rel).c_str()), 0) << rel;
      } else if (what == Meddled::replaced) {
        putTheirs(rel, 0);
      } else if (what == Meddled::renamedAway) {
        EXPECT_EQ(::rename(path(rel).c_str(), path(row.dest + ".away").c_str()), 0) << rel;
      }
    };
    meddle(row.staged, temp);
    meddle(row.a, row.dest + "/a");
  }

  const auto results = runAll(next);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Meddling& row = rows[i];
    SCOPED_TRACE(row.name + ", the next run");
    const Result& r = results[i];
    const std::string key = keyOf(row.dest), status = read("status/" + row.dest);
    const Snapshot now = snapshot(path(row.dest));
    if (row.a != Meddled::replaced) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
      EXPECT_EQ(count(messages(r.log),
                      "recovery: " + row.dest +
                          " left as it was: the update a cut run had staged can't be finished (" +
                          (row.a == Meddled::removed ? key + "/a, " + key + "/x"
                                                     : key + "/" + row.entry) +
                          " changed since); what it had put in place is back"),
                1)
          << r.log;
      EXPECT_NE(status.find("recovered=undone\n"), std::string::npos) << status;
      EXPECT_EQ(snapshotDifference(before[i], now), "");
      EXPECT_FALSE(fs::exists(journalAt(i, row.dest, kNobody)));
      continue;
    }
    const std::string failure = "recover " + row.dest + ": partly updated: " + key + "/a, " + key +
                                "/x could not be finished, and " + key + "/a not put back";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Please wait...\n" + failure + "\n");
    EXPECT_NE(status.find("recovered=\"not finished\"\n"), std::string::npos) << status;
    EXPECT_TRUE(fs::exists(journalAt(i, row.dest, kNobody)));
    // Nothing of the update in place: b and x as they were, n not made, a as it was left (what
    // the kept journal names aside).
    Snapshot rest = now, old = before[i];
    for (const auto& rel : staged(path(row.dest))) rest.erase(rel);
    for (auto* tree : {&rest, &old}) tree->erase("a");
    EXPECT_EQ(snapshotDifference(old, rest), "");
    ASSERT_EQ(now.count("a"), 1u);
    EXPECT_EQ(now.at("a").content, "another's own") << describe(now.at("a"));
    EXPECT_EQ(now.at("a").uid, 0u) << describe(now.at("a"));
    // The old a is kept, under the temporary name the journal gives it.
    bool kept = false;
    for (const auto& [rel, entry] : now) kept = kept || entry.content == "the old a";
    EXPECT_TRUE(kept) << "the old a is gone";
  }
}

// A state directory that the run can't use, in the /tmp that the run sees.
struct StateFault {
  std::string name;
  std::string dest;
  uid_t owner;      // of the state directory
  mode_t mode;      // its mode
  bool locks;       // whether it holds the run's lock file already
  std::string why;  // the failure, after "open /tmp/refitter-state-65533"
};

TEST_F(Transaction, AStateDirectoryOrJournalThatCantBeHadFailsTheRun) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "runs as uid 65533, with its state in a /tmp of its own (root)";
  // Another user's as that user's mask would make it, so that the run may look at it; and the
  // run's own, which it may not write, its lock file there already from an earlier run.
  const std::vector<StateFault> rows = {
      {"another user's", "D-theirs", kNobody, 0755, false, ": not trusted: owned by another user"},
      {"its own, not writable", "D-unwritable", kHomeless, 0500, true,
       // Built by appends: g++ 12 for aarch64 takes a literal plus a string for an overlap.
       std::string("/")
           .append(fs::path(journalOf("D-unwritable", kHomeless)).filename().string())
           .append(": permission denied")}};
  write("S/f", "the update");
  std::vector<Snapshot> before;
  std::vector<Spawn> spawns;
  for (size_t i = 0; i < rows.size(); ++i) {
    const StateFault& row = rows[i];
    write(row.dest + "/f", "installed");
    giveTo(row.dest, kHomeless);
    before.push_back(snapshot(path(row.dest)));
    // Made there before the run, as runAll would make it.
    if (::mkdir(tmpOf(i).c_str(), 0777) == 0) ::chmod(tmpOf(i).c_str(), 01777);
    const std::string state = tmpOf(i) + "/refitter-state-" + std::to_string(kHomeless);
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    if (row.locks) {
      const int fd = ::open((state + "/locks").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::chown((state + "/locks").c_str(), kHomeless, kHomeless), 0);
    }
    ASSERT_EQ(::chown(state.c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(::chmod(state.c_str(), row.mode), 0);
    Spawn spawn = args({"-src", "S", "-app", row.dest});
    spawn.unprivileged = true;
    spawn.uid = kHomeless;
    spawns.push_back(spawn);
  }
  const auto results = runAll(spawns);
  for (size_t i = 0; i < rows.size(); ++i) {
    const StateFault& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string message = "open /tmp/refitter-state-65533" + row.why;
    EXPECT_EQ(results[i].status, 1) << results[i].out;
    EXPECT_EQ(results[i].out, "Please wait...\n" + message + "\n");
    const auto log = messages(results[i].log);
    ASSERT_FALSE(log.empty()) << results[i].log;
    EXPECT_EQ(log.back(), "err: " + message);
    EXPECT_EQ(snapshotDifference(before[i], snapshot(path(row.dest))), "");
  }
}

}  // namespace
