/* The least a program can be that says one line and then waits: static C, no C++ runtime. The
 * floor for the monitor's memory and start-up time. */
#include <unistd.h>

int main(void) {
  static const char kLine[] = "MONITORING_STARTED\n";
  write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  pause();
  return 0;
}
