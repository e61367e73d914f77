#include "FnKeyMonitor.h"

// Arguments, environment and standard input are not looked at. The exit status is 0 in every
// case; the status lines alone tell what happened.
int main() {
  FnKeyMonitor monitor;
  monitor.startMonitoring();
  return 0;
}
