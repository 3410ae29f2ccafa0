// refitter: waits for an application to quit, lays a staged update over its directory, logs every
// step to standard error and to the day's log file, tells the application the outcome, and
// brings it back.

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <new>
#include <span>
#include <string_view>

#include "admission.h"
#include "app_wait.h"
#include "invoker.h"
#include "launcher.h"
#include "outcome.h"
#include "util/base/fd.h"
#include "util/base/log.h"
#include "util/base/options.h"
#include "util/base/stop.h"
#include "util/copy.h"
#include "util/copy/state_dir.h"

namespace {

constexpr int kFailed = 1;
constexpr int kOutOfMemory = 1;
constexpr int kBadCommandLine = 2;
constexpr std::chrono::seconds kQuitLimit{60};

void console(std::string_view text) {
  // A message naming a path with a newline in it is still one line.
  std::string line = escapeControls(text);
  line.push_back('\n');
  // Nobody may be reading any more; the run goes on all the same.
  (void)writeAll(STDOUT_FILENO, line);
}

// Points closed standard descriptors at /dev/null, so that no file opened later takes their
// numbers and receives console output by mistake.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    UniqueFd null = openFd("/dev/null", O_RDWR);
    if (null.get() == fd) null.release();
  }
}

// The application gets five seconds to quit before its files are replaced. A stop signal ends the
// wait at once: the caught signal interrupts the sleep, and the flag is looked at before each one
// (one that lands between the look and the sleep is seen when the sleep ends, before any copying).
Error waitFiveSeconds() {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 5;
  for (;;) {
    if (auto err = stopRequested()) return err;
    if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != EINTR) break;
  }
  return stopRequested();
}

// Opens the run's log: the day's file; where that is another user's or can't be opened, one of
// this user's own beside it; where that fails too (a name anyone may take in /tmp), the day's file
// in the run's state directory, which nobody else may write. A file there that some other user
// made decides nothing for this run. Failures: every attempt's message, joined.
Error openLog(std::string& used) {
  const std::time_t now = std::time(nullptr);
  const std::string day = runLogPath(now);
  Error first = openRunLogAt(AT_FDCWD, day, day);
  if (!first) {
    used = day;
    return {};
  }
  std::string failures = *first;
  const std::string own = "/tmp/" + ownLogName(now, ::geteuid());
  Error second = openRunLogAt(AT_FDCWD, own, own);
  if (!second) {
    used = own;
  } else {
    failures.append("; ").append(*second);
    StateDir state;
    Error third = openStateDir(state);
    const std::string name = stateLogName(now);
    const std::string kept = state.shown + "/" + name;
    if (!third) third = openRunLogAt(state.fd.get(), name, kept);
    if (third) return Error::made(failures + "; " + *third, SourceSite::current());
    used = kept;
  }
  logHandle.line("log:", day, "not used (" + failures + "); this run logs to", used);
  return {};
}

// Called by operator new when the heap is exhausted. No exception may leave it (the program is
// built without them), and nothing here may allocate: prebuilt text, straight to the descriptors.
[[noreturn]] void outOfMemory() {
  logHandle.emergency("err: out of memory");
  (void)writeAll(STDOUT_FILENO, "out of memory\n");
  _exit(kOutOfMemory);
}

// The options, declared in this order; the usage listing shows them by name.
enum OptionIndex { kSrc, kApp, kRun, kStart, kStatus, kWait, kKey, kOptionCount };

// What the run ends with, told to the application through -status, then -start.
struct Ending {
  Outcome outcome;
  bool startApplication = true;  ///< the application is whole and has quit: bring it back
  std::string whyNotStarted;
};

struct Requests {
  std::string statusFile, run, start;
  RunAs as;
  /// Why a root run must not start -start as root, where it must not (the update's source).
  std::string notAsRoot;
};

// The outcome written, then what the run starts: the opener after success, the application
// whenever it is whole and has quit.
void tellAndStart(Ending& ending, const Requests& asked) {
  ending.outcome.ended = std::time(nullptr);
  if (!asked.statusFile.empty()) {
    if (auto err = writeOutcomeAs(asked.statusFile, outcomeText(ending.outcome), asked.as))
      logHandle.line("err:", err);
  }
  if (ending.outcome.status == 0) relaunch(asked.run, asked.as);
  if (asked.start.empty()) return;
  if (!ending.startApplication)
    logHandle.line("start:", asked.start, "not started:", ending.whyNotStarted);
  else
    startProgram(asked.start, asked.as, asked.notAsRoot);
}

// A run that failed, told, and its status.
int toldFailure(Ending& ending, const Requests& asked, const Error& err) {
  ending.outcome.result = stopRequested() ? "stopped" : "failed";
  ending.outcome.status = kFailed;
  ending.outcome.message = *err;
  tellAndStart(ending, asked);
  return kFailed;
}

// A run that failed: the message on the console and in the log, then told.
int failedRun(Ending& ending, const Requests& asked, const Error& err) {
  console(*err);
  logHandle.line("err:", err);
  return toldFailure(ending, asked, err);
}

}  // namespace

int main(int argc, char** argv) {
  // The updater outlives the application and the terminal that started it: a closed terminal
  // (SIGHUP) or a caller's pipe that is gone (SIGPIPE) must not end the run, and a file past the
  // size limit fails as a write (EFBIG) instead of killing the process (SIGXFSZ).
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGINT and SIGTERM end the run at its next step, with a message.
  watchStopSignals();
  std::set_new_handler(outOfMemory);
  fillStandardDescriptors();

  Ending ending;
  ending.outcome.started = std::time(nullptr);
  ending.outcome.pid = ::getpid();

  std::array<Option, kOptionCount> options{{
      {"src", "Source directory path.", {}},
      {"app", "Destination directory path", {}},
      {"run", "Open the application?", {}},
      {"start",
       "Program to start when the run ends with the application whole, after a failure "
       "too (no arguments, no shell).",
       {}},
      {"status", "File to write the run's outcome to, as key=value lines.", {}},
      {"wait", "Process id of the application: wait up to 60 s for it to quit.", {}},
      {"key",
       "Minisign public key file: the source must be a release whose manifest that key "
       "signed.",
       {}},
  }};
  const std::string_view program = argc > 0 && argv[0] ? argv[0] : "refitter";
  std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
  // Read before the log opens, so that a run whose log can't be opened still tells its outcome;
  // nothing of it is acted on before.
  OptionsOutcome read = readOptions(options, args);
  pid_t waitPid = 0;
  if (read.result == OptionsResult::ok && !options[kWait].value.empty() &&
      !readProcessId(options[kWait].value, waitPid))
    read = {OptionsResult::bad,
            "invalid value \"" + options[kWait].value + "\" for flag -wait: not a process id"};
  const std::string& src = options[kSrc].value;
  const std::string& app = options[kApp].value;
  Requests asked{
      options[kStatus].value, options[kRun].value, options[kStart].value, invokerOf(), {}};
  ending.outcome.src = src;
  ending.outcome.app = app;

  if (auto err = openLog(ending.outcome.log)) {
    (void)writeAll(STDERR_FILENO, logFailureLine(*err));
    if (read.result != OptionsResult::ok) return kFailed;
    // Nothing was done: the application is as it was, and hears why.
    return toldFailure(ending, asked, err);
  }
  if (read.result == OptionsResult::help) {
    (void)writeAll(STDERR_FILENO, usageText(program, options));
    return 0;
  }
  if (read.result == OptionsResult::bad) {
    (void)writeAll(STDERR_FILENO, read.message + "\n" + usageText(program, options));
    return kBadCommandLine;
  }

  console("Please wait...");
  CopyReport report;
  if (!src.empty() && !app.empty()) {
    // Who may have the run do what is settled before anything else: a refused run changes
    // nothing, and starts nothing beside an application that has not been waited for.
    auto refused = [&](const Error& err) {
      ending.startApplication = false;
      ending.whyNotStarted = "the run is not allowed";
      return failedRun(ending, asked, err);
    };
    Admission admitted;
    if (auto err = admitRun(app, options[kKey].value, asked.start, asked.as, admitted))
      return refused(err);
    asked.start = admitted.start;
    // Known from the start: its id may name another process by the time the wait ends.
    Application application;
    if (waitPid != 0) {
      if (auto err = watchApplication(waitPid, application)) return failedRun(ending, asked, err);
      // On a user's behalf, only that user's own process is waited for.
      if (asked.as.drop) {
        if (auto err = logged(checkOwner(application, asked.as.uid))) return refused(err);
      }
    }
    if (auto err = waitFiveSeconds()) return failedRun(ending, asked, err);
    if (auto err = waitForQuit(application, kQuitLimit)) {
      // Not seen to quit: it is still there, so nothing brings it back.
      ending.startApplication = false;
      ending.whyNotStarted = "the application has not quit";
      return failedRun(ending, asked, err);
    }
    logHandle.line("OS：", "linux");
    logHandle.line("Begin to copy files");
    // A stop during the copy comes back as its failure.
    Error err = Copy(src, admitted.app, {admitted.key, admitted.policyKey}, report);
    ending.outcome.recovered = report.recovered;
    asked.notAsRoot = notAsRootAfter(admitted, report, asked.as);
    if (!report.whole) {
      ending.startApplication = false;
      ending.whyNotStarted = "the application is partly updated; the next run finishes it";
    }
    if (err) return failedRun(ending, asked, err);
    logHandle.line("Files copied.");
  }
  // A run told to stop opens nothing.
  if (auto err = stopRequested()) return failedRun(ending, asked, err);
  ending.outcome.result =
      report.changed || report.recovered == "finished" ? "updated" : "unchanged";
  tellAndStart(ending, asked);

  console("Finished.");
  logHandle.line("Finished.");
  return 0;
}
