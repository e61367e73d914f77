// The event object a tap hands to its callback.
#pragma once

#include "CFObject.h"
#include "linux_platform/CoreGraphics.h"

struct LinuxPlatformEvent {
  linux_platform::CFObject object;
  CGEventType type;
  CGEventFlags flags;
};

namespace linux_platform {

CGEventRef createEvent();

}  // namespace linux_platform
