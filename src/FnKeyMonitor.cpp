#include "FnKeyMonitor.h"

#include "FnRule.h"
#include "StatusLine.h"

namespace {

// The monitor whose running tap is watched for invalidation. The invalidation callback is told
// only the port, so it finds the monitor here (there is one per process); null while a tap is
// being replaced or torn down, so that a port dying meanwhile starts nothing.
FnKeyMonitor* watchedMonitor = nullptr;

// Takes a disabled tap out: off the run loop, and invalidated, since only that removes it from
// the system (a disabled tap stays registered while anything holds its port); its death is not
// watched then, so that it starts nothing. Then both are released.
void destroyDisabledTap(CFMachPortRef tap, CFRunLoopSourceRef source) {
  CFMachPortSetInvalidationCallBack(tap, nullptr);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CFMachPortInvalidate(tap);
  CFRelease(source);
  CFRelease(tap);
}

void disableAndDestroyTap(CFMachPortRef tap, CFRunLoopSourceRef source) {
  CGEventTapEnable(tap, false);
  destroyDisabledTap(tap, source);
}

// The callback of a tap made only to ask; it is never on a run loop, so it is never called.
CGEventRef passOn(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

// AXIsProcessTrusted() answers from a cache in the process and has been seen to say yes after
// the grant was removed, so the system is asked too: a session tap may receive key events only
// for a trusted process (CGEvent.h), the key bits are cleared otherwise, and an empty mask gives
// no tap. The tap asked for is at the tail, and is disabled and given up at once, never on a
// run loop, so that no key waits on it for longer than these few calls.
bool systemStillAllowsTheTap() {
  if (!AXIsProcessTrusted()) return false;
  CFMachPortRef probe =
      CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionDefault,
                       CGEventMaskBit(kCGEventKeyDown), passOn, nullptr);
  if (probe == nullptr) return false;
  CGEventTapEnable(probe, false);
  CFMachPortInvalidate(probe);
  CFRelease(probe);
  return true;
}

}  // namespace

SystemNotices::Monitor FnKeyMonitor::noticesMonitor() {
  return {this, [](void* monitor) { return static_cast<FnKeyMonitor*>(monitor)->ending; },
          [](void* monitor) { return static_cast<FnKeyMonitor*>(monitor)->eventTap != nullptr; },
          [](void* monitor) { static_cast<FnKeyMonitor*>(monitor)->renewTap(); },
          [](void* monitor) { static_cast<FnKeyMonitor*>(monitor)->leaveConsole(); }};
}

void FnKeyMonitor::say(std::optional<FnLevel> level) {
  if (!level) return;
  lastFnLevel = level;
  output.say(level == FnLevel::Down ? standard_output::kFnKeyDown : standard_output::kFnKeyUp);
}

void FnKeyMonitor::reportFlagsChanged(CGEventRef event) {
  int64_t keyCode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
  CGEventFlags flags = CGEventGetFlags(event);
  say(fn_rule::afterFlagsChanged(lastFnLevel, keyCode, flags));
}

void FnKeyMonitor::sayLevelAfterGap() {
  say(fn_rule::afterGap(lastFnLevel,
                        CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState)));
}

// Creates a tap, puts its source on the main run loop, enables it and watches its port. False,
// with nothing held, when the system gives no tap, no source, or a port already dead.
bool FnKeyMonitor::createTap(CFMachPortRef& tap, CFRunLoopSourceRef& source) {
  tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                         CGEventMaskBit(kCGEventFlagsChanged), eventCallback, this);
  if (tap == nullptr) return false;
  source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  if (source == nullptr) {
    // A tap that cannot reach a run loop would never report: give it back.
    CFRelease(tap);
    tap = nullptr;
    return false;
  }
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);
  CFMachPortSetInvalidationCallBack(tap, tapInvalidated);
  if (CFMachPortIsValid(tap)) return true;
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CFRelease(source);
  CFRelease(tap);
  tap = nullptr;
  source = nullptr;
  return false;
}

// The monitor's own tap, if it has one, disabled unless the callback that ends the monitor did
// that, and destroyed; its death is no longer watched.
void FnKeyMonitor::destroyHeldTap() {
  if (watchedMonitor == this) watchedMonitor = nullptr;
  if (eventTap == nullptr) return;
  if (!ending) CGEventTapEnable(eventTap, false);
  destroyDisabledTap(eventTap, runLoopSource);
  eventTap = nullptr;
  runLoopSource = nullptr;
}

// Everything of the teardown but the loop's stop.
void FnKeyMonitor::tearDown() {
  destroyHeldTap();
  notices.stopObserving();
  writerStop.stopObserving();
}

// The callback runs inside CG's handler, and what that does with the tap after the callback
// returns is not public: the callback only disables the tap and stops the loop, and the tap is
// destroyed once the loop has returned. Nothing else the loop runs meanwhile may act.
void FnKeyMonitor::endFromCallback() {
  watchedMonitor = nullptr;
  ending = true;
  CGEventTapEnable(eventTap, false);
  CFRunLoopStop(CFRunLoopGetMain());
}

// The system killed the tap without a notice: its source leaves the run loop, and a new tap
// takes its place; or, when none can be had (trust revoked, say), the run loop ends and with
// it the process, so that the parent sees the helper end instead of a helper that runs deaf.
void FnKeyMonitor::replaceDeadTap() {
  watchedMonitor = nullptr;
  CFRunLoopRemoveSource(CFRunLoopGetMain(), runLoopSource, kCFRunLoopCommonModes);
  CFRelease(runLoopSource);
  CFRelease(eventTap);
  eventTap = nullptr;
  runLoopSource = nullptr;
  if (!createTap(eventTap, runLoopSource)) {
    stopMonitoring();
    return;
  }
  watchedMonitor = this;
  sayLevelAfterGap();
}

// CF calls this on the main run loop's thread for a port that died, and from inside
// CFMachPortInvalidate for one invalidated on purpose; the monitor's own invalidations clear
// the callback first.
void FnKeyMonitor::tapInvalidated(CFMachPortRef port, void*) {
  if (watchedMonitor != nullptr && port == watchedMonitor->eventTap) {
    watchedMonitor->replaceDeadTap();
  }
}

void FnKeyMonitor::startMonitoring() {
  if (!AXIsProcessTrusted()) {
    standard_output::writeWholeLine(standard_output::kNoAccessibilityPermission);
    return;
  }
  if (!createTap(eventTap, runLoopSource)) {
    // AXIsProcessTrusted() has been seen to say yes while no active tap could be had and the
    // system denied the process the access behind it.
    standard_output::writeWholeLine(CGPreflightPostEventAccess()
                                        ? standard_output::kEventTapFailed
                                        : standard_output::kNoAccessibilityPermission);
    return;
  }
  // The writer, and the watch that ends monitoring when its reader has gone, are made only for a
  // tap, so that an error line costs what its write costs. The tap's events wait for the loop
  // meanwhile, and nothing here waits.
  if (!output.start() || !writerStop.observe(output.stoppedDescriptor())) {
    output.finish();
    destroyHeldTap();
    standard_output::writeWholeLine(standard_output::kEventTapFailed);
    return;
  }
  watchedMonitor = this;
  notices.observe();
  output.say(standard_output::kMonitoringStarted);
  CFRunLoopRun();
  if (ending) tearDown();
  output.finish();
}

void FnKeyMonitor::stopMonitoring() {
  tearDown();
  CFRunLoopStop(CFRunLoopGetMain());
}

// A tap may stop receiving after a wake while it still says it is valid and enabled, so every
// wake gets a new one, and so does a session back on the console. It is on the run loop before
// the old one, if any, goes, and both are handled in this one callout, so no event can reach
// both.
void FnKeyMonitor::renewTap() {
  if (ending) return;
  watchedMonitor = nullptr;
  CFMachPortRef tap;
  CFRunLoopSourceRef source;
  if (!createTap(tap, source)) {
    stopMonitoring();
    return;
  }
  if (eventTap != nullptr) disableAndDestroyTap(eventTap, runLoopSource);
  eventTap = tap;
  runLoopSource = source;
  watchedMonitor = this;
  sayLevelAfterGap();
}

void FnKeyMonitor::leaveConsole() {
  if (ending || eventTap == nullptr) return;
  destroyHeldTap();
  // Nothing of this session can be held while it is away.
  if (lastFnLevel == FnLevel::Down) say(FnLevel::Up);
}

CGEventRef eventCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void* userInfo) {
  auto& monitor = *static_cast<FnKeyMonitor*>(userInfo);
  if (type == kCGEventFlagsChanged) {
    monitor.reportFlagsChanged(event);
  } else if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    // The system turns off a tap whose callback was too slow (a reader that fell behind) and
    // says so once; without this the monitor would go silent for good. The event that comes
    // with the notice is no real event, so nothing is read from it. A tap torn down or given up
    // while the session is away stays down.
    if (monitor.eventTap == nullptr || monitor.ending) return event;
    if (systemStillAllowsTheTap()) {
      CGEventTapEnable(monitor.eventTap, true);
      monitor.sayLevelAfterGap();
    } else {
      // A process that has lost Accessibility keeps its active tap in the session's chain,
      // where each event waits for it until it times out again: enabled anew, it would stall
      // the user's input at every modifier change. It ends instead, and its parent sees that.
      monitor.endFromCallback();
    }
  }
  return event;
}
