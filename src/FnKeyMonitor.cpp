#include "FnKeyMonitor.h"

#include "ModifierKeyCodes.h"
#include "StatusLine.h"

namespace {

// The monitor whose running tap is watched for invalidation. The invalidation callback is told
// only the port, so it finds the monitor here (there is one per process); null while a tap is
// being replaced or torn down, so that a port dying meanwhile starts nothing.
FnKeyMonitor* watchedMonitor = nullptr;

bool hasFnBit(CGEventFlags flags) { return (flags & kCGEventFlagMaskSecondaryFn) != 0; }

void sayFnLevel(FnKeyMonitor& monitor, bool fnDown) {
  monitor.lastFnLevel = fnDown ? FnLevel::Down : FnLevel::Up;
  status_line::write(fnDown ? status_line::kFnKeyDown : status_line::kFnKeyUp);
}

// The Fn bit is set while any function key is down (arrows, F keys, navigation keys), and has
// been seen to stay raised after one is released. A change of another modifier key therefore
// says again the level said last; only a change that can be Fn's is read from the bit. Before
// any line about Fn there is no level to repeat, and the bit on another modifier's change can
// confirm only a release: it says Fn up when clear and nothing when set.
void reportFlagsChanged(FnKeyMonitor& monitor, CGEventRef event) {
  int64_t keyCode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
  if (!modifier_key_code::isModifierOtherThanFn(keyCode)) {
    sayFnLevel(monitor, hasFnBit(CGEventGetFlags(event)));
  } else if (monitor.lastFnLevel != FnLevel::Unsaid) {
    sayFnLevel(monitor, monitor.lastFnLevel == FnLevel::Down);
  } else if (!hasFnBit(CGEventGetFlags(event))) {
    sayFnLevel(monitor, false);
  }
}

// Whatever passed while the tap was off or gone never reached it. The session's Fn bit can
// confirm a release that happened meanwhile, but cannot tell a held Fn from an arrow: so it
// says Fn up when the bit is clear, Fn down again when the bit agrees with the level said last,
// and nothing otherwise. A press made during the gap is missed, never invented.
void sayLevelAfterGap(FnKeyMonitor& monitor) {
  if (!hasFnBit(CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState))) {
    sayFnLevel(monitor, false);
  } else if (monitor.lastFnLevel == FnLevel::Down) {
    sayFnLevel(monitor, true);
  }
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

// Takes a living tap out: disabled, off the run loop, and invalidated, since only that removes
// it from the system (a disabled tap stays registered while anything holds its port); its
// death is not watched then, so that it starts nothing. Then both are released.
void retireTap(CFMachPortRef tap, CFRunLoopSourceRef source) {
  CGEventTapEnable(tap, false);
  CFMachPortSetInvalidationCallBack(tap, nullptr);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  CFMachPortInvalidate(tap);
  CFRelease(source);
  CFRelease(tap);
}

// The monitor's own tap, if it has one, retired; its death is no longer watched.
void giveUpTap(FnKeyMonitor& monitor) {
  if (watchedMonitor == &monitor) watchedMonitor = nullptr;
  if (monitor.eventTap == nullptr) return;
  retireTap(monitor.eventTap, monitor.runLoopSource);
  monitor.eventTap = nullptr;
  monitor.runLoopSource = nullptr;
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

// A tap may stop receiving after a wake while it still says it is valid and enabled, so every
// wake gets a new one, and so does a session back on the console. It is on the run loop before
// the old one, if any, goes, and both are handled in this one callout, so no event can reach
// both.
void renewTap(FnKeyMonitor& monitor) {
  watchedMonitor = nullptr;
  CFMachPortRef tap;
  CFRunLoopSourceRef source;
  if (!createTap(monitor, tap, source)) {
    monitor.stopMonitoring();
    return;
  }
  if (monitor.eventTap != nullptr) retireTap(monitor.eventTap, monitor.runLoopSource);
  monitor.eventTap = tap;
  monitor.runLoopSource = source;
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

// Around sleep the system may disable the tap, or kill its port, without a notice.
void systemPowerChanged(void* refcon, io_service_t, uint32_t messageType, void* messageArgument) {
  auto& monitor = *static_cast<FnKeyMonitor*>(refcon);
  if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep) {
    // Unanswered, these hold up sleep for 30 seconds.
    IOAllowPowerChange(monitor.powerConnection, reinterpret_cast<intptr_t>(messageArgument));
  } else if (messageType == kIOMessageSystemHasPoweredOn && monitor.eventTap != nullptr) {
    renewTap(monitor);
  }
}

// Without the registration a wake goes unnoticed; the tap reports all the same.
void registerForSystemPower(FnKeyMonitor& monitor) {
  monitor.powerConnection = IORegisterForSystemPower(&monitor, &monitor.powerNotificationPort,
                                                     systemPowerChanged, &monitor.powerNotifier);
  if (monitor.powerConnection == IO_OBJECT_NULL) return;
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(monitor.powerNotificationPort);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
}

// Only a session known to be away counts as away: one whose dictionary or key is missing is on
// the console.
bool sessionIsOnConsole() {
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) return true;
  bool away = CFDictionaryGetValue(session, kCGSessionOnConsoleKey) == kCFBooleanFalse;
  CFRelease(session);
  return !away;
}

// With fast user switching, an active tap of a session that has left the console has been seen
// to hold up the front session's events, and a session tap to be dead once the user is back.
// So a session that leaves gives up its tap, and one on the console gets a new tap, whether it
// was away or not (a switch away and back can come as two notices that both find it here).
void consoleSessionChanged(CFNotificationCenterRef, void* observer, CFNotificationName,
                           const void*, CFDictionaryRef) {
  auto& monitor = *static_cast<FnKeyMonitor*>(observer);
  if (sessionIsOnConsole()) {
    renewTap(monitor);
    return;
  }
  if (monitor.eventTap == nullptr) return;
  giveUpTap(monitor);
  // Nothing of this session can be held while it is away.
  if (monitor.lastFnLevel == FnLevel::Down) sayFnLevel(monitor, false);
}

// The Darwin center delivers on the main run loop. It ignores the object and the suspension
// behaviour, for which it asks null and 0.
void observeConsoleSession(FnKeyMonitor& monitor) {
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), &monitor,
                                  consoleSessionChanged, CFSTR(kCGNotifyGUIConsoleSessionChanged),
                                  nullptr, CFNotificationSuspensionBehavior{});
  monitor.observesConsoleSession = true;
}

void stopObservingConsoleSession(FnKeyMonitor& monitor) {
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), &monitor,
                                     CFSTR(kCGNotifyGUIConsoleSessionChanged), nullptr);
  monitor.observesConsoleSession = false;
}

void unregisterForSystemPower(FnKeyMonitor& monitor) {
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(monitor.powerNotificationPort);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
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
  if (!createTap(*this, eventTap, runLoopSource)) {
    status_line::write(status_line::kEventTapFailed);
    return;
  }
  watchedMonitor = this;
  registerForSystemPower(*this);
  observeConsoleSession(*this);
  status_line::write(status_line::kMonitoringStarted);
  CFRunLoopRun();
}

void FnKeyMonitor::stopMonitoring() {
  giveUpTap(*this);
  if (powerConnection != IO_OBJECT_NULL) unregisterForSystemPower(*this);
  if (observesConsoleSession) stopObservingConsoleSession(*this);
  CFRunLoopStop(CFRunLoopGetMain());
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
    if (monitor.eventTap == nullptr) return event;
    if (AXIsProcessTrusted()) {
      CGEventTapEnable(monitor.eventTap, true);
      sayLevelAfterGap(monitor);
    } else {
      // A process that has lost Accessibility keeps its active tap in the session's chain,
      // where each event waits for it until it times out again: enabled anew, it would stall
      // the user's input at every modifier change. It ends instead, and its parent sees that.
      monitor.stopMonitoring();
    }
  }
  return event;
}
