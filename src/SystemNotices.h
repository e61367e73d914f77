// What the system says around the monitor's tap: sleep and wake, the console session's
// changes, and a second reading of the console session a second after each change.
#pragma once

#include "PlatformServices.h"

class FnKeyMonitor;

class SystemNotices {
 public:
  explicit SystemNotices(FnKeyMonitor& monitor) : monitor(monitor) {}

  // Registers for the system's sleep and wake messages and observes the console session, on
  // the main run loop.
  void observe();
  // Undoes both, and drops a second reading still due.
  void stopObserving();

  FnKeyMonitor& monitor;
  // The registration for sleep and wake messages, IO_OBJECT_NULL and null while there is none.
  io_connect_t powerConnection = IO_OBJECT_NULL;
  IONotificationPortRef powerNotificationPort = nullptr;
  io_object_t powerNotifier = IO_OBJECT_NULL;
  bool observesConsoleSession = false;
  // The one-shot timer of the second reading, owned; null while none is due.
  CFRunLoopTimerRef secondReading = nullptr;
};
