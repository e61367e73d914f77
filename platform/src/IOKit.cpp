// The power-management calls, handed to SystemPower; the ones that would tell the system
// something have nobody to tell here, and succeed.
#include "linux_platform/IOKit.h"

#include "SystemPower.h"

io_connect_t IORegisterForSystemPower(void*, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback, io_object_t* notifier) {
  *thePortRef = linux_platform::createPowerPort();
  *notifier = linux_platform::newPowerObject();
  return linux_platform::newPowerObject();
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  *notifier = IO_OBJECT_NULL;
  return kIOReturnSuccess;
}

IOReturn IOAllowPowerChange(io_connect_t, intptr_t) { return kIOReturnSuccess; }

kern_return_t IOServiceClose(io_connect_t) { return kIOReturnSuccess; }

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return linux_platform::powerPortSource(notify);
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  linux_platform::destroyPowerPort(notify);
}
