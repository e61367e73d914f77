#include "FnKeyMonitor.h"

#include "StatusLine.h"

namespace {

void writeFnLevel(CGEventFlags flags) {
  bool fnDown = (flags & kCGEventFlagMaskSecondaryFn) != 0;
  status_line::write(fnDown ? status_line::kFnKeyDown : status_line::kFnKeyUp);
}

}  // namespace

void FnKeyMonitor::startMonitoring() {
  if (!AXIsProcessTrusted()) {
    status_line::write(status_line::kNoAccessibilityPermission);
    return;
  }
  eventTap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                              CGEventMaskBit(kCGEventFlagsChanged), eventCallback, this);
  if (eventTap == nullptr) {
    status_line::write(status_line::kEventTapFailed);
    return;
  }
  runLoopSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, eventTap, 0);
  if (runLoopSource == nullptr) {
    // A tap that cannot reach a run loop would never report: give it back and say so.
    CFRelease(eventTap);
    eventTap = nullptr;
    status_line::write(status_line::kEventTapFailed);
    return;
  }
  CFRunLoopAddSource(CFRunLoopGetCurrent(), runLoopSource, kCFRunLoopCommonModes);
  CGEventTapEnable(eventTap, true);
  status_line::write(status_line::kMonitoringStarted);
  CFRunLoopRun();
}

void FnKeyMonitor::stopMonitoring() {
  if (eventTap != nullptr) {
    CGEventTapEnable(eventTap, false);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), runLoopSource, kCFRunLoopCommonModes);
    CFRelease(runLoopSource);
    CFRelease(eventTap);
    eventTap = nullptr;
    runLoopSource = nullptr;
  }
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
      // Whatever passed while the tap was off never reached it (a release of Fn among it):
      // say the level that holds now.
      writeFnLevel(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState));
    }
  }
  return event;
}
