// The application's way through an update: the run waits for its process (-wait), tells it the
// outcome (-status) and brings it back (-start), as whom it asked for.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"

extern char** environ;

namespace {

using harness::args;
using harness::hasLine;
using harness::kRecorder;
using harness::lines;
using harness::messages;
using harness::Result;
using harness::Spawn;

using namespace std::chrono_literals;

// A process of the test's that stands for the application: sh running script, reaped once it
// ends. kill() ends it early.
class FakeApplication {
 public:
  explicit FakeApplication(const std::string& script) {
    std::string sh = "/bin/sh", c = "-c", text = script;
    char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    reaper_ = std::thread([this] {
      int status;
      if (pid_ > 0) ::waitpid(pid_, &status, 0);
      done_ = true;
    });
  }
  ~FakeApplication() {
    kill();
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0 && !done_) ::kill(pid_, SIGKILL);
  }
  bool done() const { return done_; }

 private:
  pid_t pid_ = -1;
  std::atomic<bool> done_{false};
  std::thread reaper_;
};

class Application : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  // A recorder program at rel.
  void program(const std::string& rel) { write(rel, kRecorder, 0755); }
  // As root, the runs that update and start the application are its user's (65534), as the
  // updater that an application starts itself is: trees, and the case's folder where runs write
  // their status, given to that user. Whom a root run starts programs as is a case of its own, and
  // the system-wide cases'.
  void asTheUser(const std::vector<std::string>& trees) {
    if (!harness::root()) return;
    ASSERT_EQ(::chown(root_.c_str(), harness::kNobody, harness::kNobody), 0);
    for (const auto& rel : trees)
      if (exists(rel)) giveAway(rel);
  }
  // What the program at rel recorded, once it has (empty if it never ran within the bound).
  std::vector<std::string> record(const std::string& rel, std::chrono::seconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!exists(rel + ".rec") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return exists(rel + ".rec") ? lines(read(rel + ".rec")) : std::vector<std::string>{};
  }
  // The status file at rel as a shell reads it (os-release form): key's value.
  std::string shellValue(const std::string& rel, const std::string& key) {
    const std::string out = path("value.out");
    const std::string command = ". " + path(rel) + " && printf %s \"$" + key + "\" > " + out;
    if (harness::runTool({"/bin/sh", "-c", command}) != 0) return "<unreadable>";
    std::string text = read("value.out");
    ::unlink(out.c_str());
    return text;
  }
};

// The wait for the application's process: until it has quit, 60 s at most; none for a process
// that is gone. Run at once, as they wait.
TEST_F(Application, WaitsForTheApplicationToQuitAndNoLonger) {
  for (const char* d : {"D-slow", "D-gone", "D-never", "D-stopped"})
    write(std::string(d) + "/f", "old");
  write("S/f", "new");
  mkdir("p", 0777);
  for (const char* p : {"p/slow", "p/gone", "p/never", "p/stopped"}) program(p);
  // Quits eight seconds in, three after the five-second wait: it reads its file as it quits.
  FakeApplication slow("sleep 8; cat " + path("D-slow/f") + " > " + path("at-quit"));
  FakeApplication gone("exit 0");
  while (!gone.done()) std::this_thread::sleep_for(1ms);
  FakeApplication never("exec sleep 120");
  FakeApplication stopped("exec sleep 120");
  ASSERT_GT(slow.pid(), 0);
  asTheUser({"S", "D-slow", "D-gone", "D-never", "D-stopped"});
  const auto started = std::chrono::steady_clock::now();
  auto spawn = [&](pid_t pid, const std::string& dest) {
    Spawn s = args({"-wait", std::to_string(pid), "-src", "S", "-app", dest, "-status",
                    dest + ".status", "-start", path("p/" + dest.substr(2))});
    s.unprivileged = harness::root();
    return s;
  };
  std::vector<Spawn> spawns = {spawn(slow.pid(), "D-slow"), spawn(gone.pid(), "D-gone"),
                               spawn(never.pid(), "D-never"), spawn(stopped.pid(), "D-stopped")};
  spawns[3].whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(harness::awaitStopWatch(pid, started));
    // Past the five seconds for sure: the stop lands in the wait for the application.
    std::this_thread::sleep_for(8s);
    ::kill(pid, SIGTERM);
  };
  auto results = runAll(spawns);

  const auto slowLog = messages(results[0].log);
  const std::string slowPid = std::to_string(slow.pid());
  EXPECT_EQ(results[0].status, 0) << results[0].err;
  EXPECT_TRUE(hasLine(
      slowLog, "wait: the application (pid " + slowPid + ") is still running; waiting for it"));
  EXPECT_TRUE(hasLine(slowLog, "wait: the application (pid " + slowPid + ") has quit"));
  EXPECT_EQ(read("at-quit"), "old") << "nothing was replaced before the application had quit";
  EXPECT_EQ(read("D-slow/f"), "new");

  EXPECT_EQ(results[1].status, 0) << results[1].err;
  EXPECT_EQ(results[1].log.find("wait:"), std::string::npos) << "a process gone: no wait";
  EXPECT_EQ(read("D-gone/f"), "new");

  const std::string neverPid = std::to_string(never.pid());
  EXPECT_EQ(results[2].status, 1);
  EXPECT_EQ(results[2].out,
            "Please wait...\nwait " + neverPid + ": the application has not quit\n");
  EXPECT_EQ(read("D-never/f"), "old") << "nothing changed";
  EXPECT_EQ(shellValue("D-never.status", "result"), "failed");
  EXPECT_EQ(shellValue("D-never.status", "message"),
            "wait " + neverPid + ": the application has not quit");
  EXPECT_TRUE(hasLine(messages(results[2].log),
                      "start: " + path("p/never") + " not started: the application has not quit"))
      << "a second instance beside the one that has not quit";
  EXPECT_GE(results[2].seconds, 64.0) << "five seconds, then sixty";

  EXPECT_EQ(results[3].status, 1);
  EXPECT_EQ(shellValue("D-stopped.status", "result"), "stopped");
  EXPECT_EQ(shellValue("D-stopped.status", "message"), "stopped by SIGTERM");
  EXPECT_EQ(read("D-stopped/f"), "old");
  // The runs that saw their application quit started it again, the others not.
  EXPECT_FALSE(record("p/slow").empty());
  EXPECT_FALSE(record("p/gone").empty());
  EXPECT_FALSE(exists("p/never.rec"));
  EXPECT_FALSE(exists("p/stopped.rec"));
}

// -start: the program itself, directly, whenever the application is whole and has quit; after a
// command-line error, nothing.
TEST_F(Application, StartsTheProgramItselfAfterSuccessAndFailure) {
  write("S/f", "f");
  mkdir("p", 0777);
  program("p/ok");
  program("p/failed");
  program("p/bad");
  mkdir("D-failed/f");  // a directory where the source has a file: the copy fails
  write("D-failed/f/keep", "k");
  std::vector<Spawn> spawns = {
      args({"-src", "S", "-app", "D-ok", "-start", path("p/ok")}),
      args({"-src", "S", "-app", "D-failed", "-start", path("p/failed")}),
      args({"-start", path("p/bad"), "-bogus"}),
      args({"-start", path("p/missing")}),
  };
  asTheUser({"S", "D-failed"});
  for (auto& s : spawns) {
    s.env = {"REFITTER_FAKE_MARK=inherited"};
    s.unprivileged = harness::root();
    s.extraFd = true;
  }
  auto results = runAll(spawns);
  EXPECT_EQ(results[0].status, 0);
  EXPECT_EQ(results[1].status, 1);
  EXPECT_EQ(results[2].status, 2);
  EXPECT_EQ(results[3].status, 0);
  for (const char* rel : {"p/ok", "p/failed"}) {
    SCOPED_TRACE(rel);
    const auto rec = record(rel);
    ASSERT_FALSE(rec.empty()) << "never started";
    EXPECT_TRUE(hasLine(rec, "argc=0"));
    EXPECT_TRUE(hasLine(rec, "cwd=" + root_));
    EXPECT_TRUE(hasLine(rec, "env=inherited"));
    std::vector<std::string> fds;
    for (const auto& line : rec)
      if (line.starts_with("fd=")) fds.push_back(line);
    EXPECT_EQ(fds, (std::vector<std::string>{"fd=0 /dev/null", "fd=1 /dev/null", "fd=2 /dev/null"}))
        << read(std::string(rel) + ".rec");
    EXPECT_TRUE(hasLine(rec, "SigIgn: 0000000000000000"));
    EXPECT_TRUE(hasLine(rec, "SigBlk: 0000000000000000"));
    EXPECT_TRUE(hasLine(rec, "session=own"));
  }
  const auto okLog = messages(results[0].log);
  ASSERT_GE(okLog.size(), 3u);
  EXPECT_EQ(okLog[okLog.size() - 3], "start: " + path("p/ok"));
  EXPECT_TRUE(std::regex_match(okLog[okLog.size() - 2],
                               std::regex("started: " + path("p/ok") + ".* pid \\d+")))
      << okLog[okLog.size() - 2];
  EXPECT_EQ(okLog.back(), "Finished.");
  EXPECT_EQ(read("D-failed/f/keep"), "k");
  EXPECT_FALSE(exists("p/bad.rec")) << "nothing after a command-line error";
  EXPECT_TRUE(hasLine(messages(results[3].log),
                      "err: exec " + path("p/missing") + ": no such file or directory"));
}

// A root run that knows who asked for it starts that user's programs as that user; without an
// invoker, only a program that nobody but root could have written.
TEST_F(Application, ARootRunStartsProgramsAsWhoAskedForIt) {
  if (!harness::root()) GTEST_SKIP() << "needs root";
  mkdir("p", 0777);
  const std::string nobody = std::to_string(harness::kNobody);
  mkdir("root-only", 0755);
  mkdir("sticky", 01777);
  struct Case {
    std::string rel;  // the program, where the user (p, which anyone may write) or root put it
    std::vector<std::string> env;
    std::string ids, groups;  // as recorded; empty: not started
    std::string err;          // the log's line where it was not started
  } cases[] = {
      {"p/sudo", {"SUDO_UID=" + nobody, "SUDO_GID=" + nobody}, nobody + " " + nobody, nobody, ""},
      {"p/pkexec", {"PKEXEC_UID=" + nobody}, nobody + " " + nobody, nobody, ""},
      {"p/bad-sudo", {"SUDO_UID=12a"}, "", "", "not started: SUDO_UID is not a user id"},
      // sudo gives the user's own group: root's, for a user not in it, is no word of sudo's.
      {"p/sudo-root-group",
       {"SUDO_UID=" + nobody, "SUDO_GID=0"},
       "",
       "",
       "not started: SUDO_GID is not a group of uid " + nobody},
      // No invoker (sudo from root is none): as root, only what nobody else could have written.
      {"p/sudo-as-root",
       {"SUDO_UID=0", "SUDO_GID=0"},
       "",
       "",
       "not started as root: a directory on its path may be changed by others than root"},
      {"root-only/nobody-owns",
       {},
       "",
       "",
       "not started as root: a directory on its path may be changed by others than root"},

      // A root's file that the user moved into a sticky directory, and a link of the user's to a
      // program of root's: by the directory that others may change.
      {"sticky/moved-there",
       {},
       "",
       "",
       "not started as root: a directory on its path may be changed by others than root"},
      {"p/link-to-true",
       {},
       "",
       "",
       "not started as root: a directory on its path may be changed by others than root"},
  };
  std::vector<Spawn> spawns;
  for (const auto& c : cases) {
    program(c.rel);
    Spawn s = args({"-start", path(c.rel)});
    s.env = c.env;
    spawns.push_back(s);
  }
  giveAway("root-only/nobody-owns");
  ::unlink(path("p/link-to-true").c_str());
  symlink("/bin/true", "p/link-to-true");
  // Where a user's program may write its record.
  ::chmod(path("root-only").c_str(), 0755);
  auto results = runAll(spawns);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(results[i].status, 0);
    const std::string& rel = c.rel;
    if (c.ids.empty()) {
      EXPECT_TRUE(hasLine(messages(results[i].log), "err: start " + path(rel) + ": " + c.err))
          << results[i].log;
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(exists(rel + ".rec"));
      continue;
    }
    const auto rec = record(rel);
    EXPECT_TRUE(hasLine(rec, "ids=" + c.ids)) << read(rel + ".rec");
    EXPECT_TRUE(hasLine(rec, "groups=" + c.groups)) << read(rel + ".rec");
  }

  // A program of root's alone, on a path of root's alone: in the build tree, where that is so (the
  // scratch folder lies below /var/tmp, which is sticky).
  std::string base = harness::binary();
  base = base.substr(0, base.rfind('/')) + "/start-XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ::chmod(base.c_str(), 0755);
  std::string why;
  for (std::string at = base; !at.empty(); at = at.substr(0, at.rfind('/'))) {
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
      why = at + " may be changed by others than root";
  }
  if (why.empty()) {
    const std::string prog = base + "/root-owns";
    write("root-owns", kRecorder, 0755);
    ASSERT_EQ(harness::runTool({"cp", "-p", path("root-owns"), prog}), 0);
    const Result r = run(args({"-start", prog}));
    for (int i = 0; i < 1200 && harness::slurp(prog + ".rec").empty(); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(harness::slurp(prog + ".rec").find("ids=0 0\n"), std::string::npos) << r.log;
  }
  harness::removeTree(base);
  if (!why.empty()) GTEST_SKIP() << "a root-only path for the last case: " << why;
}

// The outcome as a shell reads it, for each way a run ends.
TEST_F(Application, TellsTheOutcomeOfEachEnding) {
  write("S/f", "f");
  write("D-same/f", "f");
  const std::string odd = "no\"such $dir `x` \\n\nline";
  const auto started = std::chrono::steady_clock::now();
  std::vector<Spawn> spawns = {
      args({"-src", "S", "-app", "D-new", "-status", "st-updated"}),
      args({"-src", "S", "-app", "D-same", "-status", "st-unchanged"}),
      args({"-src", odd, "-app", "D-odd", "-status", "st-failed"}),
      args({"-src", "S", "-app", "D-stop", "-status", "st-stopped"}),
      args({"-status", "st-nothing"}),
  };
  spawns[3].whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(harness::awaitStopWatch(pid, started));
    ::kill(pid, SIGTERM);
  };
  auto results = runAll(spawns);
  struct Expected {
    const char* file;
    const char* result;
    int status;
    std::string message;
  } expected[] = {
      {"st-updated", "updated", 0, ""},
      {"st-unchanged", "unchanged", 0, ""},
      // As the log shows it: one line, control bytes escaped.
      {"st-failed", "failed", 1, "lstat no\"such $dir `x` \\\\n\\nline: no such file or directory"},
      {"st-stopped", "stopped", 1, "stopped by SIGTERM"},
      {"st-nothing", "unchanged", 0, ""},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.file);
    EXPECT_EQ(results[i].status, e.status);
    EXPECT_EQ(shellValue(e.file, "result"), e.result);
    EXPECT_EQ(shellValue(e.file, "status"), std::to_string(e.status));
    EXPECT_EQ(shellValue(e.file, "message"), e.message);
    EXPECT_EQ(shellValue(e.file, "recovered"), "none");
    EXPECT_TRUE(std::regex_match(shellValue(e.file, "started"),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
    EXPECT_LE(shellValue(e.file, "started"), shellValue(e.file, "ended"));
    EXPECT_EQ(shellValue(e.file, "log").substr(0, 14), "/tmp/refitter_");
    EXPECT_EQ(mode(e.file), 0644u);
  }
  EXPECT_EQ(shellValue("st-failed", "src"), odd.substr(0, odd.find('\\')) + "\\\\n\\nline");
  EXPECT_EQ(shellValue("st-updated", "app"), "D-new");
  EXPECT_EQ(shellValue("st-nothing", "src"), "");
  // Nothing but the file itself is left beside it.
  for (const auto& name : names(".")) EXPECT_EQ(name.find(".refitter-"), std::string::npos) << name;
}

// The file is put in place whole: a reader that opens it whenever it can sees one run's whole
// text, never a part, while runs write it one after another and at once.
TEST_F(Application, AReaderNeverSeesAHalfWrittenOutcome) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::string example;
  std::thread reader([&] {
    const std::string at = path("st");
    char buf[8192];
    while (!stop) {
      int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      ++reads;
      std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (!text.starts_with("result=") || !text.ends_with("\"\n") ||
          text.find("\nlog=") == std::string::npos) {
        ++torn;
        example = text;
      }
    }
  });
  for (int round = 0; round < 5; ++round)
    runAll(std::vector<Spawn>(6, args({"-status", "st"})), true);
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << example;
}

// The file's place is a name in a directory: a link there is replaced, not followed; another
// user's entry in a sticky directory others may write is left; a directory there is a failure.
TEST_F(Application, TheOutcomeNeverLandsThroughALinkOrOnAnotherUsersFile) {
  write("victim", "precious");
  symlink(path("victim"), "st-link");
  mkdir("shared", 01777);
  write("shared/st", "theirs");
  if (harness::root()) giveAway("shared/st");
  mkdir("st-dir");
  auto results = runAll(
      {args({"-status", "st-link"}), args({"-status", "shared/st"}), args({"-status", "st-dir"})});
  EXPECT_EQ(read("victim"), "precious");
  EXPECT_EQ(linkTarget("st-link"), "<not a link>") << "the link itself is replaced";
  EXPECT_EQ(shellValue("st-link", "result"), "unchanged");
  if (harness::root()) {
    EXPECT_EQ(read("shared/st"), "theirs");
    EXPECT_TRUE(
        hasLine(messages(results[1].log),
                "err: rename shared/st: not replaced: another user's, in a sticky directory "
                "others may write"))
        << results[1].log;
  }
  EXPECT_EQ(names("shared"), std::vector<std::string>{"st"}) << "no temporary left";
  EXPECT_TRUE(hasLine(messages(results[2].log), "err: write st-dir: is a directory"))
      << results[2].log;
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << "the status file does not decide it";
}

}  // namespace
