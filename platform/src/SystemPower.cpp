#include "SystemPower.h"

#include "CFObject.h"
#include "RunLoop.h"

struct IONotificationPort {
  linux_platform::CFObject object;
  CFRunLoopSourceRef source;
};

namespace linux_platform {

namespace {

class NoMessages final : public SourceClient {
 public:
  void scheduled(RunLoop&) override {}
  void unscheduled(RunLoop&) override {}
};

NoMessages noMessages;
io_object_t lastObject = IO_OBJECT_NULL;

}  // namespace

IONotificationPortRef createPowerPort() {
  auto* port = new IONotificationPort{
      {1, [](CFObject* object) { delete reinterpret_cast<IONotificationPort*>(object); }}, nullptr};
  port->source = createRunLoopSource(noMessages, port);
  return port;
}

io_object_t newPowerObject() { return ++lastObject; }

CFRunLoopSourceRef powerPortSource(IONotificationPortRef port) { return port->source; }

void destroyPowerPort(IONotificationPortRef port) {
  releaseObject(port->source);
  releaseObject(port);
}

}  // namespace linux_platform
