#pragma once
// Test helpers: a scratch tree per case and a runner for the built refitter binary.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/base/error.h"

/// Shows a failure in test output as its message, success as "no failure".
inline void PrintTo(const Error& err, std::ostream* os) { *os << (err ? *err : "no failure"); }

namespace harness {

/// How a standard stream of the spawned program is set up.
enum class Stream { pipe, closed, brokenPipe, devFull, devNull };

struct Spawn {
  std::vector<std::string> args;  ///< after the program's name
  bool unprivileged = false;      ///< run as uid/gid 65534 (only where the tests run as root)
  uid_t uid = 0;  ///< with unprivileged: that uid, and a gid of that number, not 65534
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
  Stream in = Stream::devNull;
  std::vector<std::string> env;  ///< extra NAME=value entries
  std::string argv0;             ///< the program's name as passed; the binary's path when empty
  std::function<void(pid_t)> whileRunning;  ///< called once the program has started
  /// Called when the first bytes of standard output ("Please wait...") have arrived.
  std::function<void(pid_t)> onFirstOutput;
  /// Hand the program a descriptor without close-on-exec, as a careless caller would.
  bool extraFd = false;
  /// Resource and soft limit, as `ulimit -S` sets them.
  std::vector<std::pair<int, rlim_t>> softLimits;
  /// Resource limits (soft and hard) the program starts under.
  std::vector<std::pair<int, rlim_t>> limits;
  /// A command that runs the program (strace and its options), found on PATH.
  std::vector<std::string> prefix;
  /// Another program to run in the program's place, by its path, with these arguments (args and
  /// prefix unused): a script that starts the program itself, as an application does.
  std::vector<std::string> command;
  /// Run the program where openat2 fails with ENOSYS, as on kernels before 5.6: a seccomp
  /// filter in the spawned process. Every spawn gets it when REFITTER_TEST_NO_OPENAT2 is set.
  /// Not under an emulator, which lacks openat2 already and whose own calls the filter would see.
  bool noOpenat2 = false;
};

struct Result {
  std::string out, err;                         ///< what reached the pipes
  int status = -1;                              ///< exit status, or 128 + signal
  std::string log;                              ///< what this run appended to the day's log file
  std::chrono::steady_clock::time_point start;  ///< just before the program was started
  double seconds = 0;    ///< from start to exit (to the end of its output where that is a pipe)
  double firstOut = -1;  ///< from start to the first byte on standard output
  double firstErr = -1;  ///< from start to the first byte on standard error
};

/// True when run, started no later than waiting (a run that copies, with standard error on a
/// pipe), had ended before waiting logged its first line, which comes after its five-second
/// wait. So run took no wait of that length, whatever the machine's load did to both.
bool endedWithinWait(const Result& run, const Result& waiting);

/// A spawn of the program with these arguments and nothing else set.
Spawn args(std::vector<std::string> list);

/// The path of the built program.
const char* binary();

/// True where the program runs under a user-mode emulator (a cross build).
bool emulated();

/// True where every spawn runs without openat2 (REFITTER_TEST_NO_OPENAT2 set and not emulated).
bool noOpenat2Everywhere();

/// True where each run can get a /tmp of its own (root, mount namespaces).
bool privateTmp();

/// True where the program is built with the address and undefined-behaviour sanitizers.
bool sanitized();

/// The path of the executable file name on PATH; empty when there is none.
std::string onPath(const std::string& name);

/// True, with why set to the reason, where a case can't trace the program with strace: under an
/// emulator (strace would see the emulator's calls) or without strace.
bool noStrace(std::string& why);

/// True where the tests run as root.
bool root();

/// The user for whom runs go through sudo: refitter-test, uid and gid 64123, a member of the group
/// refitter-staff (kTestStaff). Known only to the runs of a case that calls Scratch::testUser.
constexpr uid_t kTestUser = 64123;
constexpr gid_t kTestStaff = 64124;

/// True, with why set to the reason, where a case can't run the program through the real sudo for
/// the test user: not root, under an emulator, without mount namespaces of the runs' own, or
/// without /usr/bin/sudo.
bool noSudo(std::string& why);

/// A spawn of program (a copy of the built one, which the case's sudo rule names) with args
/// through `sudo -n`, as the test user.
Spawn sudo(const std::string& program, std::vector<std::string> args);

/// The bytes of the file at path; empty where it can't be read.
std::string slurp(const std::string& path);

/// What a tree's entry is, as far as "left as it was" goes: the same inode with the same kind,
/// mode, owner, bytes or link target.
struct Entry {
  mode_t mode = 0;  // kind and permission bits
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  off_t size = 0;       // files only
  std::string content;  // a file's bytes, a link's target

  bool operator==(const Entry&) const = default;
};

using Snapshot = std::map<std::string, Entry>;  // by path below the root ("" for the root)

/// Every entry of the tree at root, links not followed.
Snapshot snapshot(const std::string& root);

/// One line that shows what e is.
std::string describe(const Entry& e);

/// How after differs from before, one line per entry; empty when alike.
std::string snapshotDifference(const Snapshot& before, const Snapshot& after);

/// The process that pid (strace) runs the program as: its first child; -1 while there is none.
pid_t childOf(pid_t pid);

/// callNumber for the call that opens what text names: openat2, or openat where the run had no
/// openat2 (an older kernel); call tells which.
long openCallNumber(const std::string& trace, const std::string& text, std::string& call);

/// spawn run under strace -f with these options (trace, inject, -o ...): the one way cases trace
/// the program. With seccomp, only the calls traced stop the program (strace's --seccomp-bpf),
/// which then runs at nearly its own speed; strace sends no injected signal that way.
Spawn traced(Spawn spawn, const std::vector<std::string>& options, bool seccomp = true);

/// The number strace gives, among the calls named call, to the first one of them whose line in
/// trace (the text strace -f -o wrote) holds text; 0 where none does. How a case aims a fault or
/// a hold at the call that touches a name, whatever else the run does before it.
long callNumber(const std::string& trace, const std::string& call, const std::string& text);

/// A thread that looks, every millisecond for up to limit, whether seen() holds, and then calls
/// act() once and sets done. The one way cases wait for a run to reach a point and act there.
std::thread whenSeen(std::function<bool()> seen, std::function<void()> act, std::atomic<bool>& done,
                     std::chrono::seconds limit = std::chrono::seconds(80));

/// Waits until the program at pid catches SIGTERM (for up to 30 s), so that a signal sent now is
/// the program's to handle and not the default action's; under an emulator, which catches every
/// signal from its own start, until two seconds after started as well.
bool awaitStopWatch(pid_t pid, std::chrono::steady_clock::time_point started);

/// Gives this test process mount points of its own (root only), so that it may mount freely.
bool privateMounts();

/// How the trees at a and b differ (kind, permission bits, link target, bytes), one line per
/// difference; empty when they are alike.
std::string treeDifference(const std::string& a, const std::string& b);

/// The bytes of the file rel below the directory root, reached element by element from
/// descriptors, so that paths longer than the system allows can be read. Empty when missing.
std::string readBelow(const std::string& root, const std::string& rel);

/// Removes path and everything below it, by descriptors: trees deeper than the system's path
/// limit go too, and read-only directories are opened up first.
void removeTree(const std::string& path);

/// Runs a tool to its end with its output on this test's; its exit status, or -1.
int runTool(std::vector<std::string> argv);

/// A loop device backed by an image file (root only). It detaches itself once it is neither open
/// nor mounted (autoclear), so nothing stays behind even when the test dies.
class Loop {
 public:
  explicit Loop(const std::string& image);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& device() const { return device_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string device_, failure_;
  int fd_ = -1;
};

/// The user that unprivileged runs and given-away trees belong to.
constexpr uid_t kNobody = 65534;

/// size bytes of noise, the same for the same seed.
std::string randomBytes(size_t size, unsigned seed);

/// How many times needle occurs in text (overlaps counted).
long count(const std::string& text, const std::string& needle);

/// How many of the texts start with prefix.
long count(const std::vector<std::string>& all, const std::string& prefix);

/// The messages of log lines, headers ("date time file:line: ") taken off.
std::vector<std::string> messages(const std::string& log);

/// Lines of text, without their newlines.
std::vector<std::string> lines(const std::string& text);

/// A program that records itself for the cases that start one: its name and arguments, ids and
/// groups, working directory, the variable REFITTER_FAKE_MARK, its descriptors (but the one its
/// shell reads this script from), its ignored and blocked signals and whether it leads a session
/// of its own. It writes the record whole, to REFITTER_FAKE_RECORD or else beside itself as
/// NAME.rec. With REFITTER_FAKE_RECORD, as an opener that outlives the updater, it then waits for
/// the test's word (RECORD.go, for a minute at most) and says that it went on (RECORD.done).
inline constexpr const char* kRecorder = R"sh(#!/bin/sh
rec="${REFITTER_FAKE_RECORD:-$0.rec}"
# Builtins only, before this shell forks anything: around a fork it blocks signals of its own.
sigs=
while read -r key value; do
  case "$key" in SigIgn:|SigBlk:) sigs="$sigs$key $value
";; esac
done < /proc/$$/status
self=$(readlink -f "$0")
# find opens the record itself: no redirection of the shell's may touch its descriptors first.
find /proc/$$/fd -mindepth 1 -fprintf "$rec.fds" '%f %l\n'
{
  echo "name=$0"
  echo "argc=$#"
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
  echo "ids=$(id -u) $(id -g)"
  echo "groups=$(id -G)"
  echo "cwd=$(pwd)"
  echo "env=$REFITTER_FAKE_MARK"
  grep -v " $self\$" "$rec.fds" | sed 's/^/fd=/'
  printf '%s' "$sigs"
  set -- $(cat /proc/$$/stat)
  [ "$6" = "$$" ] && echo "session=own" || echo "session=shared"
} > "$rec.part"
mv "$rec.part" "$rec"
[ -n "$REFITTER_FAKE_RECORD" ] || exit 0
i=0
while [ ! -e "$rec.go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
echo done > "$rec.done"
)sh";

/// Whether one of the lines is line.
bool hasLine(const std::vector<std::string>& all, const std::string& line);

/// A case with a scratch directory of its own, removed afterwards. Runs of the program see
/// the directory's tmp/ as their /tmp, where that can be had.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  /// rel inside the scratch directory.
  std::string path(const std::string& rel) const;
  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644);
  void mkdir(const std::string& rel, mode_t mode = 0755);
  void symlink(const std::string& target, const std::string& rel);
  std::string read(const std::string& rel) const;
  /// The permission bits (07777) of rel, links not followed.
  mode_t mode(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  std::string linkTarget(const std::string& rel) const;
  /// The names in directory rel, sorted.
  std::vector<std::string> names(const std::string& rel) const;
  /// Puts a copy of the sleep program at rel, starts it for a minute and waits until it runs, so
  /// that rel is a busy executable. -1 when it could not be started.
  pid_t startRunning(const std::string& rel);
  /// Hands rel and everything below it to uid/gid 65534.
  void giveAway(const std::string& rel);
  /// The journal that a run of uid (a root run, or an unprivileged one with its own /tmp) keeps
  /// for the destination rel, in that user's state directory.
  std::string journalOf(const std::string& rel, uid_t uid = 0) const;
  /// The resolved path of the destination rel, as a run names its journal by it.
  std::string keyOf(const std::string& rel) const;
  /// How many lines of the logs of runs start "recovery: D what", D being rel as the run for it
  /// names it, or its resolved path where another run finished that journal: each run finishes
  /// the journals of other destinations whose runs are over.
  long recoveries(const std::vector<Result>& runs, const std::string& rel,
                  const std::string& what) const;

  /// What the runs see as /etc/refitter/rel, as this process reaches it: the case's own folder
  /// (root's, 0755, with apps.d in it), laid over the machine's in each root run's mount namespace,
  /// so that each case has its own policies and none of the machine's count.
  std::string etc(const std::string& rel = "") const;
  /// Writes the policy file apps.d/name there, root's, 0644; its path as runs see it.
  std::string policy(const std::string& name, const std::string& text);
  /// Copies the key file at rel to keys/name.pub there, root's alone as a policy's key must be; its
  /// path as runs see it.
  std::string key(const std::string& rel, const std::string& name);
  /// Makes the test user known to this case's runs, nothing of it on the machine: each root run's
  /// mount namespace sees copies of /etc/passwd, /etc/group and /etc/shadow that add refitter-test
  /// (its home home(), the user's) and refitter-staff, and an /etc/sudoers.d that holds rule alone.
  void testUser(const std::string& rule);
  /// The test user's home.
  std::string home() const { return path("home"); }

  /// Runs the program with the scratch directory as working directory.
  Result run(const Spawn& spawn);
  Result run(std::vector<std::string> args) {
    Spawn spawn;
    spawn.args = std::move(args);
    return run(spawn);
  }
  /// Runs them at once and waits for all (one after another where /tmp can't be private). Each
  /// gets a /tmp of its own unless shareTmp, when all use tmp().
  std::vector<Result> runAll(const std::vector<Spawn>& spawns, bool shareTmp = false);

  /// The directory the program sees as /tmp.
  std::string tmp() const { return root_ + "/tmp"; }
  std::string root_;
};

/// A case that calls the tree copy in this process: mask 022, the scratch directory as working
/// directory, and the log on logFile() (no file when empty) with the console on /dev/null.
class InProcess : public Scratch {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::string logFile() const { return {}; }

 private:
  int null_ = -1;
};

}  // namespace harness
