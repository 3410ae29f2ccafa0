// The relaunch at the end of a run, seen through a fake opener that records what it was given.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness.h"

namespace {

using harness::kRecorder;
using harness::lines;
using harness::messages;
using harness::Result;
using harness::Spawn;

class Relaunch : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
    // As root, the runs are a user's (65534): a root run takes no opener from a PATH that others
    // may change, and the cases' folders are all of that kind.
    if (harness::root()) {
      ASSERT_EQ(::chown(root_.c_str(), harness::kNobody, harness::kNobody), 0);
    }
  }
  // Puts the recorder at dir/xdg-open.
  void opener(const std::string& dir, const std::string& script = kRecorder, mode_t mode = 0755) {
    write(dir + "/xdg-open", script, mode);
  }
  // An opener that recorded is let go and waited for, so that nothing outlives the case.
  void TearDown() override {
    write("rec.go", "");
    if (exists("rec")) awaitFile("rec.done");
    Scratch::TearDown();
  }
  // Waits until rel exists; a bound only for a failing case, far above what the opener needs.
  bool awaitFile(const std::string& rel) {
    for (int i = 0; i < 1200 && !exists(rel); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exists(rel);
  }
  Spawn spawn(std::vector<std::string> args, const std::string& pathDirs) {
    Spawn s;
    s.args = std::move(args);
    s.env = {"PATH=" + pathDirs + ":/usr/bin:/bin", "REFITTER_FAKE_RECORD=" + path("rec"),
             "REFITTER_FAKE_MARK=inherited"};
    s.unprivileged = harness::root();
    return s;
  }
  // What the opener recorded, once it has written it (empty if it never ran).
  std::vector<std::string> record() {
    return awaitFile("rec") ? lines(read("rec")) : std::vector<std::string>{};
  }
  bool recorded(const std::string& line) {
    auto all = record();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

TEST_F(Relaunch, OpensTheValueAsOneArgumentAndLeavesItRunning) {
  opener("bin");
  const std::string value = "it's \"quoted\" $HOME; rm -rf * `x` | & \\ \t two  spaces";
  Spawn s = spawn({"-run", value}, path("bin"));
  s.extraFd = true;
  write("S/f", "f");
  // Started after it: a run that copies, whose five-second wait this one must not take.
  auto results = runAll({s, harness::args({"-src", "S", "-app", "W"})});
  const Result& r = results[0];
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
  // The log shows the tab escaped, so that the line stays one line; the opener gets it as it is.
  const std::string shown = "it's \"quoted\" $HOME; rm -rf * `x` | & \\ \\t two  spaces";
  EXPECT_EQ(messages(r.log),
            (std::vector<std::string>{"Ready to run " + shown, "Runned " + shown, "Finished."}));
  EXPECT_TRUE(harness::endedWithinWait(r, results[1])) << "no copy, so no wait";

  auto rec = record();
  ASSERT_FALSE(rec.empty()) << "the opener never ran";
  EXPECT_FALSE(exists("rec.done")) << "the updater waited for the opener";
  const std::string text = read("rec");
  EXPECT_NE(text.find("argc=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg=[" + value + "]\n"), std::string::npos) << text;
  EXPECT_TRUE(recorded("cwd=" + root_));
  EXPECT_TRUE(recorded("env=inherited"));
  EXPECT_TRUE(recorded("name=" + path("bin/xdg-open")));
  EXPECT_TRUE(recorded("fd=0 /dev/null"));
  EXPECT_TRUE(recorded("fd=1 /dev/null"));
  EXPECT_TRUE(recorded("fd=2 /dev/null"));
  std::vector<std::string> fds;
  for (const auto& line : rec)
    if (line.starts_with("fd=")) fds.push_back(line);
  EXPECT_EQ(fds.size(), 3u) << "nothing of the updater's leaks into the opener:\n" << text;
  EXPECT_TRUE(recorded("SigIgn: 0000000000000000")) << text;
  EXPECT_TRUE(recorded("SigBlk: 0000000000000000")) << text;
  EXPECT_TRUE(recorded("session=own"));

  write("rec.go", "");
  EXPECT_TRUE(awaitFile("rec.done")) << "the opener went on after the updater ended";
}

TEST_F(Relaunch, TakesTheFirstExecutableOnPath) {
  write("b1/xdg-open", "#!/bin/sh\necho wrong > \"$REFITTER_FAKE_RECORD\"\n",
        0644);           // not executable
  mkdir("b2/xdg-open");  // a directory
  opener("b3");
  write("b4/xdg-open", "#!/bin/sh\necho later > \"$REFITTER_FAKE_RECORD\"\n", 0755);
  Result r = run(
      spawn({"-run", "x"}, path("b1") + ":" + path("b2") + ":" + path("b3") + ":" + path("b4")));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(recorded("name=" + path("b3/xdg-open")));
}

TEST_F(Relaunch, FailuresToStartAreLoggedAndTheRunSucceeds) {
  write("bad/xdg-open", "#!/nonexistent/interpreter\n", 0755);
  mkdir("empty");
  struct Case {
    std::string dirs;
    std::string err;
  } cases[] = {
      {path("empty"), "err: exec xdg-open: executable file not found in PATH"},
      {path("bad"), "err: exec " + path("bad/xdg-open") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Spawn s = spawn({"-run", "R"}, c.dirs);
    s.env[0] = "PATH=" + c.dirs;
    Result r = run(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    EXPECT_EQ(messages(r.log),
              (std::vector<std::string>{"Ready to run R", c.err, "Runned R", "Finished."}));
  }
}

// As root for nobody else, the opener found on PATH runs only where nobody but root could have put
// it there: not from a folder that anyone may write, nor from one of a user's.
TEST_F(Relaunch, ARootRunTakesNoOpenerFromOthersDirectories) {
  if (!harness::root()) GTEST_SKIP() << "needs root";
  opener("bin");
  giveAway("bin");
  Spawn s = spawn({"-run", "R"}, path("bin"));
  s.unprivileged = false;
  Result r = run(s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.log),
            (std::vector<std::string>{"Ready to run R",
                                      "err: exec xdg-open: not started as root: a directory on its "
                                      "path may be changed by others than root",
                                      "Runned R", "Finished."}));
  EXPECT_FALSE(exists("rec")) << "the opener ran";
}

TEST_F(Relaunch, FollowsTheCopyAndNotAFailedOne) {
  opener("bin");
  write("S/f", "f");
  auto results = runAll({spawn({"-src", "S", "-app", "D", "-run", "app"}, path("bin")),
                         spawn({"-src", "missing", "-app", "D2", "-run", "app"}, path("bin"))});
  const Result& ok = results[0];
  EXPECT_EQ(ok.status, 0);
  auto log = messages(ok.log);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(log.end() - 4, log.end()),
      (std::vector<std::string>{"Files copied.", "Ready to run app", "Runned app", "Finished."}));
  EXPECT_TRUE(recorded("arg=[app]"));

  const Result& failed = results[1];
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.log.find("Ready to run"), std::string::npos)
      << "no relaunch after a failed copy";
}

}  // namespace
