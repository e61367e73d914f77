// The Quartz Event Services calls, each handed to the part that does the work: which tap a
// request gets to TapRequest, a tap's own calls to EventTap, the session to ConsoleSession, the
// permission to post to the trust test.
#include "linux_platform/CoreGraphics.h"

#include "ConsoleSession.h"
#include "Event.h"
#include "EventTap.h"
#include "InputFolder.h"
#include "Misuse.h"
#include "TapRequest.h"
#include "Trust.h"

using linux_platform::EventTap;

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
  return linux_platform::createRequestedTap(tap, place, options, eventsOfInterest, callback,
                                            userInfo);
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) { EventTap::fromRef(tap).setEnabled(enable); }

bool CGEventTapIsEnabled(CFMachPortRef tap) { return EventTap::fromRef(tap).enabled(); }

CGEventFlags CGEventGetFlags(CGEventRef event) {
  if (event == nullptr) linux_platform::abortOnMisuse("CGEventGetFlags with a NULL event");
  return event->flags;
}

bool CGPreflightPostEventAccess(void) {
  return linux_platform::canOpenEveryKeyboard(linux_platform::kInputFolder);
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  if (event == nullptr) {
    linux_platform::abortOnMisuse("CGEventGetIntegerValueField with a NULL event");
  }
  return field == kCGKeyboardEventKeycode ? event->keyCode : 0;
}

CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
  return stateID == kCGEventSourceStatePrivate ? 0 : EventTap::currentSessionFlags();
}

CFDictionaryRef CGSessionCopyCurrentDictionary(void) {
  return linux_platform::copyConsoleSession();
}
