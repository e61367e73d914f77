// Which tap a request gets: one that asks for key events, none while the login session has
// ended, a deaf one while it is away, else the tap over the input folder.
#pragma once

#include "linux_platform/CoreGraphics.h"

namespace linux_platform {

// The tap for the request, with one reference, or null when it is not one that any tap here
// serves or none may be had.
CFMachPortRef createRequestedTap(CGEventTapLocation location, CGEventTapPlacement placement,
                                 CGEventTapOptions options, CGEventMask eventsOfInterest,
                                 CGEventTapCallBack callback, void* userInfo);

}  // namespace linux_platform
