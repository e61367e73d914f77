#include <signal.h>

#include "FnKeyMonitor.h"
#include "StatusLine.h"

// Arguments, environment and standard input are not looked at. The exit status is 0 in every
// case; the status lines alone tell what happened.
int main() {
  // A blocked mask survives fork and exec: a parent that starts the helper from a thread that
  // blocks signals (a thread pool's worker, say) would leave it deaf to the SIGTERM that is to
  // end it. What the parent chose to ignore stays ignored; the helper installs no handlers.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // A reader that has gone, or a file at its size limit, is a failed write that ends the helper
  // with status 0, not a signal that kills it.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Without standard output nobody could be told anything, and the first file opened (a
  // keyboard) would take descriptor 1: end before opening any.
  if (!standard_output::outputIsWritable()) return 0;
  FnKeyMonitor monitor;
  monitor.startMonitoring();
  return 0;
}
