// Which tap a request gets: one that asks for key events, none while the login session has
// ended, a deaf one while it is away, else the tap over the input folder.
#pragma once

#include "linux_platform/CoreGraphics.h"

namespace linux_platform {

// What the tap over the input folder can be: an active tap at the head of the session's taps,
// for flags-changed events only (the only events it makes), with a callback.
bool isSupportedTapRequest(CGEventTapLocation location, CGEventTapPlacement placement,
                           CGEventTapOptions options, CGEventMask eventsOfInterest,
                           CGEventTapCallBack callback);
// An active session tap, at the head or the tail, whose mask holds key-down and key-up events
// and nothing else, with a callback.
bool isKeyEventTapRequest(CGEventTapLocation location, CGEventTapPlacement placement,
                          CGEventTapOptions options, CGEventMask eventsOfInterest,
                          CGEventTapCallBack callback);

// The tap for the request, with one reference, or null when it is not one that any tap here
// serves or none may be had.
CFMachPortRef createRequestedTap(CGEventTapLocation location, CGEventTapPlacement placement,
                                 CGEventTapOptions options, CGEventMask eventsOfInterest,
                                 CGEventTapCallBack callback, void* userInfo);

}  // namespace linux_platform
