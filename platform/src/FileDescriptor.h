// A descriptor watched on a run loop for something to read, or its end: the loop's epoll set
// waits for it only while the read callback is enabled, so a descriptor nobody waits on costs
// nothing.
#pragma once

#include "RunLoop.h"

namespace linux_platform {

// A watched descriptor with one reference that calls `callout` with the info of `context`
// (none when null), retained through the context's own function while it lives.
CFFileDescriptorRef createWatchedDescriptor(int fd, bool closeOnInvalidate,
                                            CFFileDescriptorCallBack callout,
                                            const CFFileDescriptorContext* context);
// One call of the callout when `f` is next readable or at its end; nothing once invalidated.
void enableReadCallBack(CFFileDescriptorRef f);
void invalidateDescriptor(CFFileDescriptorRef f);
// The descriptor's one source, with a new reference.
CFRunLoopSourceRef descriptorSource(CFFileDescriptorRef f);

}  // namespace linux_platform
