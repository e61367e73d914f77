#include "KeyEventTap.h"

#include "EventTap.h"
#include "Trust.h"

namespace linux_platform {

namespace {

// The tap's own events are flags-changed ones, which a key-event tap does not ask for.
CGEventRef passOnUnasked(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

}  // namespace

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

CFMachPortRef createKeyEventTap(const std::string& inputFolder) {
  // An untrusted process's key bits are cleared, and an empty mask gives no tap.
  if (!canOpenEveryKeyboard(inputFolder)) return nullptr;
  return EventTap::createDeaf(passOnUnasked, nullptr);
}

}  // namespace linux_platform
