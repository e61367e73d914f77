#include <stdlib.h>
#include <unistd.h>

#include "StartLine.h"

void sayMonitoringStarted(void) {
  static const char kLine[] = "MONITORING_STARTED\n";
  if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) exit(1);
}
