// The Quartz calls of event taps: which tap a request gets (one that asks for key events, none
// while the login session has ended, a deaf one while it is away, else the tap over the input
// folder), and the calls on a tap's port, forwarded to it.
#include <chrono>

#include "EventTap.h"
#include "InputFolder.h"
#include "KeyEventTap.h"
#include "LoginSession.h"
#include "linux_platform/CoreGraphics.h"

using linux_platform::EventTap;

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) {
  if (linux_platform::isKeyEventTapRequest(tap, place, options, eventsOfInterest, callback)) {
    return linux_platform::createKeyEventTap(linux_platform::kInputFolder);
  }
  if (!linux_platform::isSupportedTapRequest(tap, place, options, eventsOfInterest, callback)) {
    return nullptr;
  }
  switch (linux_platform::LoginSession::ofThisProcess().state()) {
    case linux_platform::LoginSession::State::Ended:
      return nullptr;
    case linux_platform::LoginSession::State::Away:
      // Another session is in front (or none of the user's is): nothing of its keyboards is
      // this session's to hear.
      return EventTap::createDeaf(callback, userInfo);
    case linux_platform::LoginSession::State::None:
    case linux_platform::LoginSession::State::Active:
      break;
  }
  return EventTap::create(linux_platform::kInputFolder, callback, userInfo, std::chrono::seconds(1),
                          linux_platform::LoginSession::ofThisProcess().seats());
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) { EventTap::fromRef(tap).setEnabled(enable); }

bool CGEventTapIsEnabled(CFMachPortRef tap) { return EventTap::fromRef(tap).enabled(); }

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  EventTap::fromRef(port).setInvalidationCallback(callout);
}

Boolean CFMachPortIsValid(CFMachPortRef port) { return EventTap::fromRef(port).valid(); }

void CFMachPortInvalidate(CFMachPortRef port) { EventTap::fromRef(port).invalidate(); }

CGEventFlags CGEventSourceFlagsState(CGEventSourceStateID stateID) {
  return stateID == kCGEventSourceStatePrivate ? 0 : EventTap::currentSessionFlags();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  return EventTap::fromRef(port).runLoopSource();
}
