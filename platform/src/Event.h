// The event object a tap hands to its callback.
#pragma once

#include "CFObject.h"
#include "linux_platform/CoreGraphics.h"

struct LinuxPlatformEvent {
  linux_platform::CFObject object;
  CGEventType type;
  CGEventFlags flags;
  // The virtual key code of the key whose change made the event, or 0.
  int64_t keyCode;
};

namespace linux_platform {

CGEventRef createEvent();

}  // namespace linux_platform
