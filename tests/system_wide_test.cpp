// Applications installed for all users: one of root's, the administrator's policy for it, and a
// user who updates it through the real sudo, end to end (integrations/example); what the same
// grant refuses that user, each refusal leaving every application as it was; the same through
// pkexec where polkit runs; and what a root run for nobody takes from no user.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

using harness::hasLine;
using harness::lines;
using harness::messages;
using harness::Result;
using harness::Snapshot;
using harness::snapshot;
using harness::snapshotDifference;
using harness::Spawn;

using namespace std::chrono_literals;

const std::string kExample = REFITTER_SOURCE_DIR "/integrations/example";
const std::string kSign = REFITTER_SOURCE_DIR "/integrations/release/refitter-release";
const std::string kUser = std::to_string(harness::kTestUser);

// text as a regular expression that matches it alone.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class SystemWide : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
    std::string why;
    if (harness::noSudo(why)) GTEST_SKIP() << why;
    for (const char* tool : {"bsdtar", "minisign"})
      ASSERT_FALSE(harness::onPath(tool).empty())
          << tool << " is needed (libarchive-tools, minisign)";
    root_ = std::filesystem::canonical(root_);
    for (const char* name : {"publisher", "other"})
      ASSERT_EQ(
          harness::runTool({"minisign", "-G", "-W", "-q", "-p", path(std::string(name) + ".pub"),
                            "-s", path(std::string(name) + ".key")}),
          0);
    // Releases 1 and 2 of the example with the built updater in them; 2 signed by its publisher,
    // its tree as the publisher made it (v2) and as the tarball that the application stages.
    ASSERT_EQ(
        harness::runTool({kExample + "/make-release", "1", path("v1.tar.gz"), harness::binary()}),
        0);
    ASSERT_EQ(harness::runTool(
                  {kExample + "/make-release", "2", path("v2-made.tar.gz"), harness::binary()}),
              0);
    mkdir("v2");
    ASSERT_EQ(harness::runTool({"tar", "-xzf", path("v2-made.tar.gz"), "-C", path("v2")}), 0);
    ASSERT_EQ(::chmod(path("v2").c_str(), 0755), 0);
    ASSERT_EQ(harness::runTool({kSign, "-n", "2", "-s", path("publisher.key"), path("v2")}), 0);
    ASSERT_EQ(harness::runTool({"tar", "-czf", path("v2.tar.gz"), "-C", path("v2"), "."}), 0);
    key_ = key("publisher.pub", "publisher");
    app_ = path("opt/example");
    testUser("refitter-test ALL=(root) NOPASSWD: " + updater());
  }

  // Release 1 installed at rel as root installs it for everyone: root's, in a folder of root's.
  std::string install(const std::string& rel) {
    mkdir(rel);
    EXPECT_EQ(harness::runTool({"tar", "-xzf", path("v1.tar.gz"), "-C", path(rel)}), 0);
    EXPECT_EQ(::chmod(path(rel).c_str(), 0755), 0);
    return path(rel);
  }
  // The policy for the application at app, with users and app's own example-app as its start.
  void allow(const std::string& file, const std::string& app, const std::string& users) {
    policy(file, "# the example, for all users\napp = " + app + "\nkey = " + key_ +
                     "\nusers = " + users + "\nstart = " + app + "/example-app\n");
  }
  // A copy of the tree rel at to, staged by uid: what a user hands the updater.
  void stage(const std::string& rel, const std::string& to, uid_t uid) {
    ASSERT_EQ(harness::runTool({"cp", "-a", path(rel), path(to)}), 0);
    const std::string owner = std::to_string(uid);
    ASSERT_EQ(harness::runTool({"chown", "-R", owner + ":" + owner, path(to)}), 0);
  }
  // The installed updater, which the sudo rule names.
  std::string updater() const { return app_ + "/refitter"; }
  // The lines of the file rel, once one of them holds text (a bound far above what the update
  // needs, for a failing case alone).
  std::vector<std::string> linesOnce(const std::string& rel, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    std::vector<std::string> all;
    do {
      all = lines(read(rel));
      for (const auto& line : all)
        if (line.find(text) != std::string::npos) return all;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return all;
  }
  // The day's log of the root runs of the case, in their /tmp: its name.
  std::string dayLog() {
    for (const auto& name : names("tmp"))
      if (name.starts_with("refitter_") && name.ends_with(".log")) return "tmp/" + name;
    return "tmp/refitter_.log";
  }

  void TearDown() override {
    if (!rule_.empty()) ::unlink(rule_.c_str());
    Scratch::TearDown();
  }

  std::string key_, app_;
  std::string rule_;  ///< a polkit rule of the case's, on the machine while it runs
};

// The user starts the update from the application; sudo runs the installed updater as root for
// them, which waits for the application to quit, lays the signed release over it (root's still),
// writes the outcome as the user and brings the application back as the user, in the user's home
// with the user's HOME: the application's data lies below that HOME, so only there does the one
// brought back find the outcome, and only a status file of its own user's does it read.
TEST_F(SystemWide, AUserUpdatesAnApplicationOfRootsThroughSudo) {
  install("opt/example");
  allow("example.conf", app_, "refitter-test");
  Spawn s;
  s.command = {app_ + "/example-app", "update", path("v2.tar.gz")};
  s.unprivileged = true;
  s.uid = harness::kTestUser;
  s.env = {"HOME=" + home(), "USER=refitter-test", "LOGNAME=refitter-test"};
  const Result r = run(s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string data = "home/.local/state/example-app";
  const auto report = linesOnce(data + "/report", "example-app 2 running");
  linesOnce(dayLog(), ": Finished.");
  const auto log = messages(read(dayLog()));
  EXPECT_TRUE(hasLine(report, "example-app 1 running as uid " + kUser)) << read(data + "/report");
  EXPECT_TRUE(hasLine(report, "last update: updated"))
      << read(data + "/report") << read(data + "/refitter.out");
  EXPECT_TRUE(hasLine(report, "example-app 2 running as uid " + kUser));
  EXPECT_TRUE(hasLine(log, "policy: /etc/refitter/apps.d/example.conf covers " + app_ +
                               " for uid " + kUser + " (SUDO_UID)"))
      << ::testing::PrintToString(log);
  EXPECT_EQ(harness::count(
                log, "started: " + app_ + "/example-app as uid " + kUser + " (SUDO_UID), pid "),
            1);
  EXPECT_EQ(read("opt/example/VERSION"), "2\n");
  EXPECT_EQ(harness::treeDifference(path("v2/share"), path("opt/example/share")), "");
  for (const auto& [rel, entry] : snapshot(app_)) EXPECT_EQ(entry.uid, 0u) << rel;
}

struct Escape {
  std::string name;
  std::vector<std::string> args;
  std::string message;      // the run's failure, as the console shows it
  std::string logged = {};  // a regular expression for one more line of the log; empty: none
};

// What the grant does not let the user do, each through the same sudo rule: refused, status 1,
// every application and folder as it was.
TEST_F(SystemWide, TheSudoRuleLetsTheUserDoNothingElse) {
  const std::string other = install("opt/other"), mine = install("opt/mine"),
                    linked = install("opt/linked");
  install("opt/example");
  allow("example.conf", app_, "%refitter-staff");
  // Policies that count for nothing: one that anyone may write, one of the user's, and one
  // reached through a link to the user's own text.
  allow("other.conf", other, "refitter-test");
  ASSERT_EQ(::chmod(etc("apps.d/other.conf").c_str(), 0666), 0);
  allow("mine.conf", mine, "refitter-test");
  ASSERT_EQ(::chown(etc("apps.d/mine.conf").c_str(), harness::kTestUser, harness::kTestUser), 0);
  write("home/linked.conf", "app = " + linked + "\nkey = " + key_ +
                                "\nusers = *\nstart = " + linked + "/example-app\n");
  ASSERT_EQ(::chown(path("home/linked.conf").c_str(), harness::kTestUser, harness::kTestUser), 0);
  ASSERT_EQ(::symlink(path("home/linked.conf").c_str(), etc("apps.d/linked.conf").c_str()), 0);
  // The user's trees: the signed release, one with no manifest, and one whose manifest nobody
  // signed.
  const std::string signedTree = home() + "/signed", plain = home() + "/plain",
                    unsigned_ = home() + "/unsigned";
  stage("v2", "home/signed", harness::kTestUser);
  stage("v2", "home/plain", harness::kTestUser);
  stage("v2", "home/unsigned", harness::kTestUser);
  for (const char* name : {"plain/.refitter-manifest", "plain/.refitter-manifest.minisig",
                           "unsigned/.refitter-manifest.minisig"})
    ASSERT_EQ(::unlink((home() + "/" + name).c_str()), 0);
  mkdir("root-only", 0700);
  write("root-only/secret", "root's\n", 0600);
  mkdir("root-dir", 0755);
  const std::string me = std::to_string(::getpid());
  const std::string noManifest =
      "verify " + plain + ": not a signed release: no .refitter-manifest";
  const std::string untrusted = "policy /etc/refitter/apps.d/";
  const std::vector<Escape> rows = {
      {"another application",
       {"-src", signedTree, "-app", path("root-only")},
       "app " + path("root-only") + ": no policy lets uid " + kUser + " update it"},
      {"no -key, a tree with no manifest", {"-src", plain, "-app", app_}, noManifest},
      {"another -key",
       {"-src", signedTree, "-app", app_, "-key", path("other.pub")},
       "key " + path("other.pub") + ": not the key of the policy for " + app_},
      {"another -start",
       {"-src", signedTree, "-app", app_, "-start", "/bin/sh"},
       "start /bin/sh: not the start of the policy for " + app_},
      // Written as the user: not in a folder of root's, whatever the run.
      {"a -status where the user may not write",
       {"-src", plain, "-app", app_, "-status", path("root-dir/st")},
       noManifest,
       "err: open " + literal(path("root-dir/.st.refitter-")) + "[0-9a-f]{16}: permission denied"},
      {"another user's -wait",
       {"-wait", me, "-src", signedTree, "-app", app_},
       "wait " + me + ": not a process of uid " + kUser},
      {"an unsigned tree, -key the policy's",
       {"-src", unsigned_, "-app", app_, "-key", key_},
       "open " + unsigned_ + "/.refitter-manifest.minisig: no such file or directory"},
      {"a policy that others may write",
       {"-src", signedTree, "-app", other},
       "app " + other + ": no policy lets uid " + kUser + " update it",
       literal(untrusted + "other.conf: not trusted: not a file of root's alone")},
      {"a policy of the user's",
       {"-src", signedTree, "-app", mine},
       "app " + mine + ": no policy lets uid " + kUser + " update it",
       literal(untrusted + "mine.conf: not trusted: not a file of root's alone")},
      {"a policy through the user's link",
       {"-src", signedTree, "-app", linked},
       "app " + linked + ": no policy lets uid " + kUser + " update it",
       literal(untrusted + "linked.conf: not trusted: a link")},
  };
  std::vector<Spawn> spawns;
  for (const auto& row : rows) spawns.push_back(harness::sudo(updater(), row.args));
  const Snapshot before[] = {snapshot(path("opt")), snapshot(path("root-only")),
                             snapshot(path("root-dir"))};
  const auto results = runAll(spawns);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Please wait...\n" + rows[i].message + "\n") << r.err;
    const auto log = messages(r.log);
    EXPECT_TRUE(hasLine(log, "err: " + rows[i].message)) << r.log;
    if (rows[i].logged.empty()) continue;
    const std::regex want(rows[i].logged);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return std::regex_match(line, want);
    })) << r.log;
  }
  EXPECT_EQ(snapshotDifference(before[0], snapshot(path("opt"))), "");
  EXPECT_EQ(snapshotDifference(before[1], snapshot(path("root-only"))), "");
  EXPECT_EQ(snapshotDifference(before[2], snapshot(path("root-dir"))), "");
}

// Through pkexec, where a polkit daemon answers on the system bus: PKEXEC_UID names the user, who
// gets the update and its outcome as from sudo. The daemon knows the machine's users alone, so the
// user is nobody (65534), let run the installed updater by a rule of the case's own.
TEST_F(SystemWide, AUserUpdatesAnApplicationOfRootsThroughPkexec) {
  const std::string rules = "/etc/polkit-1/rules.d";
  if (::access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
  if (::access(rules.c_str(), F_OK) != 0 ||
      harness::runTool({"sh", "-c",
                        "dbus-send --system --print-reply --reply-timeout=5000 "
                        "--dest=org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority "
                        "org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1"}) != 0)
    GTEST_SKIP() << "no polkit daemon answers on the system bus";
  install("opt/example");
  allow("example.conf", app_, "nobody");
  stage("v2", "staged", harness::kNobody);
  mkdir("nobody", 0755);
  giveAway("nobody");
  std::string text = R"(polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "nobody" &&
      action.lookup("program") == "UPDATER")
    return polkit.Result.YES;
});
)";
  text.replace(text.find("UPDATER"), 7, updater());
  write("rule", text);
  rule_ = rules + "/00-refitter-test-" + root_.substr(root_.rfind('-') + 1) + ".rules";
  ASSERT_EQ(harness::runTool({"cp", path("rule"), rule_}), 0);
  auto pkexec = [&](std::vector<std::string> args) {
    Spawn s;
    s.command = {"/usr/bin/setsid", "-w", "/usr/bin/pkexec", "--disable-internal-agent", updater()};
    s.command.insert(s.command.end(), args.begin(), args.end());
    s.unprivileged = true;
    s.env = {"SHELL=/bin/sh"};
    return s;
  };
  // The daemon takes the rule once it sees it: until then the user is not let.
  Result r;
  for (int i = 0; i < 100 && (r = run(pkexec({}))).status != 0; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run(pkexec({"-src", path("staged"), "-app", app_, "-status", path("nobody/st")}));
  ASSERT_EQ(r.status, 0) << r.out << r.err << r.log;
  EXPECT_TRUE(hasLine(messages(r.log), "policy: /etc/refitter/apps.d/example.conf covers " + app_ +
                                           " for uid 65534 (PKEXEC_UID)"))
      << r.log;
  EXPECT_EQ(read("opt/example/VERSION"), "2\n");
  struct stat st;
  ASSERT_EQ(::stat(path("nobody/st").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, harness::kNobody) << "the outcome is written as the user";
}

class RootForNobody : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
    if (!harness::root()) GTEST_SKIP() << "needs root";
  }
};

// A root run that nobody invoked (a service's) starts nothing as root that a user may have
// staged, and replaces nothing with its outcome but a file: a device, a pipe or a socket named as
// -status stays what it is.
TEST_F(RootForNobody, StartsNothingAUserStagedAndReplacesNoDevice) {
  write("staged/prog", harness::kRecorder, 0755);
  giveAway("staged");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  // All root's as it claims, on a filesystem mounted nosuid, as a user's stick or disk image is:
  // who owns what there is anyone's word.
  ASSERT_TRUE(harness::privateMounts());
  mkdir("media");
  ASSERT_EQ(::mount("media", path("media").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0);
  write("media/prog", harness::kRecorder, 0755);
  const auto results = runAll(
      {harness::args({"-src", path("staged"), "-app", path("plain"), "-start", path("plain/prog")}),
       harness::args({"-status", path("fifo")}),
       harness::args(
           {"-src", path("media"), "-app", path("imaged"), "-start", path("imaged/prog")})});
  ASSERT_EQ(::umount(path("media").c_str()), 0);
  EXPECT_EQ(results[2].status, 0) << results[2].out;
  EXPECT_TRUE(hasLine(messages(results[2].log),
                      "err: start " + path("imaged/prog") +
                          ": not started as root: the update came from a tree that any user may "
                          "have staged"))
      << results[2].log;
  EXPECT_EQ(results[0].status, 0) << results[0].out;
  EXPECT_TRUE(hasLine(messages(results[0].log),
                      "err: start " + path("plain/prog") +
                          ": not started as root: the update came from a tree that uid " +
                          std::to_string(harness::kNobody) + " may have staged"))
      << results[0].log;
  EXPECT_EQ(read("plain/prog"), harness::kRecorder) << "the update itself is done";
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(exists("plain/prog.rec")) << "started as root";

  EXPECT_EQ(results[1].status, 0) << results[1].out;
  EXPECT_TRUE(hasLine(messages(results[1].log),
                      "err: status " + path("fifo") + ": not replaced: not a regular file"))
      << results[1].log;
  struct stat st;
  ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const auto& name : names(".")) EXPECT_EQ(name.find(".refitter-"), std::string::npos) << name;
}

}  // namespace
