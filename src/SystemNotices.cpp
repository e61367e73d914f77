#include "SystemNotices.h"

namespace {

// Long enough for the session's dictionary to have caught up with a switch, short enough that
// a tap held while away, or missing once back, is soon put right.
constexpr CFTimeInterval kSecondReadingDelay = 1.0;

// Only a session known to be away counts as away: one whose dictionary or key is missing is on
// the console.
bool sessionIsOnConsole() {
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) return true;
  bool away = CFDictionaryGetValue(session, kCGSessionOnConsoleKey) == kCFBooleanFalse;
  CFRelease(session);
  return !away;
}

}  // namespace

// Around sleep the system may disable the tap, or kill its port, without a notice.
void SystemNotices::systemPowerChanged(void* refcon, io_service_t, uint32_t messageType,
                                       void* messageArgument) {
  auto& notices = *static_cast<SystemNotices*>(refcon);
  if (messageType == kIOMessageCanSystemSleep || messageType == kIOMessageSystemWillSleep) {
    // Unanswered, these hold up sleep for 30 seconds.
    IOAllowPowerChange(notices.powerConnection_, reinterpret_cast<intptr_t>(messageArgument));
  } else if (messageType == kIOMessageSystemHasPoweredOn &&
             notices.monitor_.holdsTap(notices.monitor_.monitor)) {
    notices.monitor_.renewTap(notices.monitor_.monitor);
  }
}

// Without the registration a wake goes unnoticed; the tap reports all the same.
void SystemNotices::registerForSystemPower() {
  powerConnection_ =
      IORegisterForSystemPower(this, &powerNotificationPort_, systemPowerChanged, &powerNotifier_);
  if (powerConnection_ == IO_OBJECT_NULL) return;
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(powerNotificationPort_);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
}

void SystemNotices::unregisterForSystemPower() {
  CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(powerNotificationPort_);
  CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopCommonModes);
  IODeregisterForSystemPower(&powerNotifier_);
  IOServiceClose(powerConnection_);
  IONotificationPortDestroy(powerNotificationPort_);
  powerConnection_ = IO_OBJECT_NULL;
  powerNotificationPort_ = nullptr;
  powerNotifier_ = IO_OBJECT_NULL;
}

// With fast user switching, an active tap of a session that has left the console has been seen
// to hold up the front session's events, and a session tap to be dead once the user is back.
// So a session that leaves gives up its tap, and one on the console gets a new tap, whether it
// was away or not (a switch away and back can come as two notices that both find it here).
void SystemNotices::actOnConsoleSession() {
  if (sessionIsOnConsole()) {
    monitor_.renewTap(monitor_.monitor);
  } else {
    monitor_.leaveConsole(monitor_.monitor);
  }
}

void SystemNotices::endSecondReading() {
  CFRunLoopTimerInvalidate(secondReading_);
  CFRelease(secondReading_);
  secondReading_ = nullptr;
}

void SystemNotices::secondReadingDue(CFRunLoopTimerRef, void* info) {
  auto& notices = *static_cast<SystemNotices*>(info);
  notices.endSecondReading();
  notices.actOnConsoleSession();
}

// Nothing says that the session's dictionary holds the new value when the notice comes, and
// notices may be coalesced: the session is read again a second after the latest one. Without a
// timer there is only the notice's own reading.
void SystemNotices::scheduleSecondReading() {
  CFAbsoluteTime due = CFAbsoluteTimeGetCurrent() + kSecondReadingDelay;
  if (secondReading_ != nullptr) {
    CFRunLoopTimerSetNextFireDate(secondReading_, due);
    return;
  }
  CFRunLoopTimerContext context{0, this, nullptr, nullptr, nullptr};
  secondReading_ =
      CFRunLoopTimerCreate(kCFAllocatorDefault, due, 0, 0, 0, secondReadingDue, &context);
  if (secondReading_ == nullptr) return;
  CFRunLoopAddTimer(CFRunLoopGetMain(), secondReading_, kCFRunLoopCommonModes);
}

// The timer is due before the reading acts, so that a teardown the reading causes drops it.
void SystemNotices::consoleSessionChanged(CFNotificationCenterRef, void* observer,
                                          CFNotificationName, const void*, CFDictionaryRef) {
  auto& notices = *static_cast<SystemNotices*>(observer);
  if (notices.monitor_.isEnding(notices.monitor_.monitor)) return;
  notices.scheduleSecondReading();
  notices.actOnConsoleSession();
}

// The Darwin center delivers on the main run loop. It ignores the object and the suspension
// behaviour, for which it asks null and 0.
void SystemNotices::observeConsoleSession() {
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                  consoleSessionChanged, CFSTR(kCGNotifyGUIConsoleSessionChanged),
                                  nullptr, CFNotificationSuspensionBehavior{});
  observesConsoleSession_ = true;
}

void SystemNotices::stopObservingConsoleSession() {
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                     CFSTR(kCGNotifyGUIConsoleSessionChanged), nullptr);
  observesConsoleSession_ = false;
  if (secondReading_ != nullptr) endSecondReading();
}

void SystemNotices::observe() {
  registerForSystemPower();
  observeConsoleSession();
}

void SystemNotices::stopObserving() {
  if (powerConnection_ != IO_OBJECT_NULL) unregisterForSystemPower();
  if (observesConsoleSession_) stopObservingConsoleSession();
}
