// The program as a user meets it: command line, console, log file, exit status and the trees it
// leaves.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.h"
#include "util/base/log.h"

namespace {

using harness::args;
using harness::count;
using harness::lines;
using harness::messages;
using harness::Result;
using harness::Spawn;
using harness::Stream;

// The flag listing that follows the "Usage of <argv0>:" header, one entry per flag in name order:
// the name and "string" indented two spaces, then four spaces and a tab before its text.
// UsageListing and BadCommandLines both expect it word for word on standard error.
const std::string kUsageTail =
    "  -app string\n"
    "    \tDestination directory path\n"
    "  -key string\n"
    "    \tMinisign public key file: the source must be a release whose manifest that key "
    "signed.\n"
    "  -run string\n"
    "    \tOpen the application?\n"
    "  -src string\n"
    "    \tSource directory path.\n"
    "  -start string\n"
    "    \tProgram to start when the run ends with the application whole, after a failure too "
    "(no arguments, no shell).\n"
    "  -status string\n"
    "    \tFile to write the run's outcome to, as key=value lines.\n"
    "  -wait string\n"
    "    \tProcess id of the application: wait up to 60 s for it to quit.\n";

// Each test starts from Scratch's setup and then sets the mask to 022, so the modes the tests
// expect come out of it: a log file made 0777 ends up 0755.
class Run : public harness::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    ::umask(022);
  }
};

// Each command line below lacks a usable pair of paths. A lone word, "-" or "--" before -app D
// keeps that -app from counting, and "-src=" gives an empty source. Every one must finish without
// copying and without the wait.
TEST_F(Run, WithoutBothPathsNothingIsCopied) {
  write("S/f", "f");
  std::vector<std::vector<std::string>> cases = {
      {},
      {"-src", "S"},
      {"-app", "D"},
      {"-src", "S", "word", "-app", "D"},
      {"-src=", "-app", "D"},
      {"-src", "S", "-", "-app", "D"},
      {"-src", "S", "--", "-app", "D"},
  };
  std::vector<Spawn> spawns;
  for (const auto& c : cases) spawns.push_back(args(c));
  // Started last: a run that copies, whose five-second wait the others must not take.
  spawns.push_back(args({"-src", "S", "-app", "W"}));
  // Results come back in spawn order, so back() is the copying run into W, the timing reference
  // for the rest.
  auto results = runAll(spawns);
  const Result& waiting = results.back();
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  // The bound i + 1 < size leaves out the last result, the copying run checked above.
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    SCOPED_TRACE(i);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    EXPECT_EQ(messages(r.log), std::vector<std::string>{"Finished."});
    // A run that ended inside W's five-second wait cannot have waited itself.
    EXPECT_TRUE(harness::endedWithinWait(r, waiting)) << "no wait without a copy";
  }
  // Only W is made; no case reaches D.
  EXPECT_FALSE(exists("D"));
}

TEST_F(Run, FullRunLogsEveryStep) {
  write("S/x", "payload");
  // The same copy with single dashes, with double dashes and "=" values, and with an empty -run
  // value, into D1, D2 and D3.
  std::vector<Spawn> spawns = {args({"-src", "S", "-app", "D1"}), args({"--src=S", "-app=D2"}),
                               args({"--src", "S", "--app", "D3", "-run="})};
  auto results = runAll(spawns);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const Result& r = results[i];
    // The index gives the destination: i = 0 is D1.
    const std::string d = "D" + std::to_string(i + 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    EXPECT_EQ(read(d + "/x"), "payload");

    auto log = messages(r.log);
    // Ten messages: the three checked one by one below, then the seven in the list.
    ASSERT_EQ(log.size(), 10u) << r.log;
    // The colon here is the full-width one, exactly as the program writes it.
    EXPECT_EQ(log[0], "OS： linux");
    EXPECT_EQ(log[1], "Begin to copy files");
    // Only the start of the srcInfo line is fixed here.
    EXPECT_TRUE(log[2].starts_with("srcInfo: {name:\"S\" ")) << log[2];
    EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
              (std::vector<std::string>{"src: S", "app: " + d, "copyType:dcopy",
                                        "Copy  S/x  -> " + d + "/x", "copyType:fcopy",
                                        "Files copied.", "Finished."}));

    // Standard error carries the same lines as the file, each with its header and call site.
    EXPECT_EQ(r.err, r.log);
    // Every raw line carries a date, a time and the call site in main.cpp or copy.cpp with its
    // line number.
    const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (main|copy)\.cpp:\d+: .*)");
    auto raw = lines(r.log);
    for (const auto& line : raw) EXPECT_TRUE(std::regex_match(line, header)) << line;
    // The first line is logged from main.cpp and the fourth from copy.cpp.
    EXPECT_TRUE(raw[0].find(" main.cpp:") != std::string::npos) << raw[0];
    EXPECT_TRUE(raw[3].find(" copy.cpp:") != std::string::npos) << raw[3];

    // "Please wait..." reaches the console before the five-second wait, and the first log line
    // comes after it. Load can only stretch the gap; half the wait is far from nothing at all.
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_GE(r.firstOut, 0.0);
    // Standard error starts at least 2.5 s, half the wait, after standard output, so the wait lies
    // between the console line and the log.
    EXPECT_GE(r.firstErr - r.firstOut, 2.5) << "between the console line and the log: the wait";
  }
}

// A source that lstat cannot find ends the run with status 1. The console shows the error in place
// of "Finished.", and the log holds the error twice, ending with it.
TEST_F(Run, MissingSourceFailsWithStatusOne) {
  Result r = run({"-src", "nope", "-app", "D"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Please wait...\nlstat nope: no such file or directory\n");
  auto log = messages(r.log);
  EXPECT_EQ(count(log, "err: lstat nope: no such file or directory"), 2) << r.log;
  EXPECT_EQ(count(log, "Finished."), 0);
  EXPECT_EQ(count(log, "Files copied."), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "err: lstat nope: no such file or directory");
}

TEST_F(Run, UsageListing) {
  // Each spelling of help wins over a -src before it and draws no error for the -bogus after it.
  for (const char* flag : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(flag);
    Spawn spawn = args({"-src", "S", flag, "-bogus"});
    // argv0 is set so the header can be checked: "Usage of ./refitter-x:".
    spawn.argv0 = "./refitter-x";
    Result r = run(spawn);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The listing goes to standard error only, with status 0.
    EXPECT_EQ(r.err, "Usage of ./refitter-x:\n" + kUsageTail);
  }
  if (harness::privateTmp()) {
    // Even a run that only lists its usage has made the day's log file.
    std::string log = tmp() + runLogPath(std::time(nullptr)).substr(4);
    // mode takes a path below root_, so root_ and its slash are cut off.
    EXPECT_EQ(mode(log.substr(root_.size() + 1)), 0755u) << "0777 under the mask";
  }
}

// Each of these command lines ends with status 2 and its message, then the full usage listing.
// -wait takes only a positive process id, so "12x", "-3" and "0" are all refused.
TEST_F(Run, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-src", "S", "--app"}, "flag needs an argument: -app"},
      {{"---src", "S"}, "bad flag syntax: ---src"},
      {{"-=S"}, "bad flag syntax: -=S"},
      {{"-wait", "12x", "-src", "S", "-app", "D"},
       "invalid value \"12x\" for flag -wait: not a process id"},
      {{"-wait=-3"}, "invalid value \"-3\" for flag -wait: not a process id"},
      {{"-wait", "0"}, "invalid value \"0\" for flag -wait: not a process id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Spawn spawn = args(c.args);
    spawn.argv0 = "refitter";
    Result r = run(spawn);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "nothing is written before the command line is read";
    EXPECT_EQ(r.err, c.message + "\nUsage of refitter:\n" + kUsageTail);
  }
}

TEST_F(Run, RunsOfOneDayShareTheLog) {
  // Two runs with no paths: each copies nothing and only logs "Finished.".
  Result first = run(args({}));
  Result second = run(args({}));
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  // r.log of the second run holds only its own line, not the first run's.
  EXPECT_EQ(messages(second.log), std::vector<std::string>{"Finished."});
  if (harness::privateTmp()) {
    std::string all;
    // Reading every file under tmp keeps the check apart from the log's name. Two lines in all
    // means both runs wrote to the shared log and no copy of either line is written anywhere else.
    for (const auto& name : names("tmp")) all += read("tmp/" + name);
    EXPECT_EQ(messages(all), (std::vector<std::string>{"Finished.", "Finished."}));
  }
}

// Anyone may take a name in /tmp: a day's log that another user made, or that can't be the run's
// own record, sends the run to a log of its own, and where that name is taken too, to its state
// directory. Only where all of them fail does the run end before it starts.
TEST_F(Run, ADayLogThatIsNotTheRunsOwnTurnsItToALogOfItsOwn) {
  if (!harness::privateTmp()) GTEST_SKIP() << "needs a /tmp of its own (root and mount namespaces)";
  const std::time_t now = std::time(nullptr);
  // logPath is the day's log as the program names it; planted is that name inside the scratch's
  // tmp, where the test plants something.
  const std::string logPath = runLogPath(now);
  const std::string planted = "tmp" + logPath.substr(4);
  // Every case is checked at the end to have left this file's text alone.
  write("victim", "precious");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::string reason;
    // The text the run gives after "open <logPath>: " when it turns the day's log down.
    bool unprivileged;
  } cases[] = {
      {"link", [&](const std::string& at) { symlink(path("victim"), at); },
       "too many levels of symbolic links", false},
      {"hard link",
       [&](const std::string& at) {
         ASSERT_EQ(::link(path("victim").c_str(), path(at).c_str()), 0);
       },
       "too many links", false},
      {"named pipe", [&](const std::string& at) { ASSERT_EQ(::mkfifo(path(at).c_str(), 0666), 0); },
       "no such device or address", false},
      {"directory", [&](const std::string& at) { mkdir(at); }, "is a directory", false},
      {"another user's file", [&](const std::string& at) { write(at, "", 0644); },
       "permission denied", true},
      // Root may open them, but another user could have written (or could add) any line.
      {"a file of another user that anyone may write",
       [&](const std::string& at) {
         write(at, "", 0666);
         giveAway(at);
       },
       "owned by another user", false},
      {"a file of another user",
       [&](const std::string& at) {
         write(at, "", 0644);
         giveAway(at);
       },
       "owned by another user", false},
      {"the run's own file that others may write",
       [&](const std::string& at) { write(at, "", 0666); }, "others may write it", false},
      {"the run's own file that its group may write",
       [&](const std::string& at) { write(at, "", 0620); }, "others may write it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The run's own log is named by its uid: nobody's for the unprivileged case, else root's.
    const uid_t uid = c.unprivileged ? harness::kNobody : 0;
    const std::string own = "/tmp/" + ownLogName(now, uid);
    c.plant(planted);
    // No copy, so no wait: the log is what is looked at.
    Spawn spawn = args({});
    spawn.unprivileged = c.unprivileged;
    Result r = run(spawn);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Please wait...\nFinished.\n");
    const auto said = messages(r.err);
    ASSERT_FALSE(said.empty());
    // The first line on standard error names the refused log, the reason, and the log the run
    // uses.
    EXPECT_EQ(said.front(), "log: " + logPath + " not used (open " + logPath + ": " + c.reason +
                                "); this run logs to " + own);
    // The own log's /tmp path mapped into the scratch, as for planted.
    const std::string kept = read("tmp" + own.substr(4));
    EXPECT_EQ(messages(kept), said) << "the run's own log holds all of its lines";
    EXPECT_EQ(mode("tmp" + own.substr(4)), 0755u);
    std::error_code ec;
    // Both names are cleared so each case starts with neither taken; the error code keeps a
    // missing one from throwing.
    std::filesystem::remove_all(path(planted), ec);
    std::filesystem::remove_all(path("tmp" + own.substr(4)), ec);
  }
  EXPECT_EQ(read("victim"), "precious");

  // Both names in /tmp taken: the day's log in the state directory, which nobody else may write.
  write(planted, "", 0666);
  const std::string own = "tmp/" + ownLogName(now, 0);
  symlink(path("victim"), own);
  write("S/f", "f");
  Result r = run(args({"-src", "S", "-app", "D", "-status", "st"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The state directory appears in the scratch as ".state".
  const std::string stateLog = "/var/lib/refitter/" + stateLogName(now);
  EXPECT_NE(r.err.find("; this run logs to " + stateLog + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(messages(read(".state/" + stateLogName(now))).back(), "Finished.");
  // The status file records which log the run used.
  EXPECT_NE(read("st").find("log=\"" + stateLog + "\"\n"), std::string::npos) << read("st");

  // And a state directory that can't be trusted: the run can keep no record, and tells so.
  ::unlink(path(".state/" + stateLogName(now)).c_str());
  ::chmod(path(".state").c_str(), 0777);
  // The changed source would show up in D/f if anything were copied.
  write("S/f", "changed");
  Result none = run(args({"-src", "S", "-app", "D", "-status", "st"}));
  ::chmod(path(".state").c_str(), 0700);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // One stamped line that lists all three open failures in the order they were tried.
  const std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 打开日志文件失败： open " +
                        logPath + ": others may write it; open /tmp/" + ownLogName(now, 0) +
                        ": too many levels of symbolic links; open /var/lib/refitter: not "
                        "trusted: its group or others may write it\n$");
  EXPECT_TRUE(std::regex_match(none.err, line)) << none.err;
  EXPECT_EQ(read("D/f"), "f") << "nothing copied";
  // The status file is still written: a failed result, status 1, and the first open error.
  EXPECT_NE(read("st").find("result=failed\nstatus=1\nmessage=\"open " + logPath),
            std::string::npos)
      << read("st");
  EXPECT_EQ(read("victim"), "precious");
  ::unlink(path(planted).c_str());
  // Made by a run, the day's log gets no write bits for group or others, whatever the mask.
  ::umask(0);
  Result made = run(args({}));
  ::umask(022);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(mode(planted), 0755u);
}

TEST_F(Run, ConsoleGoneLogStays) {
  write("S/f", "f");
  // Three runs with their own destinations: each gets a console that breaks as a pipe, is a full
  // device, or is closed outright (standard input too).
  std::vector<Spawn> spawns(3, args({}));
  spawns[0].args = {"-src", "S", "-app", "D0"};
  spawns[0].err = Stream::brokenPipe;
  spawns[0].out = Stream::brokenPipe;
  spawns[1].args = {"-src", "S", "-app", "D1"};
  spawns[1].err = Stream::devFull;
  spawns[1].out = Stream::devFull;
  spawns[2].args = {"-src", "S", "-app", "D2"};
  spawns[2].err = Stream::closed;
  spawns[2].out = Stream::closed;
  spawns[2].in = Stream::closed;
  auto results = runAll(spawns);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const Result& r = results[i];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read(std::string("D").append(std::to_string(i)).append("/f")), "f");
    auto log = messages(r.log);
    EXPECT_EQ(count(log, "Files copied."), 1) << r.log;
    EXPECT_EQ(count(log, "Finished."), 1) << r.log;
    // "Please wait..." belongs to the console alone, so it never appears in the log.
    EXPECT_EQ(r.log.find("Please wait..."), std::string::npos)
        << "the log file never stands in for the console";
  }
}

TEST_F(Run, DescriptorsAreCloseOnExec) {
  write("S/f", "f");
  std::vector<std::string> open;
  Spawn spawn = args({"-src", "S", "-app", "D"});
  // "Please wait..." is the last thing before the five-second wait.
  spawn.onFirstOutput = [&](pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    // If fdinfo cannot be read the loop runs zero times, open stays empty and the check at the end
    // fails.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      // Each entry of fdinfo is named by its descriptor number; 0 to 2 are the standard streams
      // and are skipped.
      int fd = std::stoi(entry.path().filename());
      if (fd <= 2) continue;
      std::ifstream in(entry.path());
      std::string key, flags;
      while (in >> key) {
        if (key == "flags:") {
          in >> flags;
          break;
        }
      }
      open.push_back(std::to_string(fd) + " " + flags);
      // The flags field is octal, hence base 8.
      EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "fd " << fd << " flags " << flags;
    }
  };
  Result r = run(spawn);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(open.size(), 1u) << "only the log file is held open while waiting";
}

TEST_F(Run, AsAnUnprivilegedUser) {
  if (!harness::root()) GTEST_SKIP() << "runs the program as uid 65534, which needs root";
  if (!harness::privateTmp())
    GTEST_SKIP() << "uid 65534 cannot open the day's log of root's runs in a shared /tmp";
  write("S1/a", "a");
  // Each source tree below gives the unprivileged run one obstacle: an unreadable directory, an
  // unreadable file over a kept destination file, nested read-only directories, set-ID bits, a
  // character device, a read-only destination of the user's own, a home others may only search, a
  // file over the size limit, and an unreadable file after a readable one.
  mkdir("S1/locked", 0000);
  write("S2/f", "secret", 0000);
  write("D2/f", "keep");
  write("S3/ro/sub/f", "inside", 0444);
  ::chmod(path("S3/ro/sub").c_str(), 0500);
  ::chmod(path("S3/ro").c_str(), 0555);
  write("S4/suid", "x", 04755);
  write("S4/sgid", "x", 02750);
  mkdir("S5");
  ASSERT_EQ(::mknod(path("S5/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  write("S6/f", "f");
  mkdir("D6", 0555);
  // A home directory that others may search but not read, as many are.
  mkdir("home", 0711);
  mkdir("home/user");
  // Failures inside the user's own read-only directories: past the file-size limit, and at an
  // unreadable source file once another file is in.
  write("S9/sub/big", std::string(64 << 10, 'b'));
  write("D9/sub/old", "old");
  ::chmod(path("D9/sub").c_str(), 0555);
  ::chmod(path("D9").c_str(), 0555);
  write("S10/a", "a");
  write("S10/z", "unreadable", 0000);
  mkdir("D10", 0555);
  for (const char* tree :
       {"S1", "S2", "D2", "S3", "S4", "S5", "S6", "D6", "home/user", "S9", "D9", "S10", "D10"})
    giveAway(tree);
  // Owning the scratch root lets the user create destinations such as D1, D3 and D4 there.
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0) << "the user makes its destinations here";
  // A change of owner clears these bits: set them once the files are the user's.
  ASSERT_EQ(::chmod(path("S4/suid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod(path("S4/sgid").c_str(), 02750), 0);

  struct Case {
    const char* src;
    const char* dest;
    std::string failure;  // empty: the copy succeeds
    // The number of "err:" messages expected: three for each failing case, none for a success.
    long errLines;
  } cases[] = {
      {"S1", "D1", "open S1/locked: permission denied", 3},
      {"S2", "D2", "open S2/f: permission denied", 3},
      {"S3", "D3", "", 0},
      {"S4", "D4", "", 0},
      {"S5", "D5", "mknod D5/null: operation not permitted", 3},
      {"S6", "D6", "", 0},  // the user's own read-only directory is lent its write bit
      {"S4/suid", "D7/suid", "", 0},
      {"S6", "home/user/D8", "", 0},
      {"S9", "D9", "write D9/sub/big: file too large", 3},
      {"S10", "D10", "open S10/z: permission denied", 3},
  };
  std::vector<Spawn> spawns;
  for (const auto& c : cases) {
    Spawn spawn = args({"-src", c.src, "-app", c.dest});
    spawn.unprivileged = true;
    if (std::string(c.src) == "S9") spawn.limits = {{RLIMIT_FSIZE, 16 << 10}};
    spawns.push_back(spawn);
  }
  auto results = runAll(spawns);
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& c = cases[i];
    const Result& r = results[i];
    SCOPED_TRACE(c.src);
    // Status 1 for each case that names a failure, 0 otherwise.
    EXPECT_EQ(r.status, c.failure.empty() ? 0 : 1) << r.err;
    // The console's second line is the failure, or "Finished.".
    EXPECT_EQ(r.out, "Please wait...\n" + (c.failure.empty() ? "Finished." : c.failure) + "\n");
    EXPECT_EQ(count(messages(r.log), "err:"), c.errLines) << r.log;
  }
  EXPECT_FALSE(exists("D1")) << "a failed run leaves the destination as it was: missing";
  EXPECT_EQ(read("D2/f"), "keep") << "an unreadable source leaves the destination file as it was";
  EXPECT_EQ(read("D3/ro/sub/f"), "inside");
  // Read-only modes of the source are carried over to the copy, once the files inside are in.
  EXPECT_EQ(mode("D3/ro/sub"), 0500u);
  EXPECT_EQ(mode("D3/ro"), 0555u);
  EXPECT_EQ(mode("D4/suid"), 04755u) << "writing must not cost the copy its set-user-ID bit";
  EXPECT_EQ(read("D6/f"), "f");
  EXPECT_EQ(mode("D6"), 0555u) << "the lent write bit is given back";
  EXPECT_EQ(mode("D9"), 0555u) << "also on a failure's way out";
  EXPECT_EQ(mode("D9/sub"), 0555u);
  // The failed S9 update adds nothing to D9/sub and leaves its old file there.
  EXPECT_EQ(names("D9/sub"), std::vector<std::string>{"old"}) << "and nothing of the update in";
  // S10's readable file a is not left in D10 either.
  EXPECT_EQ(names("D10"), std::vector<std::string>{});
  EXPECT_EQ(mode("D10"), 0555u);
  EXPECT_EQ(mode("D4/sgid"), 02750u);
  EXPECT_EQ(mode("D7/suid"), 04755u) << "a file source keeps its set-user-ID bit too";
  EXPECT_EQ(read("home/user/D8/f"), "f");
}

}  // namespace
