#include "Event.h"

#include "Misuse.h"

namespace linux_platform {

CGEventRef createEvent() {
  return new LinuxPlatformEvent{
      {1, [](CFObject* object) { delete reinterpret_cast<LinuxPlatformEvent*>(object); }},
      kCGEventNull,
      0,
      0};
}

}  // namespace linux_platform

CGEventFlags CGEventGetFlags(CGEventRef event) {
  if (event == nullptr) linux_platform::abortOnMisuse("CGEventGetFlags with a NULL event");
  return event->flags;
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  if (event == nullptr) {
    linux_platform::abortOnMisuse("CGEventGetIntegerValueField with a NULL event");
  }
  return field == kCGKeyboardEventKeycode ? event->keyCode : 0;
}
