#include "FnKeyMonitor.h"
#include "StatusLine.h"

// Arguments, environment and standard input are not looked at. The exit status is 0 in every
// case; the status lines alone tell what happened.
int main() {
  // Without standard output nobody could be told anything, and the first file opened (a
  // keyboard) would take descriptor 1: end before opening any.
  if (!status_line::outputIsWritable()) return 0;
  FnKeyMonitor monitor;
  monitor.startMonitoring();
  return 0;
}
