#include "TapRequest.h"

#include <chrono>

#include "EventTap.h"
#include "InputFolder.h"
#include "KeyEventTap.h"
#include "LoginSession.h"

namespace linux_platform {

bool isSupportedTapRequest(CGEventTapLocation location, CGEventTapPlacement placement,
                           CGEventTapOptions options, CGEventMask eventsOfInterest,
                           CGEventTapCallBack callback) {
  return location == kCGSessionEventTap && placement == kCGHeadInsertEventTap &&
         options == kCGEventTapOptionDefault &&
         eventsOfInterest == CGEventMaskBit(kCGEventFlagsChanged) && callback != nullptr;
}

bool isKeyEventTapRequest(CGEventTapLocation location, CGEventTapPlacement placement,
                          CGEventTapOptions options, CGEventMask eventsOfInterest,
                          CGEventTapCallBack callback) {
  constexpr CGEventMask kKeyEvents =
      CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp);
  return location == kCGSessionEventTap &&
         (placement == kCGHeadInsertEventTap || placement == kCGTailAppendEventTap) &&
         options == kCGEventTapOptionDefault && eventsOfInterest != 0 &&
         (eventsOfInterest & ~kKeyEvents) == 0 && callback != nullptr;
}

CFMachPortRef createRequestedTap(CGEventTapLocation location, CGEventTapPlacement placement,
                                 CGEventTapOptions options, CGEventMask eventsOfInterest,
                                 CGEventTapCallBack callback, void* userInfo) {
  if (isKeyEventTapRequest(location, placement, options, eventsOfInterest, callback)) {
    return createKeyEventTap(kInputFolder);
  }
  if (!isSupportedTapRequest(location, placement, options, eventsOfInterest, callback)) {
    return nullptr;
  }
  switch (LoginSession::ofThisProcess().state()) {
    case LoginSession::State::Ended: return nullptr;
    case LoginSession::State::Away:
      // Another session is in front (or none of the user's is): nothing of its keyboards is
      // this session's to hear.
      return EventTap::createDeaf(callback, userInfo);
    case LoginSession::State::None:
    case LoginSession::State::Active: break;
  }
  return EventTap::create(kInputFolder, callback, userInfo, std::chrono::seconds(1),
                          LoginSession::ofThisProcess().seats());
}

}  // namespace linux_platform
