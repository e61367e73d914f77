// Registration for the system's sleep and wake messages. Nothing on this system sends them to
// an evdev reader, which keeps its descriptors across suspend: the port's source watches no
// descriptor and never fires.
#include "CFObject.h"
#include "RunLoop.h"
#include "linux_platform/IOKit.h"

struct IONotificationPort {
  linux_platform::CFObject object;
  CFRunLoopSourceRef source;
};

namespace {

class NoMessages final : public linux_platform::SourceClient {
 public:
  void scheduled(linux_platform::RunLoop&) override {}
  void unscheduled(linux_platform::RunLoop&) override {}
};

NoMessages noMessages;
io_object_t lastObject = IO_OBJECT_NULL;

}  // namespace

io_connect_t IORegisterForSystemPower(void*, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback, io_object_t* notifier) {
  auto* port = new IONotificationPort{{1,
                                       [](linux_platform::CFObject* object) {
                                         delete reinterpret_cast<IONotificationPort*>(object);
                                       }},
                                      nullptr};
  port->source = linux_platform::createRunLoopSource(noMessages, port);
  *thePortRef = port;
  *notifier = ++lastObject;
  return ++lastObject;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  *notifier = IO_OBJECT_NULL;
  return kIOReturnSuccess;
}

IOReturn IOAllowPowerChange(io_connect_t, intptr_t) { return kIOReturnSuccess; }

kern_return_t IOServiceClose(io_connect_t) { return kIOReturnSuccess; }

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify->source;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  // The source holds the port: the port goes with the last of the two.
  linux_platform::releaseObject(notify->source);
  linux_platform::releaseObject(notify);
}
