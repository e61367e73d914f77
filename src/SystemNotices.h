// What the system says around the monitor's tap: sleep and wake, the console session's
// changes, and a second reading of the console session a second after each change.
#pragma once

#include "PlatformServices.h"

class SystemNotices {
 public:
  // What the notices act on: the monitor's tap, through these functions of `monitor`. Plain
  // functions, like the system's callbacks: a virtual one would bring C++ type information,
  // which the cross build's stub of libc++ does not export.
  struct Monitor {
    void* monitor;
    // Monitoring is ending, and nothing may act on the tap any more.
    bool (*isEnding)(void* monitor);
    // A tap is held: none is while the session is away from the console.
    bool (*holdsTap)(void* monitor);
    void (*renewTap)(void* monitor);
    void (*leaveConsole)(void* monitor);
  };

  explicit SystemNotices(const Monitor& monitor) : monitor_(monitor) {}

  // Registers for the system's sleep and wake messages and observes the console session, on
  // the main run loop.
  void observe();
  // Undoes both, and drops a second reading still due.
  void stopObserving();

 private:
  static void systemPowerChanged(void* refcon, io_service_t, uint32_t messageType,
                                 void* messageArgument);
  static void consoleSessionChanged(CFNotificationCenterRef, void* observer, CFNotificationName,
                                    const void*, CFDictionaryRef);
  static void secondReadingDue(CFRunLoopTimerRef, void* info);
  void registerForSystemPower();
  void unregisterForSystemPower();
  void observeConsoleSession();
  void stopObservingConsoleSession();
  void actOnConsoleSession();
  void scheduleSecondReading();
  void endSecondReading();

  Monitor monitor_;
  // The registration for sleep and wake messages, IO_OBJECT_NULL and null while there is none.
  io_connect_t powerConnection_ = IO_OBJECT_NULL;
  IONotificationPortRef powerNotificationPort_ = nullptr;
  io_object_t powerNotifier_ = IO_OBJECT_NULL;
  bool observesConsoleSession_ = false;
  // The one-shot timer of the second reading, owned; null while none is due.
  CFRunLoopTimerRef secondReading_ = nullptr;
};
