#include "SystemNotices.h"

#include "FnKeyMonitor.h"

namespace {

// Long enough for the session's dictionary to have caught up with a switch, short enough that
// a tap held while away, or missing once back, is soon put right.
constexpr CFTimeInterval kSecondReadingDelay = 1.0;

// Around sleep the system may disable the tap, or kill its port, without a notice.
void systemPowerChanged(void* refcon, io_service_t, uint32_t messageType, void* messageArgument) {
  auto& monitor = *static_cast<FnKeyMonitor*>(refcon);
  if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep) {
    // Unanswered, these hold up sleep for 30 seconds.
    IOAllowPowerChange(monitor.notices.powerConnection,
                       reinterpret_cast<intptr_t>(messageArgument));
  } else if (messageType == kIOMessageSystemHasPoweredOn && monitor.eventTap != nullptr) {
    monitor.renewTap();
  }
}

// Without the registration a wake goes unnoticed; the tap reports all the same.
void registerForSystemPower(SystemNotices& notices) {
  notices.powerConnection =
      IORegisterForSystemPower(&notices.monitor, &notices.powerNotificationPort,
                               systemPowerChanged, &notices.powerNotifier);
  if (notices.powerConnection == IO_OBJECT_NULL) return;
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(notices.powerNotificationPort);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
}

void unregisterForSystemPower(SystemNotices& notices) {
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(notices.powerNotificationPort);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  IODeregisterForSystemPower(&notices.powerNotifier);
  IOServiceClose(notices.powerConnection);
  IONotificationPortDestroy(notices.powerNotificationPort);
  notices.powerConnection = IO_OBJECT_NULL;
  notices.powerNotificationPort = nullptr;
  notices.powerNotifier = IO_OBJECT_NULL;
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
void actOnConsoleSession(FnKeyMonitor& monitor) {
  if (sessionIsOnConsole()) {
    monitor.renewTap();
  } else {
    monitor.leaveConsole();
  }
}

void endSecondReading(SystemNotices& notices) {
  CFRunLoopTimerInvalidate(notices.secondReading);
  CFRelease(notices.secondReading);
  notices.secondReading = nullptr;
}

void secondReadingDue(CFRunLoopTimerRef, void* info) {
  auto& monitor = *static_cast<FnKeyMonitor*>(info);
  endSecondReading(monitor.notices);
  actOnConsoleSession(monitor);
}

// Nothing says that the session's dictionary holds the new value when the notice comes, and
// notices may be coalesced: the session is read again a second after the latest one. Without a
// timer there is only the notice's own reading.
void scheduleSecondReading(SystemNotices& notices) {
  CFAbsoluteTime due = CFAbsoluteTimeGetCurrent() + kSecondReadingDelay;
  if (notices.secondReading != nullptr) {
    CFRunLoopTimerSetNextFireDate(notices.secondReading, due);
    return;
  }
  CFRunLoopTimerContext context{0, &notices.monitor, nullptr, nullptr, nullptr};
  notices.secondReading =
      CFRunLoopTimerCreate(kCFAllocatorDefault, due, 0, 0, 0, secondReadingDue, &context);
  if (notices.secondReading == nullptr) return;
  CFRunLoopAddTimer(CFRunLoopGetMain(), notices.secondReading, kCFRunLoopCommonModes);
}

// The timer is due before the reading acts, so that a teardown the reading causes drops it.
void consoleSessionChanged(CFNotificationCenterRef, void* observer, CFNotificationName,
                           const void*, CFDictionaryRef) {
  auto& monitor = *static_cast<FnKeyMonitor*>(observer);
  if (monitor.ending) return;
  scheduleSecondReading(monitor.notices);
  actOnConsoleSession(monitor);
}

// The Darwin center delivers on the main run loop. It ignores the object and the suspension
// behaviour, for which it asks null and 0.
void observeConsoleSession(SystemNotices& notices) {
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), &notices.monitor,
                                  consoleSessionChanged, CFSTR(kCGNotifyGUIConsoleSessionChanged),
                                  nullptr, CFNotificationSuspensionBehavior{});
  notices.observesConsoleSession = true;
}

void stopObservingConsoleSession(SystemNotices& notices) {
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(),
                                     &notices.monitor, CFSTR(kCGNotifyGUIConsoleSessionChanged),
                                     nullptr);
  notices.observesConsoleSession = false;
  if (notices.secondReading != nullptr) endSecondReading(notices);
}

}  // namespace

void SystemNotices::observe() {
  registerForSystemPower(*this);
  observeConsoleSession(*this);
}

void SystemNotices::stopObserving() {
  if (powerConnection != IO_OBJECT_NULL) unregisterForSystemPower(*this);
  if (observesConsoleSession) stopObservingConsoleSession(*this);
}
