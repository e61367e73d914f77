// Watches the session's modifier-flags changes through an active event tap and reports the
// Fn key's level for each one on standard output.
#pragma once

#include <optional>

#include "FnRule.h"
#include "OutputWriter.h"
#include "PlatformServices.h"
#include "SystemNotices.h"
#include "WriterStopObserver.h"

class FnKeyMonitor {
 public:
  // Checks accessibility trust, installs the tap on the main run loop, starts the output's
  // writer and watches for its stop, observes the system's notices, says MONITORING_STARTED and
  // runs the loop; or says why it could not and returns. When the tap's callback ended
  // monitoring, finishes the teardown once the loop has returned; then the writer writes what
  // the output takes of the lines still waiting.
  void startMonitoring();
  // Takes the tap off the main run loop and out of the system, releases it, stops observing the
  // system's notices and watching for the writer's stop, and stops the loop. Called from code
  // that the monitoring run loop runs (but not from the tap's callback), it makes startMonitoring
  // return.
  void stopMonitoring();

 private:
  friend CGEventRef eventCallback(CGEventTapProxy, CGEventType, CGEventRef, void*);
  // The benchmark of the per-event path sets up the writer and the tap without a run.
  friend struct MonitorBench;

  // What the system's notices may do to the monitor.
  SystemNotices::Monitor noticesMonitor();
  // A new tap in place of the one held, if any, and then the level after the gap; monitoring
  // ends when none can be had.
  void renewTap();
  // The session has left the console: its tap goes, and a held Fn is said to be up.
  void leaveConsole();

  static void tapInvalidated(CFMachPortRef port, void* info);
  void say(std::optional<FnLevel> level);
  void reportFlagsChanged(CGEventRef event);
  void sayLevelAfterGap();
  bool createTap(CFMachPortRef& tap, CFRunLoopSourceRef& source);
  void destroyHeldTap();
  void tearDown();
  void endFromCallback();
  void replaceDeadTap();

  // Owned references, null while there is no tap: after teardown, and while the session is
  // away from the console.
  CFMachPortRef eventTap = nullptr;
  CFRunLoopSourceRef runLoopSource = nullptr;
  SystemNotices notices{noticesMonitor()};
  // Standard output once monitoring has begun, and the watch that ends monitoring when it ends.
  standard_output::OutputWriter output;
  WriterStopObserver writerStop{
      [](void* monitor) { static_cast<FnKeyMonitor*>(monitor)->stopMonitoring(); }, this};
  // The tap's callback has ended monitoring: the tap is disabled and the loop stopped, and the
  // rest of the teardown waits until the loop has returned.
  bool ending = false;
  // None before the first Fn line.
  std::optional<FnLevel> lastFnLevel;
};

// The tap's callback; `userInfo` is the FnKeyMonitor that installed it. Reports the Fn level of
// each flags-changed event; when the system has disabled the tap, re-enables it and says what it
// can of the level that holds now if the system still allows the tap, or ends monitoring; and
// always passes the event on untouched.
CGEventRef eventCallback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void* userInfo);
