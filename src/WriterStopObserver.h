// Tells the monitor, on the main run loop, that the writer of standard output has stopped on
// its own: the reader has gone, or the output has failed for good. Monitoring then ends.
#pragma once

#include "PlatformServices.h"

class WriterStopObserver {
 public:
  // What the writer's stop ends.
  class Monitoring {
   public:
    virtual void stopMonitoring() = 0;

   protected:
    ~Monitoring() = default;
  };

  explicit WriterStopObserver(Monitoring& monitoring) : monitoring_(monitoring) {}

  // Watches `stopped`, which becomes readable when the writer stops, on the main run loop.
  // False, with nothing held, when the system gives no watch.
  bool observe(int stopped);
  void stopObserving();

 private:
  static void writerStopped(CFFileDescriptorRef, CFOptionFlags, void* info);

  Monitoring& monitoring_;
  // Owned; null while nothing is watched.
  CFFileDescriptorRef descriptor_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
};
