// A failure injected into each system call of a run, one call at a time (strace's fault
// injection). Every run must end either in complete success or in a reported failure that a second
// run repairs: never status 0 with a wrong tree, never a crash or a hang.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "harness.h"

namespace {

using harness::Result;
using harness::Spawn;
using harness::treeDifference;

// Calls no failure of which is worth injecting: those that cannot fail, those of strace's own
// making (the exec) or of the run's end, and the sleep, which the injection skips. brk tells of a
// failure by returning the old break, which an injected error can't imitate; failures of mmap stand
// for the allocator's.
const std::set<std::string> kLeftOut = {
    "exit_group", "exit",    "execve", "clock_nanosleep", "brk",
    "umask",      "getpid",  "gettid", "set_tid_address", "rt_sigreturn",
    "getuid",     "geteuid", "getgid", "getegid"};
// The sanitizers map and unmap memory of their own and die when that fails.
const std::set<std::string> kSanitizerOwn = {"mmap", "munmap", "mremap", "madvise", "mprotect"};
// At most this many calls of one name are tried, spread over all of them.
constexpr size_t kPerName = 16;
// Runs at once.
constexpr size_t kBatch = 8;

struct Site {
  std::string name;
  int when;  // the call's number among all calls of that name (strace's count)
};

class Inject : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
    // The source: files new and old, a link, a named pipe, directories new and old.
    write("S/a.txt", "alpha, the new text");
    write("S/bin/tool", std::string(10000, 't'), 0755);
    std::mt19937 rng(9);
    std::string data(200 << 10, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    write("S/bin/data", data, 0600);
    write("S/empty", "");
    write("S/lib/deep/er/file", "x");
    symlink("bin/tool", "S/link");
    ASSERT_EQ(::mkfifo(path("S/fifo").c_str(), 0640), 0);
  }
  // An installed version at dest: a file rewritten in place, a file the link replaces, a directory.
  void install(const std::string& dest) {
    write(dest + "/a.txt", "the old text of a, longer than the new one");
    write(dest + "/link", "a file where the link goes");
    write(dest + "/bin/tool", "old tool", 0755);
  }
  // A run under strace, with the five-second wait skipped and the extra injections given.
  Spawn traced(const std::string& dest, std::vector<std::string> options) {
    options.insert(options.begin(), {"-e", "inject=clock_nanosleep:retval=0"});
    return harness::traced(harness::args({"-src", "S", "-app", dest}), options, false);
  }
};

// The calls of a run, from strace's log: for each name, how many came before main and how many
// after.
void countCalls(const std::string& trace, std::map<std::string, int>& before,
                std::map<std::string, int>& after) {
  std::ifstream in(trace);
  bool inMain = false;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find_first_not_of("0123456789 ");
    if (at == std::string::npos || line.compare(at, 3, "+++") == 0 ||
        line.compare(at, 3, "---") == 0 || line[at] == '<')
      continue;
    const size_t paren = line.find('(', at);
    if (paren == std::string::npos) continue;
    const std::string name = line.substr(at, paren - at);
    // main's first call: SIGHUP is ignored before anything else happens.
    if (!inMain && line.compare(at, 20, "rt_sigaction(SIGHUP,") == 0) inMain = true;
    ++(inMain ? after : before)[name];
  }
}

TEST_F(Inject, EveryFailingCallEndsInSuccessOrAReportedFailure) {
  if (harness::emulated())
    GTEST_SKIP() << "under an emulator, strace would see the emulator's calls, not the program's";
  if (harness::onPath("strace").empty()) GTEST_SKIP() << "strace is not installed";

  install("D-trace");
  Result clean = run(traced("D-trace", {"-o", path("trace.txt")}));
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_EQ(treeDifference(path("S"), path("D-trace")), "");
  std::map<std::string, int> before, after;
  countCalls(path("trace.txt"), before, after);
  ASSERT_FALSE(after.empty()) << "no calls of main found in the trace";

  std::vector<Site> sites;
  std::string list;
  for (const auto& [name, calls] : after) {
    list += " " + name + "*" + std::to_string(calls);
    if (kLeftOut.count(name) || (harness::sanitized() && kSanitizerOwn.count(name))) continue;
    const size_t tried = std::min<size_t>(kPerName, static_cast<size_t>(calls));
    for (size_t k = 0; k < tried; ++k) {
      const int nth =
          tried == 1 ? 1 : 1 + static_cast<int>(k * static_cast<size_t>(calls - 1) / (tried - 1));
      sites.push_back({name, before[name] + nth});
    }
  }
  std::printf("calls of a run:%s\n%zu failures to inject\n", list.c_str(), sites.size());

  std::map<std::string, std::pair<int, int>>
      outcomes;  // per name: runs that succeeded, that failed
  for (size_t start = 0; start < sites.size(); start += kBatch) {
    const size_t end = std::min(sites.size(), start + kBatch);
    std::vector<Spawn> spawns;
    std::vector<std::string> dests;
    for (size_t i = start; i < end; ++i) {
      dests.push_back(std::string("D").append(std::to_string(i)));
      install(dests.back());
      const std::string fault =
          "inject=" + sites[i].name + ":error=EIO:when=" + std::to_string(sites[i].when);
      spawns.push_back(traced(dests.back(), {"-o", "/dev/null", "-e", fault}));
    }
    auto results = runAll(spawns);

    std::vector<Spawn> repairs;
    std::vector<size_t> repaired;
    for (size_t i = start; i < end; ++i) {
      const Result& r = results[i - start];
      const std::string& dest = dests[i - start];
      const std::string where =
          sites[i].name + " call " + std::to_string(sites[i].when) + " fails with EIO";
      SCOPED_TRACE(where);
      if (r.status == 0) {
        EXPECT_EQ(treeDifference(path("S"), path(dest)), "")
            << "status 0 with a wrong tree, holding " << ::testing::PrintToString(names(dest))
            << "\n"
            << r.err;
        // Every sync is of a filesystem written to: the update may not be on disk. But for the
        // last, after the update was synced in place: that one only makes the removal of what it
        // replaced durable, and the log says so.
        // A run also finishes the journals that other runs of the batch left: a sync failed
        // there, for another destination, is that recovery's and leaves this run's own syncs
        // whole.
        bool syncOfAnother = false;
        for (const auto& line : harness::lines(r.err))
          syncOfAnother = syncOfAnother || (line.find("err: sync ") != std::string::npos &&
                                            line.find(dest + ":") == std::string::npos);
        if (sites[i].name == "syncfs" && !syncOfAnother) {
          EXPECT_NE(r.err.find("in place and on disk; what it replaced not yet:"),
                    std::string::npos)
              << "a failed sync reported as success\n"
              << r.err;
        }
        ++outcomes[sites[i].name].first;
        continue;
      }
      // A failure is reported: an err line, or the line that the log could not be opened.
      const bool told = r.err.find(": err: ") != std::string::npos ||
                        r.err.find("打开日志文件失败") != std::string::npos;
      EXPECT_EQ(r.status, 1) << "neither success nor a reported failure\n" << r.err;
      EXPECT_TRUE(told) << "a failure without an err line\n" << r.err;
      ++outcomes[sites[i].name].second;
      repairs.push_back(traced(dest, {"-o", "/dev/null"}));
      repaired.push_back(i);
    }
    auto second = runAll(repairs);
    for (size_t k = 0; k < second.size(); ++k) {
      const size_t i = repaired[k];
      SCOPED_TRACE("second run after " + sites[i].name + " call " + std::to_string(sites[i].when) +
                   " failed");
      EXPECT_EQ(second[k].status, 0) << second[k].err;
      EXPECT_EQ(treeDifference(path("S"), path(dests[i - start])), "")
          << "holds: " << ::testing::PrintToString(names(dests[i - start]));
    }
    std::error_code ec;
    for (const auto& dest : dests) std::filesystem::remove_all(path(dest), ec);
  }
  std::string summary;
  for (const auto& [name, ends] : outcomes)
    summary += " " + name + " " + std::to_string(ends.first) + "/" + std::to_string(ends.second);
  std::printf("succeeded/failed, per call:%s\n", summary.c_str());
}

// The final sync: it reaches the destination's filesystem also when every file is at the top of
// the tree (a directory source) or is the destination path itself (a file source), and when it
// fails the run fails, before "Files copied.".
TEST_F(Inject, TheFinalSyncCoversTheTopAndItsFailureFailsTheRun) {
  if (harness::emulated())
    GTEST_SKIP() << "under an emulator, strace would see the emulator's calls, not the program's";
  if (harness::onPath("strace").empty()) GTEST_SKIP() << "strace is not installed";
  write("flat/a", "a");
  write("flat/b", "b");
  struct Case {
    const char* src;
    const char* dest;
    std::vector<std::string> options;
  } cases[] = {
      {"flat", "D-flat", {"-e", "trace=syncfs,clock_nanosleep", "-o", path("flat.trace")}},
      {"flat/a", "D-one/a", {"-e", "trace=syncfs,clock_nanosleep", "-o", path("one.trace")}},
      {"S", "D-eio", {"-o", "/dev/null", "-e", "inject=syncfs:error=EIO"}},
      {"flat", "D-flat-eio", {"-o", "/dev/null", "-e", "inject=syncfs:error=EIO"}},
  };
  std::vector<Spawn> spawns;
  for (const auto& c : cases) {
    spawns.push_back(traced(c.dest, c.options));
    spawns.back().args = {"-src", c.src, "-app", c.dest};
  }
  auto results = runAll(spawns);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].dest);
    const Result& r = results[i];
    const auto log = harness::messages(r.err);
    if (i < 2) {
      EXPECT_EQ(r.status, 0) << r.err;
      std::ifstream in(cases[i].options.back());
      long synced = 0;
      for (std::string line; std::getline(in, line);)
        if (line.find("syncfs(") != std::string::npos && line.ends_with("= 0")) ++synced;
      EXPECT_GE(synced, 1) << "\"Files copied.\" logged with nothing synced";
      EXPECT_EQ(harness::count(log, "Files copied."), 1) << r.err;
    } else {
      const std::string message = std::string("sync ") + cases[i].dest + ": input/output error";
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "Please wait...\n" + message + "\n");
      EXPECT_EQ(harness::count(log, "Files copied."), 0) << r.err;
      EXPECT_EQ(harness::count(log, "Finished."), 0) << r.err;
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), "err: " + message);
    }
  }
}

}  // namespace
