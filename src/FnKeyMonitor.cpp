#include "FnKeyMonitor.h"

#include "StatusLine.h"

namespace {

// The monitor whose running tap is watched for invalidation. The invalidation callback is told
// only the port, so it finds the monitor here (there is one per process); null while a tap is
// being replaced or torn down, so that a port dying meanwhile starts nothing.
FnKeyMonitor* watchedMonitor = nullptr;

void writeFnLevel(CGEventFlags flags) {
  bool fnDown = (flags & kCGEventFlagMaskSecondaryFn) != 0;
  status_line::write(fnDown ? status_line::kFnKeyDown : status_line::kFnKeyUp);
}

// Whatever passed while the tap was off or gone never reached it (a release of Fn among it):
// this says the level that holds now.
void writeCurrentFnLevel() {
  writeFnLevel(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState));
}

void tapInvalidated(CFMachPortRef port, void* info);

// Takes a dead tap's source off the run loop and releases both.
void removeDeadTap(FnKeyMonitor& monitor) {
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), monitor.runLoopSource, kCFRunLoopCommonModes);
  CFRelease(monitor.runLoopSource);
  CFRelease(monitor.eventTap);
  monitor.eventTap = nullptr;
  monitor.runLoopSource = nullptr;
}

// Creates the tap, puts its source on this thread's run loop, enables it and watches its port.
// False, with nothing held, when the system gives no tap, no source, or a port already dead.
bool installTap(FnKeyMonitor& monitor) {
  monitor.eventTap =
      CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                       CGEventMaskBit(kCGEventFlagsChanged), eventCallback, &monitor);
  if (monitor.eventTap == nullptr) return false;
  monitor.runLoopSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, monitor.eventTap, 0);
  if (monitor.runLoopSource == nullptr) {
    // A tap that cannot reach a run loop would never report: give it back.
    CFRelease(monitor.eventTap);
    monitor.eventTap = nullptr;
    return false;
  }
  CFRunLoopAddSource(CFRunLoopGetCurrent(), monitor.runLoopSource, kCFRunLoopCommonModes);
  CGEventTapEnable(monitor.eventTap, true);
  CFMachPortSetInvalidationCallBack(monitor.eventTap, tapInvalidated);
  if (CFMachPortIsValid(monitor.eventTap)) return true;
  removeDeadTap(monitor);
  return false;
}

// The system killed the tap without a notice: a new one takes its place, or, when none can be
// had (trust revoked, say), the run loop ends and with it the process, so that the parent sees
// the helper end instead of a helper that runs deaf.
void replaceDeadTap(FnKeyMonitor& monitor) {
  watchedMonitor = nullptr;
  removeDeadTap(monitor);
  if (!installTap(monitor)) {
    monitor.stopMonitoring();
    return;
  }
  watchedMonitor = &monitor;
  writeCurrentFnLevel();
}

void tapInvalidated(CFMachPortRef port, void*) {
  if (watchedMonitor != nullptr && port == watchedMonitor->eventTap) {
    replaceDeadTap(*watchedMonitor);
  }
}

// Around sleep the system may disable the tap, or kill its port, without a notice.
void systemPowerChanged(void* refcon, io_service_t, uint32_t messageType, void* messageArgument) {
  auto& monitor = *static_cast<FnKeyMonitor*>(refcon);
  if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep) {
    // Unanswered, these hold up sleep for 30 seconds.
    IOAllowPowerChange(monitor.powerConnection, reinterpret_cast<intptr_t>(messageArgument));
  } else if (messageType == kIOMessageSystemHasPoweredOn && monitor.eventTap != nullptr) {
    if (!CFMachPortIsValid(monitor.eventTap)) {
      replaceDeadTap(monitor);
      return;
    }
    if (!CGEventTapIsEnabled(monitor.eventTap)) CGEventTapEnable(monitor.eventTap, true);
    // Fn may have changed while the machine slept.
    writeCurrentFnLevel();
  }
}

// Without the registration a wake goes unnoticed; the tap reports all the same.
void registerForSystemPower(FnKeyMonitor& monitor) {
  monitor.powerConnection = IORegisterForSystemPower(&monitor, &monitor.powerNotificationPort,
                                                     systemPowerChanged, &monitor.powerNotifier);
  if (monitor.powerConnection == IO_OBJECT_NULL) return;
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(monitor.powerNotificationPort);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
}

void unregisterForSystemPower(FnKeyMonitor& monitor) {
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(monitor.powerNotificationPort);
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  IODeregisterForSystemPower(&monitor.powerNotifier);
  IOServiceClose(monitor.powerConnection);
  IONotificationPortDestroy(monitor.powerNotificationPort);
  monitor.powerConnection = IO_OBJECT_NULL;
  monitor.powerNotificationPort = nullptr;
  monitor.powerNotifier = IO_OBJECT_NULL;
}

}  // namespace

void FnKeyMonitor::startMonitoring() {
  if (!AXIsProcessTrusted()) {
    status_line::write(status_line::kNoAccessibilityPermission);
    return;
  }
  if (!installTap(*this)) {
    status_line::write(status_line::kEventTapFailed);
    return;
  }
  watchedMonitor = this;
  registerForSystemPower(*this);
  status_line::write(status_line::kMonitoringStarted);
  CFRunLoopRun();
}

void FnKeyMonitor::stopMonitoring() {
  if (watchedMonitor == this) watchedMonitor = nullptr;
  if (eventTap != nullptr) {
    CGEventTapEnable(eventTap, false);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), runLoopSource, kCFRunLoopCommonModes);
    CFRelease(runLoopSource);
    CFRelease(eventTap);
    eventTap = nullptr;
    runLoopSource = nullptr;
  }
  if (powerConnection != IO_OBJECT_NULL) unregisterForSystemPower(*this);
  CFRunLoopStop(CFRunLoopGetCurrent());
}

CGEventRef eventCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void* userInfo) {
  if (type == kCGEventFlagsChanged) {
    writeFnLevel(CGEventGetFlags(event));
  } else if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    // The system turns off a tap whose callback was too slow (a reader that fell behind) and
    // says so once; without this the monitor would go silent for good. The event that comes
    // with the notice is no real event, so nothing is read from it. A tap already torn down
    // stays down.
    auto* monitor = static_cast<FnKeyMonitor*>(userInfo);
    if (monitor->eventTap != nullptr) {
      CGEventTapEnable(monitor->eventTap, true);
      writeCurrentFnLevel();
    }
  }
  return event;
}
