// Watches the session's modifier-flags changes through an active event tap and reports the
// Fn key's level for each one on standard output.
#pragma once

#include "PlatformServices.h"

// The Fn level the monitor said last.
enum class FnLevel { Unsaid, Up, Down };

class FnKeyMonitor {
 public:
  // Checks accessibility trust, installs the tap on the main run loop, registers for the
  // system's sleep and wake messages and for news of the console session, says
  // MONITORING_STARTED and runs the loop; or says why it could not and returns.
  void startMonitoring();
  // Takes the tap off the main run loop and out of the system, releases it, undoes the power
  // and console registrations and stops the loop. Called from code that the monitoring run
  // loop runs, it makes startMonitoring return.
  void stopMonitoring();

  // Owned references, null while there is no tap: after teardown, and while the session is
  // away from the console.
  CFMachPortRef eventTap = nullptr;
  CFRunLoopSourceRef runLoopSource = nullptr;
  // The registration for sleep and wake messages, IO_OBJECT_NULL and null while there is none.
  io_connect_t powerConnection = IO_OBJECT_NULL;
  IONotificationPortRef powerNotificationPort = nullptr;
  io_object_t powerNotifier = IO_OBJECT_NULL;
  // Whether the monitor observes the console session's changes.
  bool observesConsoleSession = false;
  FnLevel lastFnLevel = FnLevel::Unsaid;
};

// The tap's callback; `userInfo` is the FnKeyMonitor that installed it. Reports the Fn level of
// each flags-changed event; when the system has disabled the tap, re-enables it and says what it
// can of the level that holds now, or ends monitoring if the process is no longer trusted; and
// always passes the event on untouched.
CGEventRef eventCallback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* userInfo);
