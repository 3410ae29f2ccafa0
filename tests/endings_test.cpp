// How a run ends when it is told to stop, meets a limit or runs out of memory, and how it logs odd
// names: the status, the console, the log line, and a second run that completes the update.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"

namespace {

using harness::args;
using harness::awaitStopWatch;
using harness::count;
using harness::messages;
using harness::randomBytes;
using harness::Result;
using harness::Spawn;
using harness::treeDifference;

using namespace std::chrono_literals;

off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class Endings : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
  // Writes size bytes at rel, a random MiB over and over, without holding it all in memory.
  void writeLarge(const std::string& rel, size_t mib) {
    write(rel, "");
    const std::string block = randomBytes(1 << 20, 11);
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < mib; ++i)
      ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t{1 << 20});
    ::close(fd);
  }
  // Second runs with no signal and no limit, all at once; each must complete its update.
  void expectSecondRunsComplete(const std::vector<std::pair<std::string, std::string>>& trees) {
    std::vector<Spawn> spawns;
    for (const auto& [src, dest] : trees) spawns.push_back(args({"-src", src, "-app", dest}));
    auto results = runAll(spawns);
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE("second run into " + trees[i].second);
      EXPECT_EQ(results[i].status, 0) << results[i].out;
      EXPECT_EQ(results[i].out, "Please wait...\nFinished.\n");
      EXPECT_EQ(treeDifference(path(trees[i].first), path(trees[i].second)), "");
    }
  }
};

struct StopSignal {
  int number;
  const char* name;
};
constexpr StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};

TEST_F(Endings, StopDuringTheWaitCopiesNothingAndHangupIsIgnored) {
  write("S/f", "new");
  write("S/sub/g", "g");
  const auto started = std::chrono::steady_clock::now();
  std::vector<Spawn> spawns;
  for (const auto& sig : kStopSignals) {
    Spawn spawn = args({"-src", "S", "-app", std::string("D-") + sig.name});
    spawn.whileRunning = [number = sig.number, started](pid_t pid) {
      ASSERT_TRUE(awaitStopWatch(pid, started));
      ::kill(pid, number);
    };
    spawns.push_back(spawn);
  }
  // A terminal that closes (SIGHUP) must not end the run: it goes on to the end.
  Spawn hangup = args({"-src", "S", "-app", "D-SIGHUP"});
  hangup.whileRunning = [started](pid_t pid) {
    ASSERT_TRUE(awaitStopWatch(pid, started));
    ::kill(pid, SIGHUP);
  };
  spawns.push_back(hangup);

  auto results = runAll(spawns);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    const std::string name = kStopSignals[i].name;
    SCOPED_TRACE(name);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Please wait...\nstopped by " + name + "\n");
    // The copy step's first line comes after the wait: none here, so the signal ended the wait.
    EXPECT_EQ(messages(r.log), std::vector<std::string>{"err: stopped by " + name}) << r.log;
    EXPECT_FALSE(exists("D-" + name)) << "nothing is copied";
  }
  const Result& hung = results.back();
  EXPECT_EQ(hung.status, 0) << hung.err;
  EXPECT_EQ(hung.out, "Please wait...\nFinished.\n");
  EXPECT_EQ(treeDifference(path("S"), path("D-SIGHUP")), "");

  expectSecondRunsComplete({{"S", "D-SIGINT"}, {"S", "D-SIGTERM"}, {"S", "D-SIGHUP"}});
}

TEST_F(Endings, StopDuringALargeFileEndsInsideIt) {
  constexpr size_t kMiB = 256;
  writeLarge("S/big", kMiB);
  write("S/later", "copied after big, unless stopped");

  // Each run gets its signal as soon as its copy of the large file has begun. One watcher for
  // both runs, since they copy at the same time.
  std::atomic<pid_t> pids[2] = {-1, -1};
  std::atomic<bool> sent[2] = {false, false};
  std::thread watcher;
  // The large file is staged under a temporary name in the destination, which is there and
  // empty before the runs.
  auto stagedSize = [&](const std::string& dest) {
    for (const auto& name : names(dest))
      if (name.starts_with(".refitter-stage-")) return sizeOf(path(dest + "/" + name));
    return off_t{0};
  };
  std::vector<Spawn> spawns;
  for (size_t i = 0; i < 2; ++i) {
    mkdir(std::string("D-") + kStopSignals[i].name);
    Spawn spawn = args({"-src", "S", "-app", std::string("D-") + kStopSignals[i].name});
    spawn.err = harness::Stream::devNull;
    spawn.whileRunning = [&, i](pid_t pid) {
      pids[i] = pid;
      if (watcher.joinable()) return;
      watcher = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!(sent[0] && sent[1]) && std::chrono::steady_clock::now() < end) {
          for (size_t k = 0; k < 2; ++k) {
            if (sent[k] || pids[k] < 0) continue;
            if (stagedSize(std::string("D-") + kStopSignals[k].name) > 0)
              sent[k] = ::kill(pids[k], kStopSignals[k].number) == 0;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    };
    spawns.push_back(spawn);
  }
  auto results = runAll(spawns);
  if (watcher.joinable()) watcher.join();

  for (size_t i = 0; i < 2; ++i) {
    const std::string name = kStopSignals[i].name;
    const std::string dest = "D-" + name;
    SCOPED_TRACE(name);
    ASSERT_TRUE(sent[i]) << "the copy of the large file never began";
    const Result& r = results[i];
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Please wait...\nstopped by " + name + "\n");
    auto log = messages(r.log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "err: stopped by " + name);
    EXPECT_EQ(count(log, "Files copied."), 0);
    // Copying the rest of the file takes far longer than a signal takes to arrive: a run that
    // looks at the stop between chunks ends inside the file, before the next entry.
    EXPECT_EQ(count(log, "Copy  S/later"), 0) << "the run stopped at the large file";
    EXPECT_EQ(names(dest), std::vector<std::string>{}) << "and left the destination as it was";
  }
  expectSecondRunsComplete({{"S", "D-SIGINT"}, {"S", "D-SIGTERM"}});
}

TEST_F(Endings, FileSizeLimitFailsAsAWrite) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "the day's shared log may be past the limit itself; needs a private /tmp";
  write("S/a", "a");
  write("S/big", randomBytes(1 << 20, 2));
  write("S/z", "z");
  write("D/big", std::string(1 << 20, 'o'));
  Spawn spawn = args({"-src", "S", "-app", "D"});
  spawn.limits = {{RLIMIT_FSIZE, 100 << 10}};  // ulimit -f 100
  Result r = run(spawn);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "Please wait...\nwrite D/big: file too large\n");
  auto log = messages(r.log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "err: write D/big: file too large");
  EXPECT_FALSE(exists("D/z")) << "the copy stopped at the failure";
  expectSecondRunsComplete({{"S", "D"}});
}

TEST_F(Endings, OutOfMemoryIsReported) {
  if (harness::sanitized())
    GTEST_SKIP() << "the address sanitizer reserves terabytes of shadow memory: no small "
                    "address-space limit lets it start";
  if (harness::emulated())
    GTEST_SKIP() << "the emulator reserves the guest's address space up front";
  // The listing of a directory is held while its entries are copied: 30,000 names of 240 bytes
  // are 7 MB of names alone, which the limit does not leave room for.
  const std::string stem(233, 'n');
  mkdir("S");
  mkdir("S/wide");
  for (int i = 0; i < 30000; ++i) {
    const std::string name = path("S/wide/" + stem + std::to_string(1000000 + i));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  write("S/a", "a");
  write("D/a", "old");
  Spawn spawn = args({"-src", "S", "-app", "D"});
  spawn.limits = {
      {RLIMIT_AS, rlim_t{6} << 20}};  // ulimit -v 6144: the run starts, the listing can't fit
  Result r = run(spawn);
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
  EXPECT_EQ(r.out, "Please wait...\nout of memory\n");
  auto log = messages(r.log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "err: out of memory");
  EXPECT_EQ(count(log, "Files copied."), 0);
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << "never an abort";
  const std::regex header(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \w+\.cpp:\d+: err: out of memory)");
  EXPECT_TRUE(std::regex_match(harness::lines(r.log).back(), header))
      << harness::lines(r.log).back();
  expectSecondRunsComplete({{"S", "D"}});
}

TEST_F(Endings, ControlBytesInNamesStayOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"new\nline", "new\\nline"},
      {"tab\there", "tab\\there"},
      {"bell\x07!", "bell\\x07!"},
      {"back\\nslash",
       "back\\\\nslash"},              // a real backslash before "n" is doubled: it is no newline
      {"back\\slash", "back\\slash"},  // elsewhere it stays as it is
      {"plain name \xc3\xa9", "plain name \xc3\xa9"},
  };
  for (const auto& [name, shown] : names) write("S/" + name, name);
  auto results =
      runAll({args({"-src", "S", "-app", "D"}), args({"-src", "gone\nmissing", "-app", "D2"})});

  const Result& r = results[0];
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(treeDifference(path("S"), path("D")), "");
  const std::regex header(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \w+\.cpp:\d+: .*)");
  const auto lines = harness::lines(r.log);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, header)) << line;
  EXPECT_EQ(lines.size(), 8 + 2 * names.size()) << r.log;
  auto log = messages(r.log);
  for (const auto& [name, shown] : names)
    EXPECT_EQ(count(log, "Copy  S/" + shown + "  -> D/" + shown), 1) << shown << "\n" << r.log;

  // A failure's message is one line on the console and in the log alike.
  const Result& failed = results[1];
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "Please wait...\nlstat gone\\nmissing: no such file or directory\n");
  EXPECT_EQ(messages(failed.log).back(), "err: lstat gone\\nmissing: no such file or directory");

  expectSecondRunsComplete({{"S", "D"}});
}

TEST_F(Endings, ErrLinesNameWhereTheFailureWasFound) {
  if (!harness::privateTmp())
    GTEST_SKIP() << "one failure needs a file-size limit, which the shared log may pass; needs a "
                    "private /tmp";
  // Five failures found at five different steps of the copy.
  mkdir("S2/sub");
  write("D2/sub", "a file where a directory goes");
  symlink("t", "S3/l");
  mkdir("D3/l");
  write("S4/f", "f");
  symlink("missing/x", "D4/f");
  write("S5/big", randomBytes(1 << 20, 5));
  std::vector<Spawn> spawns = {
      args({"-src", "S1", "-app", "D1"}), args({"-src", "S2", "-app", "D2"}),
      args({"-src", "S3", "-app", "D3"}), args({"-src", "S4", "-app", "D4"}),
      args({"-src", "S5", "-app", "D5"})};
  spawns[4].limits = {{RLIMIT_FSIZE, 100 << 10}};
  const std::vector<std::string> failures = {
      "lstat S1: no such file or directory", "mkdir D2/sub: not a directory",
      "symlink t D3/l: file exists", "open D4/f: no such file or directory",
      "write D5/big: file too large"};
  auto results = runAll(spawns);

  std::set<std::string> sites;
  const std::regex first(R"(\S+ \S+ (\w+\.cpp:\d+): err: (.*))");
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(failures[i]);
    EXPECT_EQ(results[i].status, 1);
    EXPECT_EQ(results[i].out, "Please wait...\n" + failures[i] + "\n");
    std::smatch m;
    for (const auto& line : harness::lines(results[i].log)) {
      if (!std::regex_match(line, m, first)) continue;
      EXPECT_EQ(m[2], failures[i]);
      sites.insert(m[1]);
      break;
    }
  }
  EXPECT_EQ(sites.size(), failures.size())
      << "each failure is logged where it was found, not by a shared helper";
}

}  // namespace
