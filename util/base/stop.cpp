#include "util/base/stop.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t g_signal = 0;

// The first signal is the one the run reports; later ones change nothing.
void remember(int sig) {
  if (g_signal == 0) g_signal = sig;
}

}  // namespace

void watchStopSignals() {
  struct sigaction action {};
  action.sa_handler = remember;
  sigemptyset(&action.sa_mask);
  // Restart interrupted calls: the run looks at the flag between steps. Sleeps return early anyway.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

Error stopRequested() {
  const int sig = g_signal;
  if (sig == 0) return {};
  // Shown first by the level that was working when it came (see error.h).
  return Error::made(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"),
                     SourceSite::current(), true);
}
