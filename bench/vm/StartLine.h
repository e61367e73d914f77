/* How the same-job floor says its line: from the main thread, or handed to a writer thread made
 * for it, as the monitor's is. */
#pragma once

void sayMonitoringStarted(void);
