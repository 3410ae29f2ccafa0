// The integrator's path, end to end: integrations/example's application stages a release from a
// tarball, starts the real updater with -wait, -status and -start, quits, and at its next start
// tells what the update did.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "emulator.h"
#include "harness.h"

namespace {

using harness::hasLine;
using harness::lines;
using harness::Spawn;

using namespace std::chrono_literals;

const std::string kExample = REFITTER_SOURCE_DIR "/integrations/example";

class Example : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
    // The updater shipped in the release: the built binary, or where it needs an emulator, a
    // script that runs it through one.
    std::string updater = harness::binary();
    if (harness::emulated()) {
      std::string script = "#!/bin/sh\nexec";
      for (const char* const* e = kEmulator; *e; ++e) script.append(" '").append(*e).append("'");
      script.append(" '").append(harness::binary()).append("' \"$@\"\n");
      write("refitter-emulated", script, 0755);
      updater = path("refitter-emulated");
    }
    for (const char* version : {"1", "2"})
      ASSERT_EQ(harness::runTool({kExample + "/make-release", version,
                                  path(std::string("v") + version + ".tar.gz"), updater}),
                0);
  }
  // An installed version 1 at rel, and its data directory rel.data.
  void install(const std::string& rel) {
    mkdir(rel);
    mkdir(rel + ".data");
    ASSERT_EQ(harness::runTool({"tar", "-xzf", path("v1.tar.gz"), "-C", path(rel)}), 0);
    // The application is a user's: where the tests run as root, the user is 65534.
    if (harness::root()) {
      giveAway(rel);
      giveAway(rel + ".data");
    }
  }
  Spawn app(const std::string& rel, std::vector<std::string> args) {
    Spawn s;
    s.command = {path(rel + "/example-app")};
    s.command.insert(s.command.end(), args.begin(), args.end());
    s.env = {"EXAMPLE_DATA=" + path(rel + ".data")};
    s.unprivileged = true;
    return s;
  }
  // The application's report for rel, once it holds want lines that start with prefix (a bound
  // far above what the update needs, for a failing case alone).
  std::vector<std::string> reportOnce(const std::string& rel, const std::string& prefix,
                                      long want = 1) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    std::vector<std::string> report;
    do {
      report = lines(read(rel + ".data/report"));
      if (harness::count(report, prefix) >= want) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return report;
  }
};

TEST_F(Example, TheApplicationIsUpdatedToldAndBroughtBack) {
  install("good");
  install("failed");
  install("slow");
  install("twice");
  // The release has a file where this install has a directory of its own: the copy fails.
  ::unlink(path("failed/share/greeting.txt").c_str());
  write("failed/share/greeting.txt/mine", "mine");
  if (harness::root()) giveAway("failed/share");
  // Started again at once, while the first start's update waits: the rule for a start that
  // finds an update unfinished runs the updater again, which finds the update in place (or takes
  // it over from the first).
  EXPECT_EQ(run(app("twice", {"update", path("v2.tar.gz")})).status, 0);
  EXPECT_EQ(run(app("twice", {})).status, 0);
  std::vector<Spawn> spawns = {app("good", {"update", path("v2.tar.gz")}),
                               app("failed", {"update", path("v2.tar.gz")}),
                               app("slow", {"update", path("v2.tar.gz")})};
  spawns[2].env.push_back("EXAMPLE_QUIT_DELAY=8");
  for (const auto& r : runAll(spawns, true)) EXPECT_EQ(r.status, 0) << r.out << r.err;

  const auto good = reportOnce("good", "example-app 2 running");
  EXPECT_TRUE(hasLine(good, "last update: updated")) << read("good.data/report");
  const std::string uid =
      harness::root() ? std::to_string(harness::kNobody) : std::to_string(::getuid());
  EXPECT_TRUE(hasLine(good, "example-app 2 running as uid " + uid)) << read("good.data/report");
  EXPECT_EQ(read("good/VERSION"), "2\n");
  EXPECT_EQ(read("good/share/greeting.txt"), "Hello from version 2\n");

  const auto failed = reportOnce("failed", "example-app 1 running", 2);
  EXPECT_TRUE(hasLine(failed, "last update: failed: open " + path("failed") +
                                  "/share/greeting.txt: is a directory"))
      << read("failed.data/report");
  EXPECT_EQ(failed.back().substr(0, 21), "example-app 1 running") << "the old version came back";
  EXPECT_EQ(read("failed/VERSION"), "1\n");
  EXPECT_EQ(read("failed/share/greeting.txt/mine"), "mine");

  const auto slow = reportOnce("slow", "example-app 2 running");
  EXPECT_TRUE(hasLine(slow, "quitting: version 1 on disk")) << "nothing replaced before it quit";
  EXPECT_TRUE(hasLine(slow, "last update: updated")) << read("slow.data/report");
  EXPECT_NE(read("slow.data/refitter.out").find("wait: the application"), std::string::npos);

  // Both starts' updaters end with the application started; neither tells of a failure.
  const auto twice = reportOnce("twice", "example-app 2 running", 2);
  const std::string text = read("twice.data/report");
  EXPECT_EQ(harness::count(twice, "example-app 2 running"), 2) << text;
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
  EXPECT_TRUE(hasLine(twice, "an update is not finished: starting the updater again")) << text;
  EXPECT_EQ(read("twice/VERSION"), "2\n");
  EXPECT_EQ(harness::count(read("twice.data/refitter.out"), "Files copied."), 2);
}

}  // namespace
