// Tells the monitor, on the main run loop, that the writer of standard output has stopped on
// its own: the reader has gone, or the output has failed for good. Monitoring then ends.
#pragma once

#include "PlatformServices.h"

class FnKeyMonitor;

class OutputEnd {
 public:
  explicit OutputEnd(FnKeyMonitor& monitor) : monitor(monitor) {}

  // Watches `stopped`, which becomes readable when the writer stops, on the main run loop.
  // False, with nothing held, when the system gives no watch.
  bool watch(int stopped);
  void stopWatching();

  FnKeyMonitor& monitor;
  // Owned; null while nothing is watched.
  CFFileDescriptorRef descriptor = nullptr;
  CFRunLoopSourceRef source = nullptr;
};
