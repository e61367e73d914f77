// Registration for the system's sleep and wake messages. Nothing on this system sends them to
// an evdev reader, which keeps its descriptors across suspend: the port's source watches no
// descriptor and never fires.
#pragma once

#include "linux_platform/IOKit.h"

namespace linux_platform {

// A notification port, with one reference, and its source, which holds the port.
IONotificationPortRef createPowerPort();
// A number for a connection or a notifier, never IO_OBJECT_NULL, and never given out before.
io_object_t newPowerObject();
CFRunLoopSourceRef powerPortSource(IONotificationPortRef port);
// Gives up the port and its source: the port goes with the last of the two.
void destroyPowerPort(IONotificationPortRef port);

}  // namespace linux_platform
