#include "FnKeyMonitor.h"

#include "FnRule.h"
#include "StatusLine.h"

namespace {

// The monitor whose running tap is watched for invalidation. The invalidation callback is told
// only the port, so it finds the monitor here (there is one per process); null while a tap is
// being replaced or torn down, so that a port dying meanwhile starts nothing.
FnKeyMonitor* watchedMonitor = nullptr;

void say(FnKeyMonitor& monitor, FnLevel level) {
  if (level == FnLevel::Unsaid) return;
  monitor.lastFnLevel = level;
  monitor.output.say(level == FnLevel::Down ? standard_output::kFnKeyDown
                                            : standard_output::kFnKeyUp);
}

void reportFlagsChanged(FnKeyMonitor& monitor, CGEventRef event) {
  int64_t keyCode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
  CGEventFlags flags = CGEventGetFlags(event);
  say(monitor, fn_rule::afterFlagsChanged(monitor.lastFnLevel, keyCode, flags));
}

void sayLevelAfterGap(FnKeyMonitor& monitor) {
  say(monitor, fn_rule::afterGap(monitor.lastFnLevel,
                                 CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState)));
}

void tapInvalidated(CFMachPortRef port, void* info);

// Creates a tap, puts its source on the main run loop, enables it and watches its port. False,
// with nothing held, when the system gives no tap, no source, or a port already dead.
bool createTap(FnKeyMonitor& monitor, CFMachPortRef& tap, CFRunLoopSourceRef& source) {
  tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                         CGEventMaskBit(kCGEventFlagsChanged), eventCallback, &monitor);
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

// Takes a disabled tap out: off the run loop, and invalidated, since only that removes it from
// the system (a disabled tap stays registered while anything holds its port); its death is not
// watched then, so that it starts nothing. Then both are released.
void removeDisabledTap(CFMachPortRef tap, CFRunLoopSourceRef source) {
  CFMachPortSetInvalidationCallBack(tap, nullptr);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CFMachPortInvalidate(tap);
  CFRelease(source);
  CFRelease(tap);
}

void retireTap(CFMachPortRef tap, CFRunLoopSourceRef source) {
  CGEventTapEnable(tap, false);
  removeDisabledTap(tap, source);
}

// The monitor's own tap, if it has one, disabled unless the callback that ends the monitor did
// that, and removed; its death is no longer watched.
void giveUpTap(FnKeyMonitor& monitor) {
  if (watchedMonitor == &monitor) watchedMonitor = nullptr;
  if (monitor.eventTap == nullptr) return;
  if (!monitor.ending) CGEventTapEnable(monitor.eventTap, false);
  removeDisabledTap(monitor.eventTap, monitor.runLoopSource);
  monitor.eventTap = nullptr;
  monitor.runLoopSource = nullptr;
}

// Everything of the teardown but the loop's stop.
void tearDown(FnKeyMonitor& monitor) {
  giveUpTap(monitor);
  monitor.notices.stopObserving();
  monitor.outputEnd.stopWatching();
}

// The callback runs inside CG's handler, and what that does with the tap after the callback
// returns is not public: the callback only disables the tap and stops the loop, and the tap is
// given up once the loop has returned. Nothing else the loop runs meanwhile may act.
void endFromCallback(FnKeyMonitor& monitor) {
  watchedMonitor = nullptr;
  monitor.ending = true;
  CGEventTapEnable(monitor.eventTap, false);
  CFRunLoopStop(CFRunLoopGetMain());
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

// The system killed the tap without a notice: its source leaves the run loop, and a new tap
// takes its place; or, when none can be had (trust revoked, say), the run loop ends and with
// it the process, so that the parent sees the helper end instead of a helper that runs deaf.
void replaceDeadTap(FnKeyMonitor& monitor) {
  watchedMonitor = nullptr;
  CFRunLoopRemoveSource(CFRunLoopGetMain(), monitor.runLoopSource, kCFRunLoopCommonModes);
  CFRelease(monitor.runLoopSource);
  CFRelease(monitor.eventTap);
  monitor.eventTap = nullptr;
  monitor.runLoopSource = nullptr;
  if (!createTap(monitor, monitor.eventTap, monitor.runLoopSource)) {
    monitor.stopMonitoring();
    return;
  }
  watchedMonitor = &monitor;
  sayLevelAfterGap(monitor);
}

// CF calls this on the main run loop's thread for a port that died, and from inside
// CFMachPortInvalidate for one invalidated on purpose; the monitor's own invalidations clear
// the callback first.
void tapInvalidated(CFMachPortRef port, void*) {
  if (watchedMonitor != nullptr && port == watchedMonitor->eventTap) {
    replaceDeadTap(*watchedMonitor);
  }
}

}  // namespace

void FnKeyMonitor::startMonitoring() {
  if (!AXIsProcessTrusted()) {
    standard_output::writeWholeLine(standard_output::kNoAccessibilityPermission);
    return;
  }
  if (!createTap(*this, eventTap, runLoopSource)) {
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
  if (!output.start() || !outputEnd.watch(output.stoppedDescriptor())) {
    output.finish();
    giveUpTap(*this);
    standard_output::writeWholeLine(standard_output::kEventTapFailed);
    return;
  }
  watchedMonitor = this;
  notices.observe();
  output.say(standard_output::kMonitoringStarted);
  CFRunLoopRun();
  if (ending) tearDown(*this);
  output.finish();
}

void FnKeyMonitor::stopMonitoring() {
  tearDown(*this);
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
  if (!createTap(*this, tap, source)) {
    stopMonitoring();
    return;
  }
  if (eventTap != nullptr) retireTap(eventTap, runLoopSource);
  eventTap = tap;
  runLoopSource = source;
  watchedMonitor = this;
  sayLevelAfterGap(*this);
}

void FnKeyMonitor::leaveConsole() {
  if (ending || eventTap == nullptr) return;
  giveUpTap(*this);
  // Nothing of this session can be held while it is away.
  if (lastFnLevel == FnLevel::Down) say(*this, FnLevel::Up);
}

CGEventRef eventCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void* userInfo) {
  auto& monitor = *static_cast<FnKeyMonitor*>(userInfo);
  if (type == kCGEventFlagsChanged) {
    reportFlagsChanged(monitor, event);
  } else if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    // The system turns off a tap whose callback was too slow (a reader that fell behind) and
    // says so once; without this the monitor would go silent for good. The event that comes
    // with the notice is no real event, so nothing is read from it. A tap torn down or given up
    // while the session is away stays down.
    if (monitor.eventTap == nullptr || monitor.ending) return event;
    if (systemStillAllowsTheTap()) {
      CGEventTapEnable(monitor.eventTap, true);
      sayLevelAfterGap(monitor);
    } else {
      // A process that has lost Accessibility keeps its active tap in the session's chain,
      // where each event waits for it until it times out again: enabled anew, it would stall
      // the user's input at every modifier change. It ends instead, and its parent sees that.
      endFromCallback(monitor);
    }
  }
  return event;
}
