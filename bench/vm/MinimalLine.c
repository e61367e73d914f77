/* The least a program can be that says one line and then waits: C, no C++ runtime. Static, the
 * floor for the monitor's memory and start-up time; on the shared C library, the floor for the
 * shipped build's start-up. */
#include <unistd.h>

int main(void) {
  static const char kLine[] = "MONITORING_STARTED\n";
  if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) return 1;
  pause();
  return 0;
}
