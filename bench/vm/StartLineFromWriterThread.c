#include "LineHandOver.h"
#include "StartLine.h"

void sayMonitoringStarted(void) {
  startLineWriter();
  handOver("MONITORING_STARTED\n");
}
