#include "TapRequest.h"

#include <chrono>

#include "EventTap.h"
#include "InputFolder.h"
#include "KeyEventTap.h"
#include "LoginSession.h"

namespace linux_platform {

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
    case LoginSession::State::Ended:
      return nullptr;
    case LoginSession::State::Away:
      // Another session is in front (or none of the user's is): nothing of its keyboards is
      // this session's to hear.
      return EventTap::createDeaf(callback, userInfo);
    case LoginSession::State::None:
    case LoginSession::State::Active:
      break;
  }
  return EventTap::create(kInputFolder, callback, userInfo, std::chrono::seconds(1));
}

}  // namespace linux_platform
