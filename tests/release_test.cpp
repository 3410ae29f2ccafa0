// Releases as a publisher makes them with the real tools (bsdtar writes the manifest, minisign
// signs it) and an application receives them: exactly the release's tree, the record of what it
// installed, removal of what the old release had and the new one has not, and refusal of
// anything that is not what the publisher signed, each leaving the application as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "harness.h"

namespace {

using harness::args;
using harness::count;
using harness::hasLine;
using harness::messages;
using harness::Result;
using harness::Snapshot;
using harness::snapshot;
using harness::snapshotDifference;
using harness::Spawn;

// The release's files that never change from one version to the next.
constexpr int kSteady = 6;

class Releases : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
    for (const char* tool : {"bsdtar", "minisign"})
      ASSERT_FALSE(harness::onPath(tool).empty())
          << tool << " is needed (libarchive-tools, minisign)";
    keygen("key");
    keygen("other");
  }

 public:
  void keygen(const std::string& name) {
    ASSERT_EQ(harness::runTool({"minisign", "-G", "-W", "-q", "-p", path(name + ".pub"), "-s",
                                path(name + ".key")}),
              0);
  }

  // Version 1 or 2 of the application's tree at rel, unsealed.
  void tree(const std::string& rel, int version) {
    mkdir(rel);
    for (const char* dir : {"bin", "lib", "plugins", "share"}) mkdir(rel + "/" + dir);
    write(rel + "/VERSION", std::to_string(version) + "\n");
    write(rel + "/bin/app", "app " + std::to_string(version) + "\n", 0755);
    write(rel + "/plugins/keep.so", "kept plugin\n");
    // Version 1 let anyone write it; version 2 takes that back, with the same bytes.
    write(rel + "/share/open.txt", "open\n", version == 1 ? 0666 : 0644);
    for (int i = 0; i < kSteady; ++i)
      write(rel + "/share/steady-" + std::to_string(i) + ".txt", harness::randomBytes(5000, i));
    const std::string lib = "libx.so." + std::to_string(version);
    write(rel + "/lib/" + lib, "libx " + std::to_string(version) + "\n");
    symlink(lib, rel + "/lib/libx.so");
    if (version == 1) {
      // What version 2 drops: a plugin with its directory, a module it renames, a file the user
      // edits, and a directory the user puts a file of theirs in.
      mkdir(rel + "/plugins/old");
      write(rel + "/plugins/old/old.so", "old plugin\n");
      write(rel + "/module_a.py", "print('module')\n");
      write(rel + "/settings.ini", "as installed\n");
      mkdir(rel + "/cache");
    } else {
      write(rel + "/module_b.py", "print('module')\n");
    }
  }

  // The manifest, as the publisher's tools write it, and its signature for release number.
  void seal(const std::string& rel, int number, const std::string& key = "key",
            bool legacy = false) {
    ASSERT_EQ(
        harness::runTool({"bsdtar", "--format=mtree", "--options=!all,type,mode,link,size,sha256",
                          "-cf", path(rel + "/.refitter-manifest"), "-C", path(rel), "."}),
        0);
    sign(rel, number, key, legacy);
  }
  void sign(const std::string& rel, int number, const std::string& key = "key",
            bool legacy = false) {
    std::vector<std::string> argv = {"minisign",
                                     "-S",
                                     "-q",
                                     "-s",
                                     path(key + ".key"),
                                     "-m",
                                     path(rel + "/.refitter-manifest"),
                                     "-t",
                                     "release=" + std::to_string(number)};
    if (legacy) argv.push_back("-l");
    ASSERT_EQ(harness::runTool(argv), 0);
  }

  Spawn update(const std::string& src, const std::string& app, bool key = true) {
    Spawn s = args({"-src", src, "-app", app});
    if (key) s.args.insert(s.args.end(), {"-key", path("key.pub")});
    return s;
  }
  void copyTree(const std::string& from, const std::string& to) {
    ASSERT_EQ(harness::runTool({"cp", "-a", path(from), path(to)}), 0);
  }
};

// A clean release, then the next one: exactly the release's tree with its record, what version 1
// had and 2 has not removed, the user's own files and the file they edited kept. The same release
// again reads none of the installed files.
TEST_F(Releases, InstallRemoveAndSkipWhatIsInPlace) {
  tree("v1", 1);
  seal("v1", 1, "key", true);  // minisign's legacy signature
  tree("v2", 2);
  seal("v2", 2);
  const Result first = run(update("v1", "inst"));
  ASSERT_EQ(first.status, 0) << first.out << first.log;
  std::vector<std::string> installed = names("inst");
  EXPECT_EQ(installed,
            (std::vector<std::string>{".refitter-release", "VERSION", "bin", "cache", "lib",
                                      "module_a.py", "plugins", "settings.ini", "share"}));
  EXPECT_EQ(read("inst/.refitter-release").substr(0, 19), "refitter release 1\n");
  EXPECT_TRUE(hasLine(messages(first.log),
                      "release: inst/.refitter-release none: the first release "
                      "here removes nothing"))
      << first.log;

  write("inst/settings.ini", "the user's own\n");
  write("inst/notes.txt", "the user's notes\n");
  write("inst/cache/user.dat", "cached\n");
  struct stat open1;
  ASSERT_EQ(::lstat(path("inst/share/open.txt").c_str(), &open1), 0);
  const Result second = run(update("v2", "inst"));
  ASSERT_EQ(second.status, 0) << second.out << second.log;
  const auto log = messages(second.log);
  for (const char* gone : {"plugins/old", "module_a.py", "lib/libx.so.1"})
    EXPECT_FALSE(exists(std::string("inst/") + gone)) << gone;
  EXPECT_EQ(read("inst/VERSION"), "2\n");
  EXPECT_EQ(linkTarget("inst/lib/libx.so"), "libx.so.2");
  EXPECT_EQ(read("inst/module_b.py"), "print('module')\n");
  EXPECT_EQ(read("inst/settings.ini"), "the user's own\n");
  // Not given its new mode in place: whoever could write it could have changed it after the check.
  struct stat open2;
  ASSERT_EQ(::lstat(path("inst/share/open.txt").c_str(), &open2), 0);
  EXPECT_NE(open2.st_ino, open1.st_ino);
  EXPECT_EQ(open2.st_mode & 07777, 0644u);
  EXPECT_EQ(read("inst/notes.txt"), "the user's notes\n");
  EXPECT_EQ(read("inst/cache/user.dat"), "cached\n");
  EXPECT_TRUE(hasLine(log, "release: keep inst/settings.ini: changed since it was installed"))
      << second.log;
  EXPECT_TRUE(hasLine(log, "release: keep inst/cache: holds what the release did not install"))
      << second.log;
  EXPECT_EQ(count(log, "release: remove "), 5) << second.log;
  // The release's tree with its record, and the user's files.
  for (const char* dir : {"", "/bin", "/lib", "/plugins", "/share"}) {
    std::vector<std::string> want = names(std::string("v2") + dir), have;
    std::erase_if(want, [](const std::string& n) { return n.starts_with(".refitter-manifest"); });
    for (const auto& n : names(std::string("inst") + dir))
      if (n != ".refitter-release" && n != "cache" && n != "notes.txt" && n != "settings.ini")
        have.push_back(n);
    EXPECT_EQ(have, want) << dir;
  }
  EXPECT_EQ(harness::treeDifference(path("v2/share"), path("inst/share")), "");

  // Again: what the record vouches for is opened on neither side.
  std::string why;
  Spawn again = update("v2", "inst");
  again.args.insert(again.args.end(), {"-status", path("status")});
  const bool traced = !harness::noStrace(why);
  if (traced)
    again = harness::traced(again, {"-o", path("again.trace"), "-e", "trace=openat,openat2,open"});
  const Result third = run(again);
  ASSERT_EQ(third.status, 0) << third.out << third.log;
  EXPECT_TRUE(hasLine(messages(third.log),
                      "release: files unchanged since they were installed, not read: " +
                          std::to_string(kSteady + 6)))
      << third.log;
  EXPECT_TRUE(hasLine(harness::lines(read("status")), "result=unchanged")) << read("status");
  if (!traced) {
    std::printf("not checked: what the run opened (%s)\n", why.c_str());
    return;
  }
  const std::string trace = read("again.trace");
  for (const char* name : {"\"VERSION\"", "\"app\"", "\"keep.so\"", "\"steady-0.txt\"",
                           "\"libx.so.2\"", "\"module_b.py\""})
    EXPECT_EQ(harness::callNumber(trace, "openat", name), 0) << name << " opened\n" << trace;
}

// An install that no release made (no record): the first release over it removes nothing.
TEST_F(Releases, TheFirstReleaseOverAPlainInstallRemovesNothing) {
  tree("v1", 1);
  copyTree("v1", "app");
  tree("v2", 2);
  seal("v2", 2);
  const Result r = run(update("v2", "app"));
  ASSERT_EQ(r.status, 0) << r.out << r.log;
  for (const char* kept : {"plugins/old/old.so", "module_a.py", "lib/libx.so.1", "settings.ini"})
    EXPECT_TRUE(exists(std::string("app/") + kept)) << kept;
  EXPECT_EQ(count(messages(r.log), "release: remove"), 0);
  EXPECT_TRUE(exists("app/.refitter-release"));
}

// The publisher's script makes what the release's steps make by hand: signed, it installs; the
// manifest alone proves the tree whole but is no signed release.
TEST_F(Releases, ThePublishersScriptMakesAReleaseThatInstalls) {
  const std::string script = REFITTER_SOURCE_DIR "/integrations/release/refitter-release";
  tree("signed", 2);
  tree("unsigned", 2);
  ASSERT_EQ(harness::runTool({script, "-n", "5", "-s", path("key.key"), path("signed")}), 0);
  ASSERT_EQ(harness::runTool({script, "-u", path("unsigned")}), 0);
  EXPECT_EQ(read("signed/.refitter-manifest"), read("unsigned/.refitter-manifest"));
  EXPECT_NE(harness::runTool({script, "-n", "x", path("signed")}), 0);
  const auto results = runAll({update("signed", "app"), update("unsigned", "app-unsigned"),
                               update("unsigned", "app-plain", false)});
  EXPECT_EQ(results[0].status, 0) << results[0].log;
  EXPECT_TRUE(hasLine(harness::lines(read("app/.refitter-release")), "number 5"));
  EXPECT_EQ(results[1].status, 1);
  EXPECT_TRUE(hasLine(messages(results[1].log),
                      "err: open unsigned/.refitter-manifest.minisig: no such file or directory"))
      << results[1].log;
  EXPECT_EQ(results[2].status, 0) << results[2].log;
  EXPECT_TRUE(hasLine(messages(results[2].log),
                      "release: unsigned/.refitter-manifest not signed: it proves the release "
                      "whole, not its origin"))
      << results[2].log;
}

struct Refusal {
  std::string name;
  std::function<void(Releases&, const std::string& src)> change;
  std::string message;  // a regular expression; S stands for the source
  bool key = true;
};

// Whatever in the staged tree or its signature is not what the publisher signed, the run fails
// with its message and leaves the application exactly as it was: inodes, bytes, modes.
TEST_F(Releases, AnythingButWhatWasSignedIsRefusedAndChangesNothing) {
  tree("v1", 1);
  tree("v2", 2);
  seal("v2", 2);
  tree("v3", 2);
  seal("v3", 3);
  const std::vector<Refusal> rows = {
      {"a changed byte",
       [](Releases& t, const std::string& s) { t.write(s + "/bin/app", "app X\n", 0755); },
       "verify S/bin/app: content differs from the manifest"},
      {"an extra file", [](Releases& t, const std::string& s) { t.write(s + "/extra", "x"); },
       "verify S/extra: not in the manifest"},
      {"a missing file",
       [](Releases& t, const std::string& s) { ::unlink(t.path(s + "/plugins/keep.so").c_str()); },
       "verify S/plugins/keep.so: missing from the tree"},
      {"a changed mode",
       [](Releases& t, const std::string& s) { ::chmod(t.path(s + "/bin/app").c_str(), 0700); },
       "verify S/bin/app: mode 0700 where the manifest has 0755"},
      {"a changed link target",
       [](Releases& t, const std::string& s) {
         ::unlink(t.path(s + "/lib/libx.so").c_str());
         t.symlink("libx.so.1", s + "/lib/libx.so");
       },
       "verify S/lib/libx.so: link target differs from the manifest"},
      {"a file where the manifest has a link",
       [](Releases& t, const std::string& s) {
         ::unlink(t.path(s + "/lib/libx.so").c_str());
         t.write(s + "/lib/libx.so", "libx 2\n");
       },
       "verify S/lib/libx.so: a file where the manifest has a link"},
      {"a manifest changed after signing",
       [](Releases& t, const std::string& s) {
         std::string text = t.read(s + "/.refitter-manifest");
         text.append("./extra mode=644 type=file size=1 sha256digest=")
             .append("2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n");
         t.write(s + "/.refitter-manifest", text);
         t.write(s + "/extra", "x");
       },
       "verify S/\\.refitter-manifest\\.minisig: .*"},
      {"another key's signature", [](Releases& t, const std::string& s) { t.sign(s, 2, "other"); },
       "verify S/\\.refitter-manifest\\.minisig: .*another key.*"},
      {"a malformed signature",
       [](Releases& t, const std::string& s) {
         t.write(s + "/.refitter-manifest.minisig", "untrusted comment: x\nnot base64\n");
       },
       "verify S/\\.refitter-manifest\\.minisig: .*malformed.*"},
      {"no signature",
       [](Releases& t, const std::string& s) {
         ::unlink(t.path(s + "/.refitter-manifest.minisig").c_str());
       },
       "open S/\\.refitter-manifest\\.minisig: no such file or directory"},
      {"no manifest",
       [](Releases& t, const std::string& s) {
         ::unlink(t.path(s + "/.refitter-manifest").c_str());
         ::unlink(t.path(s + "/.refitter-manifest.minisig").c_str());
       },
       "verify S: not a signed release: no \\.refitter-manifest"},
      {"an older release", [](Releases& t, const std::string& s) { t.sign(s, 2); },
       "verify S: release 2 is older than the installed 3"},
      // The state directory holds the number: the record, the application's, may be gone.
      {"an older release, the record removed",
       [](Releases& t, const std::string& s) { t.sign(s, 2); },
       "verify S: release 2 is older than the installed 3"},
      {"a changed byte, with no key",
       [](Releases& t, const std::string& s) { t.write(s + "/bin/app", "app X\n", 0755); },
       "verify S/bin/app: content differs from the manifest", false},
      {"a manifest not of bsdtar's form",
       [](Releases& t, const std::string& s) {
         t.write(s + "/.refitter-manifest", "#mtree\n. type=dir mode=755 uid=0\n");
       },
       "verify S/\\.refitter-manifest: line 2: .*", false},
  };
  // The older releases go over an install of release 3; the rest over a plain one.
  std::vector<Spawn> installs;
  auto older = [&](size_t i) { return rows[i].name.starts_with("an older release"); };
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string app = "app" + std::to_string(i), src = "src" + std::to_string(i);
    copyTree(older(i) ? "v3" : "v2", src);
    if (older(i))
      installs.push_back(update(src, app));
    else
      copyTree("v1", app);
  }
  for (const auto& r : runAll(installs)) ASSERT_EQ(r.status, 0) << r.out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name != "an older release, the record removed") continue;
    ASSERT_EQ(::unlink(path("app" + std::to_string(i) + "/.refitter-release").c_str()), 0);
  }
  std::vector<Snapshot> before;
  std::vector<Spawn> spawns;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string app = "app" + std::to_string(i), src = "src" + std::to_string(i);
    rows[i].change(*this, src);
    before.push_back(snapshot(path(app)));
    spawns.push_back(update(src, app, rows[i].key));
  }
  const auto results = runAll(spawns);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string src = "src" + std::to_string(i);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string message = std::regex_replace(rows[i].message, std::regex("S"), src);
    const auto log = messages(r.log);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::regex_match(log.back(), std::regex("err: " + message))) << r.log;
    EXPECT_EQ(snapshotDifference(before[i], snapshot(path("app" + std::to_string(i)))), "");
  }
}

// A commit that fails after the removals were done: they come back, the very same entries.
TEST_F(Releases, AFailureAfterTheRemovalsPutsThemBack) {
  std::string why;
  if (harness::noStrace(why)) GTEST_SKIP() << why;
  tree("v1", 1);
  seal("v1", 1);
  tree("v2", 2);
  seal("v2", 2);
  for (const auto& r : runAll({update("v1", "reference"), update("v1", "app")}))
    ASSERT_EQ(r.status, 0) << r.out;
  // The record goes in by the commit's last rename, after those of the removals.
  const Result reference = run(harness::traced(
      update("v2", "reference"), {"-o", path("reference.trace"), "-e", "trace=renameat2"}));
  ASSERT_EQ(reference.status, 0) << reference.out;
  const long last =
      harness::callNumber(read("reference.trace"), "renameat2", "\".refitter-release\"");
  ASSERT_GT(last, 0) << read("reference.trace");
  ASSERT_GT(harness::callNumber(read("reference.trace"), "renameat2", "\"module_a.py\""), 0);
  const Snapshot before = snapshot(path("app"));
  const Result r = run(harness::traced(
      update("v2", "app"), {"-o", "/dev/null", "-e", "trace=renameat2", "-e",
                            "inject=renameat2:error=EIO:when=" + std::to_string(last)}));
  EXPECT_EQ(r.status, 1) << r.out;
  const auto log = messages(r.log);
  EXPECT_EQ(count(log, "release: remove "), 6) << r.log;
  EXPECT_TRUE(std::regex_match(log.back(), std::regex("err: rename .*: input/output error")))
      << r.log;
  EXPECT_EQ(snapshotDifference(before, snapshot(path("app"))), "") << r.log;
}

// A root run over a release that a user staged, with a set-user-ID helper in it (a sandbox helper,
// as browsers ship): the bit is the publisher's word where an administrator's policy names the
// key, and is installed as listed, also on an installed file that holds the release's bytes
// already; without a policy, the run refuses the release rather than install the file without it.
TEST_F(Releases, ListedSetIdBitsAreInstalledUnderAPolicyAndRefusedWithoutOne) {
  if (!harness::root()) GTEST_SKIP() << "needs root: set-ID bits on another user's file";
  for (const std::string rel : {"S", "S-mode"}) {
    tree(rel, 1);
    write(rel + "/bin/helper", "sandbox helper\n", 0755);
    write(rel + "/bin/group-helper", "group helper\n", 0755);
    giveAway(rel);
    // After the owner: a change of owner clears the bits.
    ASSERT_EQ(::chmod(path(rel + "/bin/helper").c_str(), 04755), 0);
    ASSERT_EQ(::chmod(path(rel + "/bin/group-helper").c_str(), 02755), 0);
    seal(rel, 1);
  }
  // Installed, with the helpers a user's and their group root's: the set-user-ID one stays the
  // user's (it runs as them alone), the set-group-ID one is root's alone, or its owner could write
  // a file that runs with group root.
  copyTree("S-mode", "carried");
  for (const char* helper : {"carried/bin/helper", "carried/bin/group-helper"}) {
    ASSERT_EQ(::chown(path(helper).c_str(), harness::kNobody, 0), 0);
    write(helper, "the user's helper\n", 0755);
  }
  // Installed already, byte for byte, but with the helper at 0755 and no record: only its mode
  // changes.
  copyTree("S-mode", "mode-only");
  for (const char* helper : {"mode-only/bin/helper", "mode-only/bin/group-helper"}) {
    ASSERT_EQ(::chown(path(helper).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path(helper).c_str(), 0755), 0);
  }
  ::unlink(path("mode-only/.refitter-manifest").c_str());
  ::unlink(path("mode-only/.refitter-manifest.minisig").c_str());
  const std::string key = this->key("key.pub", "publisher");
  const std::vector<std::string> vouched = {"vouched", "mode-only", "carried"};
  for (const std::string& app : vouched)
    policy(app + ".conf", "app = " + path(app) + "\nkey = " + key + "\nusers = root\n");
  const auto results =
      runAll({args({"-src", "S", "-app", "vouched"}), args({"-src", "S-mode", "-app", "mode-only"}),
              args({"-src", "S-mode", "-app", "carried"}), update("S", "unvouched")});
  for (size_t i = 0; i < vouched.size(); ++i) {
    const std::string& app = vouched[i];
    SCOPED_TRACE(app);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 0) << r.out << r.log;
    struct stat st;
    ASSERT_EQ(::lstat(path(app + "/bin/helper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, app == "carried" ? harness::kNobody : 0u);
    EXPECT_EQ(read(app + "/bin/helper"), "sandbox helper\n");
    ASSERT_EQ(::lstat(path(app + "/bin/group-helper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(read(app + "/bin/group-helper"), "group helper\n");
    EXPECT_NE(read(app + "/.refitter-release").find("./bin/helper mode=4755"), std::string::npos)
        << "the record holds the mode the file has";
  }
  EXPECT_EQ(results[3].status, 1);
  EXPECT_TRUE(hasLine(messages(results[3].log),
                      "err: verify S/bin/group-helper: mode 2755 is listed, but its set-ID bits "
                      "can't "
                      "be given to a file that uid 65534 staged without a policy that vouches for "
                      "the release's key"))
      << results[3].log;
  EXPECT_FALSE(exists("unvouched/bin/helper"));
}

}  // namespace
