// Tells the monitor, on the main run loop, that the writer of standard output has stopped on
// its own: the reader has gone, or the output has failed for good. Monitoring then ends.
#pragma once

#include "PlatformServices.h"

class WriterStopObserver {
 public:
  // The writer's stop ends monitoring: `stopMonitoring(monitor)`, a plain function like the
  // system's callbacks (see SystemNotices::Monitor).
  WriterStopObserver(void (*stopMonitoring)(void* monitor), void* monitor)
      : stopMonitoring_(stopMonitoring), monitor_(monitor) {}

  // Watches `stopped`, which becomes readable when the writer stops, on the main run loop.
  // False, with nothing held, when the system gives no watch.
  bool observe(int stopped);
  void stopObserving();

 private:
  static void writerStopped(CFFileDescriptorRef, CFOptionFlags, void* info);

  void (*stopMonitoring_)(void* monitor);
  void* monitor_;
  // Owned; null while nothing is watched.
  CFFileDescriptorRef descriptor_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
};
